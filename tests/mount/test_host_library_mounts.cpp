// The device table's and host services' additions the mount code relies
// on: file-system detection, partitions of a disk, mounting through the
// mount program, the mount-points callbacks, the device directory and the
// network presence, each with its test setting.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;

// Initializes the shared table only when no instance exists yet, so a test may call this whether
// or not another one has already set it up.
DeviceTable& Table() {
  if (!DeviceTable::instance()) {
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
  }
  return *DeviceTable::instance();
}

TEST(HostLibraryMounts, DetectionPartitionsAndTheMountProgram) {
  TestSupport::TempDir dir;
  const std::string ext = dir / "ext.img", blank = dir / "blank.img", disk = dir / "disk.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "8M", ext}).status, 0);
  ASSERT_EQ(RunProgram({"mkfs.ext2", "-q", "-F", ext}).status, 0);
  ASSERT_EQ(RunProgram({"truncate", "-s", "8M", blank}).status, 0);
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", disk}).status, 0);
  // In 512-byte sectors the partitions take 2048-6143 and 8192-12287, well inside the 32768
  // sectors of 16M. The target is a plain file, so sfdisk is told to leave out its re-read check
  // for a device in use.
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", disk},
                       "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=83\n")
                .status,
            0);
  DeviceTable& table = Table();
  // An image is added as its path followed by " 512", but removed by the path alone, as the loops
  // below do. The index 0xFFFFFFFF stands for a failed add.
  const uint32_t e = HallornAddImage((ext + " 512").c_str());
  const uint32_t b = HallornAddImage((blank + " 512").c_str());
  const uint32_t d = HallornAddImage((disk + " 512").c_str());
  ASSERT_NE(e, 0xFFFFFFFFu);
  ASSERT_NE(b, 0xFFFFFFFFu);
  ASSERT_NE(d, 0xFFFFFFFFu);
  DeviceId extId, blankId, diskId;
  ASSERT_TRUE(table.IdByIndex(e, DeviceTable::kDisks, extId));
  ASSERT_TRUE(table.IdByIndex(b, DeviceTable::kDisks, blankId));
  ASSERT_TRUE(table.IdByIndex(d, DeviceTable::kDisks, diskId));
  EXPECT_TRUE(table.DetectFileSystem(extId));
  EXPECT_FALSE(table.DetectFileSystem(blankId));

  // The 99 shows that the call replaces the list: appending two partitions to it would give a size
  // of 3.
  std::vector<uint32_t> parts = {99};
  table.PartitionIndexesOf(diskId, parts);
  ASSERT_EQ(parts.size(), 2u);
  for (uint32_t p : parts) {
    uint32_t owner = 0;
    ASSERT_TRUE(table.DiskIndexOf(p, owner));
    EXPECT_EQ(owner, d);
  }
  // The list still holds the disk's two partitions here, so an empty result also proves that it is
  // cleared when there is nothing to report.
  table.PartitionIndexesOf(extId, parts);
  EXPECT_TRUE(parts.empty());

  // The mount program over the image file, read-only.
  const std::string target = dir / "mnt";
  ASSERT_EQ(RunProgram({"mkdir", target}).status, 0);
  // GTEST_SKIP returns from the test at once, so the images have to be removed here; the loop at
  // the end would not be reached.
  if (!table.Mount(extId, target, true, "")) {
    for (const std::string& p : {ext, blank, disk}) HallornRemoveImage(p.c_str());
    GTEST_SKIP() << "mounts refused here";
  }
  // findmnt prints nothing for a directory that is not a mount point, so output of any kind proves
  // the mount.
  EXPECT_NE(RunProgram({"findmnt", "-n", target}).out, "");
  EXPECT_EQ(RunProgram({"umount", target}).status, 0);
  EXPECT_FALSE(table.Mount(blankId, target, true, "")) << "nothing to mount on a blank image";
  for (const std::string& p : {ext, blank, disk}) HallornRemoveImage(p.c_str());
}

// Atomic because the callback stores from another thread while the test reads. The start value
// differs from both 7 and 0, the indexes fired below.
std::atomic<uint32_t> g_lastIndex{0xFFFFFFFFu};
std::atomic<bool> g_onOtherThread{false};
std::thread::id g_testThread;
void MountPointsChanged(uint32_t index) {
  g_lastIndex = index;
  g_onOtherThread = std::this_thread::get_id() != g_testThread;
}

TEST(HostLibraryMounts, CallbacksDirectoriesAndNetwork) {
  g_testThread = std::this_thread::get_id();
  DeviceTable::AddMountPointsCallback(&MountPointsChanged);
  // Registered a second time on purpose; the callback only overwrites its two globals, so the
  // checks hold however often it runs for one event.
  DeviceTable::AddMountPointsCallback(&MountPointsChanged);
  // The result is checked with no wait, so this call must not return before the callback has run
  // on the other thread.
  HallornFireMountPointsChanged(7);
  EXPECT_EQ(g_lastIndex.load(), 7u);
  EXPECT_TRUE(g_onOtherThread.load()) << "delivered on the library's thread";
  HallornFireMountPointsChanged(0);
  EXPECT_EQ(g_lastIndex.load(), 0u);

  EXPECT_EQ(DeviceTable::DevDirectory(), "/dev/");
  // Given without a trailing slash and read back with one; a null pointer brings the default back.
  HallornSetDevDirectory("/tmp/devs");
  EXPECT_EQ(DeviceTable::DevDirectory(), "/tmp/devs/");
  HallornSetDevDirectory(nullptr);
  EXPECT_EQ(DeviceTable::DevDirectory(), "/dev/");
  EXPECT_FALSE(DeviceTable::HasDevfs());
  HallornSetHasDevfs(1);
  EXPECT_TRUE(DeviceTable::HasDevfs());
  HallornSetHasDevfs(0);

  // Each byte becomes one UTF-16 unit of the same value, 0xE9 giving U+00E9. The result is
  // null-terminated, and the caller frees it with delete[].
  char16_t* wide = DeviceTable::Widen("a\xE9z", 3);
  EXPECT_EQ(std::u16string(wide), std::u16string(u"a\u00E9z"));
  delete[] wide;

  EXPECT_FALSE(DeviceTable::IsVirtualBlockDevice(4095, 4095));
  HallornSetVirtualBlockDevice(4095, 4095, 1);
  EXPECT_TRUE(DeviceTable::IsVirtualBlockDevice(4095, 4095));
  HallornSetVirtualBlockDevice(4095, 4095, 0);
  EXPECT_FALSE(DeviceTable::IsVirtualBlockDevice(4095, 4095));

  MeskivSetNetworkPresent(1);
  EXPECT_TRUE(HostServices::HasNetwork());
  MeskivSetNetworkPresent(0);
  EXPECT_FALSE(HostServices::HasNetwork());
  // Drops the forced answer, so that HasNetwork looks at the machine itself again.
  MeskivSetNetworkPresent(-1);
  // The machine's own answer: an interface other than lo is up.
  const bool up = RunProgram({"sh", "-c", "ip -o link show up | grep -v ' lo:' | grep -q ."}).status == 0;
  // Without the ip program the pipeline above fails as if no interface were up, so the answers are
  // compared only where ip exists.
  if (RunProgram({"sh", "-c", "command -v ip"}).status == 0) EXPECT_EQ(HostServices::HasNetwork(), up);
}

}  // namespace
