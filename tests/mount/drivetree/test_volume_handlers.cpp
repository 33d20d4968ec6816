// Volume handlers over a disk that counts: letters in the manager's table,
// the lock protocol around the driver, the write counter, the sector
// retries, and transfers that would leave the volume.
#include <gtest/gtest.h>

#include <memory>

#include "tests/mount/drivetree/volume_rig.h"

namespace {

using VolumeRig::CountingDisk;
using VolumeRig::Counts;

using Handler = VolumeMountManager::VolHandler;

// Gives the handler's path as a comparable string. The pointer starts null, so a handler that
// leaves it unset reads as "(none)" instead of crashing the string constructor.
std::u16string PathOf(Handler& h) {
  const char16_t* path = nullptr;
  h.VolGetPath(path);
  return path ? std::u16string(path) : u"(none)";
}

TEST(VolumeHandlers, LettersAndAttaching) {
  VolumeRig::ScopedProbeRows rows(ProbeRow::kFat, &VolumeRig::CountingFactory);
  CountingDisk disk(4096);
  {
    // No manager: nothing is attached.
    Handler lone;
    // Creation succeeds even with no manager alive. The missing attachment shows only later, when
    // the read is refused as not supported.
    EXPECT_FALSE(lone.VolCreate(&disk, 'C', VolumeExtent{100, 200}).Failed());
    EXPECT_EQ(PathOf(lone), u"(none)");
    uint8_t buffer[512];
    EXPECT_EQ(lone.IoOp(Fdisk::DiskOp::Read, 0, buffer, 1).Code(), Common::kErrNotSupported);
  }
  // No call passes the manager to the handlers, so it has to exist before VolCreate for them to be
  // attached. Each handler below is declared after it and is therefore destroyed first.
  VolumeMountManager manager;
  struct Case {
    uint8_t letter;
    const char16_t* path;
    // Bit n of the mask is letter 'A' + n, and a set bit means free. All 26 free is 0x3FFFFFF;
    // taking C clears bit 2, so 0x3FFFFFF - 4 = 0x3FFFFFB. '[' directly follows 'Z' in ASCII,
    // which makes it the first value past the valid letters.
    uint32_t freeMask;
  } cases[] = {{0, u"(none)", 0x3FFFFFF}, {'[', u"(none)", 0x3FFFFFF}, {'C', u"C:\\", 0x3FFFFFB}};
  for (const auto& c : cases) {
    Handler h;
    EXPECT_FALSE(h.VolCreate(&disk, c.letter, VolumeExtent{100, 200}).Failed());
    EXPECT_EQ(PathOf(h), c.path);
    EXPECT_EQ(manager.GetFreeLetters(), c.freeMask);
    // The last sector is counted from the volume's start: 200 sectors run from 0 to 199, although
    // the volume ends at sector 299 of the disk.
    EXPECT_EQ(h.GetMaxAbsSector(), 199u);
    EXPECT_EQ(h.GetStartSector(), 100u);
    // The disk is attached whatever the letter: sector 0 is the disk's 100.
    uint8_t buffer[512];
    EXPECT_FALSE(h.IoOp(Fdisk::DiskOp::Read, 0, buffer, 1).Failed());
    EXPECT_EQ(buffer[0], 101);
    uint32_t flags = 0;
    h.VolGetFlags(flags);
    EXPECT_EQ(flags, 4u);
  }
  EXPECT_EQ(manager.GetFreeLetters(), 0x3FFFFFFu) << "a deleted handler leaves the table";
}

TEST(VolumeHandlers, LockProtocolAndDriver) {
  VolumeRig::ScopedProbeRows rows(ProbeRow::kFat, &VolumeRig::CountingFactory);
  CountingDisk disk(4096);
  VolumeMountManager manager;
  Handler h;
  h.SetHandle(0x33);
  h.VolCreate(&disk, 'E', VolumeExtent{64, 1000});
  rio_dir* dir = nullptr;
  // The steps share one handler and run in order, each starting from the state the previous one
  // left. The made and flushes columns are running totals, not changes per step.
  struct Step {
    const char* what;
    std::function<Common::Error()> call;
    uint32_t code;
    int made;
    int flushes;
    bool locked;
  } steps[] = {
      {"open before unlocking", [&] { return h.OpenDirectory(u"/", dir); }, 0x40017, 0, 0, true},
      {"unlock", [&] { return h.VolUnlock(); }, 0, 0, 0, false},
      {"first open makes the driver", [&] { return h.OpenDirectory(u"/", dir); }, 0, 1, 0, false},
      {"lock with a directory alive", [&] { return h.VolLockFull(); }, 0x40017, 1, 0, false},
      {"unmount while unlocked", [&] {
         // The directory goes first, so the refusal can only come from the drive being unlocked.
         // The later lock also needs no directory alive.
         delete dir;
         dir = nullptr;
         return h.VolUmount();
       },
       0x40017, 1, 0, false},
      {"a second open reuses it", [&] {
         Common::Error e = h.OpenDirectory(u"/a", dir);
         delete dir;
         dir = nullptr;
         return e;
       },
       0, 1, 0, false},
      {"a flush reaches the driver", [&] {
         // The returned error is dropped here; the flush total is what shows whether the driver
         // was reached.
         h.Flush();
         return Common::NoError;
       },
       0, 1, 1, false},
      {"lock flushes", [&] { return h.VolLockFull(); }, 0, 1, 2, true},
      {"a locked drive is not flushed", [&] {
         h.Flush();
         return Common::NoError;
       },
       0, 1, 2, true},
      {"the fast lock always refuses", [&] { return h.VolLockFast(); }, 0x40017, 1, 2, true},
      {"unmount destroys the driver", [&] { return h.VolUmount(); }, 0, 1, 2, true},
  };
  for (auto& s : steps) {
    // The step runs inside this first check, so the counters and lock state below are read after
    // it.
    EXPECT_EQ(s.call().Code(), s.code) << s.what;
    EXPECT_EQ(Counts().made, s.made) << s.what;
    EXPECT_EQ(Counts().flushes, s.flushes) << s.what;
    EXPECT_EQ(h.IsLocked(), s.locked) << s.what;
  }
  EXPECT_EQ(Counts().destroyed, 1);
  EXPECT_EQ(Counts().sectors, 1000u) << "the probe covers the volume, not the disk";
  EXPECT_EQ(h.Driver(), nullptr);
  uint8_t guid[16] = {1, 2, 3}, back[16] = {};
  h.VolSetSysGuid(guid);
  h.VolGetSysGuid(back);
  EXPECT_EQ(std::memcmp(guid, back, 16), 0);
  EXPECT_EQ(h.GetMountHandle(), 0x33u);
}

// No probe rows are installed and the handler is never unlocked: sector transfers need neither a
// driver nor an open volume.
TEST(VolumeHandlers, TransfersCountersRetriesAndMends) {
  CountingDisk disk(4096);
  VolumeMountManager manager;
  Handler h;
  h.VolCreate(&disk, 'C', VolumeExtent{100, 16});
  // Starting from 99 proves that the zero was written by the handler.
  uint64_t writes = 99;
  h.VolGetWriteCounter(writes);
  EXPECT_EQ(writes, 0u);
  std::vector<uint8_t> buffer(16 * 512, 0xAA);
  EXPECT_FALSE(h.IoOp(Fdisk::DiskOp::Write, 0, buffer.data(), 8).Failed());
  EXPECT_FALSE(h.IoOp(Fdisk::DiskOp::Write, 8, buffer.data(), 1).Failed());
  h.VolGetWriteCounter(writes);
  EXPECT_EQ(writes, 2u) << "one a write, whatever its length";

  // Sector 5 of the volume fails: the whole read, then that sector again.
  for (int i = 0; i < 16; ++i) std::fill_n(buffer.begin() + i * 512, 512, static_cast<uint8_t>(0xE0 + i));
  h.IoOp(Fdisk::DiskOp::Write, 0, buffer.data(), 16);
  // The bad list uses the disk's numbering: volume start 100 plus sector 5.
  disk.bad = {105};
  // Refilling with 0xAA separates three outcomes: read sectors show 0xE0 + i, the failing one
  // zero, and those never reached keep 0xAA.
  std::fill(buffer.begin(), buffer.end(), 0xAA);
  const Common::Error failed = h.IoOp(Fdisk::DiskOp::Read, 0, buffer.data(), 8);
  EXPECT_EQ(failed.Code(), VolumeRig::kFailed);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer[i * 512], 0xE0 + i) << "sector " << i << " was read";
  EXPECT_EQ(buffer[5 * 512], 0) << "the failing sector is zero-filled";
  EXPECT_EQ(buffer[6 * 512], 0xAA) << "nothing after it is touched";
  disk.bad.clear();

  // The volume has 16 sectors, so 15 is the last valid one. In the wrapping row 2 + UINT64_MAX
  // overflows to 1, which a plain first + count comparison would accept as in range.
  struct Range {
    const char* what;
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
    uint32_t code;
  } ranges[] = {
      {"the last sector", Fdisk::DiskOp::Read, 15, 1, 0},
      {"one past the end", Fdisk::DiskOp::Read, 16, 1, 0x100404},
      {"a read straddling the end", Fdisk::DiskOp::Read, 12, 8, 0x100404},
      {"a write straddling the end", Fdisk::DiskOp::Write, 15, 2, 0x100404},
      {"a count that wraps", Fdisk::DiskOp::Read, 2, UINT64_MAX, 0x100404},
      {"a flush", Fdisk::DiskOp::Flush, 0, 0, 0},
  };
  for (const auto& r : ranges) {
    const int before = disk.calls;
    std::vector<uint8_t> data(16 * 512, 0x11);
    EXPECT_EQ(h.IoOp(r.op, r.first, r.op == Fdisk::DiskOp::Flush ? nullptr : data.data(), r.count).Code(), r.code)
        << r.what;
    if (r.code) {
      EXPECT_EQ(disk.calls, before) << r.what << ": nothing reaches the disk";
      EXPECT_EQ(data[0], 0x11) << r.what;
    }
  }
  // Only the table's flush row has reached the disk as a barrier so far.
  EXPECT_EQ(disk.flushes, 1);
  // A failed barrier has no sectors to retry: it stays failed.
  disk.failFlushes = true;
  EXPECT_EQ(h.IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), VolumeRig::kFailed);
  disk.failFlushes = false;

  // A handler that lost its letter to another leaves the other's entry.
  Handler other;
  // This takes C while the first handler still holds it, and entry 2 (C minus A) passes to the
  // newcomer.
  other.VolCreate(&disk, 'C', VolumeExtent{0, 16});
  EXPECT_EQ(manager.Handler(2), static_cast<MountManagerBase::DriveHandler*>(&other));
  uint8_t previous = 0;
  // Moving to D must release C only if the entry is still this handler's own; otherwise the other
  // volume would vanish from the table.
  h.VolSetLetter('D', previous);
  EXPECT_EQ(manager.Handler(2), static_cast<MountManagerBase::DriveHandler*>(&other));
  EXPECT_EQ(manager.Handler(3), static_cast<MountManagerBase::DriveHandler*>(&h));
  h.VolDelete();
  EXPECT_EQ(manager.Handler(2), static_cast<MountManagerBase::DriveHandler*>(&other));
  EXPECT_EQ(manager.Handler(3), nullptr);
  // Deleting also detaches the disk, so a read fails just as it does for a handler created without
  // a manager.
  EXPECT_EQ(h.IoOp(Fdisk::DiskOp::Read, 0, buffer.data(), 1).Code(), Common::kErrNotSupported);
}

}  // namespace
