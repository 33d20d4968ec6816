#pragma once
// Image disks over a fake computer read by a real director: image files laid
// out by sfdisk or sgdisk in a temporary folder, each served to the computer
// as a disk, and the file helpers the image tests share (zeroed images,
// sha256, raw byte patches).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/disk.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace SchemeTests {

inline void MakeZeroImage(const std::string& path, uint64_t bytes) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(path, bytes);
}

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

inline void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What `sfdisk --verify` finds wrong with an image; empty when nothing.
inline std::string SfdiskVerify(const std::string& path) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"sfdisk", "--verify", path}, "");
  return run.status == 0 && run.err.empty() ? "" : run.out + run.err;
}

// What `sgdisk -v` finds wrong with an image; empty when nothing.
inline std::string SgdiskVerify(const std::string& path) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"sgdisk", "-v", path}, "");
  if (run.status == 0 && run.out.find("No problems found") != std::string::npos) return "";
  return run.out + run.err;
}

// An image file as one sector device, for the table objects read over it.
struct ImageFile {
  ImageFile(const std::string& path, uint32_t sectorSize, bool writable)
      : file(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(sectorSize, writable))),
        disk(Fdisk::WiseObject<Fdisk::SimpleDisk>(file)) {}

  TestSupport::FileSimpleDisk* file;
  Fdisk::WiseObject<Fdisk::SimpleDisk> disk;
};

// One image file served to the computer as a disk.
struct ImageDisk {
  std::string path;
  Fdisk::WiseObject<TestSupport::FileSimpleDisk> file;
  Fdisk::WiseObject<Fakes::FakePlatformDisk> platform;
  Fdisk::WiseObject<Fdisk::DiskImpl> disk;

  uint32_t Id() const { return disk->GetId().GetNumber(); }
  std::string Hash() const { return Sha256(path); }
};

// The folder, the computer and its disks. Use it as a base of a fixture
// (`class X : public ::testing::Test, protected SchemeTests::ImageRig`) or
// as a member.
class ImageRig {
 public:
  using Disk = ImageDisk;
  static constexpr uint32_t kRealMask = 0x805F;
  static constexpr uint32_t kArchiveMask = 0x807F;

  explicit ImageRig(const std::string& prefix = "corvane-scheme-images") : dir_(prefix) {}

  // A zeroed image of `size` (a truncate size: "16M"), laid out by
  // `sfdisk` from `script` when one is given.
  std::string SfdiskImage(const std::string& name, const std::string& script, const std::string& size = "16M") {
    const std::string path = ZeroImage(name, size);
    if (!script.empty()) {
      const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script);
      EXPECT_EQ(made.status, 0) << made.err;
    }
    return path;
  }
  // A zeroed image, laid out by `sgdisk` with `args` when any are given.
  std::string SgdiskImage(const std::string& name, const std::vector<std::string>& args,
                          const std::string& size = "16M") {
    const std::string path = ZeroImage(name, size);
    if (!args.empty()) {
      std::vector<std::string> argv{"sgdisk"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(path);
      const TestSupport::RunResult made = TestSupport::RunProgram(argv, "");
      EXPECT_EQ(made.status, 0) << made.out << made.err;
    }
    return path;
  }
  std::string ZeroImage(const std::string& name, const std::string& size = "16M") {
    const std::string path = dir_ / name;
    TestSupport::ToolOutput({"truncate", "-s", size, path});
    return path;
  }

  // Serves the image at `path` to the computer as its next disk.
  Disk& AddImage(const std::string& path, bool writable = true, uint32_t sectorSize = 512) {
    Disk& d = disks_.emplace_back();
    d.path = path;
    d.file = Fdisk::WiseObject<TestSupport::FileSimpleDisk>(
        new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(sectorSize, writable)));
    d.platform = Fdisk::WiseObject<Fakes::FakePlatformDisk>(
        new Fakes::FakePlatformDisk(Fdisk::WiseObject<Fdisk::SimpleDisk>(d.file)));
    d.disk = Fdisk::WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(d.platform)));
    computer_->AddDisk(d.disk);
    return d;
  }

  // Serves `device` (standing in front of the image at `path`) to the
  // computer as its next disk; `file` stays empty.
  Disk& AddDevice(const std::string& path, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    Disk& d = disks_.emplace_back();
    d.path = path;
    d.platform = Fdisk::WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(device));
    d.disk = Fdisk::WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(d.platform)));
    computer_->AddDisk(d.disk);
    return d;
  }

  // A director of the computer's stage `stage` (real mask unless `mask` is
  // given), with the standard drivers unless `makers` are given; `process`
  // runs its first full Process.
  std::unique_ptr<Fdisk::PS::DirectorImpl> MakeImageDirector(
      uint32_t stage, bool process = true,
      Fdisk::PS::DriversFactory::DriverMakers makers = Fdisk::PS::DriversFactory::StandardDriverMakers(),
      uint32_t mask = kRealMask) {
    static const Fdisk::NamedVars::VarKey<Fdisk::InternalID> kStage("StageID");
    (void)computer_->GetProperties().Set(kStage, Fdisk::InternalID(stage));
    std::unique_ptr<Fdisk::PS::DirectorImpl> director =
        Fdisk::PS::MakeDirector(computer_.get(), computer_->GetProperties(), 0, mask, std::move(makers));
    if (process) director->Process(true);
    return director;
  }

  // Drops every disk and starts over with a fresh computer (the folder stays).
  void ResetComputer() {
    disks_.clear();
    computer_ = Fdisk::WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(nullptr, u"images"));
  }

  std::vector<std::string> Hashes() const {
    std::vector<std::string> hashes;
    for (const Disk& d : disks_) hashes.push_back(d.Hash());
    return hashes;
  }

 protected:
  TestSupport::TempDir dir_;
  std::list<Disk> disks_;
  Fdisk::WiseObject<Fakes::FakeComputer> computer_{new Fakes::FakeComputer(nullptr, u"images")};
};

}  // namespace SchemeTests
