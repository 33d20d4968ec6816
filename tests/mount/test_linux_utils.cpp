// The Linux routines: version checks on given texts, the file-system table,
// drive identification and naming, the SCSI guard.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostlibs/hallorn/hallorn.h"
#include "mount/linux/linux_utils.h"
#include "tests/support/process.h"

namespace {

TEST(LinuxUtils, LibcAndKernelVersionTexts) {
  struct Libc {
    const char* text;
    bool olderThan211;
  };
  // The numbers are compared part by part, and a missing third part counts as zero: "2.11" is not
  // older than 2.11.0. Text with no readable version, such as "garbage" or "", counts as older, so
  // an unknown library is treated like an old one.
  const Libc libcs[] = {{"2.10.1", true}, {"2.11", false}, {"2.11.0", false}, {"2.17", false},
                        {"2.36", false},  {"1.99.9", true}, {"3.0", false},   {"garbage", true},
                        {"2", true},      {"", true}};
  for (const Libc& c : libcs) EXPECT_EQ(Mount::LibcVersionOlderThan(c.text, 2, 11, 0), c.olderThan211) << c.text;
  // Here the first two parts are equal, so the third decides: 0 is below 1 and gives true, 2 is
  // above 1 and gives false.
  EXPECT_TRUE(Mount::LibcVersionOlderThan("2.11.0", 2, 11, 1));
  EXPECT_FALSE(Mount::LibcVersionOlderThan("2.11.2", 2, 11, 1));

  struct Kernel {
    const char* release;
    bool answer;
  };
  // The dot after the number is part of the match. "3." is accepted with nothing behind it, while
  // "30.1" and the bare "2.6" are refused. A check without the dot would take release 30 for
  // release 3.
  const Kernel kernels[] = {{"2.6.32", true}, {"3.10.0", true},  {"3.", true},  {"2.4.37", false},
                            {"4.19.0", false}, {"30.1", false},  {"2.6", false}, {"6.1.0-18-amd64", false},
                            {"", false}};
  for (const Kernel& c : kernels) EXPECT_EQ(Mount::IsKernelRelease26Or3(c.release), c.answer) << c.release;
  EXPECT_FALSE(Mount::IsKernelRelease26Or3(nullptr));
}

TEST(LinuxUtils, KernelNamesAndOptionsOfEveryKind) {
  struct Row {
    uint32_t type;
    const char* name;  // null: mounted by probing
    const char* options;
  };
  // The rows cover the numbers 0 to 21 without a gap, plus one far outside the table. The options
  // are never null, even for a kind without a name, so a caller can pass them on unchecked. For
  // XFS, nouuid lets the kernel mount a volume whose UUID is already in use by another mounted
  // one; umask=077 keeps the files on a vfat volume to their owner.
  const Row rows[] = {
      {0, nullptr, ""},      {1, "reiser4", ""}, {2, "reiserfs", ""}, {3, "jfs", ""},
      {4, "ext4", ""},       {5, "ext3", ""},    {6, "ext2", ""},     {7, "hfsplus", ""},
      {8, "hfsx", ""},       {9, "xfs", "nouuid"}, {10, "ntfs", ""},  {11, nullptr, ""},
      {12, "hpfs", ""},      {13, "vfat", "umask=077,iocharset=utf8"},
      {14, "vfat", "umask=077,iocharset=utf8"},  {15, nullptr, ""},   {16, nullptr, ""},
      {17, "gfs2", ""},      {18, nullptr, ""},  {19, "oracleasm", ""}, {20, nullptr, ""},
      {21, nullptr, ""},     {0xFFFFFFFFu, nullptr, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    const char* name = Mount::KernelFsName(r.type);
    if (r.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, r.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    const char* options = Mount::KernelMountOptions(r.type);
    ASSERT_NE(options, nullptr);
    EXPECT_STREQ(options, r.options);
  }
}

TEST(LinuxUtils, IomegaRrdAndDevfsNaming) {
  struct Drive {
    const char* vendor;
    const char* product;
    bool rrd;
  };
  // Vendor and product are compared by their beginning and without regard to case. "IOMEGA  " and
  // "RRD2            " carry the blank padding of INQUIRY fields and still match, while "Iomeg"
  // and "RR" are one letter short and do not.
  const Drive drives[] = {{"IOMEGA  ", "RRD2            ", true}, {"iomega", "rrd", true},
                          {"Iomeg", "RRD", false},                 {"Iomega", "RR", false},
                          {"Iomega", "ZIP 100", false},           {"", "", false}};
  for (const Drive& d : drives) EXPECT_EQ(Mount::IsIomegaRrd(d.vendor, d.product), d.rrd) << d.vendor << d.product;
  EXPECT_FALSE(Mount::IsIomegaRrd(nullptr, "RRD"));

  struct Node {
    const char* node;
    bool named;
    const char* recorder;
  };
  // The last "/cd" and whatever follows it are replaced by "/generic". In "/dev/cdroms/cd0/cd" a
  // search from the front would stop at "/cdroms" and give "/dev/generic"; "/dev/scsi/host1/cdx"
  // shows that the tail need not be exactly "cd".
  const Node nodes[] = {
      {"/dev/ide/host0/bus1/target0/lun0/cd", true, "/dev/ide/host0/bus1/target0/lun0/generic"},
      {"/dev/cdroms/cd0/cd", true, "/dev/cdroms/cd0/generic"},
      {"/dev/scsi/host1/cdx", true, "/dev/scsi/host1/generic"},
      {"/dev/sr0", false, ""},
  };
  for (const Node& n : nodes) {
    std::string recorder;
    EXPECT_EQ(Mount::DevfsRecorderPath(n.node, recorder), n.named) << n.node;
    if (n.named) EXPECT_EQ(recorder, n.recorder);
  }
}

// Optical and removable drives from the device table's image entries.
TEST(LinuxUtils, DrivesFromTheDeviceTable) {
  TestSupport::TempDir dir;
  const std::string cd = dir / "optical", writer = dir / "writer", stick = dir / "stick", fixed = dir / "fixed";
  for (const std::string& p : {cd, writer, stick, fixed}) {
    close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    // Each file becomes a sparse 1 MiB image: 512 sectors of 2048 bytes or 2048 sectors of 512.
    ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0);
  }
  DeviceTable::InitCode code;
  // The table has to exist before the images are added, since the drive lists below are drawn from
  // it.
  DeviceTable::Initialize(code);
  ASSERT_NE(DeviceTable::instance(), nullptr);
  // The flags decide which list an image lands in. 128 and 192 both make it optical, and the extra
  // 64 turns kind 133 into 134. With 32 it is a plain disk, which counts as removable only when
  // flags2=2 is given too.
  const uint32_t a = HallornAddImage((cd + " 2048 flags=128 name=cdrom").c_str());
  const uint32_t b = HallornAddImage((writer + " 2048 flags=192 name=burner").c_str());
  const uint32_t c = HallornAddImage((stick + " 512 flags=32 flags2=2 name=stick").c_str());
  const uint32_t d = HallornAddImage((fixed + " 512 flags=32 name=fixed").c_str());
  ASSERT_NE(a, 0xFFFFFFFFu);
  ASSERT_NE(b, 0xFFFFFFFFu);
  ASSERT_NE(c, 0xFFFFFFFFu);
  ASSERT_NE(d, 0xFFFFFFFFu);

  std::vector<Mount::OpticalDriveRecord> drives;
  Mount::ListOpticalDrives(drives);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_STREQ(drives[0].device, ("-dev=" + cd).c_str());
  EXPECT_EQ(drives[0].kind, 133u);
  EXPECT_EQ(std::u16string(drives[0].name), u"cdrom:/");
  EXPECT_EQ(drives[0].present, 1);
  EXPECT_STREQ(drives[0].vendor, "") << "an image answers no INQUIRY";
  EXPECT_EQ(drives[1].kind, 134u) << "a writer";
  EXPECT_EQ(Mount::ResolveRecorderDevice(writer), writer);
  // A path that is not in the table comes back unchanged as well.
  EXPECT_EQ(Mount::ResolveRecorderDevice("/dev/sg7"), "/dev/sg7");

  // Under devfs a node without "/cd" gives no drive.
  HallornSetHasDevfs(1);
  // The vector still holds the two drives of the first call, so finding it empty also shows that
  // the list is cleared before it is filled.
  Mount::ListOpticalDrives(drives);
  HallornSetHasDevfs(0);
  EXPECT_TRUE(drives.empty());

  // The old entry has to vanish: the call replaces the contents and does not append. The image
  // named "fixed" must stay out.
  std::vector<std::string> removable = {"stale"};
  Mount::ListRemovableDisks(removable);
  EXPECT_EQ(removable, std::vector<std::string>{stick});
  // The table outlives this test within the process, so the images are taken out again before
  // their files disappear with the directory.
  for (const std::string& p : {cd, writer, stick, fixed}) HallornRemoveImage(p.c_str());
}

TEST(LinuxUtils, ScsiPassThroughRefusedOnVirtioOnly) {
  TestSupport::TempDir dir;
  // A regular file: every request goes to the kernel, which knows no SG_IO on it.
  const std::string file = dir / "plain";
  const int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  sg_io_hdr_t io = {};
  // errno is cleared first because a call that does not fail may leave an older value standing.
  // EINVAL is the guard's own answer, so any other error shows that the request got past it.
  errno = 0;
  EXPECT_EQ(Mount::GuardedScsiIoctl(fd, SG_IO, &io), -1);
  EXPECT_NE(errno, EINVAL) << "the guard refused a regular file";
  close(fd);

  // A block device node of our own making (an unbound loop device opens).
  const std::string node = dir / "blk";
  // Making a device node needs privileges that many build environments withhold, hence a skip and
  // not a failure.
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
    GTEST_SKIP() << "cannot make a block device node here: " << strerror(errno);
  const int blk = open(node.c_str(), O_RDONLY | O_NONBLOCK);
  if (blk < 0) GTEST_SKIP() << "cannot open a loop device node here: " << strerror(errno);
  // The same descriptor is allowed before the mark is set, so the refusals below come from the
  // mark and not from the device.
  EXPECT_TRUE(Mount::IsScsiPassThroughAllowed(blk, SG_IO));
  HallornSetVirtualBlockDevice(7, 0, 1);
  // errno is reset for each request, or the EINVAL of the previous round would satisfy the check
  // for the next one.
  for (unsigned long request : {static_cast<unsigned long>(SG_IO), 1ul, 0x5382ul}) {
    errno = 0;
    EXPECT_EQ(Mount::GuardedScsiIoctl(blk, request, &io), -1) << request;
    EXPECT_EQ(errno, EINVAL) << request;
  }
  // Other requests pass on even to a virtio disk.
  uint64_t bytes = 1;
  EXPECT_EQ(Mount::GuardedScsiIoctl(blk, BLKGETSIZE64, &bytes), 0);
  EXPECT_TRUE(Mount::IsScsiPassThroughAllowed(blk, BLKGETSIZE64));
  // The mark is kept by device number outside this test, so it is cleared again for whatever runs
  // later.
  HallornSetVirtualBlockDevice(7, 0, 0);
  close(blk);
}

TEST(LinuxUtils, NetMountDirectoryIsPrivateAndNew) {
  std::string path;
  ASSERT_TRUE(Mount::MakeNetMountDir(path));
  const char* base = std::getenv("TMPDIR");
  // TMPDIR counts only when it starts with '/'; unset, empty or relative values fall back to
  // "/tmp".
  const std::string expected = std::string(base && base[0] == '/' ? base : "/tmp") + "/.mnt_net_";
  EXPECT_EQ(path.rfind(expected, 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // rmdir succeeds only on an empty directory, so this cleans up and also proves that nothing was
  // left inside.
  EXPECT_EQ(rmdir(path.c_str()), 0);
}

// Below TMPDIR when it is a whole path, and removed by its maker's call
// (not while something is in it).
TEST(LinuxUtils, NetMountDirectoryFollowsTmpdirAndIsRemoved) {
  TestSupport::TempDir tmp("corvane-netdir");
  const char* before = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  struct Row {
    std::string tmpdir;
    std::string base;
  };
  // Trailing slashes are dropped before the name is added, so the second row gives the same base
  // as the first.
  const Row rows[] = {{tmp.Path(), tmp.Path()}, {tmp.Path() + "//", tmp.Path()}, {"relative", "/tmp"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpdir);
    setenv("TMPDIR", row.tmpdir.c_str(), 1);
    std::string path;
    const bool made = Mount::MakeNetMountDir(path);
    // The variable is put back before the ASSERT, which would otherwise leave the function with
    // TMPDIR still changed.
    if (before) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    ASSERT_TRUE(made);
    EXPECT_EQ(path.rfind(row.base + "/.mnt_net_", 0), 0u) << path;
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the removal is tried.
    std::ofstream(path + "/kept") << "x";
    Mount::RemoveNetMountDir(path);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "a folder with something in it stays";
    ASSERT_EQ(unlink((path + "/kept").c_str()), 0);
    Mount::RemoveNetMountDir(path);
    EXPECT_NE(stat(path.c_str(), &st), 0) << path;
  }
}

}  // namespace
