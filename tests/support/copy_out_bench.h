#pragma once
// What the copy-out benchmarks share: a copy run as a whole process with
// its peak resident size, and a whole tree read through a mounted root.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/support/file_simple_disk.h"

namespace BenchSupport {

// Runs one copy as a process; its peak resident size in KiB.
inline long Copy(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return usage.ru_maxrss;
}

// Every file read through the driver and the adaptor, in this process.
inline uint64_t ReadTree(rio_dir& dir, std::vector<char>& buffer) {
  uint64_t bytes = 0;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  std::vector<std::u16string> below;
  while (it && !it->HasError()) {
    if (it->GetFileType() & 0x80) {
      below.push_back(it->GetName());
    } else {
      std::unique_ptr<ri_file> f(dir.OpenFileAt(it.get(), false));
      for (uint32_t got = 1; f && got > 0 && !f->HasError();) {
        f->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
        bytes += got;
      }
    }
    it->Next();
  }
  for (const std::u16string& n : below) {
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(n.c_str()));
    if (child) bytes += ReadTree(*child, buffer);
  }
  return bytes;
}

// Times one copy per iteration into `out`, emptied (and made again when
// `makeOut`) outside the timing; the peak resident size as a counter.
template <class State>
void TimeCopies(State& state, const std::filesystem::path& out, bool makeOut, const std::vector<std::string>& argv) {
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(out);
    if (makeOut) std::filesystem::create_directories(out);
    state.ResumeTiming();
    peak = Copy(argv);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

// The volume at `firstSector` of `image`, as the probe mounts it, read
// whole; the bytes read.
inline uint64_t MountAndReadTree(const std::string& image, uint64_t firstSector, std::vector<char>& buffer) {
  TestSupport::FileSimpleDisk disk(image, 512, false);
  FileSystemMountHandler* h =
      OpenFileSystemHandler(&disk, firstSector, disk.SectorCount() - firstSector, 0x7A79B000, nullptr, nullptr, 0);
  if (!h) throw std::runtime_error("no volume the drivers take");
  h->AddRef();
  std::unique_ptr<rio_dir> root(h->OpenRoot());
  ReleaseFileSystemHandler(h);
  return ReadTree(*root, buffer);
}

}  // namespace BenchSupport
