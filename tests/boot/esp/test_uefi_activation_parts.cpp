// Pieces of the UEFI activation over images: the ESP finder (the first
// primary FAT16 or FAT32 partition whatever its type; NTFS, exFAT and
// logical FAT partitions are not taken) and the loader's boot entry over an
// offline variable folder, read back by efibootmgr -v.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/activation/uefi_esp_finder.h"
#include "boot/activation/uefi_loader_entry.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/boot/uefi/uefi_machine.h"

namespace {

using boost::shared_ptr;

class UefiActivationParts : public EspTest::EspImageTest {
 protected:
  // A file system made by `argv` (the image's path last) in a file of its
  // own, copied in at `start`.
  void MakeOther(const std::vector<std::string>& argv, uint64_t start, uint64_t sectors) {
    const std::string part = dir_ / "part.img";
    PlatformTest::MakeSparse(part, sectors * 512);
    std::vector<std::string> command = argv;
    command.push_back(part);
    const TestSupport::RunResult made = TestSupport::RunProgram(command);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const TestSupport::RunResult copied = TestSupport::RunProgram(
        {"dd", "if=" + part, "of=" + images[0], "bs=512", "seek=" + std::to_string(start), "conv=notrunc,sparse",
         "status=none"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    std::remove(part.c_str());
  }
  Common::Error Find(shared_ptr<qir::partition_info>& found) {
    return LoaderActivator::FindEspForUefiActivation(Computer(), found);
  }
};

TEST_F(UefiActivationParts, TheFirstPrimaryFatIsTakenWhateverItsType) {
  // NTFS first, exFAT, then a FAT32 of Linux type before the real ESP.
  MakeDisk("gpt",
           "start=2048, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
           "start=43008, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
           "start=83968, size=81920, type=" + std::string(EspTest::kLinuxType) + "\n"
           "start=165888, size=40960, type=" + EspTest::kEspType + "\n",
           {}, "16", 120u << 20);
  MakeOther({PlatformTest::SbinTool("mkntfs"), "-Q", "-F", "-q"}, 2048, 40960);
  MakeOther({PlatformTest::SbinTool("mkfs.exfat")}, 43008, 40960);
  MakeFatAt(0, 83968, "32", 81920);
  MakeFatAt(0, 165888, "16");
  Open();
  shared_ptr<qir::partition_info> found;
  ASSERT_FALSE(Find(found).Failed());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->get_start(), 83968u);
}

TEST_F(UefiActivationParts, LogicalFatAndOtherFileSystemsGiveNoEsp) {
  MakeDisk("dos",
           "start=2048, size=40960, type=7\nstart=43008, size=90000, type=5\n"
           "start=45056, size=40960, type=c\n",
           {}, "16", 72u << 20);
  MakeOther({PlatformTest::SbinTool("mkntfs"), "-Q", "-F", "-q"}, 2048, 40960);
  MakeFatAt(0, 45056, "16");
  Open();
  shared_ptr<qir::partition_info> found = PartitionAt(2048);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Find(found).Code(), LoaderActivator::kNoEspForActivation);
  EXPECT_EQ(found, nullptr);
}

TEST_F(UefiActivationParts, TheLoaderEntryIsTaggedMadeNextAndReused) {
  MakeDisk("gpt",
           "start=2048, size=40960, type=" + std::string(EspTest::kLinuxType) + "\nstart=43008, size=40960, type=" +
               EspTest::kEspType + "\n",
           {kSecond});
  Open();
  UefiTest::Machine machine;
  std::ofstream(machine.Vars() + "/new_var").put('\0');
  std::ofstream(machine.Vars() + "/del_var").put('\0');
  // An entry of the firmware's own, first until now.
  machine.Put("Boot0000", {1, 0, 0, 0, 4, 0, 'o', 0, 0, 0, 0x7F, 0xFF, 4, 0});
  machine.Put("BootOrder", {0, 0});
  EXPECT_FALSE(LoaderActivator::HasTaggedUefiLoaderEntry());
  const shared_ptr<qir::partition_info> esp = PartitionAt(kSecond);
  ASSERT_FALSE(LoaderActivator::CreateUefiLoaderBootEntry(esp, u"\\EFI\\Quorvel\\pelmora.efi").Failed());
  const TestSupport::RunResult listed = TestSupport::RunProgram({"efibootmgr", "-v"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("BootOrder: 0001,0000"), std::string::npos) << listed.out;
  const size_t at = listed.out.find("Boot0001* Quorvel loader");
  ASSERT_NE(at, std::string::npos) << listed.out;
  const std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
  EXPECT_NE(line.find("HD(2,GPT,"), std::string::npos) << line;
  EXPECT_NE(line.find("\\EFI\\Quorvel\\pelmora.efi"), std::string::npos) << line;
  // The tag, then the emulated next boot's own.
  auto bytes = [&](const std::string& name) {
    const UefiTest::Bytes data = machine.Data(name);
    return std::string(data.begin(), data.end());
  };
  auto utf16 = [](const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string{c, '\0'};
    return wide;
  };
  EXPECT_NE(bytes("Boot0001").find("RestoreFake_tag"), std::string::npos);
  EXPECT_TRUE(LoaderActivator::HasTaggedUefiLoaderEntry());

  // Again, with another boot file: the tagged entry is reused unchanged.
  machine.Put("BootOrder", {0, 0, 1, 0});
  ASSERT_FALSE(LoaderActivator::CreateUefiLoaderBootEntry(esp, u"\\EFI\\Quorvel\\other.efi").Failed());
  EXPECT_NE(bytes("Boot0001").find(utf16("pelmora.efi")), std::string::npos);
  EXPECT_EQ(bytes("Boot0001").find(utf16("other.efi")), std::string::npos);
  EXPECT_NE(bytes("Boot0001").find("Restore"), std::string::npos);
  EXPECT_FALSE(machine.Has("Boot0002"));
  const TestSupport::RunResult again = TestSupport::RunProgram({"efibootmgr"});
  EXPECT_NE(again.out.find("BootOrder: 0001,0000"), std::string::npos) << again.out;

  // An entry an older activation tagged "WKLN" counts as the loader's too.
  UefiTest::Bytes older = {1, 0, 0, 0, 4, 0, 'w', 0, 0, 0, 0x7F, 0xFF, 4, 0, 'x', 'W', 'K', 'L', 'N'};
  machine.Put("Boot0001", older);
  EXPECT_TRUE(LoaderActivator::HasTaggedUefiLoaderEntry());
}

}  // namespace
