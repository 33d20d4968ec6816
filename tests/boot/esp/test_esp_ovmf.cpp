// A real start under OVMF: an ESP without EFI/Boot holds only
// EFI/debian/grubx64.efi, whose prefix names partition 2; grub.cfg with the
// marker and GRUB's modules lie on partition 3. Before the activation the
// firmware finds nothing to start; after it the fallback copy starts and
// prints the prefix that names partition 3.
#include <gtest/gtest.h>

#include <string>

#include "boot/activation/uefi_activation.h"
#include "boot/grub/elilo_uefi.h"
#include "boot/grub/grub_files.h"
#include "boot/restore/uefi_boot_entry.h"
#include "mount/unixtree/memory_file.h"
#include "boot/grub/uefi_loader_detection.h"
#include "common/file.h"
#include "common/text.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/support/qemu_boot.h"

namespace {

using EspTest::kSecond;
using EspTest::kThird;
const char kModules[] = "/usr/lib/grub/x86_64-efi";

class EspOvmf : public EspTest::EspImageTest {
 protected:
  void TearDown() override {
    qir::SetHewlettPackardQuery(nullptr);
    EspImageTest::TearDown();
  }
  // A GRUB image whose embedded configuration prints `marker` and halts:
  // a loader that needs no files of its own.
  std::string StandIn(const std::string& marker, const std::string& name) {
    const std::string config = dir_ / (name + ".cfg");
    EspTest::WriteAll(config, "echo " + marker + "\nhalt\n");
    return MakeGrubImage("x86_64-efi", "/none", name, {"-c", config, "echo", "halt"});
  }
  void BootsTo(const std::string& marker) {
    TestSupport::QemuOptions options;
    options.uefi = true;
    options.memoryMiB = 256;
    options.drives = {images[0]};
    TestSupport::QemuBoot boot(options, dir_.Path());
    ASSERT_TRUE(boot.Started()) << boot.Error();
    EXPECT_TRUE(boot.WaitForSerial(marker)) << "no " << marker << " within " << options.bound.count() << " s:\n"
                                            << boot.Serial() << boot.Stderr();
  }
  std::string Skip() {
    std::string reason;
    if (!TestSupport::HaveQemu(&reason) || TestSupport::FindOvmf(&reason).code.empty()) return reason;
    return std::string();
  }
};

TEST_F(EspOvmf, TheEliloFixersFallbackCopyStarts) {
  if (!Skip().empty()) GTEST_SKIP() << Skip();
  MakeDisk("gpt", "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\n", {EspTest::kEspStart});
  Mmd({"EFI", "EFI/elilo"});
  PutFile(StandIn("ELILOMARKER", "elilo.efi"), "EFI/elilo/elilo.efi");
  Put("EFI/elilo/elilo.conf", "image=vmlinuz\n");
  Open();
  const boost::shared_ptr<qir::partition_info> esp = PartitionAt(EspTest::kEspStart);
  qir::Lilo::ELiloEspFixer fixer(esp, u"EFI/elilo/elilo.conf");
  ASSERT_FALSE(fixer.Fix().Failed());
  EXPECT_EQ(Get("EFI/Boot/elilo.conf"), "image=vmlinuz\n");
  EXPECT_EQ(Fsck(), "");
  BootsTo("ELILOMARKER");
}

TEST_F(EspOvmf, TheDefaultPathBootFileStarts) {
  if (!Skip().empty()) GTEST_SKIP() << Skip();
  MakeDisk("gpt", "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\n", {EspTest::kEspStart});
  Mmd({"EFI", "EFI/Boot"});
  PutFile(StandIn("OLDDEFAULT", "old.efi"), "EFI/Boot/bootx64.efi");
  const std::string standIn = EspTest::ReadAll(StandIn("PELMORAMARKER", "pelmora.efi"));
  Open();
  qir::SetHewlettPackardQuery([] { return true; });
  std::unique_ptr<Common::MemoryFile> boot(CreateMemoryFile());
  uint32_t put = 0;
  boot->Write(standIn.data(), uint32_t(standIn.size()), put);
  const LoaderActivator::ConfigurationMaker maker = [](boost::shared_ptr<Builder::UefiConfigurationFile>& out) {
    out.reset(new Builder::UefiConfigurationFile());
    out->main.reset(new Builder::ChainLoadAction());
    return Common::Error();
  };
  ASSERT_FALSE(LoaderActivator::InstallUefiBootFile(PartitionAt(EspTest::kEspStart), *boot, u"", maker).Failed());
  EXPECT_EQ(Fsck(), "");
  BootsTo("PELMORAMARKER");
}

TEST_F(EspOvmf, TheActivatedGrubStartsFromTheFallbackAndReadsPartitionThree) {
  std::string reason;
  if (!TestSupport::HaveQemu(&reason) || TestSupport::FindOvmf(&reason).code.empty()) GTEST_SKIP() << reason;
  if (!std::filesystem::exists(kModules)) GTEST_SKIP() << kModules << " is not installed";
  MakeDisk("gpt",
           "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\nstart=43008, size=40960, type=" +
               EspTest::kLinuxType + "\nstart=83968, size=40960, type=" + EspTest::kLinuxType + "\n",
           {EspTest::kEspStart, kSecond, kThird}, "16", 128u << 20);
  const std::string image = MakeGrubImage("x86_64-efi", "(hd0,gpt2)/boot/grub", "grubx64.efi", {"part_gpt", "fat"});
  Mmd({"EFI", "EFI/debian"});
  PutFile(image, "EFI/debian/grubx64.efi");
  Mmd({"boot", "boot/grub"}, kSecond);
  Put("boot/grub/grub.cfg", "echo WRONG $prefix\nhalt\n", kSecond);
  Mmd({"boot", "boot/grub", "boot/grub/x86_64-efi"}, kThird);
  Put("boot/grub/grub.cfg", "echo MARKER $prefix\nhalt\n", kThird);
  {
    std::vector<std::string> args{"-s"};
    for (const auto& entry : std::filesystem::directory_iterator(kModules)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".mod" || ext == ".lst") args.push_back(entry.path().string());
    }
    args.push_back("::/boot/grub/x86_64-efi/");
    const TestSupport::RunResult r = Mtools("mcopy", args, kThird);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TestSupport::QemuOptions options;
  options.uefi = true;
  options.memoryMiB = 256;
  options.drives = {images[0]};
  {
    // Nothing to start: the firmware ends in its shell.
    TestSupport::QemuBoot before(options, dir_.Path());
    ASSERT_TRUE(before.Started()) << before.Error();
    ASSERT_TRUE(before.WaitForSerial("Shell>")) << "no shell within " << options.bound.count() << " s:\n"
                                                << before.Serial() << before.Stderr();
    EXPECT_EQ(before.Serial().find("MARKER"), std::string::npos);
  }

  Open();
  const boost::shared_ptr<qir::partition_info> esp = PartitionAt(EspTest::kEspStart);
  boost::shared_ptr<qir::GrubActivator> activator;
  {
    qir::OwnedDirHandle handle(esp);
    ASSERT_NE(handle.Root(), nullptr);
    const char16_t* rest = u"EFI/debian/";
    std::unique_ptr<rio_dir> folder(handle.Root()->OpenDirectoryPath(&rest));
    ASSERT_NE(folder, nullptr);
    activator = qir::DetectUefiGrubActivator(
        qir::CreateRegularGrubLayout(esp->get_disk(), esp->get_writable_simple_disk()), esp, *folder);
  }
  ASSERT_NE(activator, nullptr);
  const Common::Error activated = activator->Activate(PartitionAt(kThird));
  ASSERT_FALSE(activated.Failed()) << Common::ToUtf8(activated.Text());
  EXPECT_EQ(Fsck(), "");

  TestSupport::QemuBoot after(options, dir_.Path());
  ASSERT_TRUE(after.Started()) << after.Error();
  ASSERT_TRUE(after.WaitForSerial("MARKER ")) << "no marker within " << options.bound.count() << " s:\n"
                                              << after.Serial() << after.Stderr();
  ASSERT_TRUE(after.WaitForSerial("/boot/grub")) << after.Serial();
  const std::string serial = after.Serial();
  const std::string line = serial.substr(serial.find("MARKER "), serial.find("/boot/grub", serial.find("MARKER ")) -
                                                                       serial.find("MARKER ") + 10);
  EXPECT_EQ(line, "MARKER (hd0,3)/boot/grub") << serial;
  EXPECT_EQ(serial.find("WRONG"), std::string::npos);
}

}  // namespace
