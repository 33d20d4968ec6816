// The Linux volume handler over a recording kernel: which kinds the kernel
// mounts and how (read-only without replaying anything when only looking),
// which partitions are added and deleted (never one the program did not
// add), their numbers, their byte ranges on 4096-byte disks, the wait for
// a device node, and a mounted tree whose links stay beneath it.
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/extfs/extfs_driver.h"
#include "mount/drivetree/linux_mixed_handler.h"
#include "mount/linux/kernel_calls.h"
#include "resizer/framework/processor_factory.h"
#include "tests/mount/drivetree/volume_rig.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using VolumeRig::FileOpDisk;

// What the kernel was asked, one line a call, and what it answers.
struct Kernel {
  // Holds one line per call in the order made, so that a test can compare whole sequences and not
  // just single calls.
  std::vector<std::string> calls;
  int addResult = 0;
  int mountResult = 0;
  // How many further looks at a partition node fail before it appears; FakeStat counts it down.
  int missingNodes = 0;
  std::vector<useconds_t> waits;
};
// The fakes are plain functions without an object to keep state in, so they reach the current
// test's record through this pointer. It is set in SetUp and null outside a test, when none of
// them may be called.
Kernel* theKernel = nullptr;

// The number stands for a descriptor but names no open file. Only the other fakes may receive it.
int FakeOpen(const char* path, int, mode_t) {
  theKernel->calls.push_back(std::string("open ") + path);
  return 900;
}
int FakeClose(int) { return 0; }
// BLKPG passes two nested structures: the outer one carries the operation and points to the
// partition. Start and length are in bytes, and the recorded lines show them that way. Other
// requests fail without being recorded.
int FakeIoctl(int, unsigned long request, void* argument) {
  if (request != BLKPG) return -1;
  const auto* r = static_cast<blkpg_ioctl_arg*>(argument);
  const auto* p = static_cast<blkpg_partition*>(r->data);
  if (r->op == BLKPG_ADD_PARTITION) {
    theKernel->calls.push_back("add " + std::to_string(p->pno) + " " + std::to_string(p->start) + " " +
                               std::to_string(p->length) + " " + p->devname);
    // Only a failing add sets errno; deleting succeeds in all cases.
    if (theKernel->addResult != 0) errno = EBUSY;
    return theKernel->addResult;
  }
  theKernel->calls.push_back("del " + std::to_string(p->pno));
  return 0;
}
int FakeStat(const char* path, struct stat* status) {
  std::memset(status, 0, sizeof *status);
  // The disks are block devices.
  const std::string name = path;
  // Outside /dev: the real file.
  if (name.rfind("/dev/", 0) != 0) return ::stat(path, status);
  // The disks themselves are answered without a record, so a "stat" line in `calls` stands for a
  // look at a partition node.
  if (name == "/dev/fake0" || name == "/dev/sdz" || name == "/dev/nvme0n1") {
    status->st_mode = S_IFBLK | 0600;
    return 0;
  }
  theKernel->calls.push_back(std::string("stat ") + path);
  // With missingNodes = 2 the first two looks answer ENOENT and the third finds a block device.
  if (theKernel->missingNodes > 0) {
    --theKernel->missingNodes;
    errno = ENOENT;
    return -1;
  }
  status->st_mode = S_IFBLK | 0600;
  return 0;
}
// Notes the length of the wait and returns at once, so the test can check the waits without
// spending the time.
int FakeSleep(useconds_t us) {
  theKernel->waits.push_back(us);
  return 0;
}
// The target directory is left out of the record because its path differs from run to run;
// MountDirectories checks that side. `data` must not be null, as it is appended as a string.
int FakeMount(const char* source, const char*, const char* type, unsigned long flags, const void* data) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%lX", flags);
  theKernel->calls.push_back(std::string("mount ") + source + " " + type + " " + hex + " [" +
                             static_cast<const char*>(data) + "]");
  if (theKernel->mountResult != 0) errno = EINVAL;
  return theKernel->mountResult;
}
int FakeUmount(const char*) {
  theKernel->calls.push_back("umount");
  return 0;
}

class MixedHandler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resizer::RegisterProcessors();
    InstallExtfsDriver();
  }
  void SetUp() override {
    // The pointer is set before the fakes are put in, so none of them can run without a record.
    theKernel = &kernel_;
    Mount::KernelCalls& k = Mount::Kernel();
    k.open = &FakeOpen;
    k.close = &FakeClose;
    k.ioctl = &FakeIoctl;
    k.stat = &FakeStat;
    k.usleep = &FakeSleep;
    k.mount = &FakeMount;
    k.umount = &FakeUmount;
    // Both trees lie in the test's own directory, so neither the host's /mnt nor its real block
    // devices can influence the results.
    mounts_ = dir_ / "mnt";
    sys_ = dir_ / "sys";
    std::filesystem::create_directories(mounts_);
    std::filesystem::create_directories(sys_);
    LinuxMixedVolHandler::SetMountParent(mounts_);
    LinuxMixedVolHandler::SetBlockClassRoot(sys_);
  }
  void TearDown() override {
    // These settings are static and outlast the test object, so they are put back for later tests.
    LinuxMixedVolHandler::SetMountParent("/mnt");
    LinuxMixedVolHandler::SetBlockClassRoot("/sys/class/block");
    theKernel = nullptr;
  }

  // A sparse image of `megabytes` with the file system `mkfs` makes at
  // byte `offset` (nothing for an empty command).
  std::string Image(const std::string& name, uint64_t megabytes, const std::vector<std::string>& mkfs = {}) {
    const std::string path = dir_ / name;
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(megabytes) + "M", path}).status, 0);
    if (!mkfs.empty()) {
      std::vector<std::string> argv = mkfs;
      // The image path goes last on the command line, so the options in `mkfs` must be complete
      // without it.
      argv.push_back(path);
      const auto made = RunProgram(argv);
      EXPECT_EQ(made.status, 0) << made.err;
    }
    return path;
  }
  // `h` attached to all of `disk`, opened, and so mounted by the recording
  // kernel; its calls forgotten.
  bool MountedByTheKernel(FileOpDisk& disk, LinuxMixedVolHandler& h) {
    // The extent takes a count, while GetMaxAbsSector gives the last sector's number, hence the +
    // 1: a 16 MiB image of 512-byte sectors ends at 32767 and has 32768.
    h.VolCreate(&disk, 'C', VolumeExtent{0, disk.GetMaxAbsSector() + 1});
    // Without the unlock the handler would take the ext driver and never ask the kernel, as the
    // locked rows of the kinds test show.
    h.VolUnlock();
    rio_dir* dir = nullptr;
    const bool opened = !h.OpenDirectory(u"/", dir).Failed();
    delete dir;
    // Whatever the caller finds in `calls` afterwards belongs to the unmount alone.
    kernel_.calls.clear();
    return opened && h.IsKernelMounted();
  }
  int MountDirectories() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(mounts_)) n += e.is_directory() ? 1 : 0;
    return n;
  }
  // A partition of the kernel's own in the stand-in sysfs.
  void KernelPartition(const std::string& disk, const std::string& name, uint32_t number, uint64_t start,
                       uint64_t size) {
    // Follows the layout of sysfs: a directory for the partition beneath its disk, with its
    // number, start and size in files of their own. Start and size count units of 512 bytes.
    const std::string at = sys_ + "/" + disk + "/" + name;
    std::filesystem::create_directories(at);
    std::ofstream(at + "/partition") << number << "\n";
    std::ofstream(at + "/start") << start << "\n";
    std::ofstream(at + "/size") << size << "\n";
  }

  // A member, so it is built before SetUp puts in the fakes and destroyed after TearDown.
  Mount::ScopedKernelCalls saved_;
  Kernel kernel_;
  TestSupport::TempDir dir_{"drivetree-mixed"};
  std::string mounts_, sys_;
};

TEST_F(MixedHandler, KindsChooseTheKernelOrTheDriver) {
  const std::string ext3 = Image("ext3.img", 16, {"mkfs.ext3", "-q", "-F"});
  const std::string ext4 = Image("ext4.img", 16, {"mkfs.ext4", "-q", "-F"});
  const std::string xfs = Image("xfs.img", 320, {"mkfs.xfs", "-q", "-f"});
  const std::string swap = Image("swap.img", 16, {"mkswap"});
  const std::string hfs = Image("hfs.img", 16);
  {
    // The signature and version of an HFS+ volume header.
    std::fstream f(hfs, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024);
    // The length is given explicitly because the bytes contain a zero, at which a string would
    // end.
    f.write("H+\0\4", 4);
  }
  // One volume with the handler's settings, then what must come of opening its root. `code` is 0
  // both when the kernel mounts and when the ext driver steps in, so `kernel` and `calls` tell the
  // two apart. The refused ext3 row shows the way back: after the failed mount the disk is opened
  // again and partition 1 deleted, then the driver serves the volume. Rows with an empty `calls`
  // must not reach the kernel at all.
  struct Case {
    const char* what;
    std::string image;
    bool unlocked;
    bool readOnly;
    int mountResult;
    uint32_t code;
    bool kernel;
    std::vector<std::string> calls;
  } cases[] = {
      {"ext3 to look at", ext3, true, true, 0, 0, true,
       {"open /dev/fake0", "add 1 0 16777216 quorvel temporary device", "stat /dev/fake0p1",
        "mount /dev/fake0p1 ext3 C0ED8001 [noload]"}},
      {"ext3 to change", ext3, true, false, 0, 0, true,
       {"open /dev/fake0", "add 1 0 16777216 quorvel temporary device", "stat /dev/fake0p1",
        "mount /dev/fake0p1 ext3 C0ED8000 []"}},
      {"XFS to look at", xfs, true, true, 0, 0, true,
       {"open /dev/fake0", "add 1 0 335544320 quorvel temporary device", "stat /dev/fake0p1",
        "mount /dev/fake0p1 xfs C0ED8001 [norecovery]"}},
      {"XFS to change", xfs, true, false, 0, 0, true,
       {"open /dev/fake0", "add 1 0 335544320 quorvel temporary device", "stat /dev/fake0p1",
        "mount /dev/fake0p1 xfs C0ED8000 []"}},
      {"ext3 locked takes the ext driver", ext3, false, true, 0, 0, false, {}},
      {"ext3 the kernel refuses takes the ext driver", ext3, true, true, -1, 0, false,
       {"open /dev/fake0", "add 1 0 16777216 quorvel temporary device", "stat /dev/fake0p1",
        "mount /dev/fake0p1 ext3 C0ED8001 [noload]", "open /dev/fake0", "del 1"}},
      {"XFS locked", xfs, false, true, 0, 0x40017, false, {}},
      {"ext4", ext4, true, true, 0, 0x40007, false, {}},
      {"swap", swap, true, true, 0, 0x40007, false, {}},
      {"HFS+", hfs, true, true, 0, 0x40007, false, {}},
  };
  // Unmounting an unlocked handler undoes the kernel mount, then answers
  // the unmount error: the driver side needs the lock.
  {
    kernel_ = Kernel();
    // The second argument is the path the disk goes by. FakeStat calls this one a block device,
    // although the data comes from an image file.
    FileOpDisk disk(ext3, "/dev/fake0");
    VolumeMountManager manager;
    LinuxMixedVolHandler h;
    ASSERT_TRUE(MountedByTheKernel(disk, h));
    // An error code does not mean that nothing happened: the mount, the partition and the
    // directory are all gone afterwards.
    EXPECT_EQ(h.VolUmount().Code(), 0x4001Cu);
    // The order matters: the kernel refuses to delete a partition that is still mounted.
    EXPECT_EQ(kernel_.calls, (std::vector<std::string>{"umount", "open /dev/fake0", "del 1"}));
    EXPECT_FALSE(h.IsKernelMounted());
    EXPECT_EQ(MountDirectories(), 0);
  }
  // Attaching the handler again first unmounts what the kernel mounted.
  {
    kernel_ = Kernel();
    FileOpDisk disk(ext3, "/dev/fake0");
    VolumeMountManager manager;
    LinuxMixedVolHandler h;
    ASSERT_TRUE(MountedByTheKernel(disk, h));
    h.VolCreate(&disk, 'D', VolumeExtent{0, disk.GetMaxAbsSector() + 1});
    EXPECT_EQ(kernel_.calls, (std::vector<std::string>{"umount", "open /dev/fake0", "del 1"}));
    EXPECT_EQ(MountDirectories(), 0);
  }
  // An image file below the handler is no disk of the kernel's: the ext
  // driver serves it, and the image is never opened.
  {
    kernel_ = Kernel();
    // Here the disk goes by the image's own path, which FakeStat passes to the real stat, and that
    // reports a regular file instead of a block device.
    FileOpDisk file(ext3, ext3);
    VolumeMountManager manager;
    LinuxMixedVolHandler h;
    h.VolCreate(&file, 'C', VolumeExtent{0, file.GetMaxAbsSector() + 1});
    h.VolUnlock();
    rio_dir* dir = nullptr;
    EXPECT_FALSE(h.OpenDirectory(u"/", dir).Failed());
    delete dir;
    EXPECT_FALSE(h.IsKernelMounted());
    EXPECT_EQ(kernel_.calls, std::vector<std::string>{});
    EXPECT_EQ(MountDirectories(), 0);
  }
  for (const auto& c : cases) {
    kernel_ = Kernel();
    // Set after the reset above, which would otherwise put it back to 0.
    kernel_.mountResult = c.mountResult;
    FileOpDisk disk(c.image, "/dev/fake0");
    VolumeMountManager manager;
    {
      // Declared after the disk and the manager, so it is destroyed before both.
      LinuxMixedVolHandler h;
      // Must come before the opening, since it decides how the kernel mounts: the flags of the
      // rows differ only in the lowest bit, MS_RDONLY, and the option that keeps the journal from
      // being replayed goes with it.
      h.SetReadOnly(c.readOnly);
      h.VolCreate(&disk, 'C', VolumeExtent{0, disk.GetMaxAbsSector() + 1});
      if (c.unlocked) h.VolUnlock();
      rio_dir* dir = nullptr;
      EXPECT_EQ(h.OpenDirectory(u"/", dir).Code(), c.code) << c.what;
      std::unique_ptr<rio_dir> owned(dir);
      EXPECT_EQ(dir != nullptr, c.code == 0) << c.what;
      EXPECT_EQ(h.IsKernelMounted(), c.kernel) << c.what;
      EXPECT_EQ(kernel_.calls, c.calls) << c.what;
      EXPECT_EQ(MountDirectories(), c.kernel ? 1 : 0) << c.what << ": a directory only for a kernel mount";
      if (c.kernel) EXPECT_EQ(h.PartitionDevice(), "/dev/fake0p1") << c.what;
      // The directory is closed before the full lock is taken, and the calls are cleared so that
      // only the unmount's remain.
      owned.reset();
      kernel_.calls.clear();
      EXPECT_EQ(h.VolLockFull().Code(), 0u) << c.what;
      EXPECT_EQ(h.VolUmount().Code(), 0u) << c.what;
      if (c.kernel) {
        // A kernel mount is undone in three calls; a volume of the driver or of nobody must not
        // trouble the kernel.
        EXPECT_EQ(kernel_.calls, (std::vector<std::string>{"umount", "open /dev/fake0", "del 1"})) << c.what;
      } else {
        EXPECT_EQ(kernel_.calls, std::vector<std::string>{}) << c.what;
      }
      EXPECT_EQ(MountDirectories(), 0) << c.what;
    }
  }
}

TEST_F(MixedHandler, PartitionNumbersRangesAndWaits) {
  // Two ext3 volumes of one disk, the second from 8 MiB on.
  const std::string image = Image("two.img", 32);
  // Each volume is 8 MiB, or 16384 sectors of 512 bytes, so the second begins at sector 16384,
  // which is byte 8388608.
  for (const char* offset : {"0", "8388608"}) {
    const auto made = RunProgram({"mkfs.ext3", "-q", "-F", "-E", std::string("offset=") + offset, image, "8M"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  FileOpDisk disk(image, "/dev/sdz");
  VolumeMountManager manager;
  // Shortens the record to operation and number by cutting at the first blank from position 4 on:
  // "add 1 0 8388608 ..." becomes "add 1". "del 1" has no such blank and stays whole.
  const auto adds = [&] {
    std::vector<std::string> found;
    for (const std::string& c : kernel_.calls)
      if (c.rfind("add ", 0) == 0 || c.rfind("del ", 0) == 0) found.push_back(c.substr(0, c.find(' ', 4)));
    return found;
  };
  const auto open = [&](LinuxMixedVolHandler& h, uint64_t first) {
    h.VolCreate(&disk, 0, VolumeExtent{first, 16384});
    h.VolUnlock();
    rio_dir* dir = nullptr;
    EXPECT_FALSE(h.OpenDirectory(u"/", dir).Failed());
    delete dir;
  };
  {
    // Both live at the same time, so number 1 is in use when the second volume needs one.
    LinuxMixedVolHandler first, second;
    open(first, 0);
    open(second, 16384);
    EXPECT_EQ(first.PartitionDevice(), "/dev/sdz1");
    EXPECT_EQ(second.PartitionDevice(), "/dev/sdz2");
    EXPECT_EQ(adds(), (std::vector<std::string>{"add 1", "add 2"})) << "no kernel partition is deleted first";
    // Gives number 1 back while the second volume still holds 2, so the third must fill the gap
    // and not go on to 3.
    first.VolLockFull();
    first.VolUmount();
    LinuxMixedVolHandler third;
    open(third, 0);
    EXPECT_EQ(third.PartitionDevice(), "/dev/sdz1") << "number 1 is free again";
  }
  // The kernel's own partitions: one elsewhere keeps its number; one of
  // exactly the volume's range is mounted as it is and never deleted.
  kernel_ = Kernel();
  // Its range differs from the volume's, so it cannot be mounted in its place, but it does occupy
  // number 1.
  KernelPartition("sdz", "sdz1", 1, 2048, 100);
  {
    LinuxMixedVolHandler h;
    open(h, 0);
    EXPECT_EQ(h.PartitionDevice(), "/dev/sdz2");
  }
  // Nothing in the block unmounts: the "del 2" comes from the handler's destructor.
  EXPECT_EQ(adds(), (std::vector<std::string>{"add 2", "del 2"}));
  kernel_ = Kernel();
  // Start and size both equal the extent opened next, sectors 16384 to 32767, so this partition is
  // the volume itself.
  KernelPartition("sdz", "sdz3", 3, 16384, 16384);
  {
    LinuxMixedVolHandler h;
    open(h, 16384);
    EXPECT_EQ(h.PartitionDevice(), "/dev/sdz3");
    EXPECT_TRUE(h.IsKernelMounted());
  }
  EXPECT_EQ(adds(), std::vector<std::string>{}) << "the kernel's partition is neither added nor deleted";

  // A 4096-byte disk: the kernel takes bytes.
  const std::string wide = Image("wide.img", 32);
  ASSERT_EQ(RunProgram({"mkfs.ext3", "-q", "-F", "-b", "4096", "-E", "offset=65536", wide, "8M"}).status, 0);
  FileOpDisk big(wide, "/dev/nvme0n1", 4096);
  kernel_ = Kernel();
  {
    LinuxMixedVolHandler h;
    // The extent counts the disk's own sectors: 16 * 4096 = 65536, the offset given to mkfs, and
    // 2048 * 4096 = 8388608, the 8 MiB. Taking the sectors for 512 bytes would give 8192 and
    // 1048576 instead.
    h.VolCreate(&big, 0, VolumeExtent{16, 2048});
    h.VolUnlock();
    rio_dir* dir = nullptr;
    EXPECT_FALSE(h.OpenDirectory(u"/", dir).Failed());
    delete dir;
    EXPECT_EQ(h.PartitionDevice(), "/dev/nvme0n1p1");
  }
  ASSERT_FALSE(kernel_.calls.empty());
  // The first call is the opening of the disk, so the add is the second.
  EXPECT_EQ(kernel_.calls[1], "add 1 65536 8388608 quorvel temporary device");

  // A node that never comes: 150 ms of waits, then the mount is tried, and
  // when it fails the partition goes and so does the directory.
  kernel_ = Kernel();
  // Far more than the handler's looks, so the node stays missing to the end.
  kernel_.missingNodes = 100;
  kernel_.mountResult = -1;
  {
    LinuxMixedVolHandler h;
    h.VolCreate(&big, 0, VolumeExtent{16, 2048});
    h.VolUnlock();
    rio_dir* dir = nullptr;
    EXPECT_FALSE(h.OpenDirectory(u"/", dir).Failed()) << "the ext driver serves it";
    delete dir;
    EXPECT_FALSE(h.IsKernelMounted());
  }
  // The waits grow by 10 ms each and add up to 150 ms, with one look at the node for each of the
  // five.
  EXPECT_EQ(kernel_.waits, (std::vector<useconds_t>{10000, 20000, 30000, 40000, 50000}));
  EXPECT_EQ(std::count_if(kernel_.calls.begin(), kernel_.calls.end(),
                          [](const std::string& c) { return c.rfind("stat ", 0) == 0; }),
            5);
  EXPECT_EQ(adds(), (std::vector<std::string>{"add 1", "del 1"}));
  EXPECT_EQ(MountDirectories(), 0);

  // A disk whose name ends in a digit gets a "p" before the number, so that partition 2 of loop0
  // is not read as loop02; one ending in a letter gets the number alone. In the devfs form the
  // last part, "disc", is replaced by "part3".
  struct Name {
    const char* disk;
    uint32_t number;
    const char* partition;
  } names[] = {{"/dev/sdb", 1, "/dev/sdb1"},
               {"/dev/loop0", 2, "/dev/loop0p2"},
               {"/dev/nvme0n1", 1, "/dev/nvme0n1p1"},
               {"/dev/discs/disc0/disc", 3, "/dev/discs/disc0/part3"}};
  for (const auto& n : names) EXPECT_EQ(LinuxMixedVolHandler::PartitionPath(n.disk, n.number), n.partition);
}

TEST_F(MixedHandler, TheMountedTreeKeepsItsLinksBeneathIt) {
  const std::string image = Image("links.img", 16, {"mkfs.ext3", "-q", "-F"});
  FileOpDisk disk(image, "/dev/fake0");
  VolumeMountManager manager;
  LinuxMixedVolHandler h;
  // Mounted to be changed, so that a read-only volume cannot be what keeps the outside file whole.
  h.SetReadOnly(false);
  h.VolCreate(&disk, 'C', VolumeExtent{0, disk.GetMaxAbsSector() + 1});
  h.VolUnlock();
  rio_dir* opened = nullptr;
  ASSERT_FALSE(h.OpenDirectory(u"/", opened).Failed());
  delete opened;
  ASSERT_TRUE(h.IsKernelMounted());
  // The recording kernel mounts nothing: the mount directory itself stands
  // for the mounted tree.
  const std::string tree = h.MountDirectory();
  // Lies beside the mount parent and not beneath it, so reaching it means having left the tree.
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/canary") << "keep me\n";
  std::filesystem::create_directory_symlink("/etc", tree + "/etc");
  std::filesystem::create_directory_symlink(outside, tree + "/out");
  // The mount directory is a direct child of mounts_, so two steps up from it lead to dir_ and
  // from there to the same outside directory. This tries the relative way out, the two links
  // before it the absolute one.
  std::filesystem::create_directory_symlink("../../outside", tree + "/up");
  // sha256sum prints 64 hexadecimal digits and then the path; only the digits are compared.
  const std::string before = RunProgram({"sha256sum", outside + "/canary"}).out.substr(0, 64);
  for (const char16_t* link : {u"/etc", u"/out", u"/up"}) {
    rio_dir* dir = nullptr;
    // The result is not checked, because both outcomes are allowed: the link may be refused, or it
    // may open something beneath the tree. What counts is that nothing outside is reached.
    h.OpenDirectory(link, dir);
    std::unique_ptr<rio_dir> owned(dir);
    if (!dir) continue;
    delete dir->OpenFile(u"passwd", false);
    EXPECT_TRUE(dir->HasError()) << "the host's passwd is out of reach";
    // Cleared so that an error of one step does not carry over into the next.
    dir->TakeError();
    // Creating, writing and deleting may each succeed or fail within the tree, so none is
    // asserted; the checks after the loop look only at the file outside.
    std::unique_ptr<rio_file> written(dir->CreateFile(u"canary", false, nullptr));
    if (written) {
      uint32_t done = 0;
      written->Write("overwritten\n", 12, done);
    }
    dir->TakeError();
    dir->DeleteFile(u"canary");
  }
  // An overwritten canary would give another digest and a deleted one no digest at all, so this
  // comparison catches both.
  EXPECT_EQ(RunProgram({"sha256sum", outside + "/canary"}).out.substr(0, 64), before);
  EXPECT_TRUE(std::filesystem::exists(outside + "/canary"));

}

}  // namespace
