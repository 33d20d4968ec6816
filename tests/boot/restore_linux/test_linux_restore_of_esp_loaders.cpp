// The Linux restore flow over a restored disk whose boot partition is a
// FAT16 EFI system partition: an ELILO loader with its elilo.conf, and a
// GRUB 2 EFI image whose prefix names the old partition, each found
// through the old naming and repointed at the new partitions; what lands
// on the ESP read back with mtools and fsck.fat, the root's fstab with
// debugfs against blkid; a second call writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/support/file_digest.h"

using namespace RestoreAnywhere;

namespace RestoreLinuxTest {
namespace {

// kRhel*: Red Hat's GRUB legacy EFI loader; its fallback copy in EFI/BOOT
// with BOOTX64.conf beside it (made before the restore, or by the
// re-activation), or reading the vendor folder's grub.conf, which has no
// loader of its own there.
enum class EspLoader { kElilo, kGrub2Efi, kRhelFallback, kRhelFallbackMade, kRhelVendorConfig };

const char kEspEliloConf[] =
    "prompt\n"
    "timeout=50\n"
    "default=linux\n"
    "\n"
    "image=vmlinuz\n"
    "\tlabel=linux\n"
    "\tinitrd=initrd.img\n"
    "\troot=/dev/sda2\n"
    "\tappend=\"resume=/dev/sda3 rd_NO_MD quiet\"\n";

const char kEspGrubCfg[] =
    "menuentry 'L' {\n  set root=(hd0,msdos1)\n  linux /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n}\n";

const char kEspGrubConf[] =
    "default=0\n"
    "timeout=5\n"
    "title Red Hat\n"
    "\troot (hd0,0)\n"
    "\tkernel /vmlinuz ro root=/dev/sda2 resume=/dev/sda3 rd_NO_MD\n"
    "\tinitrd /initrd.img\n";

class LinuxRestoreOfEspLoader : public RestoredDiskTest {
 protected:
  // The ESP's files for `loader`; empty when the tools cannot make them.
  std::map<std::string, std::string> EspFiles(EspLoader loader, std::string& why) {
    if (loader == EspLoader::kElilo)
      return {{"EFI/debian/elilo.efi", "MZ elilo"}, {"EFI/debian/elilo.conf", kEspEliloConf}, {"EFI/tools/", ""}};
    if (loader == EspLoader::kRhelFallback)
      return {{"EFI/redhat/grub.efi", "MZ grub"}, {"EFI/redhat/grub.conf", kEspGrubConf},
              {"EFI/BOOT/BOOTX64.EFI", "MZ grub"}, {"EFI/BOOT/BOOTX64.conf", kEspGrubConf}};
    if (loader == EspLoader::kRhelFallbackMade)
      return {{"EFI/redhat/grub.efi", "MZ grub"}, {"EFI/redhat/grub.conf", kEspGrubConf}};
    if (loader == EspLoader::kRhelVendorConfig)
      return {{"EFI/redhat/grub.conf", kEspGrubConf}, {"EFI/BOOT/BOOTX64.EFI", "MZ grub"}};
    const std::string image = dir_ / "grubx64.efi";
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {"grub-mkimage", "-O", "x86_64-efi", "-p", "(hd0,msdos1)/EFI/debian", "-o", image, "part_msdos", "fat",
         "normal"});
    if (made.status != 0) {
      why = "grub-mkimage -O x86_64-efi: " + made.err;
      return {};
    }
    std::ifstream in(image, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {{"EFI/debian/grubx64.efi", bytes}, {"EFI/debian/grub.cfg", kEspGrubCfg}};
  }
  std::string Mtype(const std::string& esp, const std::string& path) {
    return Run({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", esp, "::/" + path});
  }
  void CheckRow(EspLoader loader, bool newUuids);
};

void LinuxRestoreOfEspLoader::CheckRow(EspLoader loader, bool newUuids) {
  espBoot_ = true;
  std::string why;
  const std::map<std::string, std::string> files = EspFiles(loader, why);
  if (files.empty()) GTEST_SKIP() << why;
  MakeDisks(newUuids, files,
            {{"etc/fstab", "/dev/sda2 / ext4 defaults 1 1\nUUID=@BOOT_UUID@ /boot/efi vfat umask=077 0 2\n"}});
  if (HasFailure()) return;
  const std::string image = images.at(1);
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

  const std::string esp = CutOut(kBoot);
  const TestSupport::RunResult fsck = TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", esp});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const std::string rootUuid = Blkid(image, kRoot.newStart, "UUID");
  const std::string swapUuid = Blkid(image, kSwap.newStart, "UUID");
  const std::string espUuid = Blkid(image, kBoot.newStart, "UUID");
  ASSERT_FALSE(rootUuid.empty());
  ASSERT_FALSE(swapUuid.empty());
  if (loader == EspLoader::kElilo) {
    const std::string conf = Mtype(esp, "EFI/debian/elilo.conf");
    EXPECT_NE(conf.find("\n\troot=UUID=" + rootUuid + "\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("append=\"resume=UUID=" + swapUuid + " quiet\""), std::string::npos) << conf;
    EXPECT_EQ(conf.find("rd_NO_MD"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("/dev/sda"), std::string::npos) << conf;
    EXPECT_EQ(Mtype(esp, "EFI/debian/elilo.efi"), "MZ elilo") << "the loader itself is not touched";
    // The fallback copy the re-activation made boots the same system.
    EXPECT_EQ(Mtype(esp, "EFI/Boot/bootx64.efi"), "MZ elilo");
    EXPECT_EQ(Mtype(esp, "EFI/Boot/elilo.conf"), conf);
  } else if (loader != EspLoader::kGrub2Efi) {
    std::vector<std::string> configs{"EFI/redhat/grub.conf"};
    if (loader != EspLoader::kRhelVendorConfig) configs.push_back("EFI/BOOT/BOOTX64.conf");
    for (const std::string& path : configs) {
      const std::string conf = Mtype(esp, path);
      EXPECT_NE(conf.find("root=UUID=" + rootUuid), std::string::npos) << path << "\n" << conf;
      EXPECT_NE(conf.find("resume=UUID=" + swapUuid), std::string::npos) << path << "\n" << conf;
      EXPECT_EQ(conf.find("rd_NO_MD"), std::string::npos) << path << "\n" << conf;
      EXPECT_EQ(conf.find("/dev/sda"), std::string::npos) << path << "\n" << conf;
      EXPECT_EQ(conf.find("(hd0,0)"), std::string::npos) << path << "\n" << conf;
    }
    EXPECT_EQ(Mtype(esp, "EFI/BOOT/BOOTX64.EFI"), "MZ grub");
  } else {
    const std::string cfg = Mtype(esp, "EFI/debian/grub.cfg");
    EXPECT_NE(cfg.find("root=UUID=" + rootUuid), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("resume=UUID=" + swapUuid), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("msdos1"), std::string::npos) << cfg;
    const std::string cfgFile = dir_ / "grub.cfg";
    std::ofstream(cfgFile, std::ios::binary) << cfg;
    Run({"grub-script-check", cfgFile});
    // The image and its fallback copy read grub.cfg from the ESP, now the
    // second partition of the disk it is on.
    for (const char* efi : {"EFI/debian/grubx64.efi", "EFI/Boot/bootx64.efi"}) {
      const std::string bytes = Mtype(esp, efi);
      EXPECT_NE(bytes.find("(,2)/EFI/debian"), std::string::npos) << efi;
      EXPECT_EQ(bytes.find("(hd0,msdos1)"), std::string::npos) << efi;
    }
  }
  const std::string fstab = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /etc/fstab", CutOut(kRoot)});
  EXPECT_NE(fstab.find("UUID=" + rootUuid + " / ext4 defaults 1 1"), std::string::npos) << fstab;
  EXPECT_NE(fstab.find("UUID=" + espUuid + " /boot/efi vfat"), std::string::npos) << fstab;
  if (newUuids) EXPECT_EQ(espUuid, "5EC0-B007");

  const std::string before = TestSupport::FileSha256(image);
  ASSERT_FALSE(RunFlow().Failed());
  EXPECT_EQ(TestSupport::FileSha256(image), before) << "a second call in the process writes nothing";
}

TEST_F(LinuxRestoreOfEspLoader, EliloConfigurationIsRepointedSameUuids) { CheckRow(EspLoader::kElilo, false); }
TEST_F(LinuxRestoreOfEspLoader, EliloConfigurationIsRepointedNewUuids) { CheckRow(EspLoader::kElilo, true); }
TEST_F(LinuxRestoreOfEspLoader, Grub2EfiConfigurationIsRepointedSameUuids) { CheckRow(EspLoader::kGrub2Efi, false); }
TEST_F(LinuxRestoreOfEspLoader, Grub2EfiConfigurationIsRepointedNewUuids) { CheckRow(EspLoader::kGrub2Efi, true); }
TEST_F(LinuxRestoreOfEspLoader, RhelFallbackConfigurationIsRepointedSameUuids) {
  CheckRow(EspLoader::kRhelFallback, false);
}
TEST_F(LinuxRestoreOfEspLoader, RhelFallbackConfigurationIsRepointedNewUuids) {
  CheckRow(EspLoader::kRhelFallback, true);
}
TEST_F(LinuxRestoreOfEspLoader, RhelFallbackMadeByTheActivationIsRepointed) {
  CheckRow(EspLoader::kRhelFallbackMade, true);
}
TEST_F(LinuxRestoreOfEspLoader, RhelFallbackReadingTheVendorConfigurationRepointsIt) {
  CheckRow(EspLoader::kRhelVendorConfig, true);
}

}  // namespace
}  // namespace RestoreLinuxTest
