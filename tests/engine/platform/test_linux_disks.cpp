// The Linux disk list, its geometry guess, the Linux sector device and the
// volume information of disks and md arrays, over image files.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/file.h"
#include "common/probes.h"
#include "common/resume_record.h"
#include "common/text.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/linux_disk_list.h"
#include "engine/platform/linux_probe_hooks.h"
#include "engine/platform/linux_volume_info.h"
#include "engine/platform/resume_folder.h"
#include "engine/platform/sector_read_cache.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/process.h"

namespace {

using Fdisk::GuessGeometry;
using Fdisk::LinuxDiskEntry;
using Fdisk::LinuxDiskList;
using Fdisk::LinuxSimpleDisk;
using Fdisk::Locus;
using Fdisk::VolumeInfoLinux::Info;
using Fdisk::VolumeInfoLinux::Location;
using Fdisk::VolumeInfoLinux::Locations;
namespace Keys = Fdisk::VolumeInfoLinux::Keys;
using PlatformTest::ImageTableTest;

// The field order is cylinder, head, sector, while a Locus in this file starts with the sector.
// The first geometry case uses both: its partition ends at {9, 254, 63} as a Chs, and the expected
// Locus is {63, 254, 62}. Both are brace-initialized without field names, so swapping two values
// would still compile.
struct Chs {
  uint32_t cylinder, head, sector;
};

// One partition entry as an MBR holds it.
void PutEntry(std::vector<uint8_t>& sector, int slot, uint8_t type, Chs start, Chs end, uint32_t lba, uint32_t count) {
  // The table starts at byte 446 and an entry takes 16 bytes, so slot must be 0 to 3; slot 1
  // starts at byte 462. Byte 0, the boot flag, is left as it was.
  uint8_t* e = &sector[446 + 16 * slot];
  e[1] = static_cast<uint8_t>(start.head);
  // A cylinder has ten bits: the low eight fill a byte of their own, and bits 8 and 9 share the
  // sector's byte as its top two bits. Cylinder 300 (0x12C) with sector 63 gives (300 >> 2) & 0xC0
  // = 0x40, so this byte becomes 0x7F and the next one 0x2C. The sector keeps six bits, so 63 is
  // the largest that can be stored.
  e[2] = static_cast<uint8_t>((start.sector & 0x3F) | ((start.cylinder >> 2) & 0xC0));
  e[3] = static_cast<uint8_t>(start.cylinder);
  e[4] = type;
  e[5] = static_cast<uint8_t>(end.head);
  e[6] = static_cast<uint8_t>((end.sector & 0x3F) | ((end.cylinder >> 2) & 0xC0));
  e[7] = static_cast<uint8_t>(end.cylinder);
  // Both 32-bit numbers go in little-endian whatever the host's byte order: a count of 160587
  // (0x0002734B) is stored as 4B 73 02 00.
  for (int b = 0; b < 4; ++b) {
    e[8 + b] = static_cast<uint8_t>(lba >> (8 * b));
    e[12 + b] = static_cast<uint8_t>(count >> (8 * b));
  }
}

// A guess must explain an entry's CHS ends and its LBA numbers together. In the second case the
// start (0, 1, 1) at LBA 63 gives 63 sectors per track. The end (8, 40, 32) is LBA 63 + 131009 - 1
// = 131071, so (131071 - 31) / 63 = 2080 tracks = 8 * heads + 40, which makes 255 heads. The guess
// reports the highest head, 254.
TEST(GuessGeometryTest, FollowsThePartitionEntries) {
  constexpr uint64_t kLast = 1000000;
  struct Case {
    const char* name;
    std::vector<std::function<void(std::vector<uint8_t>&)>> entries;
    bool guessed;
    Locus expected;
  };
  // The refused cases are arithmetically sound but unusable. Head 255 would mean 256 heads; a
  // start of (0, 1, 1) at LBA 64 needs 64 sectors per track, more than six bits hold; and with
  // both ends on cylinder 0 the head count drops out of the equations. In the disagreeing pair,
  // the second partition's 81600 sectors are 10 * 255 * 32, against 63 sectors per track in the
  // first.
  const Case cases[] = {
      {"255/63 disk, partition ending on a cylinder boundary",
       {[](auto& s) { PutEntry(s, 0, 0x83, {0, 1, 1}, {9, 254, 63}, 63, 160587); }},
       true,
       {63, 254, kLast / 255 / 63}},
      {"end inside a cylinder: solved from both ends",
       {[](auto& s) { PutEntry(s, 0, 0x83, {0, 1, 1}, {8, 40, 32}, 63, 131009); }},
       true,
       {63, 254, kLast / 255 / 63}},
      {"entries without a type", {[](auto& s) { PutEntry(s, 0, 0x00, {0, 1, 1}, {9, 254, 63}, 63, 160587); }}, false, {}},
      {"two partitions disagree on the sectors per track",
       {[](auto& s) { PutEntry(s, 0, 0x83, {0, 1, 1}, {9, 254, 63}, 63, 160587); },
        [](auto& s) { PutEntry(s, 1, 0x83, {10, 0, 1}, {19, 254, 32}, 160650, 81600); }},
       false,
       {}},
      {"256 heads", {[](auto& s) { PutEntry(s, 0, 0x83, {0, 1, 1}, {3, 255, 63}, 63, 1000); }}, false, {}},
      {"64 sectors per track", {[](auto& s) { PutEntry(s, 0, 0x83, {0, 1, 1}, {1, 0, 1}, 64, 961); }}, false, {}},
      {"both ends on cylinder 0", {[](auto& s) { PutEntry(s, 0, 0x83, {0, 1, 1}, {0, 5, 63}, 63, 315); }}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sector(512, 0);
    // The entries are written into one zeroed sector, so unused slots stay empty and the signature
    // bytes at its end stay zero. The guesses that succeed therefore rest on the entries alone.
    for (const auto& put : c.entries) put(sector);
    Locus locus{0, 0, 0};
    ASSERT_EQ(GuessGeometry(sector.data(), kLast, locus), c.guessed);
    // The locus is compared after a successful guess alone; what a refused guess leaves in it is
    // not part of what this test pins down.
    if (c.guessed) {
      EXPECT_EQ(locus.sector, c.expected.sector);
      EXPECT_EQ(locus.head, c.expected.head);
      EXPECT_EQ(locus.cylinder, c.expected.cylinder);
    }
  }
}

class LinuxDiskListTest : public ImageTableTest {};

// Three images go into the manifest and two entries come out: the one with 2048-byte sectors and
// flags 0x80 must be missing. The front and back checks also depend on the entries following the
// manifest's order, since by name blank.img would come before dos.img.
TEST_F(LinuxDiskListTest, ListsDisksWithTheirGuessedGeometryAndProperties) {
  const std::string dos = FdiskImage("dos.img", 64 << 20, {"-c=dos", "-H", "255", "-S", "63"}, "n\np\n1\n\n\nw\n");
  const std::string blank = dir_ / "blank.img";
  PlatformTest::MakeSparse(blank, 8 << 20);
  const std::string optical = dir_ / "optical.img";
  PlatformTest::MakeSparse(optical, 8 << 20);
  SetManifest({dos + " 512 model=Dos", blank + " 512 heads=16 sectors=32", optical + " 2048 flags=0x80"});
  const LinuxDiskList list;
  ASSERT_EQ(list.size(), 2u);
  const LinuxDiskEntry& first = *list.front();
  EXPECT_EQ(first.GetDevName(), dos);
  EXPECT_EQ(first.GetModel(), "Dos");
  // 64 MiB in 512-byte sectors is 131072, so the last sector is 131071, while the Size property
  // holds the full count. The highest cylinder is the last sector divided down: 131071 / 255 / 63
  // = 8.
  EXPECT_EQ(first.GetMaxAbsSector(), 131071u);
  EXPECT_EQ(first.GetMaxLocus().sector, 63);
  EXPECT_EQ(first.GetMaxLocus().head, 254);
  EXPECT_EQ(first.GetMaxLocus().cylinder, 131071u / 255 / 63);
  const Fdisk::NamedVars::VarContainer& bag = first.GetInfo().GetProperties();
  EXPECT_EQ(bag.Get(Fdisk::NamedVars::VarKey<std::string>("DeviceName")), dos);
  EXPECT_EQ(bag.Get(Fdisk::NamedVars::VarKey<std::string>("MountPoint")), "");
  EXPECT_EQ(bag.Get(Fdisk::NamedVars::VarKey<uint32_t>("SectorSize")), 512u);
  EXPECT_EQ(bag.Get(Fdisk::NamedVars::VarKey<uint64_t>("MaxAbsSector")), 131071u);
  EXPECT_EQ(bag.Get(Keys::kSize), 131072u);

  // A disk without a partition table keeps the library's geometry.
  const LinuxDiskEntry& second = *list.back();
  EXPECT_EQ(second.GetMaxLocus().sector, 32);
  EXPECT_EQ(second.GetMaxLocus().head, 15);
}

TEST_F(LinuxDiskListTest, ReadabilityProbeOpensTheNode) {
  const std::string disk = dir_ / "disk.img";
  PlatformTest::MakeSparse(disk, 1 << 20);
  SetManifest({disk + " 512"});
  const LinuxDiskList list;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(Fdisk::IsDeviceReadable(*list.front()));
  // The identity is copied from a disk that can be read and just its name is changed, so a
  // different answer can come from nothing but the node behind that name.
  DeviceId missing = list.front()->GetIdentity();
  missing.DevName = dir_ / "gone.img";
  EXPECT_FALSE(Fdisk::IsDeviceReadable(LinuxDiskEntry(missing)));
  DeviceId empty = missing;
  empty.DevName = dir_ / "empty.img";
  // An empty file exists and can be opened, yet the probe must refuse it: a successful open is not
  // enough to call a device readable.
  PlatformTest::MakeSparse(empty.DevName, 0);
  EXPECT_FALSE(Fdisk::IsDeviceReadable(LinuxDiskEntry(empty)));
}

// Within a refresh's scope a sector is asked of the disk once, a write
// drops what it covers, and the next scope reads the disk again.
TEST_F(LinuxDiskListTest, ReadsOfARefreshScopeReachTheDiskOnce) {
  const std::string disk = dir_ / "cached.img";
  PlatformTest::MakeSparse(disk, 1 << 20);
  SetManifest({disk + " 512"});
  InitializeTable();
  // The table has to be filled before a device is used, because requests find the image through
  // it. The last argument is the highest sector: 1 MiB / 512 - 1 = 2047.
  LinuxSimpleDisk device(disk, 512, {Locus{63, 254, 0}, 2047});
  std::vector<uint8_t> sectors(8 * 512);
  // Returns how many transfers one read caused, taken as the counter's difference so that earlier
  // traffic does not matter. The data lands at the start of the shared buffer, so sectors[0] is
  // the first byte of the sector last asked for. The buffer holds eight sectors, which limits
  // count to 8.
  const auto read = [&](uint64_t first, uint64_t count) {
    const uint64_t before = HallornTransferCount();
    EXPECT_FALSE(device.IoOp(Fdisk::DiskOp::Read, first, sectors.data(), count).Failed());
    return HallornTransferCount() - before;
  };
  EXPECT_EQ(read(0, 1), 1u);
  EXPECT_EQ(read(0, 1), 1u) << "no scope: every read reaches the disk";
  {
    const Fdisk::SectorReadCache::Scope scope;
    // Opening a second scope inside the first must not disturb the caching. Both end at the same
    // closing brace, and the read after it must reach the disk again.
    const Fdisk::SectorReadCache::Scope nested;
    EXPECT_EQ(read(0, 8), 1u);
    EXPECT_EQ(read(0, 8), 0u);
    EXPECT_EQ(read(3, 2), 0u) << "inside a kept read";
    // Sectors 6 to 9 overlap the kept 0 to 7 but run past them. The request goes to the disk as
    // one transfer, instead of being pieced together from kept and new sectors.
    EXPECT_EQ(read(6, 4), 1u) << "past its end";
    std::vector<uint8_t> mark(512, 0x5A);
    // Sector 4 lies inside the kept read of 0 to 7. If the write left that read in place, the next
    // read would return the old zero byte instead of 0x5A.
    ASSERT_FALSE(device.IoOp(Fdisk::DiskOp::Write, 4, mark.data(), 1).Failed());
    EXPECT_EQ(read(4, 1), 1u) << "the write dropped the kept read";
    EXPECT_EQ(sectors[0], 0x5A);
    EXPECT_EQ(read(4, 1), 0u);
  }
  EXPECT_EQ(read(4, 1), 1u) << "the cache went with the scope";
  // Seeing 0x5A after the scope has closed shows that the write reached the image itself and did
  // not live in the cache alone.
  EXPECT_EQ(sectors[0], 0x5A);
}

TEST_F(LinuxDiskListTest, SimpleDiskLooksTheDeviceUpForEveryRequest) {
  const std::string disk = dir_ / "disk.img";
  PlatformTest::MakeSparse(disk, 1 << 20);
  const char text[] = "sector seven";
  // sizeof counts the terminating zero, so the string comparison further down finds its end within
  // the sector that was read.
  PlatformTest::WriteAt(disk, 7 * 512, text, sizeof text);
  SetManifest({disk + " 512"});
  InitializeTable();
  LinuxSimpleDisk device(disk, 512, {Locus{63, 254, 0}, 2047});
  EXPECT_EQ(device.GetSectorSize(), 512u);
  EXPECT_EQ(device.GetMaxAbsSector(), 2047u);
  std::vector<char> sector(512);
  ASSERT_FALSE(device.IoOp(Fdisk::DiskOp::Read, 7, sector.data(), 1).Failed());
  EXPECT_STREQ(sector.data(), text);
  // The first sector is valid, but two sectors from 2047 would also take in 2048, one past the
  // end. The range is judged as a whole.
  EXPECT_EQ(device.IoOp(Fdisk::DiskOp::Read, 2047, sector.data(), 2).Code(), DeviceId::kCodeInvalidParameter);

  // Release must succeed without a buffer and without moving any data, which the unchanged
  // transfer counter shows.
  const uint64_t before = HallornTransferCount();
  EXPECT_FALSE(device.IoOp(Fdisk::DiskOp::Release, 0, nullptr, 0).Failed());
  EXPECT_EQ(HallornTransferCount(), before);

  // The image is taken away while the device object lives on. Its next read has to fail although
  // the same read succeeded before, so the device may not keep a lookup result from an earlier
  // request.
  ASSERT_EQ(HallornRemoveImage(disk.c_str()), 1);
  EXPECT_EQ(device.IoOp(Fdisk::DiskOp::Read, 7, sector.data(), 1).Code(), Fdisk::LinuxCodes::kLegacyIo);
  // A device can be constructed for a name the table does not hold: its index is then 0xFFFFFFFF,
  // and the refusal comes with the request. Even a flush, which carries no data, is refused.
  LinuxSimpleDisk unknown(dir_ / "unknown.img", 512, {Locus{63, 254, 0}, 10});
  EXPECT_EQ(unknown.GetIndex(), 0xFFFFFFFFu);
  const Common::Error refused = unknown.IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  EXPECT_EQ(refused.Code(), Fdisk::LinuxCodes::kLegacyIo);
  EXPECT_EQ(refused.Text(), u"Legacy I/O has been detected.");
}

// The device names its image by the file's device and inode, as every
// device over that image does in any process: a record another process
// wrote for the disk names it, one for another image does not, and one that
// names its disk by an address names no disk at all.
TEST_F(LinuxDiskListTest, NamesItsImageByDeviceAndInodeAsTheRecordsOfAnotherProcessDo) {
  const std::string disk = dir_ / "named.img";
  const std::string other = dir_ / "other.img";
  PlatformTest::MakeSparse(disk, 1 << 20);
  PlatformTest::MakeSparse(other, 1 << 20);
  SetManifest({disk + " 512", other + " 512"});
  InitializeTable();
  struct stat st {};
  ASSERT_EQ(stat(disk.c_str(), &st), 0);
  LinuxSimpleDisk device(disk, 512, {Locus{63, 254, 0}, 2047});
  // This origin is the reference for the rest of the test: the rebuilt table, the child's records
  // and the searches are measured against it. It must equal what stat reports, since those numbers
  // mean the same in another process.
  const Fdisk::SectorOrigin origin = device.GetOrigin();
  EXPECT_EQ(origin.kind, Fdisk::SectorOrigin::Kind::kFile);
  EXPECT_EQ(origin.first, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(origin.second, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(origin.byte, 0u);
  // The table read again: a new device, the same storage.
  InitializeTable();
  const LinuxSimpleDisk again(disk, 512, {Locus{63, 254, 0}, 2047});
  EXPECT_TRUE(again.GetOrigin().SameStorage(origin));
  const LinuxSimpleDisk elsewhere(other, 512, {Locus{63, 254, 0}, 2047});
  EXPECT_FALSE(elsewhere.GetOrigin().SameStorage(origin));
  const LinuxSimpleDisk unknown(dir_ / "unknown.img", 512, {Locus{63, 254, 0}, 10});
  EXPECT_EQ(unknown.GetOrigin().kind, Fdisk::SectorOrigin::Kind::kAddress);

  // Records written by a child: one of the disk, one that names it by the
  // address of the device the child had.
  const std::string folder = dir_ / "state";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string written = TestSupport::OutputOfForkedChild([&] {
    // An exception could not cross the process boundary, so the child turns it into text. The
    // parent's comparison with "written" then prints the reason for a refusal.
    try {
      LinuxSimpleDisk own(disk, 512, {Locus{63, 254, 0}, 2047});
      for (const bool byAddress : {false, true}) {
        Common::Resume::Record record;
        record.operation = "resize";
        record.step = record.steps = 1;
        Common::Resume::Disk entry = Fdisk::HeldBack::DiskEntryOf(own);
        // The second record carries the very same two numbers as the first and differs in the kind
        // of its origin. A search that compared numbers without the kind would find both records.
        if (byAddress) {
          entry.originKind = static_cast<uint32_t>(Fdisk::SectorOrigin::Kind::kAddress);
          entry.originFirst = origin.first;
          entry.originSecond = origin.second;
        }
        Common::Resume::RecordWriter writer;
        // The order matters: Begin comes first, Append returns the value that the run has to
        // carry, and Complete takes the finished record. The entry is copied into record.disks, so
        // its run must be added before that copy.
        writer.Begin(folder, byAddress ? "by-address" : "by-storage");
        const std::vector<uint8_t> sector(512, 0x5A);
        entry.runs.push_back({7, 1, writer.Append(sector.data(), sector.size())});
        record.disks.push_back(entry);
        writer.Complete(record);
      }
      return std::string("written");
    } catch (const Common::Error& error) {
      return "refused: " + Common::ToUtf8(error.Text());
    }
  });
  ASSERT_EQ(written, "written");
  const std::vector<std::string> found = Fdisk::Resume::PendingRecordsFor(folder, origin);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(std::filesystem::path(found[0]).filename(), "by-storage.resume");
  EXPECT_TRUE(Fdisk::Resume::PendingRecordsFor(folder, elsewhere.GetOrigin()).empty());
  // This origin matches the by-address record in kind and in both numbers, and the search must
  // still return nothing: an address is never accepted as the name of a disk.
  Fdisk::SectorOrigin address = origin;
  address.kind = Fdisk::SectorOrigin::Kind::kAddress;
  EXPECT_TRUE(Fdisk::Resume::PendingRecordsFor(folder, address).empty());
  EXPECT_TRUE(Fdisk::Resume::PendingRecordsFor(folder, unknown.GetOrigin()).empty());
}

// Sets or clears the immutable attribute; false where the file system or
// the process's rights do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  // Opened read-only on purpose: the system refuses to open an immutable file for writing, so
  // clearing the attribute could not work through a writable descriptor.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The current flags are read first and one bit is changed, so the file's other attributes
    // survive. If reading them fails nothing is set, and the descriptor is closed either way.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// Gives the file its attribute back, so that the folder can go.
struct ImmutableFile {
  // path is declared before set and so is initialized first, which the call needs because it reads
  // the member. set remembers whether the attribute was really applied; the destructor undoes it
  // in that case alone.
  explicit ImmutableFile(std::string p) : path(std::move(p)), set(SetImmutable(path, true)) {}
  ~ImmutableFile() {
    if (set) SetImmutable(path, false);
  }
  std::string path;
  bool set;
};

// A transfer the system refuses ends its chain in the system's own errno:
// its code and strerror text, also in the serialized chain a host reads.
TEST_F(LinuxDiskListTest, ARefusedTransferKeepsTheSystemsCodeAndText) {
  const std::string plain = dir_ / "plain.img", marked = dir_ / "marked.img", locked = dir_ / "locked.img";
  for (const std::string& image : {plain, marked, locked}) PlatformTest::MakeSparse(image, 1 << 20);
  // A process that may ignore file modes still cannot open an immutable file
  // for writing; any other meets the file's mode first.
  const bool root = geteuid() == 0;
  // The guard is a local of the test body, so its destructor runs before the fixture's teardown,
  // while the file still exists.
  const ImmutableFile immutable(locked);
  if (!root) { ASSERT_EQ(chmod(locked.c_str(), 0400), 0); }
  SetManifest({plain + " 512", marked + " 512 flags=16", locked + " 512"});
  InitializeTable();
  // The failure is planted on sector 3 for one sector, the very sector that the cases below ask
  // for.
  HallornFailSectors(plain.c_str(), 3, 1, EIO);
  struct Case {
    const char* what;
    std::string image;
    Fdisk::DiskOp op;
    int err;
    bool possible;
  };
  const Case cases[] = {
      {"a read of a failing sector", plain, Fdisk::DiskOp::Read, EIO, true},
      {"a write to a device marked read-only", marked, Fdisk::DiskOp::Write, EROFS, true},
      {"a write to a file the system will not open for writing", locked, Fdisk::DiskOp::Write,
       root ? EPERM : EACCES, !root || immutable.set},
  };
  std::vector<uint8_t> sector(512, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.possible) {
      std::printf("skipped: %s (no immutable attribute here)\n", c.what);
      continue;
    }
    LinuxSimpleDisk device(c.image, 512, {Locus{63, 254, 0}, 2047});
    const Common::Error error = device.IoOp(c.op, 3, sector.data(), 1);
    // Two levels are checked: the outer error is the device's general I/O failure, and its reason
    // holds the errno as the parameter "code". The reason's text must equal strerror for that
    // number.
    ASSERT_EQ(error.Code(), DeviceId::kCodeIoFailed);
    const Common::Error reason = error.Reason();
    EXPECT_EQ(reason.Code(), Common::kSystemErrorCode);
    EXPECT_EQ(reason.GetNumberParam("code"), static_cast<uint64_t>(c.err));
    EXPECT_EQ(Common::ToUtf8(reason.Text()), std::strerror(c.err));

    uint32_t length = 0;
    // The serializer hands over an array that the caller owns, hence the array form of unique_ptr,
    // and reports its size through length. Parsing it back must give the same reason, so a reader
    // of the bytes loses neither number nor text.
    std::unique_ptr<uint8_t[]> chain(Common::SerializeErrorChain(error, length));
    const Common::Error back = Common::ParseErrorChain(chain.get(), length);
    EXPECT_EQ(back.Reason().Code(), Common::kSystemErrorCode);
    EXPECT_EQ(back.Reason().GetNumberParam("code"), static_cast<uint64_t>(c.err));
    EXPECT_EQ(Common::ToUtf8(back.Reason().Text()), std::strerror(c.err));
  }
  // Planted failures outlive the device objects, so they are removed before the test goes on.
  HallornClearFailures();
  // Nothing reached the images that refused.
  EXPECT_EQ(PlatformTest::ReadAll(marked), std::string(1 << 20, '\0'));
  EXPECT_EQ(PlatformTest::ReadAll(locked), std::string(1 << 20, '\0'));
}

DeviceId Device(uint32_t major, uint32_t minor, uint64_t start, uint64_t length) {
  // Builds an identity by hand. For the plain disks below no node is opened, so the properties
  // must come from these fields.
  DeviceId id;
  id.DevName = "/dev/not-opened";
  id.Major = major;
  id.Minor = minor;
  id.Start = start;
  id.Length = length;
  return id;
}

// On majors 8, 3 and 22 the low minor bits number the partition: four bits on major 8 (5 & ~15 =
// 0) and six on 3 and 22 (67 & ~63 = 64). On major 253 the minor stays 7. The start and length
// pass through unchanged.
TEST(VolumeInfoLinuxTest, PlaceOfADeviceMasksThePartitionBits) {
  struct Case {
    uint32_t major, minor, diskMinor;
  } cases[] = {{8, 16, 16}, {8, 5, 0}, {3, 67, 64}, {22, 70, 64}, {253, 7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
    const Info info(Device(c.major, c.minor, 2048, 4096));
    const Fdisk::NamedVars::VarContainer& bag = info.GetProperties();
    EXPECT_EQ(bag.Get(Keys::kSize), 4096u);
    EXPECT_EQ(bag.Get(Keys::kDeviceName), "/dev/not-opened");
    EXPECT_EQ(bag.Get(Keys::kMajor), c.major);
    EXPECT_EQ(bag.Get(Keys::kMinor), c.minor);
    EXPECT_EQ(bag.Get(Keys::kLocations), (Locations{Location{2048, 4096, c.major, c.diskMinor}}));
  }
}

class MdInfoTest : public ImageTableTest {
 protected:
  // A disk with two partitions (8:17 at 2048, 8:18 at 6144) and an md
  // array over the given member slots.
  Locations MembersOf(const std::string& slots) {
    // +2M is 4096 sectors, so the first partition covers 2048 to 6143 and the second starts at
    // 6144. The expected locations in the tests come from these numbers, with the disk's minor 16
    // in place of 17 and 18.
    const std::string disk = FdiskImage("disk.img", 16 << 20, {}, "o\nn\np\n1\n2048\n+2M\nn\np\n2\n6144\n+2M\nw\n");
    const std::string md = dir_ / "md.img";
    PlatformTest::MakeSparse(md, 4 << 20);
    SetManifest({disk + " 512", md + " 512 major=9 minor=0 " + slots});
    // Every call rebuilds the image, the manifest and the table, so one test can try several slot
    // layouts in turn. MdDevice searches that table and must run after this line.
    InitializeTable();
    return Info(MdDevice()).GetProperties().Get(Keys::kLocations);
  }
  DeviceId MdDevice() {
    for (const auto& d : DeviceTable::instance()->Disks())
      if (d.second.Major == 9) return d.second;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty identity returned.
    ADD_FAILURE() << "no md array in the table";
    return DeviceId();
  }
};

// The locations follow the slots, not the minors: 8:18 before 8:17 gives the second partition
// first. In the last layout there are two members, so slot 3 is past the count; its failure ends
// the scan quietly and the member already found is kept.
TEST_F(MdInfoTest, MembersInSlotOrderSkippingUnknownAndEmptySlots) {
  const Location first{2048, 4096, 8, 16}, second{6144, 4096, 8, 16};
  EXPECT_EQ(MembersOf("md=8:18,8:17"), (Locations{second, first}));
  EXPECT_EQ(MembersOf("md=8:17,8:99"), (Locations{first}));
  EXPECT_EQ(MembersOf("md="), Locations());
  // Members need not sit in the first slots: the scan goes past the member
  // count over empty slots.
  EXPECT_EQ(MembersOf("md=0:0,8:17,0:0,0:0,8:18"), (Locations{first, second}));
  // A slot past the member count that does not answer ends the scan.
  EXPECT_EQ(MembersOf("md=0:0,8:17,0:0,8:18 mdfail=3"), (Locations{first}));
}

TEST_F(MdInfoTest, UnansweredArrayIsAnError) {
  struct Case {
    const char* name;
    // Two members make the count 2, so failing slot 1 is below it. There an unanswered slot means
    // a member is unaccounted for, and the whole query must fail instead of returning a shorter
    // list.
    std::string slots;
  } cases[] = {{"member slot below the count fails", "md=8:17,8:18 mdfail=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MembersOf(c.slots);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Fdisk::VolumeInfoLinux::Codes::kCannotOpenVolume);
      EXPECT_EQ(error.Text(), u"Cannot open a volume with Major 9 and Minor 0.");
      EXPECT_EQ(error.Reason().Code(), Common::kSystemErrorCode);
    }
  }
  // An array node that cannot be opened.
  try {
    // Minor 3 is not the array that the table holds, and the message must name the numbers asked
    // for. The error is thrown from the constructor, so no half-filled Info can be used.
    Info info(Device(9, 3, 0, 100));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::VolumeInfoLinux::Codes::kCannotOpenVolume);
    EXPECT_EQ(error.Text(), u"Cannot open a volume with Major 9 and Minor 3.");
  }
}

}  // namespace

namespace {

class ProbeHooksTest : public ImageTableTest {};

TEST_F(ProbeHooksTest, VolumesLeadToTheirDiskAndItsIdentity) {
  const std::string disk = FdiskImage("disk.img", 16 << 20, {}, "o\nn\np\n1\n2048\n+2M\nn\np\n2\n6144\n+2M\nw\n");
  const std::string other = dir_ / "other.img";
  PlatformTest::MakeSparse(other, 4 << 20);
  SetManifest({disk + " 512", other + " 512 major=259 minor=0"});
  InitializeTable();
  // Starting from null pointers makes both later checks meaningful: a pointer that is set was
  // filled in by the call, and the one still null at the end was left alone.
  Common::PlatformProbeHooks hooks{nullptr, nullptr, nullptr, nullptr};
  Fdisk::Platform::FillLinuxProbeHooks(hooks);
  ASSERT_NE(hooks.DiskIndexOfVolume, nullptr);
  uint32_t fromPartition = 0, fromFirst = 0, index = 0;
  // Two partitions must lead to one disk index, which is then passed to DiskIdentity. The identity
  // is the image's path, given for kind 1 and refused for kind 0 or an index that does not exist.
  ASSERT_TRUE(hooks.DiskIndexOfVolume(8, 18, fromPartition));
  ASSERT_TRUE(hooks.DiskIndexOfVolume(8, 17, fromFirst));
  EXPECT_EQ(fromPartition, fromFirst);
  const uint32_t fromDisk = fromPartition;
  EXPECT_FALSE(hooks.DiskIndexOfVolume(8, 16, index)) << "a whole disk is no volume";
  EXPECT_FALSE(hooks.DiskIndexOfVolume(8, 19, index));
  std::string text;
  ASSERT_TRUE(hooks.DiskIdentity(fromDisk, 1, text));
  EXPECT_EQ(text, disk);
  EXPECT_FALSE(hooks.DiskIdentity(fromDisk, 0, text));
  EXPECT_FALSE(hooks.DiskIdentity(12345, 1, text));
  EXPECT_EQ(hooks.DiskIndexOfVolumeHandler, nullptr);
}

// A directory that answers the device request with numbers.
class NumberedDirectory : public file_object {
 public:
  NumberedDirectory(uint32_t major, uint32_t minor) : major_(major), minor_(minor) {}
  void Control(void* request) override {
    // The tag in the first four bytes tells which structure the pointer refers to, so it has to be
    // compared before the cast. Requests with another tag go on to the base class.
    if (std::memcmp(request, "GSYP", 4) != 0) return file_object::Control(request);
    auto* r = static_cast<Common::DirectoryDeviceRequest*>(request);
    r->major = major_;
    r->minor = minor_;
  }

 private:
  uint32_t major_, minor_;
};

// In a child: the media probe over `root`, then the directory lookups;
// the exit code's bits name what went wrong.
void ProbeOnMedia(const std::string& root, const std::string& disk) {
  // The root must be set before the first media question, because that answer is kept for the life
  // of the process.
  setenv("CORVANE_PROBE_ROOT", root.c_str(), 1);
  DeviceTable::InitCode code;
  DeviceTable::Initialize(code);
  // Separate bits let several failures show in one exit code: 6 means that the partition lookup
  // failed (2) and that the whole disk was wrongly accepted (4). A failed table setup gives 16,
  // and the remaining checks still run.
  int failed = code == DeviceTable::kInitOk ? 0 : 16;
  if (!Common::IsMediaForLinux()) failed |= 1;
  NumberedDirectory onPartition(8, 17), onDisk(8, 16);
  std::string id;
  if (!Common::GetDirectoryDeviceId(&onPartition, id) || id != disk) failed |= 2;
  if (Common::GetDirectoryDeviceId(&onDisk, id)) failed |= 4;
  std::pair<std::string, std::string> ndas;
  if (Common::IsOnNdasDevice(&onPartition, ndas)) failed |= 8;
  // The death test's child set up a folder of its own and skips its
  // teardown: it removes that folder itself.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ignored);
  // _Exit ends the process at once, without destructors or exit handlers, so the folder has to be
  // removed before it. A removal that fails goes to the error code and does not change the result.
  std::_Exit(failed);
}

// Loading the library installs the hooks: on the maker's media (a fake
// root) a directory on a partition of a served image is on that image's
// disk, with nothing installed by hand. The media answer is kept from the
// first question on, so it is asked in a child of its own.
TEST_F(ProbeHooksTest, TheHooksAreInstalledAtLoadAndAnswerOnTheMakersMedia) {
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement. The library is therefore loaded anew, and the image, manifest and root the child
  // probes are its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string disk = FdiskImage("media.img", 16 << 20, {}, "o\nn\np\n1\n2048\n+2M\nw\n");
  SetManifest({disk + " 512"});
  const std::string root = dir_ / "root";
  for (const char* folder : {"/bin", "/etc", "/proc"}) std::filesystem::create_directories(root + folder);
  // The streams are temporaries, closed at the end of their statements, so the files are complete
  // before the probe starts. The link target is relative and resolves inside the fake /bin, not in
  // the real one.
  std::ofstream(root + "/bin/busybox") << "#!busybox\n";
  std::filesystem::create_symlink("busybox", root + "/bin/quorvel");
  std::ofstream(root + "/etc/media_for_linux");
  std::ofstream(root + "/proc/cmdline") << "quiet\n";
  EXPECT_EXIT(ProbeOnMedia(root, disk), ::testing::ExitedWithCode(0), "");
}

}  // namespace
