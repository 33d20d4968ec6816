#pragma once
// Core images made by grub-mkimage at test time and placed as the
// installer places them: boot.img's code over sector 0 (the table kept),
// core.img from sector 1. A disk of the workspace over such an image file
// (63 sectors a track) for the reader's own tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/message_table.h"
#include "engine/platform/disk_properties.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/grub/grub_stage_checker.h"
#include "tests/support/process.h"

namespace Grub2Test {

constexpr const char* kModuleFolder = "/usr/lib/grub/i386-pc";

inline std::string ModuleFolder() { return kModuleFolder; }

// The core image for `prefix` with the modules the rows use; empty with
// `why` set when grub-mkimage cannot make it.
inline std::string MakeCore(const std::string& folder, const std::string& prefix, std::string& why,
                            const std::vector<std::string>& extra = {}) {
  const std::string out = folder + "/core-made.img";
  std::vector<std::string> argv{"grub-mkimage", "-O", "i386-pc", "-d", kModuleFolder, "-p", prefix, "-o", out,
                                "biosdisk", "part_msdos", "part_gpt", "ext2", "fat"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const TestSupport::RunResult made = TestSupport::RunProgram(argv);
  if (made.status != 0) {
    why = "grub-mkimage: " + made.err;
    return std::string();
  }
  const std::string bytes = GrubCheck::ReadFile(out);
  std::remove(out.c_str());
  return bytes;
}

inline std::string BootImage() { return GrubCheck::ReadFile(std::string(kModuleFolder) + "/boot.img"); }

// boot.img's first 440 bytes over sector 0 (the signature set), the core
// from `sector` on.
inline void Install(const std::string& image, const std::string& core, uint64_t sector = 1) {
  std::string mbr = GrubCheck::ReadFile(image, 0, 512);
  mbr.resize(512, '\0');
  mbr.replace(0, 440, BootImage().substr(0, 440));
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  GrubCheck::WriteFileAt(image, 0, mbr);
  GrubCheck::WriteFileAt(image, sector * 512, core);
}

// The error's text is the message's, its arguments filled in.
inline bool TextIs(const Common::Error& error, uint32_t message) {
  const std::u16string text = error.Text();
  const std::u16string pattern = Common::Msg(message);
  const size_t fixed = pattern.find(u'{');
  if (fixed == std::u16string::npos) return text == pattern;
  return text.compare(0, fixed, pattern, 0, fixed) == 0;
}

// The 13-byte header xz wants before a raw stream: properties, dictionary,
// uncompressed size.
inline std::string LzmaAloneHeader(uint64_t size) {
  std::string header("\x5D\x00\x00\x01\x00", 5);
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(size >> (8 * i)));
  return header;
}

// The prefix xz reads in the core image sector 0 of `image` names: the
// first module of type 3 behind the last "mimg" header of the stream.
inline std::string PrefixOnDisk(const std::string& image) {
  const std::string mbr = GrubCheck::ReadFile(image, 0, 512);
  const uint64_t kernel = GrubCheck::Le32(mbr, 0x5C) | uint64_t(GrubCheck::Le32(mbr, 0x60)) << 32;
  const std::string core = GrubCheck::ReadFile(image, kernel * 512, 64 * 512);
  const uint32_t compressed = GrubCheck::Le32(core, 512 + 8);
  const uint32_t uncompressed = GrubCheck::Le32(core, 512 + 12);
  const TestSupport::RunResult xz = TestSupport::RunProgram(
      {"xz", "--format=lzma", "-dc"}, LzmaAloneHeader(uncompressed) + core.substr(512 + 0xB20, compressed));
  if (xz.status != 0) return "xz: " + xz.err;
  const size_t at = xz.out.rfind("mimg");
  if (at == std::string::npos) return "no module header";
  size_t p = at + 12;
  const size_t end = at + GrubCheck::Le32(xz.out, at + 8);
  while (p + 8 < end && p + 8 <= xz.out.size()) {
    const uint32_t type = GrubCheck::Le32(xz.out, p);
    const uint32_t size = GrubCheck::Le32(xz.out, p + 4);
    if (size < 8) break;
    if (type == 3) return std::string(xz.out.c_str() + p + 8);
    p += size;
  }
  return "no prefix module";
}

// The workspace disk over one image file: BIOS drive `bios`, 63 sectors a
// track, no partitions; reads and writes go to the file.
class FileDisk : public TestBoot::FakeDisk {
 public:
  FileDisk(const std::string& path, uint32_t bios, uint64_t sectors)
      : FakeDisk(Plan(bios), 0), path_(path), sectors_(sectors) {}
  uint64_t get_size() const override { return sectors_; }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    if (op == 4) return Common::Error();
    if (first + count > sectors_ || first + count < first) return Common::Error(COMMON_LINE_TAG, 0x600020);
    const int fd = open(path_.c_str(), op == 3 ? O_WRONLY : O_RDONLY);
    if (fd < 0) return Common::Error(COMMON_LINE_TAG, 0x600021);
    const size_t bytes = static_cast<size_t>(count * 512);
    const ssize_t done = op == 3 ? pwrite(fd, buffer, bytes, off_t(first * 512))
                                 : pread(fd, buffer, bytes, off_t(first * 512));
    close(fd);
    return done == ssize_t(bytes) ? Common::Error() : Common::Error(COMMON_LINE_TAG, 0x600022);
  }
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { locus.sectorsPerTrack = 63; }

 private:
  static TestBoot::PlanPointer Plan(uint32_t bios) {
    TestBoot::FakeComputerPlan plan;
    TestBoot::FakeDiskPlan disk;
    disk.id = 1;
    disk.bios = bios;
    plan.disks.push_back(disk);
    return TestBoot::Share(plan);
  }
  std::string path_;
  uint64_t sectors_;
};

}  // namespace Grub2Test
