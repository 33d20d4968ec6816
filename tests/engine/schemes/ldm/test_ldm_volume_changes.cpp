// Changes of existing volumes over a group built in memory: the sub-disk
// mergers, growth (new sub-disks and in place), mirror plexes added, removed
// and broken off, RAID-5 columns replaced and volumes reactivated.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_merge_policy.h"
#include "tests/engine/schemes/ldm/ldm_memory_rig.h"
#include "tests/support/error_testing.h"

namespace {

using namespace LdmMemory;

// Takes a copy of each record's data keyed by RID, so two snapshots can be compared after handles
// have been replaced or records removed and made again. The copy has to be taken before the
// change, as Data() itself shows the current state of the record.
std::map<uint64_t, LdmRecordData> Contents(const LdmDgAccess& group) {
  std::map<uint64_t, LdmRecordData> out;
  for (Record r = group.GetRecords(); r; r = r->GetNext()) out[r->GetRid()] = r->Data();
  return out;
}

// The free sectors of each disk in rig order. Rollback tests compare these beside Contents, so
// that sectors still held after the records are back would show too.
std::vector<uint64_t> FreeTotals(const Rig& rig) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < rig.disks.size(); ++i) out.push_back(rig.Free(i));
  return out;
}

std::u16string Text(uint32_t message) { return Common::Msg(message); }

// A volume of one concatenated plex whose sub-disks are placed by hand:
// (disk, disk start, size, volume offset, column).
struct Piece {
  size_t disk;
  uint64_t start, size, offset;
  uint32_t column;
};

// Goes around the space allocation: each sub-disk lands on the given sectors, which lets a case
// build gaps and odd offsets. A stripe size of 128 is set for kStripe and 0 for other layouts. The
// records are made one at a time, so the recount comes after the last of them.
Record HandMade(Rig& rig, const std::vector<Piece>& pieces, LdmVolType type = LdmVolType::kSpanned) {
  const uint8_t zero[16] = {};
  const Record v = rig.group->NewVolumeRecord(type, 0, 7, zero);
  const Record p = rig.group->NewPlexRecord(v, type, type == LdmVolType::kStripe ? 128 : 0, 2);
  for (const Piece& x : pieces) rig.group->NewSubDiskRecord(rig.records[x.disk], p, x.start, x.size, x.offset, x.column);
  LdmDgAccess::RecountVolume(v);
  return v;
}

// Requests of a growth as the driver builds them: `extra` sectors asked on
// each disk, each column continued on its own disk.
Requests GrowRequests(Rig& rig, const Record& v, const std::vector<size_t>& disks, uint64_t each = 0) {
  Requests asked = rig.On(disks);
  // A size of 1 is enough when the requests go through CheckGrowVolume, which puts the planned
  // size into them. A caller that goes straight to GrowVolume and expects sectors gives the real
  // size, as the mirror with a full second disk does with 1024.
  for (LdmDiskRequest& r : asked) r.size = each == 0 ? 1 : each;
  return rig.group->BuildGrowRequests(rig.group->GetVolumeType(v), rig.group->GetPlexLayout(v), asked);
}

// Planning and carrying out as the driver does; the size the volume has
// afterwards, or the failing code.
struct Grown {
  uint32_t code = 0;
  uint64_t size = 0;
};
// The requests come in by value, so the planned sizes stay in here and the caller's list can be
// used again. On failure only the code is of use: a rollback replaces the records, and v may then
// no longer be the one in the group.
Grown Grow(Rig& rig, const Record& v, uint64_t wanted, Requests requests,
           const WiseObject<Fdisk::VolumeSubdisksMerger>& merger = {}) {
  uint64_t size = wanted;
  // Planning changes both size and requests, for instance by rounding up to whole stripes, and
  // GrowVolume has to get those same two variables. Passing it the size first wanted would no
  // longer match the requests.
  Common::Error error = rig.group->CheckGrowVolume(v, size, rig.group->GetVolumeStripeSize(v), requests, Plain());
  if (!error.Failed()) error = rig.group->GrowVolume(v, size, requests, merger, Plain());
  return Grown{error.Code(), rig.group->GetVolumeSize(v)};
}

WiseObject<Fdisk::VolumeSubdisksMerger> Vista(Rig& rig) {
  return WiseObject<Fdisk::VolumeSubdisksMerger>(new Fdisk::VistaVolumeSubdisksMerger(rig.group));
}

// Two sub-disks join when disk, plex and column agree and one ends on the disk where the next
// starts: 1000 + 100 = 1100, so sizes 100 and 50 become 150. With the second at 1200 a gap of 100
// sectors keeps them apart. Volume offsets play no part, so an offset of 500 where 100 would
// follow still joins.
TEST(LdmSubdiskMerge, NeighboursOnOneDiskPlexAndColumnBecomeOne) {
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<uint64_t> sizes;  // of the sub-disks left, by volume offset
  } cases[] = {
      {"adjacent on one disk", {{0, 1000, 100, 0, 0}, {0, 1100, 50, 100, 0}}, {150}},
      {"on two disks", {{0, 1000, 100, 0, 0}, {1, 1100, 50, 100, 0}}, {100, 50}},
      {"a gap on the disk", {{0, 1000, 100, 0, 0}, {0, 1200, 50, 100, 0}}, {100, 50}},
      {"different columns", {{0, 1000, 100, 0, 0}, {0, 1100, 50, 0, 1}}, {100, 50}},
      {"a run of three", {{0, 1000, 100, 0, 0}, {0, 1100, 50, 100, 0}, {0, 1150, 30, 150, 0}}, {180}},
      {"offsets are not compared", {{0, 1000, 100, 0, 0}, {0, 1100, 50, 500, 0}}, {150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({4096, 4096});
    const Record v = HandMade(rig, c.pieces);
    const Record plex = Plexes(v)[0];
    const uint64_t plexCommit = plex->Data().plex.commitId;
    // Both commit ids are read before the merge, because the handles show the new ids once it has
    // run.
    const uint64_t firstCommit = SubDisks(v).back()->Data().subDisk.commitId;
    ASSERT_FALSE(Vista(rig)->Merge(v).Failed());
    std::map<uint64_t, uint64_t> left;
    // The key sorts by offset first and by column second, which works because the cases use
    // columns 0 and 1 alone. In the case of different columns both sub-disks sit at offset 0 and
    // get keys 0 and 1; without the column the second would overwrite the first and one size would
    // be lost.
    for (const Record& s : SubDisks(v)) left[s->Data().subDisk.volumeOffset * 2 + s->Data().subDisk.column] = s->Data().subDisk.size;
    std::vector<uint64_t> sizes;
    for (const auto& e : left) sizes.push_back(e.second);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(plex->Data().plex.subDiskCount, c.sizes.size());
    // Counts the sub-disk records of the whole group, not only those hanging from the plex, so a
    // merged record that was unlinked but left in the group would fail here.
    EXPECT_EQ(rig.Count(LdmRecordData::kSubDisk), c.sizes.size());
    // Holds for every row, also those where nothing joins: a pass of the merger stamps the plex
    // anew either way.
    EXPECT_GT(plex->Data().plex.commitId, plexCommit);
    if (c.sizes.size() < c.pieces.size()) {
      // The kept one is the first on the disk, stamped anew.
      const Record kept = SubDisks(v)[0];
      EXPECT_EQ(kept->Data().subDisk.diskStart, 1000u);
      EXPECT_GT(kept->Data().subDisk.commitId, firstCommit);
    }
  }
}

TEST(LdmSubdiskMerge, TheNoneMergerKeepsAllAndWrongRecordsThrow) {
  Rig rig({4096});
  const Record v = HandMade(rig, {{0, 1000, 100, 0, 0}, {0, 1100, 50, 100, 0}});
  const auto before = Contents(*rig.group);
  Fdisk::NoneVolumeSubdisksMerger none;
  // The none merger does not look at what it is given and reports success even for a disk record.
  // The Vista merger takes a volume record and throws 0x10047F for a plex or a sub-disk.
  EXPECT_FALSE(none.Merge(v).Failed());
  EXPECT_FALSE(none.Merge(rig.records[0]).Failed());
  EXPECT_TRUE(Contents(*rig.group) == before);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)Vista(rig)->Merge(Plexes(v)[0]); }), 0x10047Fu);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)Vista(rig)->Merge(SubDisks(v)[0]); }), 0x10047Fu);
  // The generation picks the policy: none known or newer than 6 joins.
  for (uint32_t generation : {0u, 1u, 6u, 7u, 10u}) {
    const auto merger = Fdisk::MakeSubdisksMerger(generation, rig.group);
    const bool joins = dynamic_cast<Fdisk::VistaVolumeSubdisksMerger*>(merger.get()) != nullptr;
    EXPECT_EQ(joins, generation == 0 || generation > 6) << generation;
  }
}

// The type of a concatenated volume follows from its sub-disks: one gives kSimpleRestricted, two
// on the same disk kSimple, two on different disks kSpanned. A new volume of 512 sectors therefore
// reads back as kSimpleRestricted although it was made as kSimple.
TEST(LdmVolumeGrow, ConcatenatedVolumesGrowOntoTheSameOrAnotherDisk) {
  struct Case {
    const char* what;
    size_t disk;
    bool merge;
    LdmVolType planned;
    size_t subDisks;
  } cases[] = {
      {"the same disk, kept apart", 0, false, LdmVolType::kSimple, 2},
      {"the same disk, joined", 0, true, LdmVolType::kSimple, 1},
      {"another disk", 1, true, LdmVolType::kSpanned, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({4096, 4096});
    const Record v = rig.Make(LdmVolType::kSimple, 512, {0});
    ASSERT_EQ(rig.group->GetVolumeType(v), LdmVolType::kSimpleRestricted);
    const Requests requests = GrowRequests(rig, v, {c.disk}, 512);
    // The planned type is worked out from the volume and the requests, with no knowledge of the
    // merger. That is why the joined row plans kSimple and yet ends as kSimpleRestricted once the
    // two pieces have become one.
    EXPECT_EQ(rig.group->GetGrowVolumeType(v, requests), c.planned);
    const Grown g = Grow(rig, v, 1024, requests, c.merge ? Vista(rig) : WiseObject<Fdisk::VolumeSubdisksMerger>());
    ASSERT_EQ(g.code, 0u);
    EXPECT_EQ(g.size, 1024u);
    const std::vector<Record> subs = SubDisks(v);
    ASSERT_EQ(subs.size(), c.subDisks);
    EXPECT_EQ(Plexes(v)[0]->Data().plex.subDiskCount, c.subDisks);
    uint64_t total = 0;
    for (const Record& s : subs) {
      total += s->Data().subDisk.size;
      // Only the added piece has an offset other than 0, and it must begin at 512, where the old
      // one ends. In the joined row no such piece is left, so there the total of 1024 carries the
      // check.
      if (s->Data().subDisk.volumeOffset != 0) {
        EXPECT_EQ(s->Data().subDisk.volumeOffset, 512u);
        EXPECT_EQ(s->Data().subDisk.diskRid, rig.Rid(c.disk));
      }
    }
    EXPECT_EQ(total, 1024u);
    EXPECT_EQ(rig.group->GetVolumeType(v),
              c.subDisks == 1 ? LdmVolType::kSimpleRestricted : (c.disk == 0 ? LdmVolType::kSimple : LdmVolType::kSpanned));
    EXPECT_EQ(v->Data().volume.number80, 0u);
  }
  Rig rig({4096});
  const Record v = rig.Make(LdmVolType::kSimple, 512, {0});
  // An empty request list counts as a wrong call, not as a failed plan: both functions throw
  // 0x10047F instead of returning an error.
  Requests none;
  uint64_t size = 1024;
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)rig.group->GetGrowVolumeType(v, none); }), 0x10047Fu);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)rig.group->CheckGrowVolume(v, size, 0, none, Plain()); }), 0x10047Fu);
}

// Growth is rounded to the stripe size times the data columns of one plex. RAID-5 of three disks
// has two data columns, since one column's worth is parity, and further plexes of a Raid01 repeat
// the same data, so each row ends at 1024 / 2 = 512 per column.
TEST(LdmVolumeGrow, StripedColumnsGrowByWholeStripesOverTheDataColumns) {
  struct Case {
    const char* what;
    LdmVolType layout;
    size_t disks;
    uint32_t mirrors;
    uint64_t column;  // each column's growth for 1000 sectors more
  } cases[] = {
      // u = 2 x 128: 1000 rounds to 1024, 512 per column.
      {"two-column stripe", LdmVolType::kStripe, 2, 0, 512},
      {"RAID-5 of three", LdmVolType::kRaid5, 3, 0, 512},
      {"Raid01 of two plexes", LdmVolType::kRaid01, 4, 1, 512},
      // Three plexes of two columns: still two data columns, not three.
      {"Raid01 of three plexes", LdmVolType::kRaid01, 6, 2, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(std::vector<uint64_t>(c.disks, 8192));
    std::vector<size_t> which;
    std::vector<uint32_t> plexes;
    for (size_t i = 0; i < c.disks; ++i) {
      which.push_back(i);
      // Consecutive disks share a plex. With six disks and two mirrors there are 6 / 3 = 2 disks
      // per plex, so disks 0 and 1 go to plex 0, 2 and 3 to plex 1, 4 and 5 to plex 2. Without
      // mirrors the list is not passed on.
      plexes.push_back(static_cast<uint32_t>(i / (c.disks / (c.mirrors + 1))));
    }
    const Record v = rig.Make(c.layout, 1024, which, c.mirrors, c.mirrors == 0 ? std::vector<uint32_t>{} : plexes);
    ASSERT_TRUE(v);
    const uint64_t old = rig.group->GetVolumeSize(v);
    // Where each column ends before the growth, keyed by plex RID and column because the column
    // numbers repeat in every plex of a Raid01. It has to be filled before Grow adds the second
    // piece of each column.
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> ends;
    for (const Record& s : SubDisks(v))
      ends[{s->Data().subDisk.parentRid, s->Data().subDisk.column}] = s->Data().subDisk.volumeOffset + s->Data().subDisk.size;
    const Grown g = Grow(rig, v, old + 1000, GrowRequests(rig, v, which));
    ASSERT_EQ(g.code, 0u);
    // The file system grown to the planned size fits.
    EXPECT_GE(g.size, old + 1000);
    // No merger is passed, so the new piece of each column stays a sub-disk of its own even where
    // it follows the old one directly, and the count doubles.
    EXPECT_EQ(SubDisks(v).size(), 2 * c.disks);
    for (const Record& s : SubDisks(v)) {
      const auto end = ends.find({s->Data().subDisk.parentRid, s->Data().subDisk.column});
      ASSERT_NE(end, ends.end());
      // Pieces at offset 0 are the ones from before. The others must start exactly at the old end
      // of their own column, since a hole or an overlap there would shift the stripes.
      if (s->Data().subDisk.volumeOffset == 0) continue;
      EXPECT_EQ(s->Data().subDisk.volumeOffset, end->second);
      EXPECT_EQ(s->Data().subDisk.size, c.column);
    }
  }
}

// A retained volume whose one sub-disk on each of `disks` has `behind`
// free sectors after it, a 256-sector volume blocking the rest.
struct RetainedRig {
  // Each entry of `behind` gives one disk and one plex. Space is taken from the front, so with
  // 3000 disk 0 holds 1024 sectors of the volume, 3000 free, 256 in use and 3912 free at the tail.
  // The free total is thus far above what adjoins the volume, and growth that took sectors from
  // the tail would be noticed.
  RetainedRig(LdmVolType layout, const std::vector<uint64_t>& behind) : rig(std::vector<uint64_t>(behind.size(), 8192)) {
    std::vector<size_t> which;
    std::vector<uint32_t> plexes;
    for (size_t i = 0; i < behind.size(); ++i) {
      which.push_back(i);
      plexes.push_back(static_cast<uint32_t>(i));
    }
    volume = rig.Make(layout, 1024, which, static_cast<uint32_t>(behind.size() - 1), behind.size() > 1 ? plexes : std::vector<uint32_t>{});
    for (size_t i = 0; i < behind.size(); ++i) {
      Record gap;
      // The gap is made by placing a volume of its size and deleting it once the blocker stands
      // behind it. For 0 no such volume is made, and the blocker directly follows the retained
      // one.
      if (behind[i] != 0) gap = rig.Make(LdmVolType::kSimple, behind[i], {i});
      rig.Make(LdmVolType::kSimple, 256, {i});
      if (gap) rig.group->DeleteVolume(gap);
    }
    // This bit makes the volume a retained one, to be grown in place. Without it CheckGrowInPlace
    // throws 0x10047F, as the end of the growth test shows.
    volume->Data().volume.flags |= 0x800000;
  }
  // Builds one request per plex, on the disk that holds the plex's first sub-disk and with the
  // plex's own number as index. A size of 0 is for planning, which fills it in; a direct
  // GrowVolume needs the real size.
  Requests InPlace(uint64_t each) const {
    Requests out;
    for (const Record& p : Plexes(volume)) {
      LdmDiskRequest r;
      r.diskRid = p->GetFirstChild()->Data().subDisk.diskRid;
      r.plexIndex = p->GetPlexNumber();
      r.size = each;
      out.push_back(r);
    }
    return out;
  }
  Rig rig;
  Record volume;
};

// Every plex has to gain the same number of sectors, so the plan grants the smallest piece found
// behind any plex, and no more than was asked. With 5000 asked and 3000 and 2000 free behind the
// two plexes, both grow by 2000. A single plex with 0 refuses the whole change.
TEST(LdmVolumeGrow, RetainedVolumesGrowInPlaceBySectorsEveryPlexHas) {
  struct Case {
    const char* what;
    LdmVolType layout;
    std::vector<uint64_t> behind;
    uint64_t grown;  // 0: refused with 0x10900F
  } cases[] = {
      {"one plex, less free than asked", LdmVolType::kSimple, {3000}, 3000},
      {"one plex, nothing free behind", LdmVolType::kSimple, {0}, 0},
      {"a mirror, the smaller piece for both", LdmVolType::kMirror, {3000, 2000}, 2000},
      {"a mirror whose second plex has nothing", LdmVolType::kMirror, {3000, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RetainedRig r(c.layout, c.behind);
    const Record v = r.volume;
    const uint64_t old = r.rig.group->GetVolumeSize(v);
    const auto before = Contents(*r.rig.group);
    Requests requests = r.InPlace(0);
    // Goes in as the wanted size and comes back as the granted one: old + 5000 becomes old + 3000
    // for a single plex with 3000 free sectors behind it.
    uint64_t size = old + 5000;
    const Common::Error planned = r.rig.group->CheckGrowVolume(v, size, 0, requests, Plain());
    if (c.grown == 0) {
      EXPECT_EQ(planned.Code(), 0x10900Fu);
      EXPECT_TRUE(planned.Text() == Text(2522));
      // Carried out regardless, the change leaves the records as they were.
      Requests forced = r.InPlace(1000);
      EXPECT_EQ(r.rig.group->GrowVolume(v, old + 1000, forced, {}, Plain()).Code(), 0x10900Fu);
      EXPECT_TRUE(Contents(*r.rig.group) == before);
      continue;
    }
    ASSERT_FALSE(planned.Failed());
    EXPECT_EQ(size, old + c.grown);
    for (const LdmDiskRequest& q : requests) EXPECT_EQ(q.size, c.grown);
    ASSERT_FALSE(r.rig.group->GrowVolume(v, size, requests, Vista(r.rig), Plain()).Failed());
    EXPECT_EQ(r.rig.group->GetVolumeSize(v), old + c.grown);
    for (const Record& p : Plexes(v)) {
      // The gained sectors adjoin the old ones, so with the Vista merger each plex is left with
      // one sub-disk covering old and new together.
      ASSERT_EQ(p->Data().plex.subDiskCount, 1u);
      EXPECT_EQ(p->GetFirstChild()->Data().subDisk.size, old + c.grown);
    }
  }
  // Carried out with more than the second plex has, the plexes would end
  // apart: refused, the records as they were.
  {
    RetainedRig u(LdmVolType::kMirror, {3000, 2000});
    const auto before = Contents(*u.rig.group);
    const uint64_t old = u.rig.group->GetVolumeSize(u.volume);
    // Skips the planning that would have lowered the size to 2000. The first plex could take 3000,
    // the second cannot, and GrowVolume itself has to notice and undo.
    EXPECT_EQ(u.rig.group->GrowVolume(u.volume, old + 3000, u.InPlace(3000), {}, Plain()).Code(), 0x10900Fu);
    EXPECT_TRUE(Contents(*u.rig.group) == before);
  }
  // A mirror is planned with one request per plex.
  RetainedRig r(LdmVolType::kMirror, {3000, 3000});
  Requests one = r.InPlace(0);
  one.pop_back();
  uint64_t size = 5000;
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)r.rig.group->CheckGrowVolume(r.volume, size, 0, one, Plain()); }),
            0x10047Fu);
  Requests plain = r.InPlace(0);
  // The same volume and a full set of requests, only the retained bit taken away, so the throw can
  // come from nothing else.
  r.volume->Data().volume.flags &= ~0x800000u;
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)r.rig.group->CheckGrowInPlace(r.volume, size, 0, plain, Plain()); }),
            0x10047Fu);
}

// Lets the growth itself succeed and then fails in the last step, which makes GrowVolume take back
// records and sectors it has already handed out. It returns an error and does not throw.
class FailingMerger : public Fdisk::VolumeSubdisksMerger {
 public:
  Common::Error Merge(const Record&) override { return Fdisk::Ldm::MakeError(1, 0x109001, 2521); }
};

// GrowVolume is all or nothing: when one plex cannot be served, the merge fails or a disk is
// refused, both the records and the free sectors must be as before.
TEST(LdmVolumeGrow, AFailedPlexOrMergeLeavesTheRecordsAsBefore) {
  // A mirror whose second disk is full: the first plex's new sub-disk goes
  // again.
  Rig rig({8192, 1280, 8192});
  // The second disk has 1280 - 1024 = 256 sectors left while the first has plenty, so asking 1024
  // on each serves the first plex and fails on the second.
  const Record mirror = rig.Make(LdmVolType::kMirror, 1024, {0, 1}, 1, {0, 1});
  const Record simple = rig.Make(LdmVolType::kSimple, 512, {2});
  ASSERT_TRUE(mirror && simple);
  const auto before = Contents(*rig.group);
  const std::vector<uint64_t> free = FreeTotals(rig);
  Requests requests = GrowRequests(rig, mirror, {0, 1}, 1024);
  EXPECT_EQ(rig.group->GrowVolume(mirror, 2048, requests, {}, Plain()).Code(), 0x10900Fu);
  EXPECT_TRUE(Contents(*rig.group) == before);
  EXPECT_EQ(FreeTotals(rig), free);
  // The rollback puts the copies back: the volume is found again by RID.
  EXPECT_EQ(Plexes(rig.group->FindRecordById(mirror->GetRid())).size(), 2u);

  // A merge that fails takes the growth back.
  const Grown g = Grow(rig, simple, 1024, GrowRequests(rig, simple, {2}),
                       WiseObject<Fdisk::VolumeSubdisksMerger>(new FailingMerger()));
  EXPECT_EQ(g.code, 0x109001u);
  EXPECT_TRUE(Contents(*rig.group) == before);
  EXPECT_EQ(FreeTotals(rig), free);
  // After a rollback the group holds other record objects with the same RIDs, so the handle from
  // before is given up and the volume looked up again.
  const Record again = rig.group->FindRecordById(simple->GetRid());
  EXPECT_EQ(rig.group->GetVolumeSize(again), 512u);

  // A disk the checks refuse changes nothing either.
  const Requests onMissing = GrowRequests(rig, again, {2});
  // The disk goes missing only after the requests are built, so the refusal with 0x10900D comes
  // from GrowVolume and not from building the requests.
  rig.disks[2]->kind = LdmDisk::kMissing;
  EXPECT_EQ(rig.group->GrowVolume(again, 1024, onMissing, {}, Plain()).Code(), 0x10900Du);
  EXPECT_TRUE(Contents(*rig.group) == before);
}

// The simple volume needs 2048 sectors for a second copy. Disk 3 has 1024 in all and is the row
// with too little space. The same-start demand is refused for a striped plex, but accepted on a
// plain volume.
TEST(LdmMirrors, AddChecksRefuseByLayoutSpaceAndBootPlacement) {
  Rig rig({8192, 8192, 8192, 1024});
  const Record simple = rig.Make(LdmVolType::kSimple, 2048, {0});
  const Record raid5 = rig.Make(LdmVolType::kRaid5, 1024, {0, 1, 2});
  struct Case {
    const char* what;
    Record volume;
    LdmVolType layout;
    std::vector<size_t> disks;
    bool sameStart;
    uint32_t code;
    uint32_t message;
  } cases[] = {
      {"a RAID-5 volume", raid5, LdmVolType::kSimple, {1}, false, 0x10900E, 7800},
      {"a mirror plex", simple, LdmVolType::kMirror, {1}, false, 0x10904C, 7801},
      {"a Raid01 plex", simple, LdmVolType::kRaid01, {1}, false, 0x10904C, 7801},
      {"a stripe at the same start", simple, LdmVolType::kStripe, {1, 2}, true, 0x10904C, 7801},
      {"same start on a plain volume", simple, LdmVolType::kSimple, {1}, true, 0, 0},
      {"too little space", simple, LdmVolType::kSimple, {3}, false, 0x10900B, 2579},
      {"a striped plex", simple, LdmVolType::kStripe, {1, 2}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Contents(*rig.group);
    Requests requests = rig.On(c.disks);
    LdmDgAccess::AssignColumnIndexes(c.layout, requests);
    const Common::Error error = rig.group->CheckAddMirror(c.volume, c.layout, requests, c.sameStart, 128, Plain());
    EXPECT_EQ(error.Code(), c.code);
    if (c.message != 0) {
      EXPECT_TRUE(error.Text() == Text(c.message));
    }
    // The check is a dry run. Whether it refuses or agrees, it must leave the records untouched,
    // so the rows can share one rig.
    EXPECT_TRUE(Contents(*rig.group) == before);
  }
  // The check returns 0x10900E for a RAID-5 volume, while AddMirror throws 0x10047F for it:
  // callers are expected to have asked the check first.
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)rig.group->AddMirror(raid5, rig.On({3}), LdmVolType::kSimple, 0, false, Plain()); }),
            0x10047Fu);

  // Boot and system volumes: the same partitioning, one contiguous extent,
  // and for the system volume with the same start the same sectors.
  Rig sys({8192, 8192, 8192});
  const Record boot = sys.Make(LdmVolType::kSimple, 2048, {0});
  boot->Data().volume.flags |= 0xC00000;
  EXPECT_EQ(sys.group->CheckAddMirror(boot, LdmVolType::kSimple, sys.On({1}), true, 0, Plain()).Code(), 0u);
  // Occupies the front of disk 1, where the boot volume lies on disk 0. A mirror at the same start
  // is now refused with 0x1090D8, while one at any start still fits into the remaining 7936
  // sectors.
  sys.Make(LdmVolType::kSimple, 256, {1});
  EXPECT_EQ(sys.group->CheckAddMirror(boot, LdmVolType::kSimple, sys.On({1}), true, 0, Plain()).Code(), 0x1090D8u);
  EXPECT_TRUE(sys.group->CheckAddMirror(boot, LdmVolType::kSimple, sys.On({1}), true, 0, Plain()).Text() == Text(979));
  EXPECT_EQ(sys.group->CheckAddMirror(boot, LdmVolType::kSimple, sys.On({1}), false, 0, Plain()).Code(), 0u);
  // Two halves of 1024 make up the 2048 sectors needed, so space is not the reason for the
  // refusal: the copy would lie in two extents, which gives 0x1090D7.
  Requests halves = sys.On({1, 2});
  for (LdmDiskRequest& q : halves) q.size = 1024;
  EXPECT_EQ(sys.group->CheckAddMirror(boot, LdmVolType::kSpanned, halves, false, 0, Plain()).Code(), 0x1090D7u);
  // Makes disk 2 differ from the volume's own disk in partitioning alone. It has room enough, and
  // the answer is 0x1090D6.
  sys.disks[2]->gpt = 1;
  EXPECT_EQ(sys.group->CheckAddMirror(boot, LdmVolType::kSimple, sys.On({2}), false, 0, Plain()).Code(), 0x1090D6u);
  // A boot volume (not the system one) takes any start.
  boot->Data().volume.flags = (boot->Data().volume.flags & ~0xC00000u) | 0xA00000;
  // Disk 1 still has its front occupied, and the same call was refused with 0x1090D8 above. Only
  // the change from 0xC00000 to 0xA00000, which swaps bit 0x400000 for 0x200000, lets it pass.
  EXPECT_EQ(sys.group->CheckAddMirror(boot, LdmVolType::kSimple, sys.On({1}), true, 0, Plain()).Code(), 0u);
}

TEST(LdmMirrors, AddedPlexesAreStaleUntilReactivatedAndFailuresLeaveNoPlex) {
  Rig rig({8192, 8192, 8192, 8192});
  Record v = rig.Make(LdmVolType::kSimple, 2048, {0});
  const auto before = Contents(*rig.group);
  const std::vector<uint64_t> free = FreeTotals(rig);

  // Two plex indexes for a concatenated plex throw after the plexes are
  // made: the change goes back with them.
  Requests two = rig.On({1, 2}, {0, 1});
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)rig.group->AddMirror(v, two, LdmVolType::kSimple, 0, false, Plain()); }),
            0x109001u);
  EXPECT_TRUE(Contents(*rig.group) == before);
  // The rollback replaced the records, so the volume is fetched again before it is used. The same
  // is needed after the failed allocation below.
  v = rig.group->FindRecordById(v->GetRid());
  EXPECT_EQ(Plexes(v).size(), 1u);
  // So does an allocation that cannot be served.
  Requests big = rig.On({1});
  big[0].size = 9000;
  EXPECT_EQ(rig.group->AddMirror(v, big, LdmVolType::kSimple, 0, false, Plain()).Code(), 0x10900Fu);
  v = rig.group->FindRecordById(v->GetRid());
  // Taken only after the last rollback. A handle from earlier would not equal any plex in the
  // group, and the loop that looks for the added plex by comparing with this one would pick the
  // wrong record.
  const Record first = Plexes(v)[0];
  EXPECT_TRUE(Contents(*rig.group) == before);
  EXPECT_EQ(FreeTotals(rig), free);
  // A disk that is not dynamic is refused with 0x1090D5. The volume and plex handles are used
  // further without a new lookup, and the kind is set back at once for the rest of the test.
  rig.disks[3]->kind = LdmDisk::kBasic;
  EXPECT_EQ(rig.group->AddMirror(v, rig.On({3}), LdmVolType::kSimple, 0, false, Plain()).Code(), 0x1090D5u);
  rig.disks[3]->kind = LdmDisk::kDynamic;

  Requests one = rig.On({1});
  ASSERT_FALSE(rig.group->CheckAddMirror(v, LdmVolType::kSimple, one, false, 0, Plain()).Failed());
  uint64_t size = 2048;
  LdmVolType layout = LdmVolType::kSimple;
  ASSERT_FALSE(rig.group->PlanVolumeSpace(layout, size, 1, 0, one, Plain()).Failed());
  ASSERT_FALSE(rig.group->AddMirror(v, one, LdmVolType::kSimple, 0, false, Plain()).Failed());
  ASSERT_EQ(Plexes(v).size(), 2u);
  EXPECT_EQ(rig.group->GetVolumeType(v), LdmVolType::kMirror);
  EXPECT_EQ(v->Data().volume.plexCount, 2u);
  Record added;
  for (const Record& p : Plexes(v))
    if (p != first) added = p;
  // Bit 0x2 is the resync mark: the new plex has its sectors but not yet the volume's data. It
  // makes the plex stale, and the volume counts as without redundancy although it has two plexes.
  EXPECT_EQ(added->Data().plex.flags, 0x2u);
  EXPECT_EQ(added->GetName(), v->GetName() + "-02");
  EXPECT_EQ(SubDisks(v).size(), 2u);
  EXPECT_EQ(added->GetFirstChild()->Data().subDisk.size, 2048u);
  EXPECT_TRUE(rig.group->IsPlexStale(added));
  EXPECT_FALSE(rig.group->IsPlexHealthy(added));
  EXPECT_EQ(rig.group->GetVolumeState(v), LdmVolumeState::kFailedRedundancy);
  // A stale copy may be thrown away but not broken off, since it would become a volume with wrong
  // contents. The first plex is at this point the only good copy, so removing it is refused with
  // 0x1090E0.
  EXPECT_EQ(rig.group->CheckBreakMirror(v, added).Code(), 0x1090E1u);
  EXPECT_FALSE(rig.group->CheckRemoveMirror(v, added).Failed());
  EXPECT_EQ(rig.group->CheckRemoveMirror(v, first).Code(), 0x1090E0u);
  EXPECT_FALSE(rig.group->IsVolumeActive(v));
  ASSERT_FALSE(rig.group->ReactivateVolume(v).Failed());
  EXPECT_TRUE(rig.group->IsVolumeActive(v));
  EXPECT_EQ(added->Data().plex.flags, 0u);
  EXPECT_EQ(rig.group->GetVolumeState(v), LdmVolumeState::kHealthy);
  EXPECT_EQ(rig.group->GetHealthyPlexes(v).size(), 2u);
  EXPECT_FALSE(rig.group->CheckBreakMirror(v, added).Failed());
}

TEST(LdmMirrors, StripedPlexesTakeWholeStripesAndTheSystemMirrorItsSectors) {
  Rig rig({1000064, 400000, 400000, 400000});
  const Record v = rig.Make(LdmVolType::kSimple, 1000000, {0});
  ASSERT_EQ(rig.group->GetVolumeSize(v), 1000000u);
  Requests three = rig.On({1, 2, 3});
  LdmDgAccess::AssignColumnIndexes(LdmVolType::kStripe, three);
  ASSERT_FALSE(rig.group->AddMirror(v, three, LdmVolType::kStripe, 128, false, Plain()).Failed());
  size_t striped = 0;
  for (const Record& s : SubDisks(v)) {
    if (s->Data().subDisk.diskRid == rig.Rid(0)) continue;
    // One row of stripes holds 3 x 128 = 384 sectors. 1000000 / 384 is a little over 2604, so 2605
    // rows are needed, and 2605 x 128 = 333440 per column. Rounding down would leave the plex
    // shorter than the volume.
    EXPECT_EQ(s->Data().subDisk.size, 333440u);
    ++striped;
  }
  // Without this count the loop would also pass if the new plex had no sub-disks at all.
  EXPECT_EQ(striped, 3u);

  // A system volume's mirror at the same start takes the same sectors.
  Rig sys({8192, 8192});
  // Pushes the system volume 256 sectors away from the start of disk 0. Otherwise a mirror simply
  // placed at the front of the empty disk 1 would match by chance.
  const Record pad = sys.Make(LdmVolType::kSimple, 256, {0});
  const Record s = sys.Make(LdmVolType::kSimple, 2048, {0});
  s->Data().volume.flags |= 0xC00000;
  ASSERT_FALSE(sys.group->CheckAddMirror(s, LdmVolType::kSimple, sys.On({1}), true, 0, Plain()).Failed());
  ASSERT_FALSE(sys.group->AddMirror(s, sys.On({1}), LdmVolType::kSimple, 0, true, Plain()).Failed());
  // Uses the last sub-disk the helper lists as the volume's own. The comparison with kLogicalStart
  // + 256 further down ties both extents to the place behind the pad volume, whichever of the two
  // was listed last.
  const Fdisk::LdmExtent own = sys.group->GetSubdiskExtent(SubDisks(s).back());
  Fdisk::LdmExtent mirror;
  for (const Record& sd : SubDisks(s))
    if (sd->Data().subDisk.diskRid == sys.Rid(1)) mirror = sys.group->GetSubdiskExtent(sd);
  EXPECT_EQ(mirror.start, own.start);
  EXPECT_EQ(mirror.end, own.end);
  EXPECT_EQ(own.start, kLogicalStart + 256);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)sys.group->FindSystemMirrorSpace(Plexes(pad)[0], sys.disks[1]); }),
            0x10047Fu);
}

TEST(LdmMirrors, RemoveAndBreakGoThroughTheirChecks) {
  Rig rig({8192, 8192, 8192, 8192});
  const Record simple = rig.Make(LdmVolType::kSimple, 1024, {0});
  Record plex = Plexes(simple)[0];
  // On a volume with a single plex the changes refuse with 0x10900E, whereas the checks answer
  // 0x1090E0 for removing and 0x1090E2 for breaking, as seen further down. Code that tells the
  // cases apart has to know which of them it called.
  EXPECT_EQ(rig.group->RemoveMirror(simple, plex).Code(), 0x10900Eu);
  EXPECT_TRUE(rig.group->RemoveMirror(simple, plex).Text() == Text(7803));
  EXPECT_EQ(rig.group->BreakMirror(simple, plex).Code(), 0x10900Eu);

  const Record mirror = rig.Make(LdmVolType::kMirror, 1024, {1, 2}, 1, {0, 1});
  ASSERT_EQ(rig.group->GetVolumeType(mirror), LdmVolType::kMirror);
  // The plex is a valid record, but it belongs to the simple volume. Membership is checked, and a
  // plex of another volume gives 0x109009.
  EXPECT_EQ(rig.group->RemoveMirror(mirror, plex).Code(), 0x109009u);
  EXPECT_EQ(rig.group->BreakMirror(mirror, plex).Code(), 0x109009u);
  Record second = rig.group->FindPlexByNumber(mirror, 2);
  const uint64_t free2 = rig.Free(2);
  ASSERT_FALSE(rig.group->CheckRemoveMirror(mirror, second).Failed());
  ASSERT_FALSE(rig.group->RemoveMirror(mirror, second).Failed());
  // RemoveMirror empties the caller's handle, so the deleted plex cannot be used through it by
  // mistake. The handle must therefore be a variable that may change.
  EXPECT_FALSE(second);
  EXPECT_EQ(rig.Free(2), free2 + 1024);
  EXPECT_EQ(Plexes(mirror).size(), 1u);
  EXPECT_EQ(rig.group->GetVolumeType(mirror), LdmVolType::kSimpleRestricted);
  EXPECT_EQ(rig.group->CheckRemoveMirror(mirror, Plexes(mirror)[0]).Code(), 0x1090E0u);

  // Breaking a healthy plex of mirrored stripes: a stripe volume of the
  // same size, flags word and GUID.
  Rig r01({8192, 8192, 8192, 8192});
  const Record v = r01.Make(LdmVolType::kRaid01, 2048, {0, 1, 2, 3}, 1, {0, 0, 1, 1});
  ASSERT_EQ(r01.group->GetVolumeType(v), LdmVolType::kRaid01);
  // An extra bit that the new volume would not have by itself, so equal flags afterwards show that
  // the word was carried over.
  v->Data().volume.flags |= 0x40;
  const Record p2 = r01.group->FindPlexByNumber(v, 2);
  ASSERT_FALSE(r01.group->CheckBreakMirror(v, p2).Failed());
  Fdisk::InternalID id;
  ASSERT_FALSE(r01.group->BreakMirror(v, p2, &id).Failed());
  Record made;
  for (Record r = r01.group->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume && r->GetObjectId() == id) made = r;
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetName(), "Stripe2");
  EXPECT_EQ(r01.group->GetVolumeType(made), LdmVolType::kStripe);
  EXPECT_EQ(made->Data().volume.size, v->Data().volume.size);
  EXPECT_EQ(made->Data().volume.flags, v->Data().volume.flags);
  // The GUID is 16 raw bytes that may contain zeros, so the strings are built with an explicit
  // length and not read up to a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(made->Data().volume.guid), 16),
            std::string(reinterpret_cast<const char*>(v->Data().volume.guid), 16));
  // The plex record itself moves to the new volume with its two sub-disks and is not copied. The
  // handle from before the break stays valid and now names the new parent.
  EXPECT_EQ(p2->Data().plex.parentRid, made->GetRid());
  EXPECT_EQ(Plexes(made).size(), 1u);
  EXPECT_EQ(Plexes(v).size(), 1u);
  EXPECT_EQ(r01.group->GetVolumeType(v), LdmVolType::kStripe);
  EXPECT_EQ(SubDisks(made).size(), 2u);
  EXPECT_EQ(r01.group->CheckBreakMirror(v, Plexes(v)[0]).Code(), 0x1090E2u);
}

// The three answers are separate questions and not opposites: a plex on a basic disk is neither
// failed, stale nor healthy. Failed wins over stale, so a missing disk together with the resync
// mark counts as failed only. Of the nonzero disk flags tried, 0x214 alone keeps the plex healthy;
// 0x200 and 0x216 do not.
TEST(LdmMirrors, PlexHealthFollowsDiskKindsFlagsAndTheResyncMark) {
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t diskFlags;
    uint32_t plexFlags;
    bool failed, stale, healthy;
  } cases[] = {
      {"healthy", LdmDisk::kDynamic, 0, 0, false, false, true},
      {"flags 0x214", LdmDisk::kDynamic, 0x214, 0, false, false, true},
      {"flags 0x200", LdmDisk::kDynamic, 0x200, 0, false, false, false},
      {"flags 0x216", LdmDisk::kDynamic, 0x216, 0, false, false, false},
      {"missing", LdmDisk::kMissing, 0, 0, true, false, false},
      {"corrupted", LdmDisk::kCorrupted, 0, 0, true, false, false},
      {"stalled", LdmDisk::kStalled, 0, 0, false, true, false},
      {"resync", LdmDisk::kDynamic, 0, 0x2, false, true, false},
      {"missing and resync", LdmDisk::kMissing, 0, 0x2, true, false, false},
      {"basic", LdmDisk::kBasic, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({4096, 4096});
    const Record v = rig.Make(LdmVolType::kMirror, 512, {0, 1}, 1, {0, 1});
    const Record p = rig.group->FindPlexByNumber(v, 2);
    rig.disks[1]->kind = c.kind;
    rig.records[1]->Data().disk.flags = c.diskFlags;
    p->Data().plex.flags = c.plexFlags;
    EXPECT_EQ(rig.group->IsPlexFailed(p), c.failed);
    EXPECT_EQ(rig.group->IsPlexStale(p), c.stale);
    EXPECT_EQ(rig.group->IsPlexHealthy(p), c.healthy);
    // The first plex stays on an unchanged disk and is healthy in each row, so the count falls to
    // 1 and never to 0.
    EXPECT_EQ(rig.group->GetHealthyPlexes(v).size(), c.healthy ? 2u : 1u);
  }
}

// A RAID-5 volume over the first `columns` disks of a rig with spare disks.
struct Raid5Rig {
  Raid5Rig(size_t columns, size_t spares, uint64_t each = 8192, uint64_t spare = 8192) : rig(Sizes(columns, spares, each, spare)) {
    std::vector<size_t> which;
    for (size_t i = 0; i < columns; ++i) which.push_back(i);
    // One column's worth goes to parity, so 1024 x (columns - 1) sectors give each column exactly
    // 1024: with four columns, 3072 / 3.
    volume = rig.Make(LdmVolType::kRaid5, 1024 * (columns - 1), which);
  }
  static std::vector<uint64_t> Sizes(size_t columns, size_t spares, uint64_t each, uint64_t spare) {
    std::vector<uint64_t> out(columns, each);
    out.resize(columns + spares, spare);
    return out;
  }
  // Asks the group which column lies on a disk, so the tests do not have to assume that column
  // numbers follow the order of the disks.
  uint32_t ColumnOn(size_t disk) const {
    return static_cast<uint32_t>(rig.group->GetColumnOfDisk(Plexes(volume)[0], rig.Rid(disk)));
  }
  Rig rig;
  Record volume;
};

// Each row damages a healthy volume in its own way and expects the first refusal met. A missing
// column must be replaced before any other, and with two gone nothing can be rebuilt. In a healthy
// volume any column may be moved, also within its own disk.
TEST(LdmRaid5Column, ReplacementChecksGoInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> missing;  // disks of the volume taken away
    size_t target;
    uint32_t targetKind;
    int column;  // -1: the column on the first missing disk
    const char* state;
    uint32_t code;
    uint32_t message;
  } cases[] = {
      {"a basic target", {}, 4, LdmDisk::kBasic, 0, "ACTIVE", 0x109008, 2524},
      {"an incompatible target", {}, 4, LdmDisk::kIncompatible, 0, "ACTIVE", 0x109008, 2524},
      {"a missing target", {}, 4, LdmDisk::kMissing, 0, "ACTIVE", 0x10900D, 2552},
      {"a stalled target", {}, 4, LdmDisk::kStalled, 0, "ACTIVE", 0x10900A, 7806},
      {"the failed column", {2}, 4, LdmDisk::kDynamic, -1, "ACTIVE", 0, 0},
      {"a healthy column beside a failed one", {2}, 4, LdmDisk::kDynamic, 1, "ACTIVE", 0x1090E5, 7809},
      {"no such column", {2}, 4, LdmDisk::kDynamic, 4, "ACTIVE", 0x1090BE, 7808},
      {"two columns gone", {1, 2}, 4, LdmDisk::kDynamic, -1, "ACTIVE", 0x109010, 7807},
      {"synchronising", {}, 4, LdmDisk::kDynamic, 0, "SYNC", 0x1090E3, 7721},
      {"any column of a healthy volume", {}, 4, LdmDisk::kDynamic, 3, "ACTIVE", 0, 0},
      // Two columns on one disk: no redundancy while it reports healthy.
      {"onto a disk of another column", {2}, 3, LdmDisk::kDynamic, -1, "ACTIVE", 0x109009, 2526},
      {"onto the column's own disk", {}, 1, LdmDisk::kDynamic, -2, "ACTIVE", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raid5Rig r(4, 1);
    for (size_t d : c.missing) r.rig.disks[d]->kind = LdmDisk::kMissing;
    r.rig.disks[c.target]->kind = c.targetKind;
    // The state is a fixed text field in the record, and the terminator is copied along. SYNC
    // would otherwise be followed by what the field held before.
    std::memcpy(r.volume->Data().volume.state, c.state, std::strlen(c.state) + 1);
    // Besides -1, which takes the column on the first missing disk, -2 takes the column on disk 1.
    // It serves the row whose target is that same disk.
    const uint32_t column = c.column == -1 ? r.ColumnOn(c.missing[0]) : c.column == -2 ? r.ColumnOn(1)
                                                                                        : static_cast<uint32_t>(c.column);
    const auto before = Contents(*r.rig.group);
    const Common::Error error = r.rig.group->CheckReplaceRAID5Column(r.volume, column, r.rig.disks[c.target], Plain());
    EXPECT_EQ(error.Code(), c.code);
    if (c.message != 0) {
      EXPECT_TRUE(error.Text() == Text(c.message));
    }
    EXPECT_TRUE(Contents(*r.rig.group) == before);
  }
  Raid5Rig r(4, 0);
  // An empty disk handle is an ordinary refusal with 0x109007, while a volume that is not RAID-5
  // makes the call throw 0x10047F, as the last lines here show.
  EXPECT_EQ(r.rig.group->CheckReplaceRAID5Column(r.volume, 0, WiseObject<LdmDisk>(), Plain()).Code(), 0x109007u);
  // Not enough room on the target.
  Raid5Rig small(3, 1);
  // Leaves 8192 - 7900 = 292 sectors on the spare disk, too few for a column of 1024.
  small.rig.Make(LdmVolType::kSimple, 7900, {3});
  EXPECT_EQ(small.rig.group->CheckReplaceRAID5Column(small.volume, 0, small.rig.disks[3], Plain()).Code(), 0x10900Bu);
  // Not a RAID-5 volume.
  const Record simple = r.rig.Make(LdmVolType::kSimple, 512, {0});
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)r.rig.group->CheckReplaceRAID5Column(simple, 0, r.rig.disks[1], Plain()); }),
            0x10047Fu);
}

TEST(LdmRaid5Column, ANewColumnTakesTheTargetsPiecesAndWaitsForReactivation) {
  // The target's free space in two pieces of 640, neither a whole column.
  Raid5Rig r(3, 1, 8192, 640 + 256 + 640);
  const Record plex = Plexes(r.volume)[0];
  const uint64_t length = r.rig.group->GetColumnLength(plex);
  ASSERT_GT(length, 0u);
  ASSERT_EQ(length, 1024u);
  // Fills the first 640 sectors of the target, lets the 256-sector volume settle behind them and
  // frees them again. That leaves two pieces of 640 apart from each other: 1280 free in all,
  // enough for the 1024 needed, but not in one run.
  Record first = r.rig.Make(LdmVolType::kSimple, 640, {3});
  r.rig.Make(LdmVolType::kSimple, 256, {3});
  r.rig.group->DeleteVolume(first);
  r.rig.disks[1]->kind = LdmDisk::kMissing;
  const uint32_t column = r.ColumnOn(1);
  ASSERT_FALSE(r.rig.group->CheckReplaceRAID5Column(r.volume, column, r.rig.disks[3], Plain()).Failed());
  ASSERT_FALSE(r.rig.group->ReplaceRAID5Column(r.volume, column, r.rig.disks[3], Plain()).Failed());
  std::vector<Record> pieces;
  for (const Record& s : SubDisks(r.volume))
    if (s->Data().subDisk.column == column) pieces.push_back(s);
  // The order in which sub-disks are listed says nothing about their place in the volume, so the
  // pieces are sorted by offset before they are checked one by one.
  std::sort(pieces.begin(), pieces.end(), [](const Record& a, const Record& b) {
    return a->Data().subDisk.volumeOffset < b->Data().subDisk.volumeOffset;
  });
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]->Data().subDisk.volumeOffset, 0u);
  EXPECT_EQ(pieces[0]->Data().subDisk.size, 640u);
  EXPECT_EQ(pieces[1]->Data().subDisk.volumeOffset, 640u);
  // The second piece takes only what the column still lacks, 1024 - 640 = 384, and not the whole
  // 640 that are free there.
  EXPECT_EQ(pieces[1]->Data().subDisk.size, length - 640);
  for (const Record& p : pieces) {
    // Mark 0x08 says that the contents of the piece must still be regenerated. It keeps the volume
    // inactive and without redundancy until ReactivateVolume clears it.
    EXPECT_EQ(p->Data().subDisk.flags, 0x08u);
    EXPECT_EQ(p->Data().subDisk.diskRid, r.rig.Rid(3));
  }
  // Two untouched columns with one sub-disk each and two pieces for the new column. The old
  // column's sub-disk on the missing disk is gone.
  EXPECT_EQ(plex->Data().plex.subDiskCount, 4u);
  EXPECT_FALSE(r.rig.group->VolumeUsesDisk(r.volume, r.rig.Rid(1)));
  EXPECT_EQ(r.rig.group->GetColumnLength(plex), length);
  EXPECT_FALSE(r.rig.group->IsVolumeActive(r.volume));
  EXPECT_EQ(r.rig.group->GetVolumeState(r.volume), LdmVolumeState::kFailedRedundancy);
  ASSERT_FALSE(r.rig.group->ReactivateVolume(r.volume).Failed());
  EXPECT_TRUE(r.rig.group->IsVolumeActive(r.volume));
  for (const Record& p : pieces) EXPECT_EQ(p->Data().subDisk.flags, 0u);
  EXPECT_EQ(r.rig.group->GetVolumeState(r.volume), LdmVolumeState::kHealthy);
  // Active already: nothing changes, no commit id is drawn.
  const uint64_t counter = r.rig.group->commitCounter;
  const auto before = Contents(*r.rig.group);
  ASSERT_FALSE(r.rig.group->ReactivateVolume(r.volume).Failed());
  EXPECT_EQ(r.rig.group->commitCounter, counter);
  EXPECT_TRUE(Contents(*r.rig.group) == before);
}

// RAID-5 can do with one stalled column and a mirror with one good plex; beyond that the call
// refuses with 0x109010. A missing disk under RAID-5 is refused on its own account with 0x10900D,
// even if it is the only one.
TEST(LdmReactivate, EnoughOfTheVolumeMustBeIntact) {
  struct Case {
    const char* what;
    LdmVolType layout;
    std::vector<size_t> disks;
    std::vector<uint32_t> kinds;      // per disk
    std::vector<uint32_t> plexFlags;  // by plex number from 1
    uint32_t subDiskFlags;            // on every sub-disk
    uint32_t code;
    uint32_t message;
    bool active;  // afterwards
  } cases[] = {
      {"RAID-5, two columns stalled", LdmVolType::kRaid5, {0, 1, 2, 3},
       {LdmDisk::kDynamic, LdmDisk::kStalled, LdmDisk::kStalled, LdmDisk::kDynamic}, {0x2}, 0, 0x109010, 7810, false},
      {"RAID-5, one column stalled", LdmVolType::kRaid5, {0, 1, 2, 3},
       {LdmDisk::kDynamic, LdmDisk::kStalled, LdmDisk::kDynamic, LdmDisk::kDynamic}, {0x2}, 0, 0, 0, true},
      {"RAID-5 over a missing disk", LdmVolType::kRaid5, {0, 1, 2, 3},
       {LdmDisk::kDynamic, LdmDisk::kMissing, LdmDisk::kDynamic, LdmDisk::kDynamic}, {0x2}, 0, 0x10900D, 2551, false},
      {"a mirror with a resyncing plex", LdmVolType::kMirror, {0, 1}, {LdmDisk::kDynamic, LdmDisk::kDynamic},
       {0, 0x2}, 0, 0, 0, true},
      {"a mirror with both plexes stale", LdmVolType::kMirror, {0, 1}, {LdmDisk::kStalled, LdmDisk::kStalled},
       {0, 0x2}, 0, 0x109010, 7811, false},
      // Only RAID-5 and mirrors are marked active: the mark stays.
      {"a spanned volume to regenerate", LdmVolType::kSpanned, {0, 1}, {LdmDisk::kDynamic, LdmDisk::kDynamic}, {0},
       0x08, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(std::vector<uint64_t>(c.disks.size(), 8192));
    const bool mirror = c.layout == LdmVolType::kMirror;
    const Record v = rig.Make(c.layout, 1024, c.disks, mirror ? 1 : 0,
                              mirror ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{});
    ASSERT_TRUE(v);
    // The damage is done after the volume is made, because making it needs dynamic disks.
    for (size_t i = 0; i < c.kinds.size(); ++i) rig.disks[i]->kind = c.kinds[i];
    for (size_t i = 0; i < c.plexFlags.size(); ++i) rig.group->FindPlexByNumber(v, static_cast<uint32_t>(i + 1))->Data().plex.flags = c.plexFlags[i];
    for (const Record& s : SubDisks(v)) s->Data().subDisk.flags = c.subDiskFlags;
    const auto before = Contents(*rig.group);
    const Common::Error error = rig.group->ReactivateVolume(v);
    EXPECT_EQ(error.Code(), c.code);
    // The refusing rows must leave the records alone. The accepted ones are not compared, as
    // clearing the marks changes them.
    if (c.message != 0) {
      EXPECT_TRUE(error.Text() == Text(c.message));
      EXPECT_TRUE(Contents(*rig.group) == before);
    }
    // Active is read from the marks in the records and not from the disks: in the row with one
    // stalled RAID-5 column the disk is still stalled afterwards, and yet the volume counts as
    // active.
    EXPECT_EQ(rig.group->IsVolumeActive(v), c.active);
    if (c.layout == LdmVolType::kSpanned) {
      for (const Record& s : SubDisks(v)) EXPECT_EQ(s->Data().subDisk.flags, 0x08u);
    }
  }
}

TEST(LdmReactivate, MarkingSetsActiveTextsAndClearsEveryMark) {
  Rig rig({8192, 8192});
  const Record v = rig.Make(LdmVolType::kMirror, 1024, {0, 1}, 1, {0, 1});
  std::memcpy(v->Data().volume.state, "SYNCHRONIZE", 12);
  const Record p = rig.group->FindPlexByNumber(v, 1);
  std::memcpy(p->Data().plex.state, "STALE", 6);
  // One mark and one bit that is no mark. Marking clears 0x8 and has to leave 0x40 standing.
  rig.group->FindPlexByNumber(v, 2)->Data().plex.flags = 0x8 | 0x40;
  EXPECT_FALSE(rig.group->IsVolumeActive(v));
  rig.group->MarkVolumeActive(v);
  EXPECT_TRUE(rig.group->IsVolumeActive(v));
  // The length of 7 includes the terminator. A plain literal would end before it, and the test
  // would not notice if the terminator were never written over the old text.
  EXPECT_EQ(std::string(v->Data().volume.state, 7), std::string("ACTIVE\0", 7));
  // The rest of the field stays as it was.
  EXPECT_EQ(std::string(v->Data().volume.state + 7, 4), "NIZE");
  EXPECT_EQ(std::string(p->Data().plex.state, 7), std::string("ACTIVE\0", 7));
  EXPECT_EQ(rig.group->FindPlexByNumber(v, 2)->Data().plex.flags, 0x40u);
  // Marking an active volume again draws no commit id, so repeated calls do not make the group
  // look changed.
  const uint64_t counter = rig.group->commitCounter;
  rig.group->MarkVolumeActive(v);
  EXPECT_EQ(rig.group->commitCounter, counter);
  // An empty record gives an empty result and no throw. The plexes of this mirror are concatenated
  // and have column 0 alone, so asking for column 1 finds nothing either.
  EXPECT_FALSE(rig.group->FindColumnSubdisk(Record(), 0));
  EXPECT_TRUE(rig.group->FindColumnSubdisk(v, 0));
  EXPECT_FALSE(rig.group->FindColumnSubdisk(v, 1));
}

}  // namespace
