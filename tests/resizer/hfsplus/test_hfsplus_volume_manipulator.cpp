// The volume manipulator: the three volume areas, numbering between the two
// volumes, free space, journal sizing, the bit search and the block movers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resizer/framework/containers.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/manipulator_rig.h"

namespace {

using HfsTestSupport::RecordingDisk;
using HfsTestSupport::RigProcessor;
using HfsTestSupport::TextOfCall;
using resizer::HFSPlusRawVolumeManipulator;
using resizer::hfsplus::AreaLimitsPair;
using resizer::hfsplus::BlockArea;

const char kCorrupted[] = "Internal error: Extent is corrupted";
const char kCannotMove[] = "Internal error: Cannot move file on a new location";

// One volume: its size in blocks, its first sector, and the bounds of the shared window in its own
// block numbers, end exclusive. In the first case below both ends name the same sector: 2048 +
// 1000 * 8 = 2848 + 900 * 8 = 10048. A window of 0, 0 stands for volumes that share nothing.
struct Side {
  uint32_t blocks;
  uint64_t start;
  uint32_t first, end;
};

struct Planned {
  BlockArea source[3];
  BlockArea destination[3];
};

// 512-byte sectors, 4096-byte blocks, 36 metadata blocks: a one-block
// bitmap and a 35-block extents file.
struct PlanRig {
  PlanRig(const Side& s, const Side& d, uint32_t spb = 8) : disk(512, 40000) {
    source.Place(&disk, 512, spb, s.blocks, s.start, s.first, s.end);
    destination.Place(&disk, 512, spb, d.blocks, d.start, d.first, d.end);
    RigProcessor::SetForkBlocks(source.extentsFile, 35);
  }
  // Both processors are given a pointer to the disk, so it is declared first and outlives them.
  RecordingDisk disk;
  RigProcessor source, destination;
};

// In the first case the starts differ by 800 sectors, 100 blocks, so source block 101 and
// destination block 1 are the same sectors. Area 0 is the 36 metadata blocks from there, area 1
// the rest of the overlap up to source block 998, and area 2 pairs the source's leading blocks 1
// to 99 with destination blocks 899 to 997. In the mirror case the sectors of destination blocks 1
// to 36 come before the source begins, so area 0 has no source side.
TEST(HfsVolumeManipulator, PlansTheThreeAreas) {
  const BlockArea e{};
  const struct {
    const char* name;
    Side source, destination;
    Planned expected;
  } cases[] = {
      {"shared window, destination above",
       {1000, 2048, 100, 1000},
       {1000, 2848, 1, 900},
       {{{101, 136}, {137, 998}, {1, 99}}, {{1, 36}, {37, 898}, {899, 997}}}},
      {"mirror",
       {1000, 2848, 1, 900},
       {1000, 2048, 100, 1000},
       {{e, {0, 898}, {899, 961}}, {{1, 36}, {100, 998}, {37, 99}}}},
      {"destination bound at block 0",
       {1000, 2048, 100, 1000},
       {1000, 2848, 0, 900},
       {{{101, 136}, {100, 998}, e}, {{1, 36}, {0, 898}, e}}},
      {"same start",
       {1000, 2048, 1, 800},
       {800, 2048, 1, 800},
       {{{1, 36}, {37, 798}, e}, {{1, 36}, {37, 798}, e}}},
      // The overlap begins on the special files' last block: that one
      // shared edge block stays with area 0.
      {"areas sharing one edge block",
       {1000, 2048, 100, 1000},
       {1000, 2848, 36, 900},
       {{{101, 136}, {137, 998}, e}, {{1, 36}, {37, 898}, e}}},
      {"no overlap", {1000, 2048, 0, 0}, {1000, 20000, 0, 0}, {{{1, 36}, e, e}, {{1, 36}, e, e}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRig rig(c.source, c.destination);
    HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
    EXPECT_EQ(m.MetadataBlockCount(), 36u);
    for (uint32_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(m.Scheme().areas[k].area[0], c.expected.source[k]);
      EXPECT_EQ(m.Scheme().areas[k].area[1], c.expected.destination[k]);
      EXPECT_EQ(m.Scheme().areas[k].holdsSpecialFiles, k == 0 ? 1 : 0);
    }
  }
}

TEST(HfsVolumeManipulator, ConvertsNumberings) {
  // Area 0 of the first planning case: source [101, 136], destination [1, 36].
  PlanRig rig({1000, 2048, 100, 1000}, {1000, 2848, 1, 900});
  HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
  // ConvertInArea treats the two ends of a range differently: {130, 140} loses the blocks past 136
  // and becomes {30, 36}, while {90, 105} begins before 101 and comes back empty, although 101 to
  // 105 lie inside the area.
  const struct {
    BlockArea area;
    uint32_t from, to;
    BlockArea expected;
  } cases[] = {
      {{110, 120}, 0, 1, {10, 20}}, {{130, 140}, 0, 1, {30, 36}}, {{90, 105}, 0, 1, {}}, {{10, 20}, 1, 0, {110, 120}},
  };
  for (const auto& c : cases) {
    BlockArea area = c.area;
    EXPECT_EQ(m.Scheme().ConvertInArea(0, area, c.from, c.to), c.expected) << c.area.begin;
  }
  // Through the shared sectors: destination block 1 lies over source block 101.
  EXPECT_EQ(m.SourceAreaOf({1, 36}), (BlockArea{101, 136}));
  EXPECT_EQ(m.DestinationAreaOf({101, 136}), (BlockArea{1, 36}));
  // Source block 100 starts at sector 2048 + 800 = 2848, the destination's first. Block 99 ends
  // just before it and answers kNoBlock, and kNoBlock as input comes back as itself instead of
  // being shifted.
  EXPECT_EQ(m.DestinationBlockOf(100), 0u);
  EXPECT_EQ(m.DestinationBlockOf(99), HFSPlusRawVolumeManipulator::kNoBlock);
  EXPECT_EQ(m.DestinationBlockOf(HFSPlusRawVolumeManipulator::kNoBlock), HFSPlusRawVolumeManipulator::kNoBlock);
  // A block beyond its own volume has no counterpart.
  EXPECT_EQ(m.DestinationAreaOf({990, 1000}), (BlockArea{}));

  // One sector per block, destination 100 sectors above the source.
  PlanRig small({1000, 1000, 50, 1000}, {1000, 1100, 1, 900}, 1);
  HFSPlusRawVolumeManipulator one(small.source, small.destination);
  EXPECT_EQ(one.DestinationBlockOf(100), 0u);
  EXPECT_EQ(one.DestinationBlockOf(99), HFSPlusRawVolumeManipulator::kNoBlock);
  // Extent arrays take their destination numbers from the manipulator.
  resizer::hfsplus::ExtentsDescriptorArray fork;
  // A start block does not show which volume it counts in, so the array holds that beside it: the
  // conversion turns 110 into 10 and switches the numbering in the same call.
  fork.SetNumbering(resizer::hfsplus::ExtentNumbering::SourceVolume);
  uint8_t descriptor[8];
  Common::PutBE32(descriptor, 110);
  Common::PutBE32(descriptor + 4, 5);
  fork.LoadExtents(descriptor, 1);
  fork.ConvertToDestination(one);
  EXPECT_EQ(fork.Numbering(), resizer::hfsplus::ExtentNumbering::DestinationVolume);
  EXPECT_EQ(Common::GetBE32(fork.GetExtent(0)), 10u);
  EXPECT_EQ(one.DestinationBlockOf(10, resizer::hfsplus::ExtentNumbering::DestinationVolume), 10u);

  PlanRig apart({1000, 2048, 0, 0}, {1000, 20000, 0, 0});
  HFSPlusRawVolumeManipulator same(apart.source, apart.destination);
  EXPECT_TRUE(same.NoOverlap());
  EXPECT_EQ(same.SourceAreaOf({5, 9}), (BlockArea{5, 9}));
  EXPECT_EQ(same.DestinationAreaOf({5, 9}), (BlockArea{5, 9}));
  EXPECT_EQ(same.DestinationBlockOf(77), 77u);
}

TEST(HfsVolumeManipulator, KeepsBadBlocksInsideTheUsableBlocks) {
  // Without an overlap a bad-block extent keeps what it shares with the
  // destination's usable blocks [H, D - 1 - H], one edge block included;
  // with one it becomes the destination blocks over the same sectors.
  PlanRig apart({1000, 2048, 0, 0}, {1000, 20000, 0, 0});
  HFSPlusRawVolumeManipulator m(apart.source, apart.destination);
  // Here H is 1 and D is 1000, which gives [1, 998]. {990, 1200} is cut to {990, 998}, while {999,
  // 1200} begins past the last usable block and keeps nothing.
  const BlockArea usable{m.FirstUsableBlock(), m.DestinationTotalBlocks() - 1 - m.FirstUsableBlock()};
  const struct {
    BlockArea extent, kept;
  } cases[] = {{{0, 0}, {}},          {{0, 1}, {1, 1}},       {{998, 999}, {998, 998}}, {{500, 520}, {500, 520}},
               {{990, 1200}, {990, 998}}, {{999, 1200}, {}}};
  for (const auto& c : cases) EXPECT_EQ(Intersect(c.extent, usable), c.kept) << c.extent.begin;

  PlanRig shared({1000, 2048, 100, 1000}, {1000, 2848, 1, 900});
  HFSPlusRawVolumeManipulator over(shared.source, shared.destination);
  // Unlike ConvertInArea, this cuts the front: {50, 120} loses blocks 50 to 99, which lie before
  // the destination, and 100 to 120 become 0 to 20. Destination block 0 is a valid answer although
  // it is below the first usable block, so the usable range is not applied here.
  EXPECT_EQ(over.DestinationAreaOf({100, 100}), (BlockArea{0, 0}));
  EXPECT_EQ(over.DestinationAreaOf({101, 101}), (BlockArea{1, 1}));
  EXPECT_EQ(over.DestinationAreaOf({50, 120}), (BlockArea{0, 20}));
  EXPECT_EQ(over.DestinationAreaOf({10, 99}), (BlockArea{}));
}

// The places follow one another from block 1 without gaps: one bitmap block, 35 extents blocks up
// to 36, 10 catalog blocks up to 46 and 4 startup blocks up to 50. Their sum is the metadata block
// count and so the length of area 0.
TEST(HfsVolumeManipulator, LaysOutTheStandardPlaces) {
  PlanRig rig({1000, 2048, 0, 0}, {1000, 20000, 0, 0});
  RigProcessor::SetForkBlocks(rig.source.catalogFile, 10);
  RigProcessor::SetForkBlocks(rig.source.startupFile, 4);
  HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
  // Table order; an entry without blocks answers the place before it.
  const BlockArea expected[] = {{1, 1}, {1, 1}, {1, 1}, {2, 36}, {37, 46}, {37, 46}, {47, 50}, {}};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(m.StandardPlace(k), expected[k]) << k;
  EXPECT_EQ(m.MetadataBlockCount(), 50u);
  EXPECT_EQ(m.Scheme().areas[0].area[1], (BlockArea{1, 50}));
}

// Blocks are 4096 bytes, 256 to a MiB, so 200 GiB expects 24 MiB, 100 GiB expects 16 MiB and 10
// TiB expects 512 MiB. The size is still 512 MiB at 2^45 sectors, a count that does not fit in 32
// bits.
TEST(HfsVolumeManipulator, SizesTheJournal) {
  const uint64_t gib = 1ull << 21;  // 512-byte sectors in a GiB
  const struct {
    uint64_t sectors;
    bool journal;
    uint32_t blocks;
  } cases[] = {
      {200 * gib, true, 24 * 256}, {100 * gib, true, 16 * 256}, {10240 * gib, true, 512 * 256},
      {1ull << 45, true, 512 * 256}, {200 * gib, false, 0},
  };
  for (const auto& c : cases) {
    PlanRig rig({1000, 0, 0, 0}, {1000, 20000, 0, 0});
    // The journal's size follows the destination's sectors, changed here while its block count
    // stays 1000, and not the length of the source's journal, which is 2048 blocks whenever there
    // is one.
    rig.destination.SetPlacementSectors(c.sectors);
    if (c.journal) {
      rig.source.journalFileId = 17;
      RigProcessor::SetForkBlocks(rig.source.journalFork, 2048);
    }
    HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
    EXPECT_EQ(m.JournalBlockCount(), c.blocks) << c.sectors;
  }
}

TEST(HfsVolumeManipulator, GathersFreeSpace) {
  const struct {
    uint32_t spb;
    uint32_t sectorsPerBuffer, firstUsable;
    BlockArea free;
  } geometries[] = {{8, 128, 1, {1, 998}}, {1, 128, 3, {3, 996}}};
  // HFS+ keeps its volume header 1024 bytes into the volume. With 4096-byte blocks that is inside
  // block 0, so block 1 is the first usable one; with 512-byte blocks it is block 2, so the first
  // is 3. As many blocks are held back at the end: 1000 - 1 - 3 = 996.
  for (const auto& g : geometries) {
    PlanRig rig({1000, 0, 0, 0}, {1000, 20000, 0, 0}, g.spb);
    HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
    EXPECT_EQ(m.SectorsPerBuffer(), g.sectorsPerBuffer);
    EXPECT_EQ(m.FirstUsableBlock(), g.firstUsable);
    resizer::VolumeScheme& scheme = m.Scheme();
    // Building the manipulator has already planned the areas and filled the free-space lists. Both
    // are emptied so that the four calls below start from nothing and no area cuts the range.
    for (auto& area : scheme.areas) area.area[0] = area.area[1] = BlockArea{};
    for (auto& matrix : scheme.freeSpace)
      for (auto& array : matrix.arrays) array.Clear();
    m.FillFirstFreeSpaceMatrix(0);
    m.FillFirstFreeSpaceMatrix(1);
    m.FillSecondFreeSpaceMatrix(0);
    m.FillSecondFreeSpaceMatrix(1);
    EXPECT_EQ(scheme.freeSpace[0].arrays[0].Size(), 0u);
    ASSERT_EQ(scheme.freeSpace[0].arrays[1].Size(), 1u);
    EXPECT_EQ(scheme.freeSpace[0].arrays[1][0].area, g.free);
    EXPECT_EQ(scheme.freeSpace[1].arrays[0].Size(), 0u);
    ASSERT_EQ(scheme.freeSpace[1].arrays[1].Size(), 2u);
    EXPECT_EQ(scheme.freeSpace[1].arrays[1][0].area, g.free);
    // An entry with an empty range is kept in the list, so a size above 0 does not mean that
    // blocks are free, and code that walks the list must accept empty ranges.
    EXPECT_EQ(scheme.freeSpace[1].arrays[1][1].area, BlockArea{});
    EXPECT_EQ(scheme.freeSpace[1].arrays[1][1].numbering, 1u);
  }

  // Areas that cover a range wholly, split it, and share one edge block
  // with it: every free block is outside all three.
  // The entry already there comes before the new range and is untouched.
  const struct {
    const char* name;
    BlockArea areas[3];
    std::vector<BlockArea> left;
  } cases[] = {
      {"front cut, one shared edge block, split", {{1, 36}, {36, 500}, {600, 700}}, {{5, 5}, {501, 599}, {701, 998}}},
      {"a split piece cut again by a later area",
       {{100, 200}, {300, 400}, {150, 350}},
       {{5, 5}, {1, 99}, {401, 998}}},
      {"covered wholly", {{1, 998}, {}, {}}, {{5, 5}}},
  };
  // In the second case [1, 998] splits into [1, 99] and [201, 998], then the latter into [201,
  // 299] and [401, 998], and the third area swallows [201, 299]. An area must therefore be tried
  // on the pieces that earlier ones left, not just on the first range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRig rig({1000, 0, 0, 0}, {1000, 20000, 0, 0});
    HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
    for (uint32_t k = 0; k < 3; ++k) m.Scheme().areas[k].area[1] = c.areas[k];
    resizer::hfsplus::FreeSpaceArray array;
    array.Append({5, 5}, 0);
    m.AddFreeRangesOutsideAreas(array, 1);
    ASSERT_EQ(array.Size(), c.left.size());
    for (uint32_t i = 0; i < array.Size(); ++i) {
      EXPECT_EQ(array[i].area, c.left[i]) << i;
      EXPECT_EQ(array[i].numbering, i == 0 ? 0u : 1u) << i;
    }
  }
}

TEST(HfsVolumeManipulator, OffersSpecialFilePiecesInTheShiftedArea) {
  PlanRig rig({1000, 2048, 100, 1000}, {1000, 2848, 1, 900});
  // Extents file in source blocks [50, 84] lies in area 2's source side
  // [1, 99], paired with destination [948, 982]; the catalog's first extent
  // is empty and adds nothing.
  RigProcessor::SetForkExtent(rig.source.extentsFile, 0, 50, 35);
  // The list is filled while the manipulator is built, so the extent has to be set before this
  // line. Area 2 pairs source block 1 with destination block 899, a shift of 898: 50 becomes 948
  // and 84 becomes 982.
  HFSPlusRawVolumeManipulator m(rig.source, rig.destination);
  const resizer::hfsplus::FreeSpaceArray& second = m.Scheme().freeSpace[1].arrays[1];
  bool found = false;
  for (uint32_t i = 0; i < second.Size(); ++i)
    if (second[i].area == BlockArea{948, 982} && second[i].numbering == 1) found = true;
  EXPECT_TRUE(found);
}

TEST(HfsVolumeManipulator, FindsTheNthClearBit) {
  resizer::Bitmap bitmap;
  bitmap.Reset(8);
  bitmap.SetRange(0, 4, true);
  // The count n starts at 0 and end is exclusive. Bits 0 to 3 are set, so the clear ones run from
  // 4: n = 3 gives 7, and n = 4 gives 8 with end 16 but 0xFFFFFFFF with end 8. The start bit
  // itself counts, as {5, 0, 16, 5} shows.
  const struct {
    uint32_t start, n, end, expected;
  } cases[] = {{0, 0, 16, 4}, {0, 4, 16, 8}, {0, 4, 8, 0xFFFFFFFFu}, {5, 0, 16, 5}, {0, 3, 8, 7}, {0, 11, 16, 15},
               {0, 12, 16, 0xFFFFFFFFu}};
  for (const auto& c : cases)
    EXPECT_EQ(HFSPlusRawVolumeManipulator::FindNthClearBit(bitmap, c.start, c.n, c.end), c.expected) << c.n;
  // Whole bytes skipped by their count.
  resizer::Bitmap wide;
  wide.Reset(4096);
  wide.SetRange(0, 4000, true);
  wide.Set(2000, false);
  // Bit 2000 is clear bit number 0 and 4000 is number 1, so number 96 is 4000 + 95 = 4095.
  EXPECT_EQ(HFSPlusRawVolumeManipulator::FindNthClearBit(wide, 0, 0, 4096), 2000u);
  EXPECT_EQ(HFSPlusRawVolumeManipulator::FindNthClearBit(wide, 0, 1, 4096), 4000u);
  EXPECT_EQ(HFSPlusRawVolumeManipulator::FindNthClearBit(wide, 0, 96, 5000), 4095u);
}

TEST(HfsVolumeManipulator, MovesBlocksAndRefuses) {
  // The sizes lie below, at and above 64 KiB, the 128 sectors GathersFreeSpace expects of the
  // buffer, so a block fits in that amount several times, exactly or not at all.
  for (uint32_t blockBytes : {4096u, 65536u, 131072u}) {
    SCOPED_TRACE(blockBytes);
    const uint32_t spb = blockBytes / 512;
    RecordingDisk disk(512, 40 * 256 * 4 + 100000);
    RigProcessor source, destination;
    source.Place(&disk, 512, spb, 200, 0);
    destination.Place(&disk, 512, spb, 200, 200ull * spb);
    for (uint64_t s = 10ull * spb; s < 20ull * spb; ++s) std::memset(disk.Sector(s).data(), int(s % 251), 512);
    HFSPlusRawVolumeManipulator m(source, destination);
    disk.log.clear();
    m.CopyArea(AreaLimitsPair({10, 19}, {100, 109}), false, false);
    uint64_t reads = 0, writes = 0;
    for (const auto& a : disk.log) (a.write ? writes : reads) += 1;
    EXPECT_EQ(reads, 10ull * spb);
    EXPECT_EQ(writes, 10ull * spb);
    EXPECT_EQ(m.CopiedSectors(), 10ull * spb);
    for (uint64_t s = 10ull * spb; s < 20ull * spb; ++s)
      ASSERT_EQ(disk.Sector(200ull * spb + 90ull * spb + s)[7], s % 251) << s;

    disk.log.clear();
    AreaLimitsPair uneven;
    uneven.first = {10, 19};
    uneven.second = {100, 108};
    EXPECT_EQ(TextOfCall([&] { m.CopyArea(uneven, false, false); }), kCorrupted);
    EXPECT_TRUE(disk.log.empty());
    EXPECT_EQ(TextOfCall([&] { m.MoveWithinDestination(AreaLimitsPair({10, 19}, {30, 39}), 0); }), kCannotMove);
    EXPECT_TRUE(disk.log.empty());
    // One empty side does not make the pair uneven: CopyArea takes it as nothing to do, and
    // neither throws nor reaches the disk.
    AreaLimitsPair oneSided;
    oneSided.second = {30, 39};
    m.CopyArea(oneSided, false, false);
    EXPECT_TRUE(disk.log.empty());
  }
}

TEST(HfsVolumeManipulator, CountsCopiedSectors) {
  RecordingDisk disk(512, 40000);
  RigProcessor source, destination;
  source.Place(&disk, 512, 8, 1000, 0);
  destination.Place(&disk, 512, 8, 1000, 10000);
  HFSPlusRawVolumeManipulator m(source, destination);
  m.StartProgress(160);
  // Counted copies add to the count; uncounted ones and moves within the
  // destination do not.
  m.CopyArea(AreaLimitsPair({10, 19}, {10, 19}), false, false);
  m.CopyArea(AreaLimitsPair({20, 29}, {20, 29}), false, true);
  m.MoveWithinDestination(AreaLimitsPair({10, 19}, {40, 49}), 1);
  m.MoveFromSource(AreaLimitsPair({30, 39}, {50, 59}), true);
  // Ten blocks of eight sectors make 80, the first copy alone. The last argument of the second
  // copy turns the counting off, and MoveFromSource does not add to it either.
  EXPECT_EQ(m.CopiedSectors(), 80u);
  EXPECT_EQ(destination.ProgressOf().done, 80u);
  // The framework counts every sector the destination wrote.
  EXPECT_EQ(destination.CopiedSectors(), 320u);
  // A move to a working place writes through the source.
  m.MoveFromSource(AreaLimitsPair({30, 39}, {60, 69}), false);
  EXPECT_EQ(source.CopiedSectors(), 80u);
  EXPECT_EQ(disk.Sector(60 * 8)[0], disk.Sector(30 * 8)[0]);
}

TEST(HfsVolumeManipulator, WritesForksAndReadsBlocks) {
  RecordingDisk disk(512, 4000);
  RigProcessor p;
  p.Place(&disk, 512, 8, 400, 0);
  HFSPlusRawVolumeManipulator m(p, p);
  resizer::hfsplus::ExtentsDescriptorArray fork;
  fork.SetNumbering(resizer::hfsplus::ExtentNumbering::DestinationVolume);
  uint8_t descriptors[16];
  Common::PutBE32(descriptors, 20);
  Common::PutBE32(descriptors + 4, 1);
  Common::PutBE32(descriptors + 8, 50);
  Common::PutBE32(descriptors + 12, 2);
  fork.LoadExtents(descriptors, 2);
  // 4096 + 1024 bytes from the second sector of fork block 0: the last
  // seven sectors of block 20, then block 50.
  std::vector<uint8_t> data(4096 + 1024, 0x01);
  data[0] = 0x03;
  // Seven sectors, 3584 bytes, finish block 20, and the other 1536 bytes fill the first three
  // sectors of block 50. The false after the count of 1 reverses the bits of the bytes on their
  // way out, 0x03 to 0xC0 and 0x01 to 0x80, since an HFS+ bitmap keeps its first block in the top
  // bit.
  m.WriteToFork(fork, 0, 512, data.data(), static_cast<uint32_t>(data.size()), 1, false, false);
  EXPECT_EQ(disk.Sector(20 * 8)[0], 0);
  EXPECT_EQ(disk.Sector(20 * 8 + 1)[0], 0xC0);
  EXPECT_EQ(disk.Sector(20 * 8 + 1)[1], 0x80);
  EXPECT_EQ(disk.Sector(50 * 8 + 2)[511], 0x80);
  EXPECT_EQ(disk.Sector(50 * 8 + 3)[0], 0);
  // With true the bytes go out as they are. This replaces the first sector of block 50 alone, so
  // the read below finds 0x03 at byte 0 and still the reversed 0x80 at byte 600, in the second
  // sector.
  m.WriteToFork(fork, 1, 0, data.data(), 512, 1, true, false);
  EXPECT_EQ(disk.Sector(50 * 8)[1], 0x01);
  std::vector<uint8_t> back(1024);
  m.ReadBlocks(50, 0, back.data(), 1024, 1);
  EXPECT_EQ(back[0], 0x03);
  EXPECT_EQ(back[600], 0x80);

  const char kNull[] = "Internal error: Pointer has NULL value";
  const char kOffset[] = "Internal error: Invalid offset of a node from block begin";
  // A length of 0 gets the NULL text too, even with a real buffer. An offset must be a multiple of
  // the sector size and less than a block, so 100 and 4096 are both refused. Reader and writer
  // answer alike, before any request.
  const struct {
    uint32_t offset, length;
    bool null;
    const char* text;
  } refusals[] = {{0, 0, false, kNull}, {0, 512, true, kNull}, {100, 512, false, kOffset}, {4096, 512, false, kOffset}};
  for (const auto& r : refusals) {
    disk.log.clear();
    uint8_t* target = r.null ? nullptr : back.data();
    EXPECT_EQ(TextOfCall([&] { m.ReadBlocks(50, r.offset, target, r.length, 1); }), r.text);
    EXPECT_EQ(TextOfCall([&] { m.WriteToFork(fork, 0, r.offset, target, r.length, 1, true, false); }), r.text);
    EXPECT_TRUE(disk.log.empty());
  }
  // A fork that ends before the bytes do.
  std::vector<uint8_t> tooLong(4 * 4096, 0);
  EXPECT_EQ(TextOfCall([&] {
              m.WriteToFork(fork, 0, 0, tooLong.data(), static_cast<uint32_t>(tooLong.size()), 1, true, true);
            }),
            kCorrupted);
}

}  // namespace
