#pragma once
// A source disk with FAT partitions and an empty target disk, opened on a
// virtual stage, with the disk copy its factory makes over them; what the
// images held before, to show that planning writes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/operations/data-moving/copy_disk_impl.h"
#include "tests/engine/operations/data-moving/copy_disk_testing.h"
#include "tests/engine/operations/resize_image_rig.h"

namespace CopyDiskTesting {

class CopyDiskImageTest : public ResizeTesting::ResizeImageTest {
 protected:
  // The source's partitions (`script`) each get a FAT at the given starts;
  // the target of `targetBytes` is empty.
  void OpenDisks(const std::string& script, const std::vector<uint64_t>& starts, uint64_t sourceBytes,
                 uint64_t targetBytes) {
    OpenImages("dos", {script, ""}, sourceBytes);
    if (targetBytes != sourceBytes) {
      ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(targetBytes), images[1]}).status, 0);
      ASSERT_EQ(
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", images[1]}, "label: dos\n")
              .status,
          0);
    }
    for (uint64_t start : starts) MakeFat(images[0], start, 2048);
    Open();
    for (const std::string& image : images) before.push_back(OperationsTesting::Sha256(image));
    on = OpenVirtual();
    ASSERT_TRUE(on);
    disks = DiskIds(*on);
    ASSERT_EQ(disks.size(), 2u);
    for (uint64_t start : starts) {
      const Fdisk::WiseObject<Fdisk::PortionImpl> portion = PortionAt(*on, start);
      ASSERT_TRUE(portion);
      sources.push_back(portion->GetHandle());
    }
  }
  // The copy of the source disk onto the target disk, `source` and
  // `parameters` added to the two sides' bags.
  Ops::CopyDiskImpl* MakeOperation(const Fdisk::NamedVars::VarContainer& source,
                                   const Fdisk::NamedVars::VarContainer& parameters) {
    Fdisk::NamedVars::VarContainer from = DeviceBag(*on, disks[0]);
    for (const auto& var : source) (void)from.Store(var.second.GetVar());
    Fdisk::NamedVars::VarContainer bag = DeviceBag(*on, disks[1]);
    for (const auto& var : parameters) (void)bag.Store(var.second.GetVar());
    (void)bag.Set(Fdisk::OperationKeys::Source, from);
    made_ = planning->MakeCopyDisk(bag, nullptr);
    return dynamic_cast<Ops::CopyDiskImpl*>(made_.get());
  }
  void ExpectNothingWritten() const {
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(OperationsTesting::Sha256(images[i]), before.at(i)) << i;
  }

  std::vector<std::string> before;
  Fdisk::WiseObject<Fdisk::ComputerImpl> on;
  std::vector<uint32_t> disks;
  std::vector<ObjectHandle> sources;

 private:
  std::unique_ptr<Ops::CopyDisk> made_;
};

}  // namespace CopyDiskTesting
