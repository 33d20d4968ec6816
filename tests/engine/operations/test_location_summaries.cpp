// Location summaries from both sides of the model, range containment and
// the scheme portion lookups over hand-made scheme portions.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>

#include "engine/model/location.h"
#include "engine/operations/location_info.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/support/error_testing.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace PS = Fdisk::PS;
using TestSupport::CodeOf;

// Sets only start and size. The other fields keep their defaults, and the checks here depend on
// these two alone.
Fdisk::LocationCommonData Record(uint64_t start, uint64_t size) {
  Fdisk::LocationCommonData record;
  record.start = start;
  record.size = size;
  return record;
}

// A volume kept twice: two records of 100 sectors for a size of 100.
class MirroredLocation : public Fdisk::UnsupportedLocationImpl {
 public:
  // The records always add up to 200 sectors while the reported size is free, so the size alone
  // sets the ratio: 200 / 100 = 2 for a size of 100, and no ratio at all for 0.
  explicit MirroredLocation(uint64_t size)
      : UnsupportedLocationImpl({Record(0, 100), Record(500, 100)}), size_(size) {}
  uint64_t GetSize() const override { return size_; }

 private:
  uint64_t size_;
};

TEST(LocationInfo, ModelLocationsGiveTheirRecordsAndScaleByThem) {
  const MirroredLocation mirrored(100);
  // The cast hands the location over as the model's base type, so the summary is built through the
  // virtual interface, including the overridden GetSize.
  const Ops::LocationInfo info(static_cast<const Fdisk::Portion::Location&>(mirrored));
  EXPECT_EQ(info.GetRecords().size(), 2u);
  EXPECT_TRUE(info.GetExtents().empty());
  EXPECT_EQ(info.GetSize(), 100u);
  EXPECT_EQ(info.GetTotalSize(), 200u);
  // Scale turns a share of the volume's size into sectors on disk: 50 * 200 / 100 = 100. The full
  // size therefore scales to the total size, as the next check states.
  EXPECT_EQ(info.Scale(50), 100u);
  EXPECT_EQ(info.Scale(info.GetSize()), info.GetTotalSize());
  // Copies own their summary.
  Ops::LocationInfo copy;
  EXPECT_EQ(copy.GetSize(), 0u);
  copy = info;
  const Ops::LocationInfo second(copy);
  EXPECT_EQ(second.GetTotalSize(), 200u);
  // A location without a size has no ratio to scale by.
  const MirroredLocation empty(0);
  EXPECT_EQ(Ops::LocationInfo(static_cast<const Fdisk::Portion::Location&>(empty)).Scale(77), 77u);
}

TEST(LocationInfo, SchemeLocationsGiveTheirExtents) {
  // The arguments are start, length and disk, so this is sectors 100 to 150 on disk 7.
  const Ops::LocationInfo plain(PS::PlainLocation(100, 50, 7));
  ASSERT_EQ(plain.GetExtents().size(), 1u);
  EXPECT_EQ(plain.GetExtents().front().diskId, 7u);
  EXPECT_EQ(plain.GetExtents().front().start, 100u);
  EXPECT_EQ(plain.GetExtents().front().length, 50u);
  EXPECT_EQ(plain.GetSize(), 50u);
  EXPECT_TRUE(plain.GetRecords().empty());
  EXPECT_FALSE(plain.IsBootVolume());

  // A raw location covers its disk from sector 0. The checks compare with the location's own
  // sector count instead of repeating the literal.
  const PS::RawLocation raw(Fdisk::InternalID(9), 1000);
  const Ops::LocationInfo whole(raw);
  ASSERT_EQ(whole.GetExtents().size(), 1u);
  EXPECT_EQ(whole.GetExtents().front().diskId, 9u);
  EXPECT_EQ(whole.GetExtents().front().start, 0u);
  EXPECT_EQ(whole.GetExtents().front().length, raw.GetDiskSectorCount());
  EXPECT_EQ(whole.GetSize(), raw.GetDiskSectorCount());

  // Key 2 is filled before key 1, yet the summary must list key 1's extent (disk 30) first: the
  // order follows the map's keys, not the insertion.
  PS::LdmLocation::ExtentMap extents;
  extents[2].diskId = 31;
  extents[2].start = 700;
  extents[2].length = 40;
  extents[1].diskId = 30;
  extents[1].start = 100;
  extents[1].length = 60;
  PS::LdmLocation dynamic(extents, Fdisk::WiseObject<Fdisk::SimpleDisk>(), 0, 0);
  // The size is set separately from the extents and matches their sum here, 60 + 40 = 100, so size
  // and total size agree.
  dynamic.SetSize(100);
  dynamic.SetBootVolume(true);
  const Ops::LocationInfo volume(dynamic);
  ASSERT_EQ(volume.GetExtents().size(), 2u);
  EXPECT_EQ(volume.GetExtents().front().diskId, 30u);
  EXPECT_EQ(volume.GetExtents().back().start, 700u);
  EXPECT_EQ(volume.GetSize(), 100u);
  EXPECT_EQ(volume.GetTotalSize(), 100u);
  EXPECT_TRUE(volume.IsBootVolume());

  // A location kind the summary can't describe makes the constructor throw, and CodeOf turns the
  // thrown error into its code.
  EXPECT_EQ(CodeOf([] { Ops::LocationInfo(PS::MDLiveLocation()); }), 0x100401u);
}

TEST(RangeContains, BoundsAndEmptyRanges) {
  struct Case {
    uint64_t b, e, b2, e2;
    bool contains;
  } const cases[] = {
      {10, 20, 10, 20, true}, {10, 20, 12, 15, true}, {10, 20, 9, 15, false}, {10, 20, 15, 21, false},
      // An empty range at the end lies outside, at the begin inside.
      {10, 20, 20, 20, false}, {10, 10, 10, 10, true}, {10, 20, 10, 10, true},
  };
  // Ranges are half-open. Comparing only the two bounds would accept 20..20 inside 10..20, so the
  // rows pin that case as outside, while a shared begin counts as inside even when the outer range
  // is empty.
  for (const Case& c : cases)
    EXPECT_EQ(Ops::RangeContains(c.b, c.e, c.b2, c.e2), c.contains) << c.b << " " << c.e << " " << c.b2 << " " << c.e2;
}

// Builds an occupied entry, flags 0. The portion takes ownership of the location.
PS::Portion Entry(uint32_t driver, uint64_t start, uint64_t length, uint32_t disk) {
  return PS::Portion(driver, std::unique_ptr<PS::Location>(new PS::PlainLocation(start, length, disk)), 0,
                     PS::Portion::kViewFull);
}

// Builds a dynamic-disk portion without extents: the group number and the free flag are all that
// tells these portions apart in the group lookup.
PS::Portion Volume(uint32_t group, bool free) {
  std::unique_ptr<PS::LdmLocation> location(
      new PS::LdmLocation(PS::LdmLocation::ExtentMap(), Fdisk::WiseObject<Fdisk::SimpleDisk>(), 0, 0));
  PS::LdmLocation::GroupInfo info;
  info.groupNumber = group;
  location->SetGroupInfo(info);
  return PS::Portion(5, std::unique_ptr<PS::Location>(location.release()), free ? 1 : 0, PS::Portion::kViewFull);
}

TEST(SchemePortionLookups, SiblingsAreSeparateEntriesOfOneTableOnOneDisk) {
  // The given entry covers sectors 300 to 400 of disk 7 under driver 2. An entry of 400..410 only
  // touches it and is a sibling, while 350..450 overlaps and 0..1000 encloses it, so neither is.
  const PS::Portion given = Entry(2, 300, 100, 7);
  struct Case {
    PS::Portion other;
    bool sibling;
  } const cases[] = {
      {Entry(2, 100, 100, 7), true},
      {Entry(2, 400, 10, 7), true},
      {Entry(2, 350, 100, 7), false},
      {Entry(2, 0, 1000, 7), false},
      {Entry(3, 100, 100, 7), false},
      {Entry(2, 100, 100, 8), false},
      {PS::Portion(2, std::unique_ptr<PS::Location>(new PS::RawLocation(Fdisk::InternalID(7), 100)), 0,
                   PS::Portion::kViewFull),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(Ops::IsPlainSibling(given, c.other), c.sibling);

  // Entries 2 and 3 both lie before sector 300, and the lookup gives entry 2 at 100, not the
  // nearer one at 200. Entry 4 lies later but on disk 8, so it never counts.
  Ops::SchemePortionMap map;
  map.emplace(1, Entry(2, 500, 50, 7));
  map.emplace(2, Entry(2, 100, 50, 7));
  map.emplace(3, Entry(2, 200, 50, 7));
  map.emplace(4, Entry(2, 600, 50, 8));
  const Ops::PortionSlot earlier = Ops::FindEarlierPlainSibling(given, map);
  ASSERT_EQ(earlier.set, 1u);
  EXPECT_EQ(earlier.portion.GetId(), map.at(2).GetId());
  const Ops::PortionSlot later = Ops::FindLaterPlainSibling(given, map);
  ASSERT_EQ(later.set, 1u);
  EXPECT_EQ(later.portion.GetId(), map.at(1).GetId());
  // Seen from the entry at 500, the only later start is on another disk, and an entry is not its
  // own sibling.
  EXPECT_EQ(Ops::FindLaterPlainSibling(map.at(1), map).set, 0u);
}

TEST(SchemePortionLookups, TheFreeSpaceOfADynamicVolumesGroup) {
  Ops::SchemePortionMap map;
  map.emplace(1, Volume(6, true));
  map.emplace(2, Volume(5, false));
  map.emplace(3, Volume(5, true));
  map.emplace(4, Volume(5, true));
  // Entry 1 is free but in group 6, and entry 2 is the occupied volume itself. Entries 3 and 4
  // both fit, and the lower key wins.
  const Ops::PortionSlot found = Ops::FindFreeLdmPortion(map.at(2), map);
  ASSERT_EQ(found.set, 1u);
  EXPECT_EQ(found.portion.GetId(), map.at(3).GetId());
  // A free portion finds the first of its group, itself here.
  EXPECT_EQ(Ops::FindFreeLdmPortion(map.at(3), map).portion.GetId(), map.at(3).GetId());
  // A plain entry has no dynamic-disk group, so nothing is found. The portion in an unset slot
  // still reads as free, so callers must check set to tell a hit from a miss.
  const Ops::PortionSlot none = Ops::FindFreeLdmPortion(Entry(2, 0, 10, 1), map);
  EXPECT_EQ(none.set, 0u);
  EXPECT_TRUE(none.portion.IsFree());
}

TEST(SchemePortionLookups, SlotsKeepWhatTheyHold) {
  Ops::PortionSlot slot = Ops::MakeEmptyPortionSlot();
  EXPECT_EQ(slot.set, 0u);
  // Asking an empty slot for its portion fills it with a free one and marks it set.
  EXPECT_TRUE(Ops::GetOrMakePortionSlot(slot).IsFree());
  EXPECT_EQ(slot.set, 1u);
  Ops::PortionSlot held;
  held.set = 1;
  held.portion = Entry(2, 0, 10, 1);
  // The id is taken beforehand to show that a slot already set hands back the same portion instead
  // of a new one.
  const Fdisk::InternalID id = held.portion.GetId();
  EXPECT_EQ(Ops::GetOrMakePortionSlot(held).GetId(), id);
  EXPECT_FALSE(held.portion.IsFree());
}

}  // namespace
