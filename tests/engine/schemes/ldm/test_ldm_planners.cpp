// The grow and mirror-plex planners over groups built in memory: which
// disks give how much to which plex, the size a growth reaches, and where
// they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_plan.h"
#include "tests/engine/schemes/ldm/ldm_memory_rig.h"

namespace {

using namespace LdmMemory;
using Fdisk::LdmCandidateList;
using Fdisk::LdmSpaceCandidate;
using Fdisk::LdmSpaceRequest;
using Plan = std::vector<LdmSpaceRequest>;

// The code these tests expect from both planners when they refuse: for example for a growth of
// zero, a full own disk whose volume may not change type, or too little room for a new plex.
constexpr uint32_t kPlannerError = 0x109017;

// An expected plan entry in short form. `disk` is a small number instead of a record id: either
// the index on the rig, or the position in the group's order that ToRig turns into that index.
struct Entry {
  size_t disk;
  uint64_t size;
  uint32_t plex, index;
};

// Turns a plan into text so that two plans compare as strings and a mismatch is readable. Each
// DiskId is looked up among the rig's record ids: 2000 sectors on rig disk 1 for plex 0 and index
// 0 print as {1,2000,0,0}.
std::string Show(const Rig& rig, const Plan& plan) {
  std::string out;
  for (const LdmSpaceRequest& r : plan) {
    // 99 is no index on these small rigs, so a request whose id matches no record prints a disk
    // that no expected entry names, and the comparison fails.
    size_t disk = 99;
    for (size_t i = 0; i < rig.records.size(); ++i)
      if (rig.Rid(i) == r.DiskId) disk = i;
    out += "{" + std::to_string(disk) + "," + std::to_string(r.Size) + "," + std::to_string(r.PlexNumber) + "," +
           std::to_string(r.Index) + "}";
  }
  return out;
}

// Builds real requests from the expected entries and prints them with the overload above, so both
// sides of a comparison go through the same id lookup and the same format.
std::string Show(const Rig& rig, const std::vector<Entry>& entries) {
  Plan plan;
  for (const Entry& e : entries) {
    LdmSpaceRequest r;
    r.DiskId = rig.Rid(e.disk);
    r.Size = e.size;
    r.PlexNumber = e.plex;
    r.Index = e.index;
    plan.push_back(r);
  }
  return Show(rig, plan);
}

// Clears the whole field before copying, so nothing of a longer old name stays behind the new one.
// At most size - 1 characters are copied, which keeps the last byte as terminator. The tests use
// it because the plex numbers they expect follow the number at the end of the name.
void Rename(const Record& plex, const char* name) {
  std::memset(plex->Data().name, 0, sizeof plex->Data().name);
  std::strncpy(plex->Data().name, name, sizeof plex->Data().name - 1);
}

// Fills the rest of a disk so nothing is free on it.
void Fill(Rig& rig, size_t disk) {
  // One simple volume of exactly the free size uses up the disk. A disk that is already full is
  // left alone, as there are no sectors to make a volume from.
  const uint64_t free = rig.Free(disk);
  if (free > 0) rig.Make(LdmVolType::kSimple, free, {disk});
}

// The group lists its disks newest first: `others` are given in the
// group's order and put on the rig the other way round, and an expected
// entry names them 1, 2, 3 in that order (0 is the volume's own disk).
std::vector<uint64_t> InGroupOrder(uint64_t own, const std::vector<uint64_t>& others) {
  // The own disk stays at index 0 and the others follow reversed: own 13000 with others {4000,
  // 2500} gives {13000, 2500, 4000}, so the group's first other disk is rig disk 2.
  std::vector<uint64_t> sizes{own};
  sizes.insert(sizes.end(), others.rbegin(), others.rend());
  return sizes;
}

// The inverse mapping for expected entries, which must match InGroupOrder. With two others, disk 1
// becomes 2 + 1 - 1 = 2 and disk 2 becomes 1, while 0 keeps its meaning as the volume's own disk.
std::vector<Entry> ToRig(std::vector<Entry> entries, size_t others) {
  for (Entry& e : entries)
    if (e.disk != 0) e.disk = others + 1 - e.disk;
  return entries;
}

// Runs one table of growths over a 10000-sector volume on disk 0. The own disk's free space is
// used before the others, and the strategy matters just for the rest: after 3000 own sectors of a
// growth of 5000, 2000 remain, and first fit takes the 4000 disk while best fit takes the 2500
// one.
TEST(LdmGrowPlanner, SimpleVolumesTakeTheirOwnDisksThenTheOthers) {
  struct Case {
    const char* what;
    uint64_t own;                 // free sectors of disk 0 beside the 10000-sector volume
    std::vector<uint64_t> others;  // in the group's order
    uint64_t growth;
    uint32_t strategy;
    bool modifyType;
    uint32_t code;
    std::vector<Entry> plan;  // plex number 1 for the volume's own plex
    uint64_t reached;         // growth the plan reaches
  };
  // When no single disk holds the rest, the largest is taken whole and the search goes on with
  // what remains. For 6000 over {1000, 4000, 3000}, 4000 is taken first, then 2000 of the 3000
  // disk, and the 1000 disk is not used. With {1000, 2000} for 10000 both are taken whole and the
  // size comes back as 13000.
  const Case cases[] = {
      {"first fit takes the first disk that holds the rest", 3000, {4000, 2500}, 5000, 0, true, 0,
       {{0, 3000, 1, 0}, {1, 2000, 0, 0}}, 5000},
      {"best fit takes the smallest disk that holds the rest", 3000, {4000, 2500}, 5000, 1, true, 0,
       {{0, 3000, 1, 0}, {2, 2000, 0, 0}}, 5000},
      {"the largest are taken whole, the plan keeps list order", 0, {1000, 4000, 3000}, 6000, 0, true, 0,
       {{2, 4000, 0, 0}, {3, 2000, 0, 0}}, 6000},
      {"the same with best fit", 0, {1000, 4000, 3000}, 6000, 1, true, 0, {{2, 4000, 0, 0}, {3, 2000, 0, 0}}, 6000},
      {"the others hold less: every one whole, a smaller size", 0, {1000, 2000}, 10000, 0, true, 0,
       {{1, 1000, 0, 0}, {2, 2000, 0, 0}}, 3000},
      {"own disk full and the type may not change", 0, {4000}, 1000, 0, false, kPlannerError, {}, 0},
      {"one sector more than the volume", 3000, {}, 1, 0, false, 0, {{0, 1, 1, 0}}, 1},
      {"no growth at all", 3000, {}, 0, 0, true, kPlannerError, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(InGroupOrder(10000 + c.own, c.others));
    const Record v = rig.Make(LdmVolType::kSimple, 10000, {0});
    ASSERT_TRUE(v);
    // Entries on the volume's own disk are expected with plex number 1, the number this name ends
    // in. Entries on other disks carry 0.
    Rename(Plexes(v)[0], "Volume1-01");
    // `size` goes both ways: it enters as the wanted total, not as the growth, and on success
    // holds the total that the plan reaches.
    uint64_t size = 10000 + c.growth;
    Plan plan;
    const Common::Error e =
        Fdisk::PlanLdmVolumeGrow(*rig.group, v, size, c.modifyType, c.strategy, plan, Plain());
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(Show(rig, plan), Show(rig, ToRig(c.plan, c.others.size())));
    // After a refusal the size must still be the one asked for, so the table's `reached` is
    // ignored when a code is expected.
    EXPECT_EQ(size, 10000 + (c.code ? c.growth : c.reached));
  }
}

// Four disks, one possible target. The volume fills disk 0, so the 300 extra sectors must go
// elsewhere, and the plan has to pass over the missing disk and the one with other sectors and
// pick the stalled disk 2.
TEST(LdmGrowPlanner, WhichOtherDisksQualify) {
  // Disk 1 missing, disk 2 stalled, and a disk of another sector size.
  Rig rig({1000, 500, 500});
  const Record v = rig.Make(LdmVolType::kSimple, 1000, {0});
  // A disk that stops being plainly dynamic keeps the free space last seen.
  for (size_t i = 0; i < 3; ++i) rig.Free(i);
  rig.disks[1]->kind = LdmDisk::kMissing;
  rig.disks[2]->kind = LdmDisk::kStalled;
  // A 512-byte disk in the group: its free space counts in other sectors.
  WiseObject<Fdisk::SimpleDisk> small(new SizedDisk(kLogicalStart + 5000, 512));
  // This disk has more than the 300 sectors needed and joins the group last. If its sector size
  // were not looked at, it would be the first that fits in a newest-first list, so its absence
  // from the plan is a real test.
  WiseObject<LdmDisk> other = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(small), rig.machine.DriverLink());
  other->SetId(Fdisk::InternalID(9u));
  std::strcpy(other->diskId, "00000090-1111-4222-8333-000000000009");
  other->kind = LdmDisk::kDynamic;
  other->logicalStart = kLogicalStart;
  other->logicalSize = 4000;
  rig.group->AddDisk(other);
  // Requests name disks by record id, so the added disk needs a record and the link to it. The
  // record is made from the disk's id text, which therefore has to be set before this line.
  other->diskRecordId = rig.group->NewDiskRecord(other->diskId)->GetRid();
  uint64_t size = 1300;
  Plan plan;
  ASSERT_EQ(Fdisk::PlanLdmVolumeGrow(*rig.group, v, size, true, 0, plan, Plain()).Code(), 0u);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].DiskId, rig.Rid(2));
  EXPECT_EQ(plan[0].Size, 300u);
}

// With the bit 0x800000 set in its flags, the volume grows just into the space directly behind it.
// On a disk of 11000 sectors with a volume of 10000, a wish for 15000 ends at 11000, and the 50000
// sectors of disk 1 stay out of the plan.
TEST(LdmGrowPlanner, RetainedVolumesGrowOnlyBehindThemselves) {
  {
    Rig rig({11000, 50000});
    const Record v = rig.Make(LdmVolType::kSimple, 10000, {0});
    v->Data().volume.flags |= 0x800000;
    uint64_t size = 15000;
    Plan plan;
    ASSERT_EQ(Fdisk::PlanLdmVolumeGrow(*rig.group, v, size, false, 0, plan, Plain()).Code(), 0u);
    EXPECT_EQ(Show(rig, plan), Show(rig, std::vector<Entry>{{0, 1000, 0, 0}}));
    EXPECT_EQ(size, 11000u);
  }
  {
    Rig rig({11000, 50000});
    const Record v = rig.Make(LdmVolType::kSimple, 10000, {0});
    // This second volume uses up the 1000 sectors left on disk 0. The planner then still reports
    // success, but with an empty plan and the size left at 15000, so a caller has to look at the
    // plan and not just at the code or the size.
    rig.Make(LdmVolType::kSimple, 1000, {0});
    v->Data().volume.flags |= 0x800000;
    uint64_t size = 15000;
    Plan plan;
    ASSERT_EQ(Fdisk::PlanLdmVolumeGrow(*rig.group, v, size, false, 0, plan, Plain()).Code(), 0u);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(size, 15000u);
  }
}

// Layouts with several columns or plexes grow by the same amount on each disk. In the first case
// 5000 over three columns would be 1666 each, the smallest disk has 1000 free, and full rows of
// 128 make that 7 * 128 = 896. The stripe gains 3 * 896 = 2688, the RAID-5 volume just 2 * 896 =
// 1792. For the mirrored stripes 600 over two columns is 300, rounded down to 256.
TEST(LdmGrowPlanner, StripedMirroredAndParityVolumes) {
  struct Case {
    const char* what;
    LdmVolType layout;
    std::vector<uint64_t> disks;
    uint64_t volume;
    uint32_t mirrors;
    std::vector<uint32_t> plexes;
    bool fillFirst;
    uint64_t growth;
    size_t entries;
    uint64_t each;
    int64_t reached;  // -1: the size is left as asked
  };
  // Ten times the 128-sector stripe unit, so the volumes themselves start out with full rows and
  // only the growth is rounded.
  const uint64_t col = 1280;
  const Case cases[] = {
      {"stripe capped by the smallest and rounded to full rows", LdmVolType::kStripe,
       {col + 1000, col + 1200, col + 1500}, 3 * col, 0, {}, false, 5000, 3, 896, 2688},
      {"RAID-5 keeps one column for parity", LdmVolType::kRaid5, {col + 1000, col + 1200, col + 1500}, 2 * col, 0,
       {}, false, 5000, 3, 896, 1792},
      {"less than one stripe row plans nothing on every column", LdmVolType::kStripe,
       {col + 1000, col + 1000}, 2 * col, 0, {}, false, 100, 2, 0, 0},
      {"a mirror grows by what its smallest plex disk holds", LdmVolType::kMirror, {1700, 1300}, 1000, 1, {0, 1}, false,
       500, 2, 300, 300},
      {"a mirror whose one plex disk is full has no plan", LdmVolType::kMirror, {1000, 1300}, 1000, 1, {0, 1}, true, 500,
       0, 0, 0},
      {"mirrored stripes round each plex on its own", LdmVolType::kRaid01, {col + 1000, col + 1000, col + 1000, col + 1000},
       2 * col, 1, {0, 0, 1, 1}, false, 600, 4, 256, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.disks);
    const Record v = rig.Make(c.layout, c.volume, [&] {
      std::vector<size_t> all;
      for (size_t i = 0; i < c.disks.size(); ++i) all.push_back(i);
      return all;
    }(), c.mirrors, c.plexes);
    ASSERT_TRUE(v);
    if (c.fillFirst) Fill(rig, 0);
    // The starting size is what the group reports for the finished volume, so wanted and reached
    // sizes are measured from the same base.
    const uint64_t current = rig.group->GetVolumeSize(v);
    uint64_t size = current + c.growth;
    Plan plan;
    // Success is expected in every row, also where nothing can grow. The two kinds of nothing
    // differ: less than one stripe row gives an entry of size 0 for each column, a full mirror
    // disk gives no entries.
    ASSERT_EQ(Fdisk::PlanLdmVolumeGrow(*rig.group, v, size, true, 0, plan, Plain()).Code(), 0u);
    ASSERT_EQ(plan.size(), c.entries);
    std::vector<uint32_t> numbers;
    for (const LdmSpaceRequest& r : plan) {
      EXPECT_EQ(r.Size, c.each);
      numbers.push_back(r.PlexNumber);
    }
    // Entries have to come plex by plex, both columns of the first plex before those of the
    // second. The numbers are read from the plexes, so the test does not depend on how the rig
    // numbers them.
    if (c.layout == LdmVolType::kRaid01) {
      const std::vector<Record> plexes = Plexes(v);
      const uint32_t a = plexes[0]->GetPlexNumber(), b = plexes[1]->GetPlexNumber();
      EXPECT_EQ(numbers, (std::vector<uint32_t>{a, a, b, b}));
    }
    // Each side of a mirror is a plex of its own, so its two entries must not share a number.
    if (c.layout == LdmVolType::kMirror && c.entries == 2) {
      EXPECT_NE(numbers[0], numbers[1]);
    }
    // Three outcomes: -1 and an empty plan both leave the size as asked, otherwise it is the old
    // size plus `reached`. The growth of 100 below one row has two entries and reaches 0, so its
    // size falls back to the current one.
    EXPECT_EQ(size, c.reached < 0 ? current + c.growth
                                  : current + (c.entries ? static_cast<uint64_t>(c.reached) : c.growth));
  }
}

// Makes a candidate list with nothing selected. The id is the position, and the sizes differ
// within each list, so Chosen can tell the candidates apart by size alone.
LdmCandidateList Candidates(const std::vector<uint64_t>& sizes) {
  LdmCandidateList list;
  for (size_t i = 0; i < sizes.size(); ++i) {
    LdmSpaceCandidate c;
    c.DiskId = i;
    c.Size = sizes[i];
    list.push_back(c);
  }
  return list;
}

// Gives the sizes of the selected candidates in list order, not in the order in which they were
// picked.
std::vector<uint64_t> Chosen(const LdmCandidateList& list) {
  std::vector<uint64_t> out;
  for (const LdmSpaceCandidate& c : list)
    if (c.Selected) out.push_back(c.Size);
  return out;
}

// Covers two helpers below the planners. ChooseColumnDisks marks the disks for a size of 1200: two
// columns of 600 from the largest disks (strategy 0) or from the smallest that hold 600 (strategy
// 1), or three columns of 400 (strategy 2). AssignPlexNumbers then numbers what is marked.
TEST(LdmPlannerCandidates, ColumnDisksAndPlexNumbers) {
  struct Case {
    uint32_t strategy;
    uint64_t perColumn;
    uint32_t columns;
    std::vector<uint64_t> chosen;
  };
  const Case cases[] = {
      {0, 600, 2, {900, 800}},
      {1, 600, 2, {800, 700}},
      {2, 400, 3, {900, 800, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    LdmCandidateList list = Candidates({900, 800, 700, 300});
    uint64_t per = 0;
    uint32_t columns = 0;
    ASSERT_TRUE(Fdisk::ChooseColumnDisks(list, 1200, 100, 2, 3, 0, c.strategy, per, columns));
    EXPECT_EQ(per, c.perColumn);
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(Chosen(list), c.chosen);
  }
  // Two columns of 600 cannot be placed, since the second disk has just 100. A refusal must leave
  // no candidate marked, or a later step would treat the list as a choice.
  LdmCandidateList none = Candidates({900, 100});
  uint64_t per = 0;
  uint32_t columns = 0;
  EXPECT_FALSE(Fdisk::ChooseColumnDisks(none, 1200, 100, 2, 2, 0, 0, per, columns));
  EXPECT_TRUE(Chosen(none).empty());

  // The first candidate stays unselected, so the results also show that AssignPlexNumbers skips
  // it: two are counted, and numbering starts at the second.
  LdmCandidateList mirror = Candidates({10, 20, 30});
  std::next(mirror.begin())->Selected = true;
  std::next(mirror.begin(), 2)->Selected = true;
  // Copied before the first call, because AssignPlexNumbers writes into the list it is given.
  LdmCandidateList stripe = mirror;
  uint32_t counter = 3;
  EXPECT_EQ(Fdisk::AssignPlexNumbers(mirror, 50, LdmVolType::kMirror, counter), 2u);
  // Mirror disks get a plex number each, here 3 and 4, yet the counter ends at 6. Do not take its
  // final value for the last number plus one.
  EXPECT_EQ(counter, 6u);
  EXPECT_EQ(std::next(mirror.begin())->PlexNumber, 3u);
  EXPECT_EQ(std::next(mirror.begin(), 2)->PlexNumber, 4u);
  counter = 3;
  // Stripe columns share plex number 3 and are told apart by their index, 0 and 1. The sizes
  // become the 50 passed in, even though these candidates started with 20 and 30.
  EXPECT_EQ(Fdisk::AssignPlexNumbers(stripe, 50, LdmVolType::kStripe, counter), 2u);
  EXPECT_EQ(counter, 4u);
  EXPECT_EQ(std::next(stripe.begin())->Index, 0u);
  EXPECT_EQ(std::next(stripe.begin(), 2)->Index, 1u);
  EXPECT_EQ(std::next(stripe.begin(), 2)->PlexNumber, 3u);
  EXPECT_EQ(Chosen(stripe), (std::vector<uint64_t>{50, 50}));
}

// New plexes for a simple volume, built from pieces on several disks and indexed from 1. With
// {6000, 3000, 2000} for 10000 the first two go in whole and the last gives 1000. Best fit over
// {6000, 9000, 5000} takes 9000 and then the smallest disk that holds the remaining 1000.
TEST(LdmPlexPlanner, ConcatenatedPlexesByStrategy) {
  struct Case {
    const char* what;
    std::vector<uint64_t> others;  // free sectors of disks 1, 2, 3 in the group's order
    uint64_t volume;
    uint32_t strategy;
    uint32_t code;
    std::vector<Entry> plan;  // plex number 2: the volume has plex 1
  };
  // The even spread gives small disks up whole and shifts the rest: 9000 / 3 is 3000, two disks
  // have just 1000, so the third carries 7000. For 10000 over three equal disks the share is 3333
  // and the odd sector goes to the first, 3334.
  const Case cases[] = {
      {"one disk holds the whole plex", {6000, 3000, 15000}, 10000, 0, 0, {{3, 10000, 2, 1}}},
      {"largest first, the last disk gives the rest", {6000, 3000, 2000}, 10000, 0, 0,
       {{1, 6000, 2, 1}, {2, 3000, 2, 2}, {3, 1000, 2, 3}}},
      {"best fit, the smallest that holds the rest", {6000, 9000, 5000}, 10000, 1, 0, {{2, 9000, 2, 1}, {3, 1000, 2, 2}}},
      {"even spread around small disks", {1000, 1000, 10000}, 9000, 2, 0,
       {{1, 1000, 2, 1}, {2, 1000, 2, 2}, {3, 7000, 2, 3}}},
      {"even spread over equal disks", {10000, 10000, 10000}, 9000, 2, 0,
       {{1, 3000, 2, 1}, {2, 3000, 2, 2}, {3, 3000, 2, 3}}},
      {"the first taken keeps the remainder", {10000, 10000, 10000}, 10000, 2, 0,
       {{1, 3334, 2, 1}, {2, 3333, 2, 2}, {3, 3333, 2, 3}}},
      {"not enough together", {3000, 3000, 3000}, 10000, 0, kPlannerError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The own disk is exactly as large as the volume. The other disks' space alone decides the
    // result.
    Rig rig(InGroupOrder(c.volume, c.others));
    const Record v = rig.Make(LdmVolType::kSimple, c.volume, {0});
    ASSERT_TRUE(v);
    Rename(Plexes(v)[0], "Volume1-01");
    Plan plan;
    EXPECT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, c.strategy, plan, Plain()).Code(), c.code);
    EXPECT_EQ(Show(rig, plan), Show(rig, ToRig(c.plan, c.others.size())));
  }
}

// Four separate groups: which plex number is free, which disks may carry the plex, what a striped
// plex looks like, and a layout that is refused.
TEST(LdmPlexPlanner, NumbersDisksAndShapes) {
  {
    // Plexes 1 and 3 leave 2 free; 1 and 2 give 3.
    Rig rig({1000, 1000, 1000});
    const Record v = rig.Make(LdmVolType::kMirror, 500, {0, 1}, 1, {0, 1});
    Rename(Plexes(v)[0], "Volume1-01");
    Rename(Plexes(v)[1], "Volume1-03");
    Plan plan;
    ASSERT_TRUE(v);
    ASSERT_EQ(rig.group->GetVolumeType(v), LdmVolType::kMirror);
    ASSERT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, 0, plan, Plain()).Code(), 0u);
    EXPECT_EQ(Show(rig, plan), Show(rig, std::vector<Entry>{{2, 500, 2, 1}}));
    Rename(Plexes(v)[1], "Volume1-02");
    // The same `plan` goes in again with its old entry. One entry is expected, so the planner must
    // replace the contents and not append to them.
    ASSERT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, 0, plan, Plain()).Code(), 0u);
    EXPECT_EQ(Show(rig, plan), Show(rig, std::vector<Entry>{{2, 500, 3, 1}}));
    // Only the volume's own disks allowed: nothing can carry the plex.
    Plan own(1);
    // A non-empty disk list limits the choice to the disks named in it, whereas the empty list of
    // the calls above lets the planner use the group's other disks.
    own[0].DiskId = rig.Rid(0);
    EXPECT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, own, 0, plan, Plain()).Code(), kPlannerError);
  }
  {
    // The volume's disk has room but never carries its mirror; a missing
    // disk never does, a stalled one may.
    Rig rig({5000, 5000, 5000});
    const Record v = rig.Make(LdmVolType::kSimple, 500, {0});
    for (size_t i = 0; i < 3; ++i) rig.Free(i);
    rig.disks[1]->kind = LdmDisk::kMissing;
    rig.disks[2]->kind = LdmDisk::kStalled;
    Plan plan;
    ASSERT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, 0, plan, Plain()).Code(), 0u);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].DiskId, rig.Rid(2));
    // Now disk 0 is the last one present with free space, and since the volume lives there the
    // planner has to refuse.
    rig.disks[2]->kind = LdmDisk::kMissing;
    EXPECT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, 0, plan, Plain()).Code(), kPlannerError);
  }
  {
    // A striped volume's new plex: as many columns, each the column length
    // rounded down to the stripe size, indexed from 0.
    Rig rig({3000, 3000, 3000, 3000, 3000, 3000});
    const Record v = rig.Make(LdmVolType::kStripe, 3 * 1000, {0, 1, 2});
    ASSERT_TRUE(v);
    // The length is asked from the group, as the expectation below is built on it. Integer
    // division drops the part row: a length of 1000 would give 1000 / 128 * 128 = 896.
    const uint64_t length = rig.group->GetColumnLength(Plexes(v)[0]);
    Plan plan;
    ASSERT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, 0, plan, Plain()).Code(), 0u);
    ASSERT_EQ(plan.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      // Newest disks come first, so columns 0, 1 and 2 land on rig disks 5, 4 and 3.
      EXPECT_EQ(plan[i].DiskId, rig.Rid(5 - i));
      EXPECT_EQ(plan[i].Size, length / 128 * 128);
      EXPECT_EQ(plan[i].Index, i);
    }
  }
  {
    Rig rig({3000, 3000, 3000, 3000});
    // Disk 3 is empty and its 3000 sectors could hold 2560 in one piece, so the refusal comes from
    // the RAID-5 layout and not from a lack of space.
    const Record v = rig.Make(LdmVolType::kRaid5, 2 * 1280, {0, 1, 2});
    Plan plan;
    EXPECT_EQ(Fdisk::PlanLdmMirrorPlex(*rig.group, v, {}, 0, plan, Plain()).Code(), kPlannerError);
    EXPECT_TRUE(plan.empty());
  }
}

}  // namespace
