// The Linux restore flow over a restored disk whose boot partition is a
// FAT16 EFI system partition: an ELILO loader with its elilo.conf, and a
// GRUB 2 EFI image whose prefix names the old partition, each found
// through the old naming and repointed at the new partitions; what lands
// on the ESP read back with mtools and fsck.fat, the root's fstab with
// debugfs against blkid; a second call writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/esp/pefile_oracle.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/support/file_digest.h"
#include "tests/support/qemu_boot.h"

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
    const std::string bytes = MakeImage("(hd0,msdos1)/EFI/debian", "grubx64.efi", why);
    if (bytes.empty()) return {};
    return {{"EFI/debian/grubx64.efi", bytes}, {"EFI/debian/grub.cfg", kEspGrubCfg}};
  }
  // grub-mkimage's x86_64-efi image with `prefix`, kept as `name` in the
  // test's folder; empty, with why, when the tool cannot make it.
  std::string MakeImage(const std::string& prefix, const std::string& name, std::string& why,
                        const std::vector<std::string>& modules = {}) {
    const std::string image = dir_ / name;
    std::vector<std::string> argv{"grub-mkimage", "-O", "x86_64-efi", "-p", prefix, "-o", image,
                                  "part_msdos", "fat", "normal"};
    argv.insert(argv.end(), modules.begin(), modules.end());
    const TestSupport::RunResult made = TestSupport::RunProgram(argv);
    if (made.status != 0) {
      why = "grub-mkimage -O x86_64-efi: " + made.err;
      return "";
    }
    std::ifstream in(image, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The ESP's file copied out byte for byte.
  std::string CopyOut(const std::string& esp, const std::string& path, const std::string& name) {
    const std::string local = dir_ / name;
    Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-o", "-i", esp, "::/" + path, local});
    return local;
  }
  std::string Mtype(const std::string& esp, const std::string& path) {
    return Run({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", esp, "::/" + path});
  }
  // The ESP's grub.cfg names the new root and swap by UUID, the old
  // partition nowhere, and grub-script-check takes it.
  void CheckGrubCfg(const std::string& esp, const std::string& path, const std::string& rootUuid,
                    const std::string& swapUuid) {
    const std::string cfg = Mtype(esp, path);
    EXPECT_NE(cfg.find("root=UUID=" + rootUuid), std::string::npos) << path << "\n" << cfg;
    EXPECT_NE(cfg.find("resume=UUID=" + swapUuid), std::string::npos) << path << "\n" << cfg;
    EXPECT_EQ(cfg.find("msdos1"), std::string::npos) << path << "\n" << cfg;
    const std::string cfgFile = dir_ / "grub.cfg";
    std::ofstream(cfgFile, std::ios::binary | std::ios::trunc) << cfg;
    Run({"grub-script-check", cfgFile});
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
    CheckGrubCfg(esp, "EFI/debian/grub.cfg", rootUuid, swapUuid);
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

// A GRUB 2 image at the removable-media path whose prefix names the old
// partition: a copy of the vendor folder's image, or the only loader (an
// install for removable media) reading grub.cfg beside itself; a prefix
// without a device names the ESP wherever it lies.
struct Grub2FallbackRow {
  const char* name;
  bool vendor;
  const char* prefix;
  bool newUuids;
  const char* repointed;  // the prefix after the run
};

const Grub2FallbackRow kGrub2FallbackRows[] = {
    {"CopyOfTheVendorImageSameUuids", true, "(hd0,msdos1)/EFI/debian", false, "(,2)/EFI/debian"},
    {"CopyOfTheVendorImageNewUuids", true, "(hd0,msdos1)/EFI/debian", true, "(,2)/EFI/debian"},
    {"RemovableInstallAlone", false, "(hd0,msdos1)/EFI/BOOT", true, "(,2)/EFI/BOOT"},
    {"RemovableInstallWithoutDevice", false, "/EFI/BOOT", false, "/EFI/BOOT"},
};

class LinuxRestoreOfGrub2Fallback : public LinuxRestoreOfEspLoader,
                                    public ::testing::WithParamInterface<Grub2FallbackRow> {};

TEST_P(LinuxRestoreOfGrub2Fallback, PrefixFieldAloneIsRepointedAndItsConfigurationRewritten) {
  const Grub2FallbackRow& row = GetParam();
  espBoot_ = true;
  std::string why;
  const std::string bytes = MakeImage(row.prefix, "fallback-before.efi", why);
  if (bytes.empty()) GTEST_SKIP() << why;
  const std::string folder = row.vendor ? "EFI/debian/" : "EFI/BOOT/";
  std::map<std::string, std::string> files{{"EFI/BOOT/BOOTX64.EFI", bytes}, {folder + "grub.cfg", kEspGrubCfg}};
  if (row.vendor) files.emplace("EFI/debian/grubx64.efi", bytes);
  MakeDisks(row.newUuids, files,
            {{"etc/fstab", "/dev/sda2 / ext4 defaults 1 1\nUUID=@BOOT_UUID@ /boot/efi vfat umask=077 0 2\n"}});
  if (HasFailure()) return;
  const std::string image = images.at(1);
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

  const std::string esp = CutOut(kBoot);
  const TestSupport::RunResult fsck = TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", esp});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const std::string before = dir_ / "fallback-before.efi";
  const std::pair<uint64_t, int64_t> field = EspTest::PefilePrefixField(before);
  ASSERT_GT(field.second, 0);
  std::vector<std::string> images{"EFI/BOOT/BOOTX64.EFI"};
  if (row.vendor) images.push_back("EFI/debian/grubx64.efi");
  for (const std::string& path : images) {
    SCOPED_TRACE(path);
    const std::string after = CopyOut(esp, path, "fallback-after.efi");
    // pefile reads the same image around the field, the field where it was.
    EXPECT_EQ(EspTest::PefilePrefixField(after), field);
    const TestSupport::RunResult cmp = TestSupport::RunProgram({"cmp", "-l", before, after});
    EXPECT_EQ(cmp.status, std::string(row.prefix) == row.repointed ? 0 : 1) << cmp.err;
    std::istringstream lines(cmp.out);
    uint64_t at = 0;
    std::string from, to;
    while (lines >> at >> from >> to) {
      EXPECT_GE(at - 1, field.first);
      EXPECT_LT(at - 1, field.first + uint64_t(field.second));
    }
    std::ifstream in(after, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(all.size(), field.first + uint64_t(field.second));
    const std::string text = all.substr(size_t(field.first), size_t(field.second));
    EXPECT_EQ(text, row.repointed + std::string(size_t(field.second) - std::string(row.repointed).size(), '\0'));
  }
  const std::string rootUuid = Blkid(image, kRoot.newStart, "UUID");
  const std::string swapUuid = Blkid(image, kSwap.newStart, "UUID");
  ASSERT_FALSE(rootUuid.empty());
  CheckGrubCfg(esp, folder + "grub.cfg", rootUuid, swapUuid);
  if (!row.vendor) {
    const TestSupport::RunResult vendor =
        TestSupport::RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-i", esp, "::/EFI/debian"});
    EXPECT_NE(vendor.status, 0) << "no vendor folder is made: " << vendor.out;
  }

  const std::string sha = TestSupport::FileSha256(image);
  ASSERT_FALSE(RunFlow().Failed());
  EXPECT_EQ(TestSupport::FileSha256(image), sha) << "a second call in the process writes nothing";
}

INSTANTIATE_TEST_SUITE_P(Rows, LinuxRestoreOfGrub2Fallback, ::testing::ValuesIn(kGrub2FallbackRows),
                         [](const ::testing::TestParamInfo<Grub2FallbackRow>& info) { return info.param.name; });

// OVMF given the restored disk alone: the removable install's stale prefix
// names the first partition, now the swap, so GRUB finds no grub.cfg and
// ends in its shell; after the run it reads grub.cfg from the ESP.
TEST_F(LinuxRestoreOfEspLoader, RestoredDiskAloneStartsTheRepointedRemovableGrub2UnderOvmf) {
  std::string why;
  if (!TestSupport::HaveQemu(&why) || TestSupport::FindOvmf(&why).code.empty()) GTEST_SKIP() << why;
  espBoot_ = true;
  const std::string bytes = MakeImage("(hd0,msdos1)/EFI/BOOT", "removable.efi", why, {"echo", "halt"});
  if (bytes.empty()) GTEST_SKIP() << why;
  const std::string cfg = std::string("echo MARKER $prefix\nhalt\n") + kEspGrubCfg;
  MakeDisks(true, {{"EFI/BOOT/BOOTX64.EFI", bytes}, {"EFI/BOOT/grub.cfg", cfg}},
            {{"etc/fstab", "/dev/sda2 / ext4 defaults 1 1\n"}});
  if (HasFailure()) return;
  TestSupport::QemuOptions options;
  options.uefi = true;
  options.memoryMiB = 256;
  options.drives = {images.at(1)};
  {
    TestSupport::QemuBoot before(options, dir_.Path());
    ASSERT_TRUE(before.Started()) << before.Error();
    ASSERT_TRUE(before.WaitForSerial("grub>")) << "no GRUB shell within " << options.bound.count()
                                                      << " s:\n" << before.Serial() << before.Stderr();
    EXPECT_EQ(before.Serial().find("MARKER"), std::string::npos) << before.Serial();
  }
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());
  TestSupport::QemuBoot after(options, dir_.Path());
  ASSERT_TRUE(after.Started()) << after.Error();
  ASSERT_TRUE(after.WaitForSerial("/EFI/BOOT")) << "no marker within " << options.bound.count() << " s:\n"
                                                << after.Serial() << after.Stderr();
  EXPECT_NE(after.Serial().find("MARKER (hd0,"), std::string::npos) << after.Serial();
  EXPECT_EQ(after.Serial().find("grub>"), std::string::npos) << after.Serial();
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
