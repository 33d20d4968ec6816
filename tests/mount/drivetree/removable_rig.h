#pragma once
// Media for the removable and floppy drives: images the real tools make in
// a folder that permits direct transfers, the listing and the bytes a
// drive's directory shows, and a kernel-call table that answers the device
// requests as a script says and records what was sent.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "mount/linux/kernel_calls.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace RemovableRig {

using TestSupport::RunProgram;
using TestSupport::RunResult;

inline void InstallDrivers() {
  InstallFATDriver();
  ntfs::InstallNTFSDriver();
  InstallExtfsDriver();
}

// Why direct transfers cannot be tested in `folder`; empty when they can.
inline std::string DirectRefusal(const std::string& folder) {
  const std::string probe = folder + "/direct-probe";
  const int made = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
  if (made < 0) return "cannot make a file in " + folder;
  close(made);
  const int fd = open(probe.c_str(), O_RDONLY | O_DIRECT);
  const int err = errno;
  unlink(probe.c_str());
  if (fd < 0) return folder + " refuses O_DIRECT: " + std::strerror(err);
  close(fd);
  return std::string();
}

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// The names of a directory, sorted.
inline std::set<std::string> Names(rio_dir& dir) {
  std::set<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  for (; it && !it->HasError(); it->Next()) {
    const std::string name = Narrow(it->GetName());
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

inline std::string ReadAll(ri_file& file) {
  std::string out;
  char buffer[8192];
  for (;;) {
    uint32_t got = 0;
    file.Read(buffer, sizeof buffer, got);
    if (file.HasError() || got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

// The device requests of the kernel-call table as a script answers them.
struct Script {
  int sectorSize = 0;              // BLKSSZGET's answer (0: the request fails)
  int mediaChanges = 0;            // CDROM_MEDIA_CHANGED answers 1 this many times
  bool readOnlyMedium = false;     // opening read-write fails with EROFS
  bool floppyKnown = false;        // FDGETPRM answers `floppy`
  struct floppy_struct floppy {};
  std::vector<struct floppy_struct> sent;  // FDSETPRM records
  std::vector<std::string> opens;
  int diskChanges = 0;             // FDPOLLDRVSTAT reports a change this many times
  bool countTransfers = false;     // reads and writes move nothing, their sizes are kept
  std::vector<size_t> transfers;
};

inline Script*& TheScript() {
  static Script* script = nullptr;
  return script;
}

inline int ScriptedIoctl(int fd, unsigned long request, void* argument) {
  Script& s = *TheScript();
  switch (request) {
    case BLKSSZGET:
      if (!s.sectorSize) return errno = ENOTTY, -1;
      *static_cast<int*>(argument) = s.sectorSize;
      return 0;
    case CDROM_MEDIA_CHANGED:
      if (s.mediaChanges > 0) {
        --s.mediaChanges;
        return 1;
      }
      return 0;
    case FDGETPRM:
      if (!s.floppyKnown) return errno = ENOTTY, -1;
      *static_cast<struct floppy_struct*>(argument) = s.floppy;
      return 0;
    case FDSETPRM:
      s.sent.push_back(*static_cast<struct floppy_struct*>(argument));
      return 0;
    case FDPOLLDRVSTAT: {
      auto* state = static_cast<struct floppy_drive_struct*>(argument);
      std::memset(state, 0, sizeof *state);
      if (s.diskChanges > 0) {
        --s.diskChanges;
        state->flags = 1ul << FD_DISK_CHANGED_BIT;
      }
      return 0;
    }
    default: return Mount::DefaultKernelCalls().ioctl(fd, request, argument);
  }
}

inline int ScriptedOpen(const char* path, int flags, mode_t mode) {
  Script& s = *TheScript();
  s.opens.push_back(path);
  if (s.readOnlyMedium && (flags & O_ACCMODE) == O_RDWR) return errno = EROFS, -1;
  return Mount::DefaultKernelCalls().open(path, flags, mode);
}

inline ssize_t ScriptedPread(int fd, void* buffer, size_t count, off_t offset) {
  Script& s = *TheScript();
  if (!s.countTransfers) return Mount::DefaultKernelCalls().pread(fd, buffer, count, offset);
  s.transfers.push_back(count);
  return static_cast<ssize_t>(count);
}

inline ssize_t ScriptedPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Script& s = *TheScript();
  if (!s.countTransfers) return Mount::DefaultKernelCalls().pwrite(fd, buffer, count, offset);
  s.transfers.push_back(count);
  return static_cast<ssize_t>(count);
}

// Puts the script in place for its life.
class ScriptedKernel {
 public:
  explicit ScriptedKernel(Script& script) {
    TheScript() = &script;
    Mount::Kernel().ioctl = &ScriptedIoctl;
    Mount::Kernel().open = &ScriptedOpen;
    Mount::Kernel().pread = &ScriptedPread;
    Mount::Kernel().pwrite = &ScriptedPwrite;
  }
  ~ScriptedKernel() { TheScript() = nullptr; }

 private:
  Mount::ScopedKernelCalls saved_;
};

// Images of media, made with the real tools.
class Media {
 public:
  explicit Media(const std::string& folder) : folder_(folder) {}

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  static void Must(const RunResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + ": " + r.err);
  }
  void Blank(const std::string& image, const std::string& size) const {
    Must(RunProgram({"truncate", "-s", size, image}), "truncate");
  }
  void Table(const std::string& image, const std::string& script) const {
    Must(RunProgram({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, script), "sfdisk");
  }
  // A FAT file system at `offset` sectors of `sectors` sectors, holding one
  // file.
  void Fat(const std::string& image, uint64_t offset, uint64_t sectors, const std::string& file,
           const std::string& data, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv{"mkfs.fat"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (offset) {
      argv.push_back("--offset");
      argv.push_back(std::to_string(offset));
    }
    argv.push_back(image);
    argv.push_back(std::to_string(sectors / 2));
    Must(RunProgram(argv), "mkfs.fat");
    const std::string source = folder_ + "/" + file;
    Write(source, data);
    Must(RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i",
                     image + "@@" + std::to_string(offset * 512), source, "::/" + file}),
         "mcopy");
    unlink(source.c_str());
  }
  void Ext2(const std::string& image, const std::string& file, const std::string& data) const {
    Must(RunProgram({"mkfs.ext2", "-q", "-F", image}), "mkfs.ext2");
    const std::string source = folder_ + "/" + file;
    Write(source, data);
    Must(RunProgram({"debugfs", "-w", "-R", "write " + source + " " + file, image}), "debugfs");
    unlink(source.c_str());
  }
  // The start of partition `number` as sfdisk lays it out.
  uint64_t StartOf(const std::string& image, int number) const {
    const RunResult r = RunProgram({"sfdisk", "-d", image});
    Must(r, "sfdisk -d");
    const std::string name = image + std::to_string(number) + " :";
    const size_t line = r.out.find(name);
    if (line == std::string::npos) throw std::runtime_error("no partition " + std::to_string(number));
    const size_t start = r.out.find("start=", line);
    return std::stoull(r.out.substr(start + 6));
  }

 private:
  std::string folder_;
};

}  // namespace RemovableRig
