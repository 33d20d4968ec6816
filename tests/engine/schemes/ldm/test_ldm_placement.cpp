// Where a new dynamic volume goes when the caller names no disks: the
// candidate list operations and the placement of every kind, over groups
// built in memory (4096-byte sectors, so every free extent here is at least
// the 256-sector minimum).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_placement.h"
#include "tests/engine/schemes/ldm/ldm_memory_group.h"

namespace {

using Fdisk::LdmCandidateList;
using Fdisk::LdmSpaceCandidate;
using Fdisk::LdmSpaceRequest;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;

// One planned extent: the disk by its place in the group's order.
struct Entry {
  size_t disk;
  uint64_t size;
  // Mirror copies differ in the plex number, and the columns of a stripe differ in the index
  // within one plex.
  uint32_t plex;
  uint32_t index;
};

// Comparing text checks length, order and every field at once, and a failure prints both plans in
// readable form. One entry of 4000 sectors on the first disk gives "[0 4000 p0 i0]".
std::string Show(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries)
    out += "[" + std::to_string(e.disk) + " " + std::to_string(e.size) + " p" + std::to_string(e.plex) + " i" +
           std::to_string(e.index) + "]";
  return out;
}

// Translates the disk ids of a plan into positions in the group, so the tables can be written
// without knowing the ids. The order of the plan is kept and therefore tested too.
std::vector<Entry> Named(const LdmRig::MemoryGroup& rig, const std::vector<LdmSpaceRequest>& plan) {
  std::vector<Entry> out;
  for (const LdmSpaceRequest& r : plan) {
    // Stays 99 when no disk of the group has the id. No expected plan holds that number, so the
    // comparison then fails.
    size_t disk = 99;
    for (size_t i = 0; i < rig.records.size(); ++i)
      if (rig.Rid(i) == r.DiskId) disk = i;
    out.push_back(Entry{disk, r.Size, r.PlexNumber, r.Index});
  }
  return out;
}

TEST(LdmPlacement, EveryKindOverGroupsInMemory) {
  // The strategy values as the planner takes them. First fit goes by group order, best fit takes
  // the smallest disks that suffice, and spread uses as many disks as it can.
  constexpr uint32_t kFirst = 0, kBest = 1, kSpread = 2;
  struct Case {
    const char* what;
    std::vector<uint64_t> free;  // in the group's disk order
    LdmVolType kind;
    uint64_t size;
    // Counts the copies beyond the first: 1 gives two plexes, 2 gives three.
    uint32_t mirrors;
    uint32_t stripe;
    uint32_t strategy;
    // Zero means success. In this table 0x1090C5 is a simple volume that no single disk holds,
    // 0x1090C6 a size that does not fit although there are enough disks, 0x1090C7 too few usable
    // disks, and 0x109017 an unknown kind.
    uint32_t code;
    // Listed in the group's disk order, not in the order of picking. Spanning 10000 over 1000,
    // 4000 and 8000 uses up the 8000 disk first and takes the other 2000 from the 4000 disk, yet
    // the 4000 disk comes first.
    std::vector<Entry> plan;
  };
  // Even spread over 1000, 4000 and 8000: a third of 10000 exceeds the first disk, which gives its
  // 1000; half of the remaining 9000 exceeds the second, which gives 4000; the last takes 5000.
  // Column sizes are rounded down to whole stripe units, so 1500 over two columns with a unit of
  // 1000 gives 0. RAID-5 spends one column on parity: 8000 over three disks is 4000 each.
  const std::vector<Case> cases = {
      {"simple first fit", {5000, 3000, 10000}, LdmVolType::kSimple, 4000, 0, 0, kFirst, 0, {{0, 4000, 0, 0}}},
      {"simple best fit", {5000, 3000, 10000}, LdmVolType::kSimple, 4000, 0, 0, kBest, 0, {{0, 4000, 0, 0}}},
      {"simple only one holds it", {5000, 3000, 10000}, LdmVolType::kSimple, 6000, 0, 0, kBest, 0, {{2, 6000, 0, 0}}},
      {"simple best fit differs", {9000, 5000, 10000}, LdmVolType::kSimple, 4000, 0, 0, kBest, 0, {{1, 4000, 0, 0}}},
      {"simple nowhere", {5000, 3000}, LdmVolType::kSimple, 6000, 0, 0, kFirst, 0x1090C5, {}},
      {"spanned largest first", {1000, 4000, 8000}, LdmVolType::kSpanned, 10000, 0, 0, kFirst, 0,
       {{1, 2000, 0, 0}, {2, 8000, 0, 0}}},
      {"spanned largest first, best fit", {1000, 4000, 8000}, LdmVolType::kSpanned, 10000, 0, 0, kBest, 0,
       {{1, 2000, 0, 0}, {2, 8000, 0, 0}}},
      {"spanned even spread", {1000, 4000, 8000}, LdmVolType::kSpanned, 10000, 0, 0, kSpread, 0,
       {{0, 1000, 0, 0}, {1, 4000, 0, 0}, {2, 5000, 0, 0}}},
      {"spanned even spread remainder", {3000, 3000, 3000}, LdmVolType::kSpanned, 1000, 0, 0, kSpread, 0,
       {{0, 334, 0, 0}, {1, 333, 0, 0}, {2, 333, 0, 0}}},
      {"spanned fits one, first fit", {5000, 3500, 8000}, LdmVolType::kSpanned, 3000, 0, 0, kFirst, 0,
       {{0, 3000, 0, 0}}},
      {"spanned fits one, best fit", {5000, 3500, 8000}, LdmVolType::kSpanned, 3000, 0, 0, kBest, 0,
       {{1, 3000, 0, 0}}},
      {"spanned too big", {1000, 4000}, LdmVolType::kSpanned, 6000, 0, 0, kFirst, 0x1090C6, {}},
      {"spanned no disk", {}, LdmVolType::kSpanned, 6000, 0, 0, kFirst, 0x1090C7, {}},
      {"mirror first fit", {9000, 5000, 7000}, LdmVolType::kMirror, 5000, 1, 0, kFirst, 0,
       {{0, 5000, 0, 0}, {1, 5000, 1, 0}}},
      {"mirror best fit", {9000, 5000, 7000}, LdmVolType::kMirror, 5000, 1, 0, kBest, 0,
       {{1, 5000, 0, 0}, {2, 5000, 1, 0}}},
      {"mirror three plexes", {9000, 5000, 7000}, LdmVolType::kMirror, 5000, 2, 0, kFirst, 0,
       {{0, 5000, 0, 0}, {1, 5000, 1, 0}, {2, 5000, 2, 0}}},
      {"mirror more plexes than disks", {9000, 5000}, LdmVolType::kMirror, 5000, 2, 0, kFirst, 0x1090C7, {}},
      // Enough disks and space in total, but one disk holds the size.
      {"mirror fewer candidates than plexes", {9000, 3000, 3000}, LdmVolType::kMirror, 5000, 1, 0, kFirst, 0x1090C7,
       {}},
      {"mirror fewer candidates, best fit", {9000, 3000, 3000}, LdmVolType::kMirror, 5000, 1, 0, kBest, 0x1090C7, {}},
      {"mirror nobody holds it", {3000, 3000}, LdmVolType::kMirror, 5000, 1, 0, kFirst, 0x1090C6, {}},
      {"stripe two columns first fit", {9000, 8000, 7000, 3000}, LdmVolType::kStripe, 12000, 0, 1000, kFirst, 0,
       {{0, 6000, 0, 0}, {1, 6000, 0, 1}}},
      {"stripe two columns best fit", {9000, 8000, 7000, 3000}, LdmVolType::kStripe, 12000, 0, 1000, kBest, 0,
       {{1, 6000, 0, 0}, {2, 6000, 0, 1}}},
      {"stripe most columns", {9000, 8000, 7000, 3000}, LdmVolType::kStripe, 12000, 0, 1000, kSpread, 0,
       {{0, 3000, 0, 0}, {1, 3000, 0, 1}, {2, 3000, 0, 2}, {3, 3000, 0, 3}}},
      {"stripe below one row", {9000, 8000, 7000}, LdmVolType::kStripe, 1500, 0, 1000, kFirst, 0,
       {{0, 0, 0, 0}, {1, 0, 0, 1}}},
      {"stripe one disk", {9000}, LdmVolType::kStripe, 1000, 0, 1000, kFirst, 0x1090C7, {}},
      {"raid5 two disks", {9000, 9000}, LdmVolType::kRaid5, 1000, 0, 1000, kFirst, 0x1090C7, {}},
      {"raid5 three columns", {9000, 8000, 7000}, LdmVolType::kRaid5, 8000, 0, 1000, kFirst, 0,
       {{0, 4000, 0, 0}, {1, 4000, 0, 1}, {2, 4000, 0, 2}}},
      {"raid5 too big", {3000, 3000, 3000}, LdmVolType::kRaid5, 10000, 0, 1000, kFirst, 0x1090C6, {}},
      {"raid01 three disks", {9000, 9000, 9000}, LdmVolType::kRaid01, 2000, 1, 1000, kFirst, 0x1090C7, {}},
      {"raid01 fifth disk stays out", {3000, 3000, 3000, 3000, 3000}, LdmVolType::kRaid01, 2000, 1, 1000, kFirst, 0,
       {{0, 1000, 0, 0}, {1, 1000, 0, 1}, {2, 1000, 1, 0}, {3, 1000, 1, 1}}},
      {"raid01 too big", {3000, 3000, 3000, 3000}, LdmVolType::kRaid01, 7000, 1, 1000, kFirst, 0x1090C6, {}},
      {"no kind", {9000}, static_cast<LdmVolType>(0), 1000, 0, 0, kFirst, 0x109017, {}},
      {"kind above 8", {9000}, static_cast<LdmVolType>(9), 1000, 0, 0, kFirst, 0x109017, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new group for each case, so nothing one case does to its disks can reach the next.
    LdmRig::MemoryGroup rig(c.free, true);
    std::vector<LdmSpaceRequest> plan;
    const Common::Error error =
        Fdisk::PlanLdmNewVolume(*rig.group, c.kind, c.size, c.mirrors, c.stripe, c.strategy, plan, LdmRig::Plain());
    EXPECT_EQ(error.Code(), c.code) << std::hex << error.Code();
    // For the failing cases this also requires that the plan stays empty.
    EXPECT_EQ(Show(Named(rig, plan)), Show(c.plan));
    for (const LdmSpaceRequest& r : plan)
      for (uint32_t w : r.Tail) EXPECT_EQ(w, 0u);
  }
}

TEST(LdmPlacement, DiskKindsAndFreeExtents) {
  // A Missing disk is never a candidate, a Stalled one is.
  {
    LdmRig::MemoryGroup rig({9000, 3000, 5000}, true);
    // The free space a disk had when it was last Dynamic stays with it.
    for (const auto& d : rig.disks) (void)d->GetTotalFreeSpace(0, LdmRig::Plain());
    // Leaves disks of 3000 and 5000 as candidates. Best fit for 2000 must then choose the Stalled
    // one, which shows that it still counts.
    rig.disks[0]->kind = Fdisk::LdmDisk::kMissing;
    rig.disks[1]->kind = Fdisk::LdmDisk::kStalled;
    std::vector<LdmSpaceRequest> plan;
    ASSERT_EQ(Fdisk::PlanLdmNewVolume(*rig.group, LdmVolType::kSimple, 2000, 0, 0, 1, plan, LdmRig::Plain()).Code(), 0u);
    EXPECT_EQ(Show(Named(rig, plan)), Show({{1, 2000, 0, 0}}));
    // Three plexes need three disks, and without the Missing one there are only two.
    EXPECT_EQ(Fdisk::PlanLdmNewVolume(*rig.group, LdmVolType::kMirror, 2000, 2, 0, 0, plan, LdmRig::Plain()).Code(),
              0x1090C7u);
  }
  // A restricted simple volume takes one free extent whole: extents of 6000
  // and 4000 sectors on one disk.
  LdmRig::MemoryGroup rig({10300}, true);
  const uint8_t zero[16] = {};
  // Creates a simple volume on the only disk and returns its record, or an empty pointer if the
  // group has none with the new id.
  auto make = [&](uint64_t size) {
    Fdisk::LdmDiskRequest r;
    r.diskRid = rig.Rid(0);
    r.size = size;
    Fdisk::InternalID id;
    EXPECT_EQ(rig.group->CreateVolume(LdmVolType::kSimple, size, 0, 0, {r}, 7, LdmRig::Plain(), zero, &id).Code(), 0u);
    // Creation reports only an id, so the record has to be looked up in the group's list.
    for (auto v = rig.group->GetRecords(); v; v = v->GetNext())
      if (v->GetKind() == Fdisk::LdmRecordData::kVolume && v->GetObjectId() == id) return v;
    return WiseObject<Fdisk::LdmRecord>();
  };
  WiseObject<Fdisk::LdmRecord> first = make(6000);
  ASSERT_TRUE(first);
  // This small volume keeps the two free extents apart. Without it, deleting the first volume
  // would leave one run of free space: 10300 - 300 = 10000 is now split into 6000 and 4000.
  ASSERT_TRUE(make(300));
  rig.group->DeleteVolume(first);
  ASSERT_EQ(rig.disks[0]->GetTotalFreeSpace(0, LdmRig::Plain()), 10000u);
  std::vector<LdmSpaceRequest> plan;
  // 5000 fits the 6000 extent but not the 4000 one.
  ASSERT_EQ(Fdisk::PlanLdmNewVolume(*rig.group, LdmVolType::kSimpleRestricted, 5000, 0, 0, 1, plan, LdmRig::Plain())
                .Code(),
            0u);
  EXPECT_EQ(Show(Named(rig, plan)), Show({{0, 5000, 0, 0}}));
  // Emptied so that the check below shows the failing call added nothing.
  plan.clear();
  // 7000 is less than the 10000 free in total but more than the largest single extent, so the
  // request must fail.
  EXPECT_EQ(Fdisk::PlanLdmNewVolume(*rig.group, LdmVolType::kSimpleRestricted, 7000, 0, 0, 0, plan, LdmRig::Plain())
                .Code(),
            0x1090C5u);
  EXPECT_TRUE(plan.empty());
}

// Builds unselected candidates with ids counting from 1 in the order of the sizes, so an expected
// pick can be read as a position in the list.
LdmCandidateList Candidates(const std::vector<uint64_t>& sizes) {
  LdmCandidateList list;
  uint64_t id = 1;
  for (uint64_t s : sizes) list.push_back(LdmSpaceCandidate{id++, false, s, 0, 0});
  return list;
}

// Lists the selected ids in list order, each followed by a space; nothing selected gives an empty
// string.
std::string Picked(const LdmCandidateList& list) {
  std::string out;
  for (const LdmSpaceCandidate& c : list)
    if (c.Selected) out += std::to_string(c.DiskId) + " ";
  return out;
}

TEST(LdmPlacement, ColumnChoiceAndPlexNumbers) {
  struct Case {
    uint32_t strategy;
    const char* picked;
    uint64_t perColumn;
    uint32_t columns;
  };
  // 1200 sectors in units of 100 over two or three columns. Two columns need 600 each, which 900,
  // 800 and 700 can hold: first fit takes the first two, best fit the smaller two. Strategy 2 goes
  // for three columns of 400, and the 300 candidate is too small for either.
  for (const Case& c : std::vector<Case>{{0, "1 2 ", 600, 2}, {1, "2 3 ", 600, 2}, {2, "1 2 3 ", 400, 3}}) {
    LdmCandidateList list = Candidates({900, 800, 700, 300});
    uint64_t per = 0;
    uint32_t columns = 0;
    ASSERT_TRUE(Fdisk::ChooseColumnDisks(list, 1200, 100, 2, 3, 0, c.strategy, per, columns));
    EXPECT_EQ(Picked(list), c.picked) << c.strategy;
    EXPECT_EQ(per, c.perColumn);
    EXPECT_EQ(columns, c.columns);
  }
  // Best fit among equal sizes drops the last ones.
  LdmCandidateList equal = Candidates({800, 900, 800, 800});
  uint64_t perEqual = 0;
  uint32_t columnsEqual = 0;
  // Two columns of 600 fit on every candidate. Best fit passes over the 900, and of the three
  // equal ones the first two, ids 1 and 3, are kept.
  ASSERT_TRUE(Fdisk::ChooseColumnDisks(equal, 1200, 100, 2, 2, 0, 1, perEqual, columnsEqual));
  EXPECT_EQ(Picked(equal), "1 3 ");
  // No count fits: nothing stays selected.
  LdmCandidateList small = Candidates({100, 100});
  uint64_t per = 0;
  uint32_t columns = 0;
  EXPECT_FALSE(Fdisk::ChooseColumnDisks(small, 1200, 100, 2, 2, 0, 0, per, columns));
  EXPECT_EQ(Picked(small), "");
  // The lowest column count lies above the highest, so there is no count to try.
  EXPECT_FALSE(Fdisk::ChooseColumnDisks(small, 1200, 100, 3, 2, 0, 0, per, columns));

  LdmCandidateList mirror = Candidates({5, 6, 7});
  // The middle candidate stays unselected and must not use up a plex number between 3 and 4.
  mirror.front().Selected = mirror.back().Selected = true;
  uint32_t counter = 3;
  EXPECT_EQ(Fdisk::AssignPlexNumbers(mirror, 50, LdmVolType::kMirror, counter), 2u);
  // The two picks take 3 and 4, and the counter still ends one beyond the next number, at 6.
  EXPECT_EQ(counter, 6u);
  EXPECT_EQ(mirror.front().PlexNumber, 3u);
  EXPECT_EQ(mirror.back().PlexNumber, 4u);
  // The size passed in replaces the candidate's own 7.
  EXPECT_EQ(mirror.back().Size, 50u);
  LdmCandidateList stripe = Candidates({5, 6});
  for (auto& s : stripe) s.Selected = true;
  counter = 3;
  // Stripe columns share one plex number and are told apart by their index, so the counter moves
  // on by just one.
  EXPECT_EQ(Fdisk::AssignPlexNumbers(stripe, 9, LdmVolType::kStripe, counter), 2u);
  EXPECT_EQ(counter, 4u);
  EXPECT_EQ(stripe.front().PlexNumber, 3u);
  EXPECT_EQ(stripe.back().PlexNumber, 3u);
  EXPECT_EQ(stripe.back().Index, 1u);
  LdmCandidateList none;
  EXPECT_EQ(Fdisk::AssignPlexNumbers(none, 9, LdmVolType::kStripe, counter), 0u);
  // The counter advances even when nothing was selected, here from 4 to 5.
  EXPECT_EQ(counter, 5u);
}

}  // namespace
