#pragma once
// A computer of the layout model over sparse image files: each image is a
// file-backed sector device behind a platform disk and a model disk.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "tests/engine/core/stage_test_support.h"
#include "engine/core/master.h"
#include "tests/fakes/fake_layout_computer.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace ComputerTests {

struct ImageDisk {
  std::string path;
  Fdisk::WiseObject<Fdisk::SimpleDisk> sectors;
  Fdisk::WiseObject<Fakes::FakePlatformDisk> platform;
  Fdisk::WiseObject<Fdisk::DiskImpl> disk;
};

// The code of the engine error `call` throws; 0 when it throws none.
inline uint32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

class ComputerFixture : public ::testing::Test {
 public:
  // Disk devices ask the master for the host's handlers.
  ComputerFixture() : master(Fdisk::GetMaster()), computer(new Fakes::LayoutComputer(stage.get())) {}
  ~ComputerFixture() override {
    computer = Fdisk::WiseObject<Fakes::LayoutComputer>();
    images.clear();
    Fdisk::DestroyMaster();
  }

  // A sparse image of `sectors` 512-byte sectors, added to the computer.
  ImageDisk& AddImage(const std::string& name, uint64_t sectors = 16384) {
    ImageDisk image;
    image.path = dir / name;
    { std::ofstream(image.path, std::ios::binary); }
    std::filesystem::resize_file(image.path, sectors * 512);
    image.sectors = Fdisk::WiseObject<Fdisk::SimpleDisk>(
        new TestSupport::FileSimpleDisk(image.path, TestSupport::ScratchDisk(512)));
    image.platform = Fdisk::WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(image.sectors));
    image.disk = Fdisk::WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
    computer->disks.emplace(image.disk->GetId(), image.disk);
    images.push_back(image);
    return images.back();
  }
  void RemoveImage(const ImageDisk& image) { computer->disks.erase(image.disk->GetId()); }

  // Runs `step` under the computer's exclusive lock, as the refreshes do.
  void Locked(const std::function<void()>& step) {
    std::unique_ptr<Fdisk::ComputerImpl::LockHolder, void (*)(Fdisk::ComputerImpl::LockHolder*)> holder(
        computer->LockExclusive(), &Fdisk::ComputerImpl::UnlockExclusive);
    step();
  }
  void Rescan() {
    Locked([&] { computer->Rescan(); });
  }

  Fdisk::WiseObject<Fdisk::DeviceImpl> Device(Fdisk::InternalID id) const {
    return computer->FindDeviceById(id).Lock();
  }

  Fakes::ScopedFakeLocalPlatform localPlatform;
  Fdisk::Master* master;
  Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  TestSupport::TempDir dir{"corvane-computer"};
  Fdisk::WiseObject<Fakes::LayoutComputer> computer;
  std::list<ImageDisk> images;
};

}  // namespace ComputerTests
