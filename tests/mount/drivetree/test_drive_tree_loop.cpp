// The drive tree over a real loop device with the kernel's partitions: the
// ext2 volume on its second partition is mounted by the kernel on that very
// partition, under a private directory of /mnt, read-only; after the drive
// is unmounted neither the mount nor the directory is left. Skipped, the
// reason printed, where loop devices, partition nodes or mounts are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "fsdrivers/extfs/extfs_driver.h"
#include "hostlibs/hallorn/hallorn.h"
#include "mount/drivetree/linux_mixed_handler.h"
#include "mount/drivetree/volume_provider.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;

// Holds one loop device for as long as the object lives. A failed losetup leaves device_ empty,
// which the test reads as "no loop device here" and skips on.
class LoopDisk {
 public:
  explicit LoopDisk(const std::string& image) {
    // The -P makes the kernel scan the image's partition table, without which the second partition
    // would get no node; --show prints the chosen device, and the text up to its newline becomes
    // device_.
    const auto r = RunProgram({"losetup", "-P", "--show", "-f", image});
    if (r.status == 0) device_ = r.out.substr(0, r.out.find('\n'));
    why_ = r.err;
  }
  ~LoopDisk() {
    if (!device_.empty()) (void)RunProgram({"losetup", "-d", device_});
  }
  const std::string& Device() const { return device_; }
  const std::string& Why() const { return why_; }

 private:
  std::string device_, why_;
};

// Looks at the path before it looks at the clock, so a node that is already there counts even with
// a limit of zero. After that it looks again every 10 ms until the limit has passed.
bool AppearsWithin(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A sparse image of `size` with a FAT partition of 10 MiB and a Linux one
// of `second` sectors after it.
void MakeTwoPartitionImage(const std::string& image, const char* size, uint32_t second) {
  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(RunProgram({"truncate", "-s", size, image}).status, 0);
  // In sectors of 512 bytes: the first partition covers 2048 to 22527, which is 20480 sectors or
  // 10 MiB, and the second starts right behind it at 22528. With `second` = 40960 it ends at 31
  // MiB, within the 48 MiB image.
  const std::string script =
      "label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=" + std::to_string(second) + ", type=83\n";
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, script).status, 0);
}

TEST(DriveTreeLoop, TheKernelMountsItsOwnPartition) {
  TestSupport::TempDir dir("drivetree-loop");
  const std::string image = dir / "disk.img";
  ASSERT_NO_FATAL_FAILURE(MakeTwoPartitionImage(image, "48M", 40960));
  // Declared after dir, so the device is detached before the directory with its image is
  // destroyed.
  LoopDisk loop(image);
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device here: " << loop.Why();
  const std::string partition = LinuxMixedVolHandler::PartitionPath(loop.Device(), 2);
  // The node may come a little after losetup returns, hence the wait instead of a single look.
  if (!AppearsWithin(partition, std::chrono::seconds(1)))
    GTEST_SKIP() << "the kernel made no node " << partition << " for the loop device's partition";
  const auto made = RunProgram({"mkfs.ext2", "-q", "-F", partition});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string trial = dir / "trial";
  std::filesystem::create_directories(trial);
  // A trial mount tells a host that refuses mounts, which is a skip, from a handler that fails to
  // mount, which is a failure. It is undone before the handler gets the partition.
  const auto tried = RunProgram({"mount", "-o", "ro", partition, trial});
  if (tried.status != 0) GTEST_SKIP() << "mounts are refused here: " << tried.err;
  (void)RunProgram({"umount", trial});

  resizer::RegisterProcessors();
  InstallExtfsDriver();
  const std::string manifest = dir / "manifest";
  std::ofstream(manifest) << loop.Device() << " 512\n";
  const TestSupport::EnvGuard restore("HALLORN_MANIFEST");
  setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
  HallornReset();
  {
    std::unique_ptr<rio_dir> root(Mount::OpenLetterTreeRoot(false));
    ASSERT_NE(root, nullptr);
    LinuxMixedVolHandler* ext = nullptr;
    std::unique_ptr<rio_dir> drive;
    // Letters without a volume handler are passed over. The kernel mount is asked about only once
    // the drive has been opened and an iterator made, and the loop ends with `drive` still open on
    // the drive that was found.
    for (char letter = 'C'; letter <= 'Z' && !ext; ++letter) {
      auto* handler = dynamic_cast<LinuxMixedVolHandler*>(VolumeMountManager::Current()->HandlerOfLetter(letter));
      if (!handler) continue;
      const char16_t path[] = {static_cast<char16_t>(letter), u':', u'\\', 0};
      drive.reset(root->OpenDirectory(path));
      std::unique_ptr<i_dir::iterator> it(drive->CreateIterator());
      if (handler->IsKernelMounted()) ext = handler;
    }
    ASSERT_NE(ext, nullptr) << "no drive was mounted by the kernel";
    EXPECT_EQ(ext->PartitionDevice(), partition) << "the kernel's own partition, none added";
    // Kept as a string of its own, because the path is still needed after the unmount.
    const std::string where = ext->MountDirectory();
    EXPECT_EQ(where.rfind("/mnt/volume_", 0), 0u) << where;
    const auto found = RunProgram({"findmnt", "-n", "-o", "SOURCE,OPTIONS", where});
    // The line has the form "/dev/loop0p2 ro,...", so one prefix test checks both the source and
    // that the mount is read-only.
    EXPECT_EQ(found.out.rfind(partition + " ro", 0), 0u) << found.out;
    // The directory is closed before the full lock is asked for; root stays open, which keeps the
    // tree and therefore `ext` alive.
    drive.reset();
    EXPECT_FALSE(ext->VolLockFull().Failed());
    EXPECT_FALSE(ext->VolUmount().Failed());
    // findmnt ends with a nonzero status when it finds no mount there.
    EXPECT_NE(RunProgram({"findmnt", where}).status, 0) << "still mounted";
    EXPECT_FALSE(std::filesystem::exists(where));
    EXPECT_TRUE(std::filesystem::exists(partition)) << "the kernel's partition stays";
  }
  HallornReset();
}

}  // namespace

namespace {

// The drives of a two-partition image, looked at through the letter tree.
TEST(DriveLetterTree, LastsWhileAnythingOfItIsOpenAndOneOpeningServesAll) {
  TestSupport::TempDir dir("drivetree-life");
  const std::string image = dir / "disk.img";
  ASSERT_NO_FATAL_FAILURE(MakeTwoPartitionImage(image, "32M", 20480));
  const std::string manifest = dir / "manifest";
  std::ofstream(manifest) << image << " 512\n";
  const TestSupport::EnvGuard restore("HALLORN_MANIFEST");
  setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
  HallornReset();

  std::unique_ptr<rio_dir> root(Mount::OpenLetterTreeRoot(false));
  ASSERT_NE(root, nullptr);
  VolumeMountManager* const tree = VolumeMountManager::Current();
  ASSERT_NE(tree, nullptr);
  std::unique_ptr<i_dir::iterator> letters(root->CreateIterator());
  ASSERT_NE(letters, nullptr);
  std::unique_ptr<rio_dir> drive(root->OpenDirectory(u"D:\\"));
  ASSERT_NE(drive, nullptr);
  // From here on only the iterator and the D: directory hold the tree.
  root.reset();
  // What was opened from the root outlives it, and so do the drives.
  EXPECT_EQ(VolumeMountManager::Current(), tree);
  ASSERT_NE(letters->GetName(), nullptr);
  EXPECT_EQ(std::u16string(letters->GetName()), u"C:");
  letters->Next();
  ASSERT_NE(letters->GetName(), nullptr);
  EXPECT_EQ(std::u16string(letters->GetName()), u"D:");
  EXPECT_NE(tree->HandlerOfLetter('D'), nullptr);
  std::unique_ptr<rio_dir> again(Mount::OpenLetterTreeRoot(false));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(VolumeMountManager::Current(), tree) << "a second opening joins the open tree";
  // Closing the joined opening must not end the tree for the two older users.
  again.reset();
  letters.reset();
  EXPECT_EQ(VolumeMountManager::Current(), tree) << "a directory still holds it";
  drive.reset();
  EXPECT_EQ(VolumeMountManager::Current(), nullptr) << "the last use ends the tree";
  HallornReset();
}

}  // namespace
