// Splitting volumes and moving a stretch of a volume to another disk, over
// groups built in memory: where every plex is cut, what the tail volume
// receives, the refusals that leave the records as they were, and the
// data a relocation copies.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "engine/schemes/ldm/ldm_volume_split.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/ldm/ldm_group_rig.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/error_testing.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmExtent;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using LdmRig::DeviceGroup;
using LdmRig::Piece;
using Record = WiseObject<Fdisk::LdmRecord>;
using Set = std::multiset<std::string>;

// The answer is unambiguous only while the group holds exactly two volumes, as it does after one
// split in a fresh group. With more, the first other volume in record order is returned; with
// none, an empty handle.
Record FindOther(const LdmDgAccess& g, const Record& volume) {
  for (Record r = g.GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume && r != volume) return r;
  return Record();
}

// One split and its outcome. A piece is given as disk, start on the disk, size, offset in its
// column and column, so {1, 0, 7000, 3000, 0} is 7000 sectors from the start of disk 1, lying at
// offset 3000 of column 0.
struct SplitCase {
  const char* what;
  LdmVolType layout;
  uint64_t stripe;
  std::vector<std::vector<Piece>> plexes;
  // The size asked for, in sectors of volume data. It is divided over the data columns and rounded
  // up to a multiple of 2048 per column: 3000 of a simple volume becomes 4096, and 1000 over three
  // stripe columns is 334 each, which becomes 2048.
  uint64_t keep;
  // Each text reads column, offset in the column, size, then disk and start on the disk. As
  // multisets they ignore the order of the sub-disks but still count equal pieces.
  Set source, tail;
  // Data capacity, not disk space: parity and second copies are not counted. The three-column
  // RAID-5 cut at 2048 gives 2 x 2048 = 4096 on either side, though each half occupies 6144
  // sectors.
  uint64_t sourceSize, tailSize;
};

TEST(LdmVolumeSplit, EveryPlexIsCutAtOneColumnOffsetAndTheTailIsPackedFromZero) {
  // In the RAID-5 cases the cut lies 2048 / 128 = 16 stripe rows down, and the tail counts its
  // rows from zero again. With three columns 16 mod 3 = 1, so every column index moves on by one
  // (0 to 1, 1 to 2, 2 to 0) to keep the parity where the disks already have it. With four columns
  // 16 mod 4 = 0 and the indexes stay.
  const SplitCase cases[] = {
      {"simple of 10000 kept 3000", LdmVolType::kSimple, 0, {{{0, 0, 10000, 0, 0}}}, 3000,
       {"c0 @0 +4096 d0:0"}, {"c0 @0 +5904 d0:4096"}, 4096, 5904},
      {"spanned, the second extent straddles the cut", LdmVolType::kSpanned, 0,
       {{{0, 0, 3000, 0, 0}, {1, 0, 7000, 3000, 0}}}, 3000,
       {"c0 @0 +3000 d0:0", "c0 @3000 +1096 d1:0"}, {"c0 @0 +5904 d1:1096"}, 4096, 5904},
      {"spanned, two whole extents move behind the cut one", LdmVolType::kSpanned, 0,
       {{{0, 0, 3000, 0, 0}, {1, 0, 3000, 3000, 0}, {0, 3000, 4000, 6000, 0}}}, 2000,
       {"c0 @0 +2048 d0:0"}, {"c0 @0 +952 d0:2048", "c0 @952 +3000 d1:0", "c0 @3952 +4000 d0:3000"}, 2048, 7952},
      {"three-column stripe kept 1000", LdmVolType::kStripe, 128,
       {{{0, 0, 4096, 0, 0}, {1, 0, 4096, 0, 1}, {2, 0, 4096, 0, 2}}}, 1000,
       {"c0 @0 +2048 d0:0", "c1 @0 +2048 d1:0", "c2 @0 +2048 d2:0"},
       {"c0 @0 +2048 d0:2048", "c1 @0 +2048 d1:2048", "c2 @0 +2048 d2:2048"}, 6144, 6144},
      {"mirror: both plexes at the same offset", LdmVolType::kMirror, 0,
       {{{0, 0, 10000, 0, 0}}, {{1, 0, 10000, 0, 0}}}, 3000,
       {"c0 @0 +4096 d0:0", "c0 @0 +4096 d1:0"}, {"c0 @0 +5904 d0:4096", "c0 @0 +5904 d1:4096"}, 4096, 5904},
      {"RAID-5 of three columns: the tail's columns turn round", LdmVolType::kRaid5, 128,
       {{{0, 0, 4096, 0, 0}, {1, 0, 4096, 0, 1}, {2, 0, 4096, 0, 2}}}, 2048,
       {"c0 @0 +2048 d0:0", "c1 @0 +2048 d1:0", "c2 @0 +2048 d2:0"},
       {"c1 @0 +2048 d0:2048", "c2 @0 +2048 d1:2048", "c0 @0 +2048 d2:2048"}, 4096, 4096},
      {"RAID-5 of four columns keeps its column indexes", LdmVolType::kRaid5, 128,
       {{{0, 0, 4096, 0, 0}, {1, 0, 4096, 0, 1}, {2, 0, 4096, 0, 2}, {3, 0, 4096, 0, 3}}}, 3000,
       {"c0 @0 +2048 d0:0", "c1 @0 +2048 d1:0", "c2 @0 +2048 d2:0", "c3 @0 +2048 d3:0"},
       {"c0 @0 +2048 d0:2048", "c1 @0 +2048 d1:2048", "c2 @0 +2048 d2:2048", "c3 @0 +2048 d3:2048"}, 6144, 6144},
      // Each plex's two columns carry the data: the cut is half the kept
      // size, not all of it.
      {"striped mirror of two plexes kept half", LdmVolType::kRaid01, 128,
       {{{0, 0, 4096, 0, 0}, {1, 0, 4096, 0, 1}}, {{2, 0, 4096, 0, 0}, {3, 0, 4096, 0, 1}}}, 4096,
       {"c0 @0 +2048 d0:0", "c1 @0 +2048 d1:0", "c0 @0 +2048 d2:0", "c1 @0 +2048 d3:0"},
       {"c0 @0 +2048 d0:2048", "c1 @0 +2048 d1:2048", "c0 @0 +2048 d2:2048", "c1 @0 +2048 d3:2048"}, 4096, 4096},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new group for every case, so that the split volume and its tail are the only volumes in it
    // and FindOther can only return the tail.
    DeviceGroup m(4);
    const Record v = m.Volume(c.layout, c.stripe, c.plexes);
    // Read before the split, so the tail is held against the count the volume started with and not
    // against a record the split may have touched.
    const uint32_t plexes = v->Data().volume.plexCount;
    Fdisk::LdmVolumeSplitter splitter(m.group);
    Fdisk::InternalID id;
    const Common::Error error = splitter.Split(v, c.keep, &id);
    ASSERT_FALSE(error.Failed()) << std::hex << error.Code();
    const Record tail = FindOther(*m.group, v);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->GetObjectId(), id);
    EXPECT_EQ(m.Pieces(v), c.source);
    EXPECT_EQ(m.Pieces(tail), c.tail);
    EXPECT_EQ(m.group->GetVolumeSize(v), c.sourceSize);
    EXPECT_EQ(m.group->GetVolumeSize(tail), c.tailSize);
    EXPECT_EQ(tail->Data().volume.plexCount, plexes);
    // Only the striped mirror is compared by type, and in both directions. A general comparison
    // would not do: a spanned volume cut inside its first extent keeps one extent, as the third
    // case does, and a volume of one extent is reported as simple.
    EXPECT_EQ(m.group->GetVolumeType(tail) == LdmVolType::kRaid01, c.layout == LdmVolType::kRaid01);
    // Both halves have to come out as finished records: the split leaves no changed mark behind
    // for its caller to clear.
    for (const Record& r : {v, tail}) {
      EXPECT_GT(r->Data().volume.commitId, r->Data().volume.commitId2);
      EXPECT_EQ(r->Data().volume.number80, 0u);
      EXPECT_EQ(r->GetChangedMark(), 0);
    }
    // The tail is a volume in its own right, so a GUID copied over from the source would leave two
    // volumes with one identity.
    EXPECT_NE(std::memcmp(v->Data().volume.guid, tail->Data().volume.guid, 16), 0);
    EXPECT_EQ(tail->Data().volume.partitionType, 7u);
    // The stored counts follow the tree.
    for (Record p = tail->GetFirstChild(); p; p = p->GetNextSibling())
      EXPECT_EQ(p->Data().plex.subDiskCount, p->GetChildCount());
  }
}

TEST(LdmVolumeSplit, SizesAndCutsThatWouldLeaveAVolumeEmptyAreRefusedUntouched) {
  // Requests for which no valid pair of volumes exists. In the rounding cases the request itself
  // is smaller than the volume: 1000 of 2048 rounds up to 2048 and leaves no tail, and 1500 over
  // two columns is 750 each, rounded to 2048, past the 1024 a column has.
  struct Case {
    const char* what;
    LdmVolType layout;
    uint64_t stripe;
    std::vector<std::vector<Piece>> plexes;
    uint64_t keep;
    uint64_t sizeField;  // 0: the capacity
  } cases[] = {
      {"nothing kept", LdmVolType::kSimple, 0, {{{0, 0, 10000, 0, 0}}}, 0, 0},
      {"all kept", LdmVolType::kSimple, 0, {{{0, 0, 10000, 0, 0}}}, 10000, 0},
      {"more than all kept", LdmVolType::kSimple, 0, {{{0, 0, 10000, 0, 0}}}, 20000, 0},
      {"the cut rounds up to the end", LdmVolType::kSimple, 0, {{{0, 0, 2048, 0, 0}}}, 1000, 0},
      {"the cut rounds past every column", LdmVolType::kStripe, 128, {{{0, 0, 1024, 0, 0}, {1, 0, 1024, 0, 1}}}, 1500, 0},
      {"RAID-5 without a stripe size", LdmVolType::kRaid5, 0,
       {{{0, 0, 4096, 0, 0}, {1, 0, 4096, 0, 1}, {2, 0, 4096, 0, 2}}}, 2048, 0},
      {"RAID-5 whose plex has no column", LdmVolType::kRaid5, 128, {{}}, 2048, 8192},
      {"two RAID-5 plexes: no known layout", LdmVolType::kRaid5, 128, {{{0, 0, 8192, 0, 0}}, {{1, 0, 8192, 0, 0}}}, 3000,
       8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceGroup m(3);
    const Record v = m.Volume(c.layout, c.stripe, c.plexes);
    // A size written by hand keeps the request below the volume's size (2048 and 3000 against
    // 8192), so these cases reach the check on the layout instead of being refused for keeping too
    // much.
    if (c.sizeField != 0) v->Data().volume.size = c.sizeField;
    // Confirms the premise of the last case: a RAID-5 volume with two plexes is recognised as none
    // of the known layouts.
    if (c.plexes.size() == 2 && c.layout == LdmVolType::kRaid5) EXPECT_EQ(m.group->GetVolumeType(v), LdmVolType::kOther);
    // Taken after the size field is overwritten, so that edit does not count as a change made by
    // the refused split.
    const auto before = LdmRig::Records(*m.group);
    Fdisk::LdmVolumeSplitter splitter(m.group);
    Fdisk::InternalID id;
    const Common::Error error = splitter.Split(v, c.keep, &id);
    // All these refusals share one code, so the trace text is what tells a failing case from the
    // others.
    EXPECT_EQ(error.Code(), 0x109009u);
    EXPECT_TRUE(LdmRig::Records(*m.group) == before);
  }
  DeviceGroup m(2);
  const Record v = m.Volume(LdmVolType::kSimple, 0, {{{0, 0, 10000, 0, 0}}});
  // A splitter without a group reports this as a returned error, whereas the overlapping extents
  // below raise the same code as an exception.
  EXPECT_EQ(Fdisk::LdmVolumeSplitter(WiseObject<LdmDgAccess>()).Split(v, 3000, nullptr).Code(), 0x109001u);
  // Two extents at one offset of a column: no order to cut by.
  const Record twice = m.Volume(LdmVolType::kSpanned, 0, {{{0, 10000, 4096, 0, 0}, {1, 0, 4096, 0, 0}}});
  // The sum of both extents, so that keeping 3000 is a plausible request and the clash at offset 0
  // is the reason for the refusal.
  twice->Data().volume.size = 8192;
  const auto before = LdmRig::Records(*m.group);
  // The returned error is discarded inside the lambda, so the code seen here can only have been
  // thrown.
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)Fdisk::LdmVolumeSplitter(m.group).Split(twice, 3000, nullptr); }),
            0x109001u);
  EXPECT_TRUE(LdmRig::Records(*m.group) == before);
}

// A device whose writes fail from one sector on.
class FaultyDisk : public LdmRig::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  // A write that reaches past the limit is refused whole, before any of it gets to the memory;
  // reads always pass through. A write that ends exactly at failFrom still succeeds, because the
  // sum first + count is the sector after the last one written.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write && first + count > failFrom) return Common::Error(1, 0x4444);
    return MemoryDisk::IoOp(op, first, buffer, count);
  }
  // At the largest value no sum can exceed it, so the disk works normally until a test lowers the
  // limit.
  uint64_t failFrom = ~0ull;
};

class Progress : public Fdisk::ProgressObserver {
 public:
  // Keeps every report in the order it arrives, so tests can check the first, the last and that
  // none goes backwards.
  void OnProgress(uint64_t done, uint64_t total) override { seen.push_back({done, total}); }
  std::vector<std::pair<uint64_t, uint64_t>> seen;
};

// A simple volume of 8192 sectors at the start of disk 0 of three, its
// sectors numbered; disk 2 with free room only as two stretches of 2048.
struct MoveRig {
  MoveRig() : m(3) {
    // Disk 1 gets a device of the same size whose writes can be made to fail. The machine's list
    // takes ownership; target is a plain pointer to the same object, valid as long as the rig's
    // group is.
    auto* faulty = new FaultyDisk(m.sectors, 512);
    m.machine.devices[1] = WiseObject<LdmRig::MemoryDisk>(faulty);
    target = faulty;
    // The group's disk holds only a weak link to its device, so it has to be pointed at the
    // replacement; otherwise it would still refer to the device that was just taken out of the
    // list.
    m.disks[1]->device = Fdisk::WeakObject<Fdisk::SimpleDisk>(WiseObject<Fdisk::SimpleDisk>(m.machine.devices[1]));
    volume = m.Volume(LdmVolType::kSimple, 0, {{{0, 0, 8192, 0, 0}}});
    // The filler covers 2048 to 6144 and everything from 8192 on, which leaves 0 to 2048 and 6144
    // to 8192 free. A move of 3072 sectors to this disk therefore has to be divided into 2048 and
    // 1024.
    const uint64_t rest = m.disks[2]->logicalSize - 8192;
    m.Volume(LdmVolType::kSpanned, 0, {{{2, 2048, 4096, 0, 0}, {2, 8192, rest, 4096, 0}}});
    // Every sector is filled with its own number, so a sector read from the wrong place differs
    // from the expected one. The bytes go straight into the device's memory and not through IoOp,
    // which leaves the write counter at 0 for the test that expects no writes.
    for (uint64_t s = 0; s < 8192; ++s) {
      uint8_t* b = m.Device(0).At(DeviceGroup::kLogicalStart + s);
      for (int i = 0; i < 512; i += 8) std::memcpy(b + i, &s, 8);
    }
    data = VolumeBytes();
  }
  // A rollback puts copies of the records back: the volume by its RID.
  std::string VolumeBytes() {
    volume = m.group->FindRecordById(volume->GetRid());
    // The view is built anew from the current records on each call, so it follows the volume to
    // wherever the last move put it and reads through the same mapping a user of the volume would.
    Fdisk::DM::LdmSimpleDisk view(WiseObject<Fdisk::LdmDriverSide>(m.machine.driver), LdmRig::VolumeExtents(*m.group, volume),
                                  m.group->GetVolumeType(volume), m.group->GetVolumeSize(volume), 0, {}, 512);
    std::string bytes(8192 * 512, '\0');
    if (view.IoOp(Fdisk::DiskOp::Read, 0, &bytes[0], 8192).Failed()) return "unreadable";
    return bytes;
  }
  // Turns offsets in the volume into absolute sectors of the device, end exclusive: Range(2048,
  // 2048) is the logical start plus 2048 up to plus 4096. This works only because the volume
  // starts at the logical start of disk 0, where both offsets agree.
  LdmExtent Range(uint64_t from, uint64_t length) const {
    const uint64_t s = DeviceGroup::kLogicalStart;
    return LdmExtent{s + from, s + from + length, 512};
  }
  // Runs one move as a complete change. After a failure the records are rolled back and the volume
  // handle may refer to a replaced record until VolumeBytes looks it up again, so call that before
  // using the handle.
  Common::Error Move(const LdmExtent& range, size_t to, bool copy, Progress* progress = nullptr) {
    const Record sub = m.group->FindSubdiskAt(volume, m.disks[0], range);
    // A code of the rig's own, so a range that matches no sub-disk is not mistaken for an error of
    // the move itself.
    if (!sub) return Common::Error(1, 0x5555);
    // The change has to be opened before the records are touched, since the rollback below returns
    // to the state held at this point.
    m.group->BeginChange(volume);
    const Common::Error error = m.group->MoveSubdiskRange(sub, range, m.disks[to], LdmExtent{}, copy, progress,
                                                          WiseObject<Fdisk::AlignerFactory>(new LdmRig::NoneFactory()));
    if (error.Failed())
      m.group->RollbackChanges();
    else
      m.group->CommitChanges();
    return error;
  }
  DeviceGroup m;
  FaultyDisk* target = nullptr;
  Record volume;
  std::string data;
};

TEST(LdmRelocation, TheRangeMovesWithItsDataAndTheVolumeReadsTheSame) {
  struct Case {
    const char* what;
    uint64_t from, length;
    size_t to;
    Set pieces;  // without the new starts
  } cases[] = {
      {"a range in the middle", 2048, 2048, 1, {"c0 @0 +2048 d0", "c0 @2048 +2048 d1", "c0 @4096 +4096 d0"}},
      {"the whole extent", 0, 8192, 1, {"c0 @0 +8192 d1"}},
      {"the head", 0, 2048, 1, {"c0 @0 +2048 d1", "c0 @2048 +6144 d0"}},
      {"the tail, within its own disk", 6144, 2048, 0, {"c0 @0 +6144 d0", "c0 @6144 +2048 d0"}},
      {"into two free stretches", 2048, 3072, 2,
       {"c0 @0 +2048 d0", "c0 @2048 +2048 d2", "c0 @4096 +1024 d2", "c0 @5120 +3072 d0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MoveRig r;
    Progress progress;
    const Common::Error error = r.Move(r.Range(c.from, c.length), c.to, true, &progress);
    ASSERT_FALSE(error.Failed()) << std::hex << error.Code();
    // The starts are left out because the group chooses where the moved piece lands; the checks
    // below make sure the place it chose is sound.
    EXPECT_EQ(r.m.Pieces(r.volume, false), c.pieces);
    EXPECT_TRUE(r.VolumeBytes() == r.data);
    // No two sub-disks of the group share a sector, and the pieces that
    // stayed keep their places.
    std::map<size_t, std::vector<std::pair<uint64_t, uint64_t>>> used;
    // Collects each sub-disk as a half-open interval under its disk, the filler volume's included,
    // so a move into occupied space shows up.
    for (Record s = r.m.group->GetRecords(); s; s = s->GetNext())
      if (s->GetKind() == LdmRecordData::kSubDisk)
        used[r.m.DiskIndex(s->Data().subDisk.diskRid)].push_back(
            {s->Data().subDisk.diskStart, s->Data().subDisk.diskStart + s->Data().subDisk.size});
    for (auto& d : used) {
      // Once sorted by start, comparing neighbours is enough to find any overlap. Equal bounds are
      // allowed: one piece may begin where the other ends.
      std::sort(d.second.begin(), d.second.end());
      for (size_t i = 1; i < d.second.size(); ++i) EXPECT_LE(d.second[i - 1].second, d.second[i].first) << d.first;
    }
    // The volume began at 0 on disk 0, so a piece that stayed still has its disk start equal to
    // its volume offset, such as 4096 for the last piece of the first case. A move within disk 0
    // is left out, since there the moved piece is on that disk too.
    for (Record s = r.volume->GetFirstChild()->GetFirstChild(); s; s = s->GetNextSibling())
      if (r.m.DiskIndex(s->Data().subDisk.diskRid) == 0 && c.to != 0)
        EXPECT_EQ(s->Data().subDisk.diskStart, s->Data().subDisk.volumeOffset);
    ASSERT_GE(progress.seen.size(), 3u);
    EXPECT_EQ(progress.seen.front(), std::make_pair(uint64_t(0), uint64_t(100)));
    // Copying may fill the scale only up to 95; the final step to 100 is reported separately.
    EXPECT_EQ(progress.seen[progress.seen.size() - 2], std::make_pair(uint64_t(95), uint64_t(100)));
    EXPECT_EQ(progress.seen.back(), std::make_pair(uint64_t(100), uint64_t(100)));
    // Fractions are compared instead of the raw counts, so the check also holds if reports use
    // different totals. The small tolerance absorbs rounding.
    double last = 0;
    for (const auto& p : progress.seen) {
      const double f = static_cast<double>(p.first) / static_cast<double>(p.second);
      EXPECT_GE(f, last - 1e-9);
      last = f;
    }
  }
}

TEST(LdmRelocation, AStretchOfOneStripedColumnMovesAndTheStripesReadTheSame) {
  DeviceGroup m(3);
  const Record v = m.Volume(LdmVolType::kStripe, 128, {{{0, 0, 4096, 0, 0}, {1, 0, 4096, 0, 1}}});
  // Rebuilds the striped disk from the records as they are at the time of the call; a view made
  // before the move would go on using the old extents.
  auto view = [&] {
    return Fdisk::DM::LdmSimpleDisk(WiseObject<Fdisk::LdmDriverSide>(m.machine.driver), LdmRig::VolumeExtents(*m.group, v),
                                    LdmVolType::kStripe, 8192, 128, {}, 512);
  };
  std::string data(8192 * 512, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  {
    Fdisk::DM::LdmSimpleDisk disk = view();
    // Written through the stripe mapping, so the data reaches the two columns as the volume itself
    // would place it.
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Write, 0, &data[0], 8192).Failed());
  }
  // Picked by its column number because the order of the sub-disks under a plex does not say which
  // column comes first.
  Record column0;
  for (Record s = v->GetFirstChild()->GetFirstChild(); s; s = s->GetNextSibling())
    if (s->Data().subDisk.column == 0) column0 = s;
  const LdmExtent e = m.group->GetSubdiskExtent(column0);
  // The bounds 1024 and 3072 inside the column are 8 and 24 stripe units of 128, so the move cuts
  // no unit in two. The column ends up as 1024, 2048 and 1024 sectors.
  const LdmExtent range{e.start + 1024, e.start + 3072, 512};
  ASSERT_EQ(m.group->FindSubdiskAt(v, m.disks[0], range), column0);
  m.group->BeginChange(v);
  ASSERT_FALSE(m.group->MoveSubdiskRange(column0, range, m.disks[2], LdmExtent{}, true, nullptr,
                                         WiseObject<Fdisk::AlignerFactory>(new LdmRig::NoneFactory()))
                   .Failed());
  m.group->CommitChanges();
  EXPECT_EQ(m.Pieces(v, false), (Set{"c0 @0 +1024 d0", "c0 @1024 +2048 d2", "c0 @3072 +1024 d0", "c1 @0 +4096 d1"}));
  for (Record s = v->GetFirstChild()->GetFirstChild(); s; s = s->GetNextSibling())
    EXPECT_EQ(s->Data().subDisk.size % 128, 0u);
  Fdisk::DM::LdmSimpleDisk disk = view();
  std::string back(data.size(), '\0');
  ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Read, 0, &back[0], 8192).Failed());
  EXPECT_TRUE(back == data);
}

TEST(LdmRelocation, AFailedCopyOrABadRangeChangesNoRecordAndPlanningWritesNothing) {
  {
    SCOPED_TRACE("the copy fails in its second chunk");
    MoveRig r;
    // The 4096 sectors are copied in chunks of 2048. The first ends exactly at the limit and
    // succeeds; the second runs past it and fails, so the failure comes with part of the data
    // already on the target.
    r.target->failFrom = DeviceGroup::kLogicalStart + 2048;
    const auto before = LdmRig::Records(*r.m.group);
    const Common::Error error = r.Move(r.Range(2048, 4096), 1, true);
    // The move reports its own I/O code and keeps the device's error underneath as the reason.
    EXPECT_EQ(error.Code(), Fdisk::Ldm::Codes::kIoFailed);
    EXPECT_EQ(error.Reason().Code(), 0x4444u);
    EXPECT_TRUE(LdmRig::Records(*r.m.group) == before);
    EXPECT_TRUE(r.VolumeBytes() == r.data);
  }
  {
    SCOPED_TRACE("a range that runs past its sub-disk");
    MoveRig r;
    const auto before = LdmRig::Records(*r.m.group);
    // Fetched directly, because looking it up by this range finds nothing and Move would stop
    // there. The range 6144 to 10240 runs past the sub-disk's end at 8192.
    const Record sub = r.volume->GetFirstChild()->GetFirstChild();
    EXPECT_EQ(TestSupport::CodeOf([&] {
                (void)r.m.group->MoveSubdiskRange(sub, r.Range(6144, 4096), r.m.disks[1], LdmExtent{}, true, nullptr,
                                                  WiseObject<Fdisk::AlignerFactory>(new LdmRig::NoneFactory()));
              }),
              0x10047Fu);
    EXPECT_TRUE(LdmRig::Records(*r.m.group) == before);
    // A range that does not fit and a disk the volume does not use both give an empty result,
    // while an empty volume handle is an error that is thrown.
    EXPECT_FALSE(r.m.group->FindSubdiskAt(r.volume, r.m.disks[0], r.Range(6144, 4096)));
    EXPECT_FALSE(r.m.group->FindSubdiskAt(r.volume, r.m.disks[1], r.Range(0, 2048)));
    EXPECT_EQ(TestSupport::CodeOf([&] { (void)r.m.group->FindSubdiskAt(Record(), r.m.disks[0], r.Range(0, 1)); }),
              0x10047Fu);
  }
  {
    SCOPED_TRACE("the copy flag cleared");
    MoveRig r;
    std::vector<std::string> sums;
    for (size_t i = 0; i < 3; ++i)
      sums.push_back(LdmRig::Sha256(std::string(r.m.Device(i).bytes.begin(), r.m.Device(i).bytes.end())));
    Progress progress;
    // With copying off the records still change as for a real move, but no device may be written.
    // Both the write counters and the hashes of the whole devices are checked for that.
    ASSERT_FALSE(r.Move(r.Range(2048, 2048), 1, false, &progress).Failed());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.m.Device(i).writes, 0u) << i;
      EXPECT_EQ(LdmRig::Sha256(std::string(r.m.Device(i).bytes.begin(), r.m.Device(i).bytes.end())), sums[i]) << i;
    }
    EXPECT_EQ(r.m.Pieces(r.volume, false), (Set{"c0 @0 +2048 d0", "c0 @2048 +2048 d1", "c0 @4096 +4096 d0"}));
    // With no copying there is nothing to report between the start and 95, so the list is known
    // exactly.
    const std::vector<std::pair<uint64_t, uint64_t>> marks = {{0, 100}, {95, 100}, {100, 100}};
    EXPECT_EQ(progress.seen, marks);
  }
}

// Two disks: Volume1 spanned over both, 4096 sectors on each; Volume2
// striped over both, 4096 a column.
LdmTest::Scenario Pair(uint32_t index, const std::string& dir, bool oneDisk = false, uint32_t ss = 512) {
  LdmTest::detail::Builder b(index, "split" + std::to_string(index));
  const size_t g = b.AddGroup("CorvDg" + std::to_string(index));
  const size_t d0 = b.AddDisk(g, LdmTest::Table::kMbr, ss);
  b.D(d0).shiftedToc = ss == 4096;
  // Two volumes of 4096 sectors a disk need more than the 8 MiB default.
  if (!oneDisk) b.D(d0).sectors = (48ull << 20) / ss;
  // The one-disk form holds a single simple volume of 8192 sectors, which fits the default disk
  // size. The tests that cut the power use it, as they replay writes to one image.
  if (oneDisk) {
    b.AddVolume(g, LdmTest::Layout::kSimple, {d0}, 8192);
  } else {
    const size_t d1 = b.AddDisk(g, LdmTest::Table::kMbr, ss);
    b.D(d1).sectors = (48ull << 20) / ss;
    b.D(d1).shiftedToc = ss == 4096;
    b.AddVolume(g, LdmTest::Layout::kSpanned, {d0, d1}, 4096);
    b.AddVolume(g, LdmTest::Layout::kStripe, {d0, d1}, 4096);
  }
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir);
  return s;
}

// An empty string means success and any other text says what failed, the same convention the
// stored group changes follow.
std::string SplitNamed(LdmDgAccess& g, const char* name, uint64_t keep) {
  const Record v = g.FindRecordByName(name);
  if (!v) return std::string("no ") + name;
  Fdisk::InternalID id;
  const WiseObject<LdmDgAccess> self = g.WiseFromThis();
  const Common::Error error = Fdisk::LdmVolumeSplitter(self).Split(v, keep, &id);
  return error.Failed() ? "split refused: " + std::to_string(error.Code()) : std::string();
}

class LdmVolumeSplitSectors : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LdmVolumeSplitSectors, BothHalvesAreStoredAndLdmtoolListsEveryVolumeWhereItLies) {
  const uint32_t ss = GetParam();
  const uint64_t factor = ss / 512;
  TestSupport::TempDir dir("ldm-split");
  const LdmTest::Scenario s = Pair(ss == 512 ? 171 : 173, dir.Path(), false, ss);
  {
    LdmRig::Load load(s, false, true);
    LdmDgAccess& g = *load.GroupsOf(s.groups[0].guid).at(0);
    // Volume1 is cut at 4096, exactly between its two extents, so both halves become simple
    // volumes. Volume2 keeps 3000 / 2 = 1500 per column, rounded to 2048, so both its halves hold
    // 4096.
    ASSERT_EQ(SplitNamed(g, "Volume1", 3000), "");
    ASSERT_EQ(SplitNamed(g, "Volume2", 3000), "");
    ASSERT_FALSE(g.StoreDB().Failed());
  }
  LdmRig::Load load(s, false);
  const WiseObject<LdmDgAccess> g = load.GroupsOf(s.groups[0].guid).at(0);
  std::multiset<std::string> engine;
  for (Record v = g->GetRecords(); v; v = v->GetNext()) {
    if (v->GetKind() != LdmRecordData::kVolume) continue;
    // One line per volume with its name, type, size and every sub-disk's place, built in the same
    // form from both sides so that the two sets can be compared as they are.
    std::string text = v->GetName() + " " + LdmRig::ReaderTypeOf(g->GetVolumeType(v)) + " " +
                       std::to_string(g->GetVolumeSize(v));
    for (Record p = v->GetFirstChild(); p; p = p->GetNextSibling())
      for (Record sd = p->GetFirstChild(); sd; sd = sd->GetNextSibling())
        text += " " + sd->GetName() + "@" + std::to_string(sd->Data().subDisk.diskStart) + "+" +
                std::to_string(sd->Data().subDisk.size);
    engine.insert(text);
  }
  EXPECT_EQ(engine.size(), 4u);
  const LdmTest::LdmtoolView tool(s);
  ASSERT_EQ(tool.Skip(), "");
  const LdmTest::ReaderGroup shown = tool.Group(s.groups[0].guid);
  std::multiset<std::string> theirs;
  for (const LdmTest::ReaderVolume& v : shown.volumes) {
    // ldmtool counts units of 512 bytes and the engine counts sectors of the disk, so on 4096-byte
    // disks its numbers are divided by 8.
    std::string text = v.name + " " + v.type + " " + std::to_string(v.size / factor);
    // The engine walks the newest sub-disk first.
    std::vector<std::string> parts(v.partitions.rbegin(), v.partitions.rend());
    for (const std::string& part : parts) {
      const LdmTest::ReaderPartition& p = shown.partitions.at(part);
      text += " " + p.name + "@" + std::to_string(p.start / factor) + "+" + std::to_string(p.size / factor);
    }
    theirs.insert(text);
  }
  EXPECT_EQ(theirs, engine);
  // The halves as the cut left them: sizes 4096 each, the tails behind.
  std::multiset<std::string> sizes;
  // Cuts each line after the size: the second space plus four digits makes 5 characters. This
  // relies on every size here having exactly four digits.
  for (const std::string& e : engine) sizes.insert(e.substr(0, e.find(' ', e.find(' ') + 1) + 5));
  EXPECT_EQ(sizes, (std::multiset<std::string>{"Volume1 simple 4096", "Volume3 simple 4096", "Volume2 striped 4096",
                                               "Stripe1 striped 4096"}));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmVolumeSplitSectors, ::testing::Values(512u, 4096u));

// The data of Volume1 as the group on the image lays it out.
TestSupport::PartitionSet VolumeData(const LdmTest::Scenario& s) {
  // Reads the volume from the image file alone, by the layout the stored database gives. It looks
  // only at the first disk and counts 512-byte sectors, so it suits the one-disk scenario.
  // Failures come back as a text of their own, which differs from any data hash.
  LdmRig::Load load(s, false);
  const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
  if (groups.empty()) return {"no group"};
  const Record v = groups[0]->FindRecordByName("Volume1");
  if (!v) return {"no Volume1"};
  std::vector<Fdisk::LdmLayoutEntry> layout;
  if (groups[0]->GetVolumeLayout(v, layout).Failed()) return {"no layout"};
  const std::string image = LdmRig::FileBytes(s.disks[0].image);
  std::string bytes(groups[0]->GetVolumeSize(v) * 512, '\0');
  // Each piece is placed by its offset in the volume, so the result depends neither on the order
  // of the entries nor on where they lie on the disk.
  for (const Fdisk::LdmLayoutEntry& e : layout)
    bytes.replace(e.volumeOffset * 512, e.size * 512, image.substr(e.start * 512, e.size * 512));
  return {"data " + LdmRig::Sha256(bytes)};
}

TEST(LdmVolumeSplitImages, PowerCutsOverASplitAndARelocationWithItsCopy) {
  TestSupport::TempDir dir("ldm-split-cuts");
  const LdmTest::Scenario s = Pair(172, dir.Path(), true);
  const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
  ASSERT_EQ(readerSkip, "");
  {
    // Numbered sectors in the volume, so a lost copy shows.
    LdmRig::Load load(s, false);
    const WiseObject<LdmDgAccess> g = load.GroupsOf(s.groups[0].guid).at(0);
    std::string image = LdmRig::FileBytes(s.disks[0].image);
    const Record sub = g->FindRecordByName("Volume1")->GetFirstChild()->GetFirstChild();
    const uint64_t first = g->GetSubdiskExtent(sub).start;
    for (uint64_t k = 0; k < sub->Data().subDisk.size; ++k) image.replace((first + k) * 512, 8, std::string(reinterpret_cast<const char*>(&k), 8));
    LdmRig::PutFile(s.disks[0].image, image);
  }
  // The starting image for every run below. Each run changes the file, so it is put back before
  // the next one starts.
  const std::string old = LdmRig::FileBytes(s.disks[0].image);
  LdmRig::OneDiskCuts("split", s, 512, [](LdmRig::Load&, LdmDgAccess& g) { return SplitNamed(g, "Volume1", 3000); },
                      readerSkip);
  LdmRig::PutFile(s.disks[0].image, old);
  // The middle 2048 sectors go elsewhere on the same disk: one chunk of
  // copy and its flush come before the store's first window.
  const LdmRig::GroupChange move = [](LdmRig::Load& load, LdmDgAccess& g) {
    const Record v = g.FindRecordByName("Volume1");
    const Record sub = v->GetFirstChild()->GetFirstChild();
    const LdmExtent e = g.GetSubdiskExtent(sub);
    // Absolute sectors, the middle quarter of the volume's 8192, so a successful move leaves three
    // pieces: 2048, 2048 and 4096.
    const LdmExtent range{e.start + 2048, e.start + 4096, 512};
    g.BeginChange(v);
    const Common::Error error =
        g.MoveSubdiskRange(sub, range, load.DiskOf(0), LdmExtent{}, true, nullptr,
                           Fdisk::MakeCreateAlignerFactory(WiseObject<Fdisk::PSAlignerFactory>(
                               new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable))));
    if (error.Failed()) {
      g.RollbackChanges();
      return "move failed: " + std::to_string(error.Code());
    }
    g.CommitChanges();
    return std::string();
  };
  // The volume's data is compared at every cut in addition to the group itself, since intact
  // records that name sectors without the copied data would otherwise pass.
  LdmRig::OneDiskCuts("relocation", s, 512, move, readerSkip, 2,
                      {{"volume data", [&s](const std::string&) { return VolumeData(s); }}});
  // Cut right after the copy: the old database, whose one sub-disk still
  // names the whole source range, and the same data.
  LdmRig::PutFile(s.disks[0].image, old);
  const TestSupport::PartitionSet before = VolumeData(s), oldView = LdmRig::EngineView(s);
  const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(s.disks[0].image, TestSupport::ScratchDisk(512)));
  (void)LdmRig::ChangeAndStore(s, {WiseObject<Fdisk::SimpleDisk>(new TestSupport::PowerCutDisk(file, 1))}, move);
  EXPECT_EQ(LdmRig::EngineView(s), oldView);
  // The one sub-disk still has its full 8192 sectors, so no part of the new layout has become
  // visible.
  EXPECT_EQ(std::count_if(oldView.begin(), oldView.end(), [](const std::string& e) { return e.find("+8192") != std::string::npos; }), 1);
  EXPECT_EQ(VolumeData(s), before);
  // The image does differ from the old one, which shows that the copy had reached the disk before
  // the cut; without this the equal views would prove nothing.
  EXPECT_NE(LdmRig::FileBytes(s.disks[0].image), old);
  // The volume's bytes are the same after the move.
  LdmRig::PutFile(s.disks[0].image, old);
  ASSERT_EQ(LdmRig::ChangeAndStore(s, {file}, move), "");
  EXPECT_EQ(VolumeData(s), before);
  EXPECT_EQ(LdmRig::ReaderView(s).size(), 1u);
}

}  // namespace

namespace {

// The retain request's store: only the volume's flags change, and every cut
// leaves the old or the new group readable.
TEST(LdmVolumeSplitImages, PowerCutsOverTheRetainedMark) {
  TestSupport::TempDir dir("ldm-retain-cuts");
  const LdmTest::Scenario s = Pair(173, dir.Path(), true);
  const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
  ASSERT_EQ(readerSkip, "");
  LdmRig::OneDiskCuts("retained mark", s, 512, [](LdmRig::Load&, LdmDgAccess& g) {
    const Record v = g.FindRecordByName("Volume1");
    if (!v) return std::string("no Volume1");
    // Set with an OR so that the volume's other flags survive.
    v->Data().volume.flags |= 0x800000;
    // The record is edited directly, without BeginChange and CommitChanges, so it has to be marked
    // as changed by hand for the store to take it up.
    v->SetChangedMark(1);
    return std::string();
  }, readerSkip, 1, {{"volume flags", [&s](const std::string&) {
    LdmRig::Load load(s, false);
    const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
    if (groups.empty()) return TestSupport::PartitionSet{"no group"};
    const Record v = groups[0]->FindRecordByName("Volume1");
    if (!v) return TestSupport::PartitionSet{"no Volume1"};
    // The whole flags value is the text compared, so a cut that left anything other than the old
    // or the new flags would show.
    return TestSupport::PartitionSet{"flags " + std::to_string(v->Data().volume.flags)};
  }}});
}

}  // namespace
