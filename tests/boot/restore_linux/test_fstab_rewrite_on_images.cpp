// The fstab rewrite over a restored disk, once keeping the file systems'
// UUIDs and once with new ones: the rewritten fstab, cut out of the image
// and read with debugfs, names what blkid reads on the new partitions
// (findmnt the reader), e2fsck finds the root clean, and a second rewrite
// in the process writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "boot/restore_linux/fstab_rewrite.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/boot/restore_linux/restored_disk.h"
#include "tests/support/file_digest.h"

using namespace RestoreAnywhere;

namespace RestoreLinuxTest {
namespace {

// Prepares the old and the restored disk with MakeDisks, then sends the root's fstab through
// RewriteFstab and compares what three outside tools make of the result. Rewrite borrows the
// partition mapping from WithMapping, so each call looks the root up and rewrites it through a
// mapping of its own. The bool parameter decides whether the new file systems get new UUIDs. Of
// the two images, number 0 is the old disk and number 1 the restored one, which the rewrite
// changes.
class FstabRewriteOnImages : public RestoredDiskTest, public ::testing::WithParamInterface<bool> {
 protected:
  Common::Error Rewrite() {
    return WithMapping([](const PartitionMapping& mapping, const PartitionCorrespondence&) {
      const PartitionInfoPtr root = mapping.FindRoot(u"");
      if (!root) return Common::Error::ErrorA(COMMON_LINE_TAG, 2, "no root");
      // A root that gives no writable directory makes the cast null; code 3 tells that apart from
      // code 2, no root at all.
      rio_dir* dir = dynamic_cast<rio_dir*>(root->GetRoot());
      if (!dir) return Common::Error::ErrorA(COMMON_LINE_TAG, 3, "root not writable");
      return RewriteFstab(*dir, mapping, root->GetDiskName());
    });
  }
};

TEST_P(FstabRewriteOnImages, NamesTheNewPartitionsAsBlkidReadsThem) {
  const bool newUuids = GetParam();
  MakeDisks(newUuids, {{"grub/menu.lst", "default 0\n"}},
            {{"etc/fstab",
              "/dev/sda2 / ext4 defaults 1 1\n"
              "UUID=@BOOT_UUID@ /boot ext2 defaults 1 2\n"
              "LABEL=homes /home ext2 defaults 1 2\n"
              "/dev/sda3 swap swap defaults 0 0\n"
              "proc /proc proc defaults 0 0\n"
              "host:/export /mnt/nfs nfs defaults 0 0\n"
              "/srv/home /home2 none bind 0 0\n"
              "/dev/disk/by-id/ata-QEMU_HARDDISK_QM1-part9 /data ext4 defaults 0 2\n"}});
  // A failed assertion inside MakeDisks ends only that helper, so the test has to stop here
  // itself.
  if (HasFailure()) return;

  RestoreLinuxTest::TraceCapture trace;
  const Common::Error result = Rewrite();
  ASSERT_FALSE(result.Failed()) << std::hex << result.Code() << " " << Common::ToUtf8(result.Text());

  const std::string cut = CutOut(kRoot);
  // -f checks even a file system marked clean, and -n keeps e2fsck from repairing the cut that
  // debugfs reads next.
  const TestSupport::RunResult fsck = TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const std::string text = Run({PlatformTest::SbinTool("debugfs"), "-R", "cat /etc/fstab", cut});
  const std::string tab = dir_ / "fstab";
  std::ofstream(tab, std::ios::binary) << text;
  EXPECT_NE(text.find("# Bootability restore: Change id = " + FstabRunId()), std::string::npos) << text;
  const std::string listed = Run({"findmnt", "--tab-file", tab, "-rn", "-o", "SOURCE,TARGET,PASSNO"});
  const std::string image = images.at(1);
  // The by-id line matches no restored partition: it keeps its source, but its pass number drops
  // from 2 to 0. The mapped lines keep theirs.
  const std::string want = "UUID=" + Blkid(image, kRoot.newStart, "UUID") + " / 1\n" +
                           "UUID=" + Blkid(image, kBoot.newStart, "UUID") + " /boot 2\n" +
                           "UUID=" + Blkid(image, kHome.newStart, "UUID") + " /home 2\n" +
                           "UUID=" + Blkid(image, kSwap.newStart, "UUID") + " swap 0\n" +
                           "proc /proc 0\n"
                           "host:/export /mnt/nfs 0\n"
                           "/srv/home /home2 0\n"
                           "/dev/disk/by-id/ata-QEMU_HARDDISK_QM1-part9 /data 0\n";
  EXPECT_EQ(listed, want);
  // Without these two checks the comparison above would also pass if the UUIDs had never changed.
  if (newUuids) {
    EXPECT_EQ(Blkid(image, kSwap.newStart, "UUID"), kNewSwapUuid);
    EXPECT_NE(Blkid(image, kRoot.newStart, "UUID"), Blkid(images.at(0), kRoot.oldStart, "UUID"));
  }
  const TestSupport::RunResult verify = TestSupport::RunProgram({"findmnt", "--verify", "--tab-file", tab});
  // Only the parse count matters, since --verify also complains about sources and targets this
  // machine lacks.
  EXPECT_NE((verify.out + verify.err).find("0 parse errors"), std::string::npos) << verify.out << verify.err;

  // Again in the same process: nothing written.
  const std::string before = TestSupport::FileSha256(image);
  ASSERT_FALSE(Rewrite().Failed());
  // The digest covers the whole image, so a changed superblock or journal block would show as
  // well.
  EXPECT_EQ(TestSupport::FileSha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Uuids, FstabRewriteOnImages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "New" : "Kept"; });

}  // namespace
}  // namespace RestoreLinuxTest
