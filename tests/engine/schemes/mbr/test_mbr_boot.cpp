// The built-in boot program, booted under qemu: it must start the active
// partition's boot sector, and say so when there is no active partition.
#include <gtest/gtest.h>


#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"
#include "tests/support/qemu_boot.h"

namespace {

using Fdisk::Mbr::Entry;

constexpr const char* kMarker = "CORVANE-CHAINLOAD-OK";

// A boot sector that writes the marker to the first serial port and stops.
const char* const kTestSector =
    "bits 16\n"
    "org 0x7C00\n"
    "  xor ax, ax\n"
    "  mov ds, ax\n"
    "  mov si, text\n"
    "  mov dx, 0x3F8\n"
    "next:\n"
    "  lodsb\n"
    "  test al, al\n"
    "  jz stop\n"
    "  out dx, al\n"
    "  jmp next\n"
    "stop:\n"
    "  cli\n"
    "  hlt\n"
    "  jmp stop\n"
    "text: db 'CORVANE-CHAINLOAD-OK', 13, 10, 0\n"
    "times 510 - ($ - $$) db 0\n"
    "dw 0xAA55\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MbrBoot : public ::testing::Test {
 protected:
  // A fresh table with one primary partition holding the test sector.
  std::string MakeImage(bool active) {
    const std::string image = dir_ / "boot.img";
    MbrTest::MakeZeroImage(image, 8 * 1024 * 1024);
    MbrTest::LoadedSet loaded(image, 512, true);
    loaded.set.Initialize();
    loaded.set.SetDiskSignature(0xC0A7A9E5);
    const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(
        new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
    const Entry created = loaded.set.CreateEntry(2048, 4096, true, 0x83, mib);
    if (active) {
      auto it = loaded.set.FindByStart(created.GetStart());
      it->SetActiveFlag(true);
      loaded.set.PlaceInParent(*it);
    }
    EXPECT_FALSE(loaded.set.Flush().Failed());

    const std::string source = dir_ / "test_sector.asm";
    const std::string binary = dir_ / "test_sector.bin";
    std::ofstream(source) << kTestSector;
    TestSupport::ToolOutput({"nasm", "-f", "bin", "-o", binary, source});
    const std::string sector = ReadFile(binary);
    EXPECT_EQ(sector.size(), 512u);
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(created.GetStart() * 512));
    out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    return image;
  }

  TestSupport::TempDir dir_{"corvane-mbr-boot"};
};

TEST_F(MbrBoot, StartsTheActivePartition) {
  const std::string image = MakeImage(true);
  TestSupport::QemuBoot qemu({{image}}, dir_.Path());
  ASSERT_TRUE(qemu.Started()) << qemu.Error();
  EXPECT_TRUE(qemu.WaitForSerial(kMarker)) << "no " << kMarker << " within " << TestSupport::kQemuBootBound.count()
                                           << " s: " << qemu.Serial();
}

TEST_F(MbrBoot, SaysSoWithoutAnActivePartition) {
  const std::string image = MakeImage(false);
  TestSupport::QemuBoot qemu({{image}}, dir_.Path());
  ASSERT_TRUE(qemu.Started()) << qemu.Error();
  // The two lines are printed one after the other; a snapshot taken between
  // them holds the first alone, so wait for the second.
  std::string screen;
  EXPECT_TRUE(qemu.WaitUntil([&] {
    screen = qemu.Screen();
    return screen.find("Press a key to boot from floppy.") != std::string::npos;
  })) << screen;
  EXPECT_NE(screen.find("No active partition."), std::string::npos) << screen;
  EXPECT_EQ(qemu.Serial().find(kMarker), std::string::npos);
}

}  // namespace
