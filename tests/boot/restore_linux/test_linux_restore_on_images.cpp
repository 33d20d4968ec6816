// The Linux restore flow over a restored disk: the boot configuration and
// the fstab of the restored root rewritten in one call, equal UUIDs warned
// about (swap never), a second call writing nothing, and a restored
// partition that cannot mount failing the call with its whole chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/support/file_digest.h"

using namespace RestoreAnywhere;

namespace RestoreLinuxTest {
namespace {

class LinuxRestoreOnImages : public RestoredDiskTest {
 protected:
  Common::Error RunFlow() {
    Open();
    const PartitionCorrespondence pairs = Pairs();
    RestoredDiskMap disks;
    RestoredPartitionMap partitions;
    for (const auto& p : pairs) {
      if (!p.first || !p.second) {
        CloseLocalComputer();
        return Common::Error::ErrorA(COMMON_LINE_TAG, 1, "partition not found");
      }
      partitions.emplace(p.first, p.second);
      disks.emplace(p.first->get_disk(), p.second->get_disk());
    }
    Common::Error result = RunLinuxBootabilityFix(disks, partitions, p0Computer());
    CloseLocalComputer();
    return result;
  }
  boost::shared_ptr<qir::computer_info> p0Computer() {
    return qir::CreateComputersWorkspace(real_, false)->get_current_computer();
  }
  void MakeSystem(bool newUuids, const std::string& fstab =
                                      "/dev/sda2 / ext4 defaults 1 1\nUUID=@BOOT_UUID@ /boot ext2 defaults 1 2\n") {
    MakeDisks(newUuids,
              // The GRUB root in the current-disk form: the disks have no
              // BIOS numbers of their own in this rig, and the mapping's
              // numbering of the source disk follows the map's pointers.
              {{"grub/menu.lst", "title L\n  root (,0)\n  kernel /vmlinuz ro root=/dev/sda2 resume=/dev/sda3\n"}},
              {{"etc/fstab", fstab}});
  }
};

TEST_F(LinuxRestoreOnImages, OneCallRewritesConfigurationAndFstab) {
  MakeSystem(false);
  if (HasFailure()) return;
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

  const std::string image = images.at(1);
  const std::string rootUuid = Blkid(image, kRoot.newStart, "UUID");
  const std::string menu = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /grub/menu.lst", CutOut(kBoot)});
  EXPECT_NE(menu.find("root=UUID=" + rootUuid + " resume=UUID=" + Blkid(image, kSwap.newStart, "UUID")),
            std::string::npos)
      << menu;
  EXPECT_NE(menu.find("root (,1)"), std::string::npos) << menu;
  const std::string fstab = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /etc/fstab", CutOut(kRoot)});
  EXPECT_NE(fstab.find("UUID=" + rootUuid + " / ext4 defaults 1 1"), std::string::npos) << fstab;
  EXPECT_NE(fstab.find("UUID=" + Blkid(image, kBoot.newStart, "UUID") + " /boot"), std::string::npos) << fstab;

  const std::vector<std::string> lines = trace.Texts(29);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Bootability fix operation has started."), lines.end());
  EXPECT_EQ(lines.back(), "Bootability fix operation has finished.");
  // The source disk is in the same computer: its boot, root and home
  // share their UUIDs with the copies; the swap's is not reported.
  std::vector<std::string> equal;
  for (const auto& e : trace.TracedErrors())
    if (e.code == kEqualUuids) equal.push_back(e.text);
  std::vector<std::string> want;
  for (const auto& v : {kBoot, kRoot, kHome})
    want.push_back("Multiple partitions with UUID '" + Blkid(image, v.newStart, "UUID") + "' are found.");
  std::sort(want.begin(), want.end());
  want.push_back("Several partitions have an equal UUID. System boot problems may appear.");
  EXPECT_EQ(equal, want);

  const std::string before = TestSupport::FileSha256(image);
  ASSERT_FALSE(RunFlow().Failed());
  EXPECT_EQ(TestSupport::FileSha256(image), before) << "a second call in the process writes nothing";
}

TEST_F(LinuxRestoreOnImages, FstabThatDoesNotParseIsTracedAndTheConfigurationStillHandled) {
  const std::string bad = "/dev/sda2 / ext4 defaults 1 one\n";
  MakeSystem(true, bad);
  if (HasFailure()) return;
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = RunFlow();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code();
  const std::string fstab = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /etc/fstab", CutOut(kRoot)});
  EXPECT_EQ(fstab, bad);
  const std::string menu = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /grub/menu.lst", CutOut(kBoot)});
  EXPECT_NE(menu.find("root=UUID=" + Blkid(images.at(1), kRoot.newStart, "UUID")), std::string::npos) << menu;
  size_t traced = 0;
  for (const auto& e : trace.TracedErrors())
    if (e.code == 0x1D032B && e.text == "Failed to process /etc/fstab.") {
      EXPECT_EQ(e.level, 3);
      ++traced;
    }
  EXPECT_EQ(traced, 1u);
}

TEST_F(LinuxRestoreOnImages, PartitionThatCannotMountFailsWithItsChain) {
  MakeSystem(true);
  if (HasFailure()) return;
  // The restored home loses its superblock.
  Run({"dd", "if=/dev/zero", "of=" + images.at(1), "bs=512", "seek=" + std::to_string(kHome.newStart + 2), "count=2",
       "conv=notrunc", "status=none"});
  const std::string before = TestSupport::FileSha256(images.at(1));
  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = RunFlow();
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.Code(), kBootabilityFixFailed);
  EXPECT_EQ(Common::ToUtf8(result.Text()), "Failed to fix OS bootability.");
  EXPECT_EQ(result.Reason().Code(), kLinuxPatchFailed);
  EXPECT_EQ(result.Reason().Reason().Code(), 0x600000u);
  const std::vector<std::string> lines = trace.Texts(29);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Bootability fix operation has finished."), lines.end());
  EXPECT_EQ(TestSupport::FileSha256(images.at(1)), before);
}

}  // namespace
}  // namespace RestoreLinuxTest
