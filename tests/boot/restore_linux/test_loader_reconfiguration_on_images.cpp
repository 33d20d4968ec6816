// A GRUB legacy configuration on the restored disk's boot partition made to
// fit the new layout: the splash image and every entry's root in the
// current-disk form of the new boot partition, root= and resume= naming the
// new partitions as blkid reads them (the device path after a kernel older
// than 2.6.18 when the root has no label), the LVM and md pinning options
// gone with their traces; grub-menulst2cfg and grub-script-check read the
// result, e2fsck finds the boot partition clean. A kernel path's own GRUB
// device moves as the root location does. Broken inputs fail with
// their chain and leave the file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/grub/grub_loader.h"
#include "boot/grub/grub_files.h"
#include "boot/restore_linux/config_file_writer.h"
#include "boot/restore_linux/loader_reconfiguration.h"
#include "boot/restore_linux/partition_mapping.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/support/file_digest.h"

using namespace RestoreAnywhere;

namespace RestoreLinuxTest {
namespace {

std::string KernelImage(const std::string& version) {
  std::string image(0x1000, '\0');
  image[0x1FE] = '\x55';
  image[0x1FF] = '\xAA';
  std::memcpy(&image[0x202], "HdrS", 4);
  image[0x206] = 0x0C;  // protocol 2.12
  image[0x207] = 0x02;
  image[0x20E] = 0x00;  // version text at 0x200 + 0x300
  image[0x20F] = 0x03;
  std::memcpy(&image[0x500], version.data(), version.size());
  return image;
}

// Both disks are one computer's here and have no BIOS numbers of their
// own: the mapping numbers them, and @OLD@ becomes the GRUB disk it gives
// the source disk.
const char kMenu[] =
    "default 0\n"
    "timeout 5\n"
    "splashimage=(@OLD@,0)/grub/splash.xpm.gz\n"
    "title Linux 2.6.32\n"
    "  root (@OLD@,0)\n"
    "  kernel /vmlinuz-2.6.32 ro root=/dev/sda2 resume=/dev/sda3 rd_LVM_LV=vg/root rd_NO_MD quiet\n"
    "  initrd /initrd-2.6.32.img\n"
    "title Linux 2.6.9\n"
    "  root (@OLD@,0)\n"
    "  kernel /vmlinuz-2.6.9 ro root=/dev/sda2\n"
    "title Kernel from the boot partition, root elsewhere\n"
    "  root (@OLD@,1)\n"
    "  kernel (@OLD@,0)/vmlinuz-2.6.32 ro root=/dev/sda2\n"
    "  initrd (@OLD@,0)/initrd-2.6.32.img\n";

std::string ReadText(rio_dir& dir, const std::string& name) {
  std::unique_ptr<ri_file> file(dir.OpenFile(Common::ToUtf16(name).c_str(), true));
  std::string text;
  if (!file) return text;
  text.resize(static_cast<size_t>(file->GetSize()));
  uint32_t count = 0;
  if (!text.empty()) file->Read(&text[0], static_cast<uint32_t>(text.size()), count);
  text.resize(count);
  return text;
}

class LoaderReconfigurationOnImages : public RestoredDiskTest {
 protected:
  // With `fill`, the menu and device map first get the source disk's name.
  Common::Error Fix(const std::string& path = "grub/menu.lst", bool fill = true,
                    Grub::ConfigType dialect = Grub::kGrubLegacy) {
    return WithMapping([&](const PartitionMapping& mapping, const PartitionCorrespondence& pairs) {
      const auto boot = pairs[0].first;
      const uint32_t bios =
          static_cast<const PartitionMappingImpl&>(mapping).DiskNumbers()->GetBiosNumber(pairs[0].second->get_disk(),
                                                                                         nullptr);
      oldDisk_ = "hd" + std::to_string(bios - 0x80);
      const std::string configName = path.substr(path.rfind('/') + 1);
      for (const std::string& name : {configName, std::string("device.map")}) {
        if (!fill) break;
        qir::OwnedDirHandle handle(boot);
        std::unique_ptr<rio_dir> grub(handle.Root() ? handle.Root()->OpenDirectory(u"grub") : nullptr);
        if (!grub) return Common::Error::ErrorA(COMMON_LINE_TAG, 4, "no grub folder");
        std::string text = ReadText(*grub, name);
        if (text.empty()) continue;
        for (size_t at; (at = text.find("@OLD@")) != std::string::npos;) text.replace(at, 5, oldDisk_);
        const Common::Error written = ReplaceFileText(*grub, Common::ToUtf16(name), text);
        if (written.Failed()) return written;
      }
      const boost::shared_ptr<qir::GrubLoader> loader =
          qir::MakeConfiguredGrubLoader(dialect, boot, path, boot->get_disk());
      return FixLinuxBootEntries(*loader, mapping, [](const qir::computer_info&) { return kFirmwareBios; });
    });
  }
  std::string oldDisk_;
  std::string BootFile(const std::string& name) {
    return Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /" + name, CutOut(kBoot)});
  }
};

TEST_F(LoaderReconfigurationOnImages, EntriesNameTheNewPartitions) {
  MakeDisks(true,
            {{"grub/menu.lst", kMenu},
             {"grub/device.map", "(@OLD@) /dev/sda\n"},
             {"vmlinuz-2.6.32", KernelImage("2.6.32-5-686 (debian-kernel@lists.debian.org) #1 SMP")},
             {"vmlinuz-2.6.9", KernelImage("2.6.9-89.EL (builder@example) #1")}},
            {});
  if (HasFailure()) return;
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = Fix();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

  const std::string image = images.at(1);
  const std::string rootUuid = Blkid(image, kRoot.newStart, "UUID");
  const std::string swapUuid = Blkid(image, kSwap.newStart, "UUID");
  const std::string menu = BootFile("grub/menu.lst");
  // The new boot partition is the second of its disk: (,1); the restored
  // disk is the new system's first, sda.
  const std::vector<std::string> want = {
      "splashimage (,1)/grub/splash.xpm.gz",
      "root (,1)",
      "kernel /vmlinuz-2.6.32 ro root=UUID=" + rootUuid + " resume=UUID=" + swapUuid + " quiet",
      "kernel /vmlinuz-2.6.9 ro root=/dev/sda4",
      // The paths keep their own device, which moves with the boot
      // partition; the root follows the root file system (fourth).
      "root (,3)",
      "kernel (,1)/vmlinuz-2.6.32 ro root=/dev/sda4",
      "initrd (,1)/initrd-2.6.32.img",
  };
  for (const std::string& line : want) EXPECT_NE(menu.find(line), std::string::npos) << line << "\n" << menu;
  EXPECT_EQ(menu.find("(" + oldDisk_ + ","), std::string::npos) << menu;
  EXPECT_EQ(menu.find("rd_"), std::string::npos) << menu;

  const std::vector<std::string> lines = trace.Texts(29);
  std::vector<std::string> deleted;
  for (const std::string& line : lines)
    if (line.rfind("Option '", 0) == 0) deleted.push_back(line);
  EXPECT_EQ(deleted, (std::vector<std::string>{
                         "Option 'rd_LVM_LV' has been deleted from GRUB configuration section 'Linux 2.6.32'.",
                         "Option 'rd_NO_MD' has been deleted from GRUB configuration section 'Linux 2.6.32'."}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Reconfiguring GRUB in the BIOS mode."), lines.end());

  const std::string cfg = dir_ / "menu.lst";
  std::ofstream(cfg, std::ios::binary) << menu;
  const TestSupport::RunResult converted = TestSupport::RunProgram({"grub-menulst2cfg", cfg, cfg + ".cfg"});
  EXPECT_EQ(converted.status, 0) << converted.err;
  const TestSupport::RunResult checked = TestSupport::RunProgram({"grub-script-check", cfg + ".cfg"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  const TestSupport::RunResult fsck =
      TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", CutOut(kBoot)});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST_F(LoaderReconfigurationOnImages, Grub2ConfigurationCountsPartitionsFromOne) {
  MakeDisks(false,
            {{"grub/grub.cfg",
              "set default=0\n"
              "menuentry 'Linux' {\n"
              "\tinsmod ext2\n"
              "\tset root='(@OLD@,msdos1)'\n"
              "\tlinux /vmlinuz-2.6.32 root=/dev/sda2 ro resume=/dev/sda3 rd_NO_MD\n"
              "\tinitrd /initrd.img-2.6.32\n"
              "}\n"},
             {"vmlinuz-2.6.32", KernelImage("2.6.32-5-amd64 (x@y) #1 SMP")}},
            {});
  if (HasFailure()) return;
  const Common::Error result = Fix("grub/grub.cfg", true, Grub::kGrub2);
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());
  const std::string image = images.at(1);
  const std::string cfg = BootFile("grub/grub.cfg");
  // The new boot partition is its disk's second: GRUB 2 writes it as 2.
  EXPECT_NE(cfg.find("set root=(,2)"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("linux /vmlinuz-2.6.32 root=UUID=" + Blkid(image, kRoot.newStart, "UUID") +
                     " ro resume=UUID=" + Blkid(image, kSwap.newStart, "UUID")),
            std::string::npos)
      << cfg;
  EXPECT_EQ(cfg.find("rd_NO_MD"), std::string::npos) << cfg;
  const std::string copy = dir_ / "grub.cfg";
  std::ofstream(copy, std::ios::binary) << cfg;
  const TestSupport::RunResult checked = TestSupport::RunProgram({"grub-script-check", copy});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(LoaderReconfigurationOnImages, BrokenInputsFailWithTheirChainAndWriteNothing) {
  MakeDisks(false,
            {{"grub/menu.lst", kMenu},
             {"grub/bad.lst", "title A\n  root (hd1,0)\n  kernel /short ro root=/dev/sda2\n"},
             {"short", std::string("MZ", 2)},
             {"vmlinuz-2.6.32", KernelImage("2.6.32")}},
            {});
  if (HasFailure()) return;
  struct Case {
    const char* path;
    uint32_t reason;
  } cases[] = {
      {"grub/none.lst", 0x40007},     // no such configuration
      {"grub/bad.lst", 0x40002},      // a kernel shorter than its setup header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = TestSupport::FileSha256(images.at(1));
    const Common::Error result = Fix(c.path, false);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.Code(), kLoaderReconfigurationFailed);
    EXPECT_EQ(Common::ToUtf8(result.Text()), "Failed to process BOOTLOADER configuration.");
    EXPECT_EQ(result.Reason().Code(), c.reason);
    EXPECT_EQ(TestSupport::FileSha256(images.at(1)), before);
  }
}

}  // namespace
}  // namespace RestoreLinuxTest
