// The allocation file of a resize: best-fit places for special files over
// chosen free runs, node granularity, first-fit places for ordinary forks,
// the marks of both numberings, and the destination's allocation file as
// written, compared with a bitmap the test computes from the extents.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/specialfiles/allocation_file.h"
#include "resizer/hfsplus/specialfiles/special_file.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"

namespace {

using HfsTestSupport::ExtentList;
using HfsTestSupport::Fork;
using HfsTestSupport::PlainSpecialFile;
using HfsTestSupport::ListOf;
using HfsTestSupport::LoadList;
using HfsTestSupport::RigProcessor;
using HfsTestSupport::SpecialFilesRig;
using HfsTestSupport::TextOfCall;
using resizer::hfsplus::AllocationFile;
using resizer::hfsplus::ConverterBitmap;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;
using resizer::hfsplus::kNoGranularity;

// Extent lists carry one of these numberings. Where the two volumes share a disk at a shift, one
// block number means different sectors on each side, so a list cannot be read without it.
constexpr ExtentNumbering kSource = ExtentNumbering::SourceVolume;
constexpr ExtentNumbering kDestination = ExtentNumbering::DestinationVolume;
const char kTooLow[] = "Internal error: Destination volume is too low";
const char kExtent[] = "Internal error: Extent is corrupted";

// Returns a copy, so a snapshot stays as it was while the bitmap changes. The length rounds up to
// whole bytes, so spare bits of a last partial byte are compared too.
std::vector<uint8_t> BytesOf(const resizer::Bitmap& bitmap) {
  return std::vector<uint8_t>(bitmap.Bytes(), bitmap.Bytes() + (bitmap.BitCount() + 7) / 8);
}

// Every destination block used except the runs given.
void OnlyFree(AllocationFile& allocation, uint32_t blocks, const ExtentList& runs) {
  // Everything is set first and the runs are cleared afterwards; the other order would wipe them
  // out. Runs are pairs of start and count, while SetRange wants an exclusive end.
  allocation.destinationBitmap.SetRange(0, blocks, true);
  for (const auto& r : runs) allocation.destinationBitmap.SetRange(r.first, r.first + r.second, false);
}

// 1000 blocks of 512 bytes copied apart: the special-file area is block 3
// alone, the rest of the free space [4, 996].
TEST(HfsAllocationFile, SpecialFilesTakeTheBestFittingRuns) {
  struct Case {
    const char* what;
    uint32_t cnid;
    // Blocks per tree node. Each piece must be a multiple of it, so that no node is split between
    // two extents.
    uint32_t granularity;
    uint32_t blocks;
    ExtentList free;
    // Listed in block order, not in the order of choice; empty when the request gets nothing.
    ExtentList expected;
    const char* text;
  };
  // In the third row 32 blocks are wanted: the run of 20 leaves 12, the run of 10 leaves 2, and
  // the run of 5 is cut to 2. Two rules go beyond finding enough blocks. The journal file must be
  // one piece, so 60 + 50 free blocks do not serve a request for 100. The extents file must fit
  // the eight extents of its fork record, since it cannot keep overflow records about itself, so
  // nine runs of 10 are refused for 90.
  const Case cases[] = {
      {"a run cut to the request stops the search", 7, kNoGranularity, 25, {{100, 30}, {200, 10}, {300, 25}},
       {{100, 25}}, ""},
      {"a later run cut to the request", 7, kNoGranularity, 35, {{100, 30}, {200, 40}}, {{200, 35}}, ""},
      {"longest first, then the smallest that fits", 7, kNoGranularity, 32, {{100, 10}, {200, 20}, {300, 5}},
       {{100, 10}, {200, 20}, {300, 2}}, ""},
      {"journal file in two pieces", 17, kNoGranularity, 100, {{100, 60}, {300, 50}}, {}, ""},
      {"journal file in one piece", 17, kNoGranularity, 100, {{100, 60}, {300, 150}}, {{300, 100}}, ""},
      {"extents file in nine pieces", 3, 1, 90,
       {{100, 10}, {120, 10}, {140, 10}, {160, 10}, {180, 10}, {200, 10}, {220, 10}, {240, 10}, {260, 10}}, {}, ""},
      {"extents file in eight pieces", 3, 1, 80,
       {{100, 10}, {120, 10}, {140, 10}, {160, 10}, {180, 10}, {200, 10}, {220, 10}, {240, 10}},
       {{100, 10}, {120, 10}, {140, 10}, {160, 10}, {180, 10}, {200, 10}, {220, 10}, {240, 10}}, ""},
      {"whole nodes only", 4, 2, 4, {{100, 1}, {200, 3}, {300, 4}}, {{300, 4}}, ""},
      {"no run of a whole node left", 4, 2, 4, {{100, 1}, {200, 3}}, {}, ""},
      {"not enough room", 7, kNoGranularity, 50, {{100, 20}, {200, 20}}, {}, ""},
      {"tree without granularity", 4, kNoGranularity, 4, {{100, 10}}, {}, "Internal error: Invalid file ID"},
      {"not a special file", 20, kNoGranularity, 4, {{100, 10}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
    // The journal files have ordinary IDs, and the context is what tells the allocator that 17 is
    // one of them. ID 20 is named nowhere and gets nothing, without an error.
    rig.context.journalInfoBlockID = 16;
    rig.context.journalFileID = 17;
    AllocationFile& allocation = *rig.allocation;
    OnlyFree(allocation, 1000, c.free);
    // Both bitmaps are copied before the call, so the checks below cover every block and not just
    // those handed out.
    const std::vector<uint8_t> before = BytesOf(allocation.destinationBitmap);
    const std::vector<uint8_t> sourceBefore = BytesOf(rig.sourceBitmap);
    ExtentsDescriptorArray list;
    EXPECT_EQ(TextOfCall([&] { allocation.AllocateSpecialExtents(c.blocks, list, kDestination, c.cnid, c.granularity); }),
              c.text);
    EXPECT_EQ(ListOf(list), c.expected);
    // The bitmap expected is the old one plus the extents handed out. When a request fails it is
    // the old one unchanged, so pieces tried along the way must not stay marked. Bits count from
    // the least significant here: block 100 is bit 4 of byte 12.
    std::vector<uint8_t> expected = before;
    for (const auto& e : c.expected)
      for (uint32_t b = e.first; b < e.first + e.second; ++b) expected[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    EXPECT_EQ(BytesOf(allocation.destinationBitmap), expected);
    // The volumes lie apart, so allocating on the destination must not touch the source's bitmap.
    EXPECT_EQ(BytesOf(rig.sourceBitmap), sourceBefore);
  }
}

TEST(HfsAllocationFile, FreeRunsWithinAreasAndGranularity) {
  struct Case {
    const char* what;
    uint32_t wanted;
    // Both ends of an area are inclusive: {150, 160} holds 11 blocks, which leaves 39 of the 50
    // wanted.
    resizer::hfsplus::BlockArea area;
    uint32_t granularity;
    // `rest` is what is still wanted after the run found, so a caller can go on asking with it.
    uint32_t start, rest;
  };
  // The start returned when the area has no suitable run. The whole request then comes back as the
  // rest.
  const uint32_t none = 0xFFFFFFFFu;
  // Free: [100, 199], [300, 300], [400, 402], [997, 999].
  const Case cases[] = {
      {"first run", 50, {4, 996}, kNoGranularity, 100, 0},
      {"cut to the area", 50, {150, 160}, kNoGranularity, 150, 39},
      {"run ends at a used block", 150, {4, 996}, kNoGranularity, 100, 50},
      {"a lone block skipped for nodes of 2", 4, {250, 996}, 2, 400, 2},
      {"three blocks give one node of 3", 4, {250, 996}, 3, 400, 1},
      {"nothing of a whole node", 4, {250, 350}, 2, none, 4},
      {"the area's end cut to the volume", 10, {997, 5000}, kNoGranularity, 997, 7},
      {"area beyond the volume", 10, {1000, 1200}, kNoGranularity, none, 10},
      {"empty area", 10, {0, 0}, kNoGranularity, none, 10},
      {"nothing wanted", 0, {4, 996}, kNoGranularity, none, 0},
  };
  // Granularity rounds a run down to whole nodes. [400, 402] has three blocks: nodes of 2 take two
  // and leave 2 of the 4 wanted, while nodes of 3 take all three and leave 1. An area that reaches
  // past the volume is cut at block 999, so [997, 999] gives 3 of 10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
    OnlyFree(*rig.allocation, 1000, {{100, 100}, {300, 1}, {400, 3}, {997, 3}});
    // Preset to a number that no row expects, so the call has to write the rest even when it finds
    // nothing.
    uint32_t rest = 12345;
    EXPECT_EQ(rig.allocation->FindFreeRun(c.wanted, rest, c.area, kDestination, c.granularity), c.start);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(HfsAllocationFile, WithoutOverlapABlockUsedByAnyBitmapIsNotFree) {
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
  AllocationFile& allocation = *rig.allocation;
  OnlyFree(allocation, 1000, {{100, 30}});
  // Ordinary data still to be copied, and blocks kept in place.
  rig.sourceBitmap.SetRange(100, 110, true);
  // Here the third argument is a count, whereas SetRange takes an end. Source data holds 100 to
  // 109 and kept blocks hold 120 to 129, so of the 30 blocks the destination bitmap shows free,
  // 110 to 119 are left.
  allocation.SetBlocks(ConverterBitmap::Kept, 120, 10, true);
  ExtentsDescriptorArray special, ordinary;
  // Takes exactly the ten blocks that no bitmap claims.
  allocation.AllocateSpecialExtents(10, special, kDestination, 7, kNoGranularity);
  EXPECT_EQ(ListOf(special), (ExtentList{{110, 10}}));
  // The destination bitmap still shows 100 to 109 clear, yet even one block is refused: data not
  // yet copied away would be overwritten.
  allocation.AllocateExtents(1, ordinary, kDestination, 40);
  EXPECT_TRUE(ListOf(ordinary).empty()) << "no block left";
  // Released source blocks become free.
  allocation.SetBlocks(ConverterBitmap::Source, 100, 10, false);
  allocation.AllocateExtents(4, ordinary, kDestination, 40);
  EXPECT_EQ(ListOf(ordinary), (ExtentList{{100, 4}}));
  EXPECT_EQ(ordinary.Numbering(), kDestination);
}

TEST(HfsAllocationFile, MarksStayInsideEachSide) {
  struct Case {
    ExtentNumbering numbering;
    uint32_t start, count;
    const char* text;
  };
  // 990 + 10 ends exactly at 1000 and is allowed; one block more is not. 0xFFFFFFF0 + 0x20 wraps
  // to 0x10 in 32 bits, so a check of the wrapped sum alone would let that extent through.
  const Case cases[] = {
      {kDestination, 990, 10, ""}, {kDestination, 990, 11, kExtent}, {kDestination, 0xFFFFFFF0u, 0x20, kExtent},
      {kSource, 990, 10, ""},      {kSource, 991, 10, kExtent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
    SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
    // An extent descriptor as the disk holds it: eight bytes, big-endian start and then count.
    uint8_t d[8];
    Common::PutBE32(d, c.start);
    Common::PutBE32(d + 4, c.count);
    EXPECT_EQ(TextOfCall([&] { rig.allocation->MarkExtent(d, true, c.numbering); }), c.text);
  }
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
  // The same limit met through a file's fork: 990 + 11 ends at 1001, so releasing the file's
  // source blocks is refused.
  Fork fork({{990, 11}}, 512);
  resizer::hfsplus::StartupFile beyond(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
  EXPECT_EQ(TextOfCall([&] { rig.allocation->ReleaseSourceExtents(beyond); }), kExtent);
}

TEST(HfsAllocationFile, CountsOfFreeAndDifferingBlocks) {
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
  AllocationFile& allocation = *rig.allocation;
  // 120 set among the first 1000, more past them that do not count.
  allocation.destinationBitmap.SetRange(0, 100, true);
  // The bitmap may be longer than the volume. Of these 30 bits the volume owns 980 to 999, which
  // gives 1000 - 120 = 880 free.
  allocation.destinationBitmap.SetRange(980, 1010, true);
  EXPECT_EQ(allocation.FreeBlocks(AllocationFile::kDestinationSide), 880u);
  // Blocks 50 to 99 are now set on both sides, so they count as used on each but not as differing.
  rig.sourceBitmap.SetRange(50, 150, true);
  EXPECT_EQ(allocation.FreeBlocks(AllocationFile::kSourceSide), 900u);
  // Differ: [0, 50), [100, 150), [980, 1000).
  EXPECT_EQ(allocation.CountBlocksToCopy(), 120u);
}

// Sizes in the source header give each special file its reserved area:
// allocation [3,3], extents [4,23], catalog [24,63], startup [64,68].
void GiveSpecialFilesRoom(RigProcessor& source) {
  // The areas follow one another, so a changed count moves all the later ones: 4 + 20 = 24 starts
  // the catalog and 24 + 40 = 64 the startup file. The block numbers expected by the tests below
  // rest on these three sizes.
  RigProcessor::SetForkBlocks(source.extentsFile, 20);
  RigProcessor::SetForkBlocks(source.catalogFile, 40);
  RigProcessor::SetForkBlocks(source.startupFile, 5);
}

TEST(HfsAllocationFile, PlacesOnTheDestination) {
  struct Case {
    const char* what;
    // Where the file's data lies before the call, in destination numbers.
    ExtentList working;
    ExtentList usedElsewhere;
    ExtentList expected;
    const char* text;
  };
  // In the first row the file itself occupies its reserved area, which counts as free only because
  // its own marks are released before the search. In the third row others hold 64 to 68, so the
  // search goes on to 69. In the last row all of 4 to 996 is used and the release gives back two
  // blocks for a file of five.
  const Case cases[] = {
      {"working place on the reserved area", {{64, 5}}, {}, {{64, 5}}, ""},
      {"reserved area free", {{500, 5}}, {}, {{64, 5}}, ""},
      {"reserved area taken: first free after it", {{500, 5}}, {{64, 5}}, {{69, 5}}, ""},
      // Its old place is released first, but holds too few blocks.
      {"no room at all", {{500, 2}}, {{4, 993}}, {}, kTooLow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000, 0, GiveSpecialFilesRoom);
    // Checked first, because the places expected in the table all depend on this area.
    EXPECT_EQ(rig.manipulator->StandardPlace(6), (resizer::hfsplus::BlockArea{64, 68}));
    Fork fork({{700, 5}}, 512);
    resizer::hfsplus::StartupFile startup(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    LoadList(startup.alternateExtents, c.working, kDestination);
    for (const auto& e : c.usedElsewhere)
      rig.allocation->destinationBitmap.SetRange(e.first, e.first + e.second, true);
    // The working place is marked as the allocator left it.
    rig.allocation->SetBlocks(ConverterBitmap::Destination, c.working[0].first, c.working[0].second, true);
    EXPECT_EQ(TextOfCall([&] { rig.allocation->PlaceOnDestination(startup); }), c.text);
    EXPECT_EQ(ListOf(startup.destinationExtents), c.expected);
    for (const auto& e : c.expected)
      for (uint32_t b = e.first; b < e.first + e.second; ++b) EXPECT_TRUE(rig.allocation->destinationBitmap.Test(b));
    // The old place is given up even when no new one is found. The exception is a file placed
    // where it already was, whose blocks stay marked.
    if (c.expected.empty() || c.expected != c.working)
      EXPECT_FALSE(rig.allocation->destinationBitmap.Test(c.working[0].first)) << "old place released";
    // Placed once: a second call changes nothing.
    const ExtentList placed = ListOf(startup.destinationExtents);
    // Rows that failed have no place to keep and skip the second call.
    if (!placed.empty()) {
      rig.allocation->PlaceOnDestination(startup);
      EXPECT_EQ(ListOf(startup.destinationExtents), placed);
    }
  }
  // A journal file that finds only two pieces has no place.
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000);
  rig.context.journalInfoBlockID = 16;
  rig.context.journalFileID = 17;
  // 60 + 50 blocks would be enough for 100, but not in one piece.
  OnlyFree(*rig.allocation, 1000, {{100, 60}, {300, 50}});
  Fork fork({{500, 100}}, 512);
  resizer::hfsplus::JournalBufferSpecialFile journal(17, *rig.manipulator, *rig.allocation, fork.bytes, rig.context);
  // The journal still lies on the source here, so its working list is in source numbers.
  LoadList(journal.alternateExtents, {{500, 100}}, kSource);
  EXPECT_EQ(TextOfCall([&] { rig.allocation->PlaceOnDestination(journal); }), kTooLow);
  // A failed placement must not leave a partial list behind.
  EXPECT_TRUE(ListOf(journal.destinationExtents).empty());
}

TEST(HfsAllocationFile, WorkingPlacesWithAndWithoutOverlap) {
  {
    SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000, 0, GiveSpecialFilesRoom);
    Fork fork({{700, 5}}, 512);
    resizer::hfsplus::StartupFile startup(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    // With the volumes apart, the working place is the reserved area itself, so the file need not
    // move again for its final place.
    rig.allocation->PlanWorkingPlace(startup);
    EXPECT_EQ(ListOf(startup.alternateExtents), (ExtentList{{64, 5}}));
    EXPECT_EQ(startup.alternateExtents.Numbering(), kDestination);
    // A second file object is used because the first already has its working place.
    resizer::hfsplus::StartupFile other(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    rig.allocation->destinationBitmap.SetRange(0, 1000, true);
    EXPECT_EQ(TextOfCall([&] { rig.allocation->PlanWorkingPlace(other); }), kTooLow);
  }
  // Sharing the disk with no room to spare: the file stays where it is.
  SpecialFilesRig rig(SpecialFilesRig::kShifted, 512, 1, 1000, 50, GiveSpecialFilesRoom);
  Fork fork({{700, 5}}, 512);
  resizer::hfsplus::StartupFile startup(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
  rig.allocation->PlanWorkingPlace(startup);
  EXPECT_EQ(ListOf(startup.alternateExtents), (ExtentList{{700, 5}}));
  // The numbering is how later steps tell a file left in place from one that was moved.
  EXPECT_EQ(startup.alternateExtents.Numbering(), kSource);
  // Held from here on: the destination blocks on the same sectors, those
  // already taken by another left as they are, and given back when the
  // file is placed itself.
  const resizer::hfsplus::BlockArea shared = rig.manipulator->DestinationAreaOf({700, 704});
  // All five source blocks must have a counterpart on the destination, or the checks below would
  // cover too little.
  ASSERT_EQ(shared.Size(), 5u);
  resizer::Bitmap& bitmap = rig.allocation->destinationBitmap;
  // Stands for a block that another owner has already taken among those to be held.
  bitmap.SetRange(shared.begin + 1, shared.begin + 2, true);
  // Taken after the other owner's mark and before the hold: the state to which the bitmap must
  // return.
  const std::vector<uint8_t> unheld = BytesOf(bitmap);
  // Both ends must be free beforehand; otherwise finding them set after the hold would prove
  // nothing.
  ASSERT_FALSE(bitmap.Test(shared.begin));
  ASSERT_FALSE(bitmap.Test(shared.end));
  rig.allocation->HoldInPlace(startup);
  for (uint32_t b = shared.begin; b <= shared.end; ++b) EXPECT_TRUE(bitmap.Test(b)) << b;
  const std::vector<uint8_t> held = BytesOf(bitmap);
  // Holding twice must change nothing, or one release could not undo it.
  rig.allocation->HoldInPlace(startup);
  EXPECT_EQ(BytesOf(bitmap), held);
  // A file with a working place of its own holds nothing.
  {
    // Uses a rig with the volumes apart, where planning gives the file destination blocks that are
    // already marked.
    SpecialFilesRig apart(SpecialFilesRig::kApart, 512, 1, 1000, 0, GiveSpecialFilesRoom);
    resizer::hfsplus::StartupFile moved(*apart.manipulator, *apart.allocation, fork.bytes, apart.context);
    apart.allocation->PlanWorkingPlace(moved);
    const std::vector<uint8_t> planned = BytesOf(apart.allocation->destinationBitmap);
    apart.allocation->HoldInPlace(moved);
    EXPECT_EQ(BytesOf(apart.allocation->destinationBitmap), planned);
  }
  // The file gets a destination list by hand, so the next call has no place to choose and is left
  // with giving back the held blocks.
  LoadList(startup.destinationExtents, {{shared.begin, 5}}, kDestination);
  rig.allocation->PlaceOnDestination(startup);
  // Equality with the snapshot shows two things: the held blocks are free again, and the block of
  // the other owner, at shared.begin + 1, was not released with them.
  EXPECT_EQ(BytesOf(bitmap), unheld);
  // No blocks: nothing planned.
  Fork empty;
  resizer::hfsplus::StartupFile none(*rig.manipulator, *rig.allocation, empty.bytes, rig.context);
  rig.allocation->PlanWorkingPlace(none);
  EXPECT_EQ(none.alternateExtents.ExtentCount(), 0u);
}

TEST(HfsAllocationFile, GrowingATreeMovesItWholeIntoOneNewPlace) {
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 1, 1000, 0, GiveSpecialFilesRoom);
  Fork fork({{700, 20}}, 512);
  // Nodes of 1 KiB: runs of whole pairs of blocks.
  PlainSpecialFile catalog(4, *rig.manipulator, fork.bytes, rig.context, 1024);
  // The tree lies in two pieces, and the first, 30 to 39, is inside the area it will grow into.
  // Source and target therefore overlap, and the order of the copy matters.
  LoadList(catalog.alternateExtents, {{30, 10}, {50, 10}}, kDestination);
  catalog.useAlternate = true;
  rig.allocation->SetBlocks(ConverterBitmap::Destination, 30, 10, true);
  rig.allocation->SetBlocks(ConverterBitmap::Destination, 50, 10, true);
  // Each sector gets a number by its position in the file, so blocks 30 to 39 carry 0 to 9 and
  // blocks 50 to 59 carry 10 to 19.
  const auto stamped = rig.Stamp({{30, 10}, {50, 10}}, 1);
  // The log is cleared after stamping, so the move check sees nothing but the accesses made by
  // growing.
  rig.disk.log.clear();
  // 20 blocks plus 6 make 26, which is 13 whole nodes and fits the catalog's area from 24 on.
  rig.allocation->GrowFile(catalog, 6);
  // The whole grown tree in its reserved area, from its start.
  EXPECT_EQ(ListOf(catalog.alternateExtents), (ExtentList{{24, 26}}));
  // Maps each stamp to the sector where it must end: stamp 10, written at block 50, belongs at 24
  // + 10 = 34.
  std::map<uint32_t, uint64_t> places;
  for (const auto& s : stamped)
    if (s.second < 20) places[s.second] = rig.SectorOf(24 + s.second, 1);
  // The pair that writes over its own source in one transfer is the
  // relocation's own window; every other overwrite waits for a barrier.
  const HfsTestSupport::MoveCheck check = HfsTestSupport::CheckMove(rig, stamped, places);
  // At least one barrier must occur, because data is written over places that held the only copy
  // of other parts.
  EXPECT_GT(check.barriers, 0u);
  // The whole volume is compared: blocks 24 to 49 are used, and of the old pieces 50 to 59 must
  // have been released.
  for (uint32_t b = 0; b < 1000; ++b)
    EXPECT_EQ(rig.allocation->destinationBitmap.Test(b), b >= 24 && b < 50) << "block " << b;
  // No room for more.
  rig.allocation->destinationBitmap.SetRange(0, 1000, true);
  EXPECT_EQ(TextOfCall([&] { rig.allocation->GrowFile(catalog, 2); }), kTooLow);
}

TEST(HfsAllocationFile, KeptBlocksAreCopiedToTheSameNumbers) {
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 2, 1000);
  AllocationFile& allocation = *rig.allocation;
  // With two sectors per block the stamps run by sector: block 100 + k starts with 2k, block 300
  // with 10 and block 301 with 12.
  rig.Stamp({{100, 5}, {300, 2}}, 0);
  allocation.SetBlocks(ConverterBitmap::Kept, 100, 5, true);
  allocation.SetBlocks(ConverterBitmap::Kept, 300, 2, true);
  rig.disk.log.clear();
  allocation.CopyKeptBlocks();
  uint32_t written = 0;
  for (const auto& a : rig.disk.log) written += a.write ? 1 : 0;
  // Seven blocks of two sectors, each logged as a write of its own.
  EXPECT_EQ(written, 14u);
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(rig.StampAt(rig.SectorOf(100 + k, 1)), k * 2);
  // The second sector of block 301 carries the last stamp, 13, which shows that blocks are copied
  // whole and that the second run follows correctly.
  EXPECT_EQ(rig.StampAt(rig.SectorOf(301, 1) + 1), 13u);
  for (uint32_t b = 0; b < 1000; ++b)
    EXPECT_EQ(allocation.destinationBitmap.Test(b), (b >= 100 && b < 105) || b == 300 || b == 301) << b;
  // Kept blocks count as copied data in the manipulator's total.
  EXPECT_EQ(rig.manipulator->CopiedSectors(), 14u);
}

// Seeded sequences of ordinary allocations and releases, the allocation
// file placed and committed: the bytes it writes are the bitmap of the
// extents, most significant bit first, and every allocation is the lowest
// free blocks.
TEST(HfsAllocationFile, WrittenBitmapIsTheBitmapOfTheExtents) {
  // Either block size holds all 3000 bits in one block: 512 bytes have room for 4096 bits and 4096
  // bytes for 32768.
  for (uint32_t spb : {1u, 8u}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "spb " << spb << " seed " << seed);
      const uint32_t blocks = 3000;
      SpecialFilesRig rig(SpecialFilesRig::kApart, 512, spb, blocks);
      AllocationFile& allocation = *rig.allocation;
      // The test's own record of used blocks, changed alongside the allocator and never read from
      // it, so a wrong mark cannot hide itself.
      std::vector<bool> model(blocks, false);
      auto set = [&](uint32_t first, uint32_t count, bool value) {
        for (uint32_t b = first; b < first + count; ++b) model[b] = value;
      };
      // Headers at both ends, as the resize marks them.
      allocation.destinationBitmap.SetRange(0, 3, true);
      // Blocks 0 to 2 and the last three are taken, which leaves 3 to 2996 for files.
      allocation.destinationBitmap.SetRange(blocks - 3, blocks, true);
      set(0, 3, true);
      set(blocks - 3, 3, true);
      // The size must be set before the placing, since it decides how many blocks the file asks
      // for.
      allocation.SetAllocationForkSize();
      // The allocation file is placed by its own allocator, so it marks its own block in the
      // bitmap that it will later write.
      allocation.PlaceOnDestination(allocation);
      ASSERT_EQ(ListOf(allocation.destinationExtents), (ExtentList{{3, 1}}));
      set(3, 1, true);
      // Offset 12 of the fork record is the block count and offset 0 the size in bytes. The size
      // covers the whole block, although 3000 bits fill just 375 bytes.
      EXPECT_EQ(Common::GetBE32(rig.allocationFork.bytes + 12), 1u);
      EXPECT_EQ(Common::GetBE64(rig.allocationFork.bytes), 512ull * spb);

      std::mt19937 random(seed);
      std::vector<ExtentList> forks;
      for (int step = 0; step < 300; ++step) {
        // About a third of the steps release an earlier fork, which leaves holes and makes later
        // allocations come out in several extents.
        if (!forks.empty() && random() % 3 == 0) {
          const size_t k = random() % forks.size();
          for (const auto& e : forks[k]) {
            uint8_t d[8];
            Common::PutBE32(d, e.first);
            Common::PutBE32(d + 4, e.second);
            // A release goes through the same call as a mark, with the value false and the extent
            // as a disk descriptor.
            allocation.MarkExtent(d, false, kDestination);
            set(e.first, e.second, false);
          }
          forks.erase(forks.begin() + static_cast<long>(k));
          continue;
        }
        const uint32_t want = 1 + random() % 40;
        // The lowest free block is taken from the model before the call. The search starts at 4,
        // behind the allocation file's own block.
        uint32_t lowest = 4;
        while (lowest < blocks - 3 && model[lowest]) ++lowest;
        uint32_t free = 0;
        for (uint32_t b = 4; b < blocks - 3; ++b) free += model[b] ? 0 : 1;
        ExtentsDescriptorArray list;
        allocation.AllocateExtents(want, list, kDestination, 100 + step);
        // With too few blocks the list must stay empty. The model is left alone too, so a partial
        // allocation that stayed marked would show in the final comparison.
        if (free < want) {
          ASSERT_EQ(list.ExtentCount(), 0u);
          continue;
        }
        ASSERT_EQ(list.TotalBlocks(), want);
        ASSERT_EQ(Common::GetBE32(list.GetExtent(0)), lowest) << "first fit";
        const ExtentList got = ListOf(list);
        for (const auto& e : got)
          for (uint32_t b = e.first; b < e.first + e.second; ++b) {
            ASSERT_TRUE(b >= 4 && b < blocks - 3) << b;
            ASSERT_FALSE(model[b]) << "block " << b << " given twice";
          }
        // The model takes the new blocks after all of them are checked. Marking earlier would make
        // the allocator's own answer look like blocks given twice.
        for (const auto& e : got) set(e.first, e.second, true);
        forks.push_back(got);
      }
      uint32_t used = 0;
      for (bool b : model) used += b ? 1 : 0;
      // The allocator's count must agree with the model, in which headers and the allocation file
      // count as used.
      EXPECT_EQ(allocation.FreeBlocks(AllocationFile::kDestinationSide), blocks - used);
      rig.disk.log.clear();
      allocation.Commit();
      // The allocation file's one block, read back from the drive.
      std::vector<uint8_t> written;
      // Reads destination block 3 sector by sector, one sector for the small block size and eight
      // for the large.
      for (uint32_t i = 0; i < spb; ++i) {
        const std::vector<uint8_t>& sector = rig.disk.Sector(rig.SectorOf(3, 1) + i);
        written.insert(written.end(), sector.begin(), sector.end());
      }
      // Sized for the whole block and zeroed, so bits past block 2999 must be written as zero. The
      // disk counts bits from the most significant: block 3 is 0x10 here and 0x08 in memory.
      std::vector<uint8_t> expected(512ull * spb, 0);
      for (uint32_t b = 0; b < blocks; ++b)
        if (model[b]) expected[b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
      EXPECT_EQ(written, expected);
      EXPECT_EQ(rig.manipulator->CopiedSectors(), 0u) << "the bitmap is no copied data";
    }
  }
}

}  // namespace

namespace {

// Sharing the disk, a working place may be taken in the source's overlap
// area, but only while free space is plentiful; its marks reach both
// bitmaps through the shift.
TEST(HfsAllocationFile, WorkingPlacesInTheSourceOnlyWithRoomToSpare) {
  // Both rounds use the same bitmaps and the same request; just the free block count differs, so
  // that count alone decides the outcome.
  for (uint32_t freeBlocks : {0u, 900u}) {
    SCOPED_TRACE(testing::Message() << freeBlocks << " free blocks on the destination");
    SpecialFilesRig rig(SpecialFilesRig::kShifted, 512, 1, 1000, 50, GiveSpecialFilesRoom);
    rig.destination.SetFreeBlocks(freeBlocks);
    // The area in source numbers from which working places may be taken when the volumes share the
    // disk.
    const resizer::hfsplus::BlockArea overlap = rig.manipulator->Scheme().areas[1].area[0];
    ASSERT_FALSE(overlap.IsEmpty());
    // The first ten blocks of the area are used, so a correct answer starts at its eleventh.
    rig.sourceBitmap.SetRange(overlap.begin, overlap.begin + 10, true);
    ExtentsDescriptorArray list;
    rig.allocation->AllocateSpecialExtents(5, list, kSource, 7, kNoGranularity);
    if (freeBlocks == 0) {
      // Refused although the source bitmap has free blocks right behind those ten.
      EXPECT_EQ(list.ExtentCount(), 0u);
      continue;
    }
    ASSERT_EQ(ListOf(list), (ExtentList{{overlap.begin + 10, 5}}));
    EXPECT_EQ(list.Numbering(), kSource);
    // The list is in source numbers, so the matching destination block has to be found through the
    // shift before its mark can be tested.
    const uint32_t d = rig.manipulator->DestinationBlockOf(overlap.begin + 10);
    for (uint32_t k = 0; k < 5; ++k) {
      // Both sides must show the blocks as used, or a later request in the other numbering could
      // hand out the same sectors.
      EXPECT_TRUE(rig.sourceBitmap.Test(overlap.begin + 10 + k));
      EXPECT_TRUE(rig.allocation->destinationBitmap.Test(d + k));
    }
  }
}

}  // namespace
