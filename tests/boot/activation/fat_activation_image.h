#pragma once
// An sfdisk dos image whose first partition holds a FAT32 volume with room
// for the maker's loader (sectors 2048 to 1052047), a second one no file
// system, the image BIOS drive 0x80 of the master's local computer, and the
// stand-in boot file assembled into files_ as pelmora.sys.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/boot/activation/install_area_reader.h"
#include "tests/boot/activation/stand_in_boot_file.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/first_bios_drive.h"

namespace TestSupport {

class FatActivationImageTest : public ResizeTesting::ResizeImageTest {
 public:
  static constexpr uint64_t kStart = 2048;
  // The activation asks for a volume with 300 MiB free.
  static constexpr uint64_t kSectors = 1050000;

 protected:
  void SetUp() override {
    ResizeTesting::ResizeImageTest::SetUp();
    FsDrivers::InstallDriverMounter();
    InstallFATDriver();
    OpenImages("dos", {"start=2048, size=1050000, type=c\nstart=1054720, size=20480, type=83\n"}, 1100000ull * 512);
    if (HasFatalFailure()) return;
    const RunResult made = RunProgram({"mkfs.fat", "-F", "32", "-s", "8", "--offset", std::to_string(kStart),
                                       images[0], std::to_string(kSectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
    BeforeOpen();
    if (HasFatalFailure()) return;
    const std::unique_ptr<Fdisk::BiosDriveTable> bios = FirstBiosDriveTable(images[0], dir_.Path());
    ASSERT_TRUE(bios);
    {
      const BiosDriveOverride drives(bios.get());
      Open();
    }
    files_ = dir_ / "files";
    ASSERT_EQ(RunProgram({"mkdir", "-p", files_}).status, 0);
    std::string why;
    boot_ = AssembleStandInBootFile(files_ + "/pelmora.sys", std::string(512, 'T'), why);
    ASSERT_EQ(why, "");
  }

  // What a test puts on the fresh volume before the engine reads it.
  virtual void BeforeOpen() {}

  // The FAT volume for mtools' -i.
  std::string FatImage() const { return images[0] + "@@" + std::to_string(kStart * 512); }
  std::vector<uint8_t> Sector0() { return ImageSectors(images[0]).Read(0); }

  std::string files_;
  std::vector<uint8_t> boot_;
};

}  // namespace TestSupport
