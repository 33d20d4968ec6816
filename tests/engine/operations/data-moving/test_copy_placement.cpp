// Where a copied volume's extents go in hand-built pools of free spaces:
// first fit per device, best fit by length, at their own start, the
// shortage and as-is refusals, truncated scaling, and the spaces left over.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/operations/data-moving/copy_placement.h"

namespace {

namespace Ops = Fdisk::Operations;
using Fdisk::DiskSpace;

// Handles whose numbers stand for devices 1 and 2.
Fdisk::ObjectHandle Device(int which) {
  // The first device's number is the lower, as the place order needs.
  static const Fdisk::ObjectHandle first = Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID());
  // Both statics are set during the first call, in declaration order, so the first device gets its
  // number before the second even when that call asks for device 2.
  static const Fdisk::ObjectHandle second = Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID());
  return which == 1 ? first : second;
}

// Start and size count sectors, and the end is exclusive: Space(1, 100, 50) covers sectors 100 to
// 149.
DiskSpace Space(int device, uint64_t start, uint64_t size) {
  DiskSpace space;
  space.device = Device(device);
  space.start = start;
  space.size = size;
  return space;
}

// Gives "device:start+size", so Space(1, 100, 50) reads "1:100+50". A handle other than device 1's
// prints as 2.
std::string Text(const DiskSpace& space) {
  return std::to_string(space.device == Device(1) ? 1 : 2) + ":" + std::to_string(space.start) + "+" +
         std::to_string(space.size);
}

// Keeps the list's own order, so a comparison pins the order of the spaces as well as their
// contents. An empty list gives "".
std::string Text(const std::list<DiskSpace>& spaces) {
  std::string text;
  for (const DiskSpace& space : spaces) text += (text.empty() ? "" : " ") + Text(space);
  return text;
}

// Entries come in the map's key order, not the order of the source list: a source naming device 2
// before device 1 still prints device 1's extent first.
std::string Text(const Ops::ExtentMap& map) {
  std::string text;
  for (const auto& entry : map) text += (text.empty() ? "" : " ") + Text(entry.first) + "->" + Text(entry.second);
  return text;
}

// Rows run by one of two routes. Plain rows call AllocateExtents once with the row's ratio;
// placing rows go through PlaceNewLocation, which calls the same allocation as its planner and may
// do so a second time with a smaller size.
TEST(CopyPlacement, ExtentsGoWhereTheModeSaysAndThePoolKeepsWhatIsLeft) {
  struct Row {
    const char* what;
    std::list<DiskSpace> source;
    std::list<DiskSpace> pool;
    double ratio;
    bool asIs;
    bool automatic;
    // Zero means success. For any other code the texts below are not compared, so the empty
    // strings in refused rows are fillers, not expectations.
    uint32_t code;
    std::string placed;  // extent -> the space as it was when chosen
    // The order depends on the mode: first fit leaves the pool by place, best fit by length. In
    // the second row 50 sectors come out of 2000+60, and the 10 left over sort ahead of the spaces
    // of 40 and 80.
    std::string left;
    // Placing the new location: the request is the source's length scaled,
    // a failed plan retried when the file system shrinks to `minimum`.
    bool placing = false;
    // Compared with the smallest space of the pool, in sectors: against a smallest space of 100, a
    // minimum of 50 allows the retry and 101 rules it out.
    uint64_t minimum = 0;
    // The size can exceed the planned extent. After a retry at 100 sectors, first fit lands in
    // 1000+300 and the location takes all 300, though the map shows an extent of 100.
    std::string where;  // start+size
  };
  // Source devices pair one to one with pool devices, so two sources of 10 sectors are refused by
  // a single device with 500 free. Scaled lengths are cut, not rounded: 1000 * 1.0009 gives 1000,
  // which just fits a space of 1000, where 1001 would fail.
  const std::vector<Row> rows{
      {"first fit takes the first space long enough, in place order",
       {Space(1, 100, 50)},
       {Space(1, 1000, 80), Space(1, 500, 40), Space(1, 2000, 60)},
       1.0, false, false, 0, "1:100+50->1:1000+80", "1:500+40 1:1050+30 1:2000+60"},
      {"best fit takes the shortest space that holds the extent",
       {Space(1, 100, 50)},
       {Space(1, 1000, 80), Space(1, 500, 40), Space(1, 2000, 60)},
       1.0, false, true, 0, "1:100+50->1:2000+60", "1:2050+10 1:500+40 1:1000+80"},
      {"best fit places the shortest extents first",
       {Space(1, 100, 50), Space(1, 300, 20)},
       {Space(1, 1000, 55), Space(1, 2000, 25)},
       1.0, false, true, 0, "1:100+50->1:1000+55 1:300+20->1:2000+25", "1:1050+5 1:2020+5"},
      {"as is keeps the extent's own start and splits the space around it",
       {Space(1, 100, 50)},
       {Space(1, 0, 1000)},
       1.0, true, false, 0, "1:100+50->1:0+1000", "1:0+100 1:150+850"},
      {"as is refuses a space that begins after the extent",
       {Space(1, 100, 50)},
       {Space(1, 120, 1000)},
       1.0, true, false, Ops::kAsIsRefused, "", ""},
      {"as is wins over automatic placement",
       {Space(1, 100, 50)},
       {Space(1, 120, 1000)},
       1.0, true, true, Ops::kAsIsRefused, "", ""},
      {"nothing long enough",
       {Space(1, 100, 50)},
       {Space(1, 1000, 49)},
       1.0, false, false, Ops::kNotEnoughSpace, "", ""},
      {"two source devices onto one pool device",
       {Space(1, 100, 10), Space(2, 100, 10)},
       {Space(1, 1000, 500)},
       1.0, false, false, Ops::kNotEnoughSpace, "", ""},
      {"each source device pairs with a pool device",
       {Space(2, 100, 10), Space(1, 100, 20)},
       {Space(2, 5000, 10), Space(1, 1000, 500)},
       1.0, false, false, 0, "1:100+20->1:1000+500 2:100+10->2:5000+10", "1:1020+480"},
      {"a scaled length of 1000.9 sectors plans 1000",
       {Space(1, 0, 1000)},
       {Space(1, 4000, 1000)},
       1.0009, false, false, 0, "1:0+1000->1:4000+1000", ""},
      {"a space consumed exactly leaves the pool",
       {Space(1, 0, 300)},
       {Space(1, 4000, 300), Space(1, 9000, 5)},
       1.0, false, false, 0, "1:0+300->1:4000+300", "1:9000+5"},
      {"a request that fits is placed at once with its own size",
       {Space(1, 0, 50)},
       {Space(1, 1000, 80)},
       1.0, false, false, 0, "1:0+50->1:1000+80", "1:1050+30", true, 0, "1000+50"},
      {"a request that fits no space is retried with the smallest space, which it takes whole",
       {Space(1, 0, 500)},
       {Space(1, 1000, 300), Space(1, 5000, 100), Space(1, 9000, 200)},
       1.0, false, false, 0, "1:0+100->1:1000+300", "1:1100+200 1:5000+100 1:9000+200", true, 50, "1000+300"},
      {"the retry with best fit lands in the smallest space",
       {Space(1, 0, 500)},
       {Space(1, 1000, 300), Space(1, 5000, 100), Space(1, 9000, 200)},
       1.0, false, true, 0, "1:0+100->1:5000+100", "1:9000+200 1:1000+300", true, 50, "5000+100"},
      {"no retry when the file system cannot shrink to the smallest space",
       {Space(1, 0, 500)},
       {Space(1, 1000, 300), Space(1, 5000, 100)},
       1.0, false, false, Ops::kNotEnoughSpace, "", "", true, 101, ""},
      {"a retry that fails too: two source devices onto one pool device",
       {Space(1, 100, 10), Space(2, 100, 10)},
       {Space(1, 1000, 500)},
       1.0, false, false, Ops::kNotEnoughSpace, "", "", true, 0, ""},
      {"as is never retries and keeps the extent's start",
       {Space(1, 100, 50)},
       {Space(1, 120, 1000)},
       1.0, true, false, Ops::kAsIsRefused, "", "", true, 0, ""},
      {"as is places the extent at its own start",
       {Space(1, 100, 50)},
       {Space(1, 0, 1000)},
       1.0, true, false, 0, "1:100+50->1:0+1000", "1:0+100 1:150+850", true, 0, "100+50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Ops::ExtentMap map = Ops::MakeExtentMap();
    std::list<DiskSpace> pool = row.pool;
    const auto allocate = [&](Ops::ExtentMap& into, double ratio) {
      // Allocation consumes the pool, and a retry runs this again. Without a fresh copy the second
      // attempt would start from whatever the first one left.
      pool = row.pool;
      return Ops::AllocateExtents(into, Ops::DiskSpaceOrder(0), Ops::DiskSpaceOrder(0), row.source, pool, ratio,
                                  row.asIs, row.automatic);
    };
    if (!row.placing) {
      const Common::Error done = allocate(map, row.ratio);
      EXPECT_EQ(done.Code(), row.code);
      if (row.code != 0) continue;
      EXPECT_EQ(Text(map), row.placed);
      EXPECT_EQ(Text(pool), row.left);
      continue;
    }
    uint64_t total = 0;
    for (const DiskSpace& extent : row.source) total += extent.size;
    uint64_t start = 0;
    // The size goes in as the request and comes back as the size placed, so it must be set before
    // the call.
    uint64_t size = static_cast<uint64_t>(static_cast<double>(total) * row.ratio);
    const Common::Error done = Ops::PlaceNewLocation(
        [&](Ops::ExtentMap& into, uint64_t wanted) {
          // The planner is given a length but the allocation takes a ratio. A retry at 100 of 500
          // sectors becomes 0.2, which scales the extent back to 100. The total is a divisor, so a
          // placing row needs a source that is not empty.
          const Common::Error planned = allocate(into, static_cast<double>(wanted) / static_cast<double>(total));
          // Keeps the plan of the latest call for the checks below; the pool captured by the
          // allocation belongs to that same call.
          map = into;
          return planned;
        },
        row.pool, row.minimum, row.asIs, start, size);
    EXPECT_EQ(done.Code(), row.code);
    // A failed retry is its own error, not the first attempt's.
    if (row.code != 0) {
      // This also holds for rows refused without a retry, such as the as-is one: their error
      // carries no nested reason either.
      EXPECT_EQ(done.Reason().Code(), 0u);
      continue;
    }
    EXPECT_EQ(std::to_string(start) + "+" + std::to_string(size), row.where);
    EXPECT_EQ(Text(map), row.placed);
    EXPECT_EQ(Text(pool), row.left);
  }
}

// An extent is cut out only if it lies wholly inside the space on the same device. One running
// from 180 to 209 leaves the space 100 to 199 untouched.
TEST(CopyPlacement, TheRemainderCutsTheFirstOccupiedExtentOutOfEachSpace) {
  struct Row {
    const char* what;
    std::list<DiskSpace> pool;
    std::list<DiskSpace> occupied;
    std::string left;
  };
  // With two extents inside one space the second stays in the remainder: after 110+10 is cut,
  // 120+80 still covers 150+10. The result follows the pool's order without sorting, so 500+10
  // stays ahead of 150+50.
  const std::vector<Row> rows{
      {"in the middle: before and after", {Space(1, 100, 100)}, {Space(1, 120, 30)}, "1:100+20 1:150+50"},
      {"at the start: the part after", {Space(1, 100, 100)}, {Space(1, 100, 30)}, "1:130+70"},
      {"filling it: nothing", {Space(1, 100, 100)}, {Space(1, 100, 100)}, ""},
      {"another device: unchanged", {Space(1, 100, 100)}, {Space(2, 120, 30)}, "1:100+100"},
      {"reaching past the space: unchanged", {Space(1, 100, 100)}, {Space(1, 180, 30)}, "1:100+100"},
      {"only the first extent inside is cut", {Space(1, 100, 100)}, {Space(1, 110, 10), Space(1, 150, 10)},
       "1:100+10 1:120+80"},
      {"each space in pool order", {Space(1, 500, 10), Space(1, 100, 100)}, {Space(1, 100, 50)}, "1:500+10 1:150+50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Text(Ops::RemainingSpaces(row.pool, row.occupied)), row.left);
  }
}

// An aligned place must still lie in one of the spaces it was planned in.
TEST(CopyPlacement, APlacedLocationOutsideEverySpaceOfThePoolIsRefused) {
  struct Row {
    const char* what;
    std::list<DiskSpace> placed;
    std::list<DiskSpace> pool;
    uint32_t code;
  };
  // One space must hold a whole extent. 100+100 is refused although 0+150 and 150+150 cover it
  // together. In a spanned place each extent is checked by itself, and 95+10 fails because it ends
  // at 105, past the space's end at 100.
  const std::vector<Row> rows{
      {"moved up by alignment inside its space", {Space(1, 128, 128)}, {Space(1, 1, 4095)}, 0},
      {"filling its space exactly", {Space(1, 1, 127)}, {Space(1, 1, 127)}, 0},
      {"moved past the end of its space", {Space(1, 128, 128)}, {Space(1, 1, 127), Space(1, 4096, 8192)},
       Ops::kNotEnoughSpace},
      {"straddling two neighbouring spaces", {Space(1, 100, 100)}, {Space(1, 0, 150), Space(1, 150, 150)},
       Ops::kNotEnoughSpace},
      {"the right sectors on another device", {Space(1, 128, 128)}, {Space(2, 1, 4095)}, Ops::kNotEnoughSpace},
      {"an empty pool", {Space(1, 128, 128)}, {}, Ops::kNotEnoughSpace},
      {"every extent of a spanned place", {Space(1, 0, 10), Space(2, 50, 10)},
       {Space(2, 0, 100), Space(1, 0, 100)}, 0},
      {"one extent of a spanned place outside", {Space(1, 0, 10), Space(2, 95, 10)},
       {Space(2, 0, 100), Space(1, 0, 100)}, Ops::kNotEnoughSpace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Ops::CheckPlacedInPool(row.placed, row.pool).Code(), row.code);
  }
}

TEST(CopyPlacement, SpacesOverlapOnlyOnOneDeviceWithASharedSector) {
  // The last sector of 100+10 is 109, the first of the other space, so one shared sector is
  // enough.
  EXPECT_TRUE(Ops::SpacesOverlap({Space(1, 100, 10)}, {Space(1, 109, 10)}));
  // Neighbours that touch do not overlap, since 110 is the first sector after 100+10.
  EXPECT_FALSE(Ops::SpacesOverlap({Space(1, 100, 10)}, {Space(1, 110, 10)}));
  EXPECT_FALSE(Ops::SpacesOverlap({Space(1, 100, 10)}, {Space(2, 100, 10)}));
  // One overlapping pair anywhere in the two lists suffices: the first space is on another device,
  // the second holds sector 500.
  EXPECT_TRUE(Ops::SpacesOverlap({Space(2, 0, 5), Space(1, 0, 1000)}, {Space(1, 500, 1)}));
  // An empty space overlaps nothing, even at 100 inside 90 to 109. Comparing starts and ends alone
  // would report an overlap here, as 100 < 110 and 90 < 100.
  EXPECT_FALSE(Ops::SpacesOverlap({Space(1, 100, 0)}, {Space(1, 90, 20)}));
}

}  // namespace
