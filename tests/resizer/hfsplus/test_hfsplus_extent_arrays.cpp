// Extent arrays: loading fork data, editing, sorting with merges, cutting
// into eight-descriptor records, fork positions and numbering conversion.
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/relocation/extents_descriptor_array.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using resizer::hfsplus::BlockArea;
using resizer::hfsplus::BlockConversion;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;
using HfsTestSupport::TextOfCall;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

// Checks an extent array by filling it with big-endian descriptors and comparing what it reads
// back with literal lists of start and count pairs. Descriptors builds the raw bytes, Fill appends
// them to an array, Contents decodes the array again and Sum gives the block total to compare.
// Refusals are compared as error text through TextOfCall, mostly followed by a check that the
// array did not change. The array carries a count, a block total, a type per extent and one
// numbering, and the tests follow these together through loading, editing, sorting, record cutting
// and conversion.
const char kCorrupted[] = "Internal error: Extent is corrupted";
const char kIndex[] = "Internal error: Index of the array item is out of order";

// Writes start and count as two big-endian 32-bit values per eight-byte slot; slots past the list
// stay zero and so read as empty descriptors. There must be at least as many slots as extents, or
// the writes run past the vector.
std::vector<uint8_t> Descriptors(const Extents& extents, size_t slots) {
  std::vector<uint8_t> bytes(slots * 8, 0);
  for (size_t i = 0; i < extents.size(); ++i) {
    Common::PutBE32(bytes.data() + i * 8, extents[i].first);
    Common::PutBE32(bytes.data() + i * 8 + 4, extents[i].second);
  }
  return bytes;
}

// Appends to what the array already holds. A {0, 0} pair would end the load early and fail the
// assertion, so such extents have to go in through InsertExtent. The function returns void because
// ASSERT_EQ needs that, and a failure leaves Fill but not the calling test.
void Fill(ExtentsDescriptorArray& array, const Extents& extents) {
  const std::vector<uint8_t> bytes = Descriptors(extents, extents.size());
  ASSERT_EQ(array.LoadExtents(bytes.data(), static_cast<uint32_t>(extents.size())), extents.size());
}

// Decodes the stored descriptors, which stay big-endian inside the array, so a byte order mistake
// shows up as wrong numbers.
Extents Contents(const ExtentsDescriptorArray& array) {
  Extents out;
  for (uint32_t i = 0; i < array.ExtentCount(); ++i)
    out.emplace_back(Common::GetBE32(array.GetExtent(i)), Common::GetBE32(array.GetExtent(i) + 4));
  return out;
}

uint32_t Sum(const Extents& extents) {
  uint32_t sum = 0;
  for (const auto& e : extents) sum += e.second;
  return sum;
}

TEST(HfsExtentArrays, LoadStopsAtEmptyAndRefusesCorrupted) {
  const struct {
    Extents descriptors;
    uint32_t taken;
    const char* error;
  } cases[] = {
      {{}, 0, ""},
      {{{10, 5}, {20, 3}}, 2, ""},
      {{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}, 8, ""},
      {{{10, 5}, {0, 5}}, 1, kCorrupted},
      {{{7, 0}}, 0, kCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors.size());
    ExtentsDescriptorArray array;
    EXPECT_EQ(array.Numbering(), ExtentNumbering::NotSet);
    // Eight slots are passed whatever the case holds: short lists end at a zero descriptor, while
    // the list of eight has no terminator and ends by the slot count.
    const std::vector<uint8_t> bytes = Descriptors(c.descriptors, 8);
    // A throwing load never assigns the result, so this marker would survive; the returned count
    // is therefore compared just for the cases without an error.
    uint32_t taken = 0xFFFF;
    EXPECT_EQ(TextOfCall([&] { taken = array.LoadExtents(bytes.data(), 8); }), c.error);
    if (*c.error == 0) {
      EXPECT_EQ(taken, c.taken);
    }
    // A failing load keeps what came before the corrupted descriptor.
    EXPECT_EQ(array.ExtentCount(), c.taken);
    // For {10, 5}, {0, 5} one extent is taken and the total is 5: the refused descriptor adds
    // nothing to the count or to the total.
    EXPECT_EQ(array.TotalBlocks(), Sum(Extents(c.descriptors.begin(), c.descriptors.begin() + c.taken)));
    for (uint32_t i = 0; i < array.ExtentCount(); ++i) EXPECT_EQ(array.GetType(i), 5u);
  }
  // Loading goes on after what is there: fork data, then overflow records.
  ExtentsDescriptorArray array;
  Fill(array, {{10, 5}});
  Fill(array, {{30, 2}, {40, 1}});
  EXPECT_EQ(Contents(array), (Extents{{10, 5}, {30, 2}, {40, 1}}));
  EXPECT_EQ(array.TotalBlocks(), 8u);
}

TEST(HfsExtentArrays, EditsKeepCountAndTotal) {
  ExtentsDescriptorArray array;
  Fill(array, {{10, 5}, {20, 7}, {40, 3}});
  // Index 3 equals the count of three, the first index out of range.
  EXPECT_EQ(TextOfCall([&] { array.RemoveExtent(3); }), kIndex);
  EXPECT_EQ(Contents(array), (Extents{{10, 5}, {20, 7}, {40, 3}}));
  array.RemoveExtent(1);
  EXPECT_EQ(Contents(array), (Extents{{10, 5}, {40, 3}}));
  EXPECT_EQ(array.TotalBlocks(), 8u);

  const std::vector<uint8_t> inserted = Descriptors({{30, 4}}, 1);
  const std::vector<uint8_t> zero = Descriptors({{0, 0}}, 1);
  // A zero start with a non-zero count is corrupted, while {0, 0} is accepted by an insert
  // although a load stops at it.
  const std::vector<uint8_t> corrupt = Descriptors({{0, 5}}, 1);
  // A tag other than the default 5 shows that the insert leaves the type of the item before it
  // alone and gives the new item type 5.
  array.SetType(0, 2);
  array.InsertExtent(1, inserted.data());
  EXPECT_EQ(Contents(array), (Extents{{10, 5}, {30, 4}, {40, 3}}));
  EXPECT_EQ(array.GetType(0), 2u);
  EXPECT_EQ(array.GetType(1), 5u);
  array.InsertExtent(0, zero.data());  // an extent of length 0 is taken
  EXPECT_EQ(array.ExtentCount(), 4u);
  EXPECT_EQ(TextOfCall([&] { array.InsertExtent(1, corrupt.data()); }), kCorrupted);
  // The index must name an existing item, so with four items an insert at 4 is refused and cannot
  // be used to append.
  EXPECT_EQ(TextOfCall([&] { array.InsertExtent(4, inserted.data()); }), kIndex);
  EXPECT_EQ(array.ExtentCount(), 4u);
  // Takes the zero-length extent out again, so that the indexes below count three items and the
  // shortest length is not 0.
  array.RemoveExtent(0);

  // Replacing {30, 4} by {31, 10} moves the total from 12 to 18: the old count is taken off before
  // the new one counts.
  array.SetExtent(1, 31, 10);
  EXPECT_EQ(Contents(array), (Extents{{10, 5}, {31, 10}, {40, 3}}));
  EXPECT_EQ(array.TotalBlocks(), 18u);
  EXPECT_EQ(TextOfCall([&] { array.SetExtent(1, 7, 0); }), kCorrupted);
  EXPECT_EQ(TextOfCall([&] { array.SetExtent(3, 7, 1); }), kIndex);
  EXPECT_EQ(TextOfCall([&] { array.GetExtent(3); }), kIndex);
  EXPECT_EQ(TextOfCall([&] { array.GetType(3); }), kIndex);
  EXPECT_EQ(TextOfCall([&] { array.SetType(3, 1); }), kIndex);
  EXPECT_EQ(TextOfCall([&] { array.BlocksBefore(3); }), kIndex);
  EXPECT_EQ(array.TotalBlocks(), 18u);
  array.SetTypeForAll(4);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(array.GetType(i), 4u);
  EXPECT_EQ(array.BlocksBefore(0), 0u);
  // The two extents before index 2 hold 5 + 10 = 15 blocks; the extent at the index itself is not
  // counted.
  EXPECT_EQ(array.BlocksBefore(2), 15u);
  EXPECT_EQ(array.GetShortestExtentLength(), 3u);

  // Assignment copies items, tags and numbering, not the record scratch.
  ExtentsDescriptorArray copy;
  Fill(copy, {{1, 1}});
  // The pointer leads into the array's own record buffer, now holding {1, 1} and zeros. It is read
  // again after the assignment, which must neither replace nor rewrite that buffer.
  const uint8_t* scratch = copy.GetExtentRecord(0);
  std::vector<uint8_t> before(scratch, scratch + 64);
  array.SetNumbering(ExtentNumbering::SourceVolume);
  copy = array;
  EXPECT_EQ(Contents(copy), Contents(array));
  EXPECT_EQ(copy.GetType(2), 4u);
  EXPECT_EQ(copy.Numbering(), ExtentNumbering::SourceVolume);
  EXPECT_EQ(copy.TotalBlocks(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(scratch, scratch + 64), before);
  // Self-assignment must not empty the array before copying from it.
  copy = copy;
  EXPECT_EQ(copy.ExtentCount(), 3u);
  // Appending an array to itself doubles it once.
  copy.AppendArray(copy);
  EXPECT_EQ(copy.ExtentCount(), 6u);
  EXPECT_EQ(copy.TotalBlocks(), 36u);
  // Appended items get type 5, not the 4 their originals carry.
  EXPECT_EQ(copy.GetType(5), 5u);
  copy.Clear();
  EXPECT_EQ(copy.ExtentCount(), 0u);
  EXPECT_EQ(copy.TotalBlocks(), 0u);
  // Clearing drops the items but keeps the numbering, so a reused array needs SetNumbering if its
  // next extents are numbered differently.
  EXPECT_EQ(copy.Numbering(), ExtentNumbering::SourceVolume);
  EXPECT_EQ(copy.GetShortestExtentLength(), 0u);
}

TEST(HfsExtentArrays, RecordsCutIntoForkDataAndOverflow) {
  const struct {
    uint32_t extents;
    uint32_t record;
    uint32_t filled;  // descriptors of the record; 0xFF = refused
    uint32_t startBlock;
  } cases[] = {
      {3, 0, 3, 0}, {8, 0, 8, 0}, {9, 0, 8, 0}, {9, 1, 1, 360}, {8, 1, 0xFF, 0}, {0, 0, 0xFF, 0}, {17, 2, 1, 3600},
  };
  // Eight extents make exactly one record, so record 1 is refused, as is record 0 of an empty
  // array. With nine, record 1 holds one descriptor and starts at 10 + 20 + ... + 80 = 360.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extents << " extents, record " << c.record);
    Extents extents;
    // Counts 10, 20, ..., 80, 5, then tens again; starts spaced apart.
    for (uint32_t i = 0; i < c.extents; ++i) extents.emplace_back(1000 * (i + 1), i == 8 ? 5 : 10 * (i % 8 + 1));
    ExtentsDescriptorArray array;
    Fill(array, extents);
    if (c.filled == 0xFF) {
      EXPECT_EQ(TextOfCall([&] { array.GetExtentRecord(c.record); }), kIndex);
      EXPECT_EQ(TextOfCall([&] { array.GetRecordStartBlock(c.record); }), kIndex);
      continue;
    }
    // Record 2 starts after sixteen extents: 360 for the first eight, then 5 + 20 + 30 + ... + 80
    // = 355, giving 715.
    if (c.extents == 17) {
      EXPECT_EQ(array.GetRecordStartBlock(c.record), Sum(Extents(extents.begin(), extents.begin() + 16)));
    } else {
      EXPECT_EQ(array.GetRecordStartBlock(c.record), c.startBlock);
    }
    const uint8_t* record = array.GetExtentRecord(c.record);
    // Built with eight slots, so the comparison also requires zeros in the unused descriptors of
    // the record.
    const std::vector<uint8_t> expected =
        Descriptors(Extents(extents.begin() + 8 * c.record, extents.begin() + 8 * c.record + c.filled), 8);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 64), expected);
    // Fork data and overflow records load back into the same array.
    ExtentsDescriptorArray again;
    // Each record is loaded before the next is cut, as both cuts may use the same buffer. The zero
    // padding of the last record ends its load.
    for (uint32_t r = 0; r < array.RecordCount(); ++r) again.LoadExtents(array.GetExtentRecord(r), 8);
    EXPECT_EQ(Contents(again), extents);
  }
}

TEST(HfsExtentArrays, SortAndMergeTable) {
  const struct {
    Extents in;
    Extents out;
  } cases[] = {
      {{{10, 5}, {15, 5}, {20, 5}}, {{10, 15}}},
      {{{30, 5}, {10, 5}, {15, 5}}, {{10, 10}, {30, 5}}},
      // The pass ends after the last merge: the merged item is not merged
      // with the one that now follows it.
      {{{100, 10}, {50, 10}, {60, 40}}, {{50, 50}, {100, 10}}},
      // Overlapping items are never merged; equal starts keep their order.
      {{{10, 10}, {15, 10}}, {{10, 10}, {15, 10}}},
      {{{10, 5}, {10, 2}}, {{10, 5}, {10, 2}}},
      // An item moved down goes above the last item that starts lower.
      {{{20, 3}, {10, 5}, {10, 2}}, {{10, 2}, {10, 5}, {20, 3}}},
      {{{50, 1}, {40, 1}, {30, 1}, {20, 1}, {10, 1}}, {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}}},
      {{{9, 1}}, {{9, 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    ExtentsDescriptorArray array;
    Fill(array, c.in);
    // A differing type on the first item does not prevent a merge: in the first case it still
    // joins its neighbours into {10, 15}.
    if (!c.in.empty()) array.SetType(0, 1);
    array.SortAndMerge();
    EXPECT_EQ(Contents(array), c.out);
    EXPECT_EQ(array.ExtentCount(), c.out.size());
    // Merging adds counts together and sorting moves items, so the total must equal that of the
    // input.
    EXPECT_EQ(array.TotalBlocks(), Sum(c.in));
  }
  // Many items in reverse order sort in one pass; an item moved down is
  // never merged with the one above its new place.
  ExtentsDescriptorArray array;
  for (uint32_t i = 0; i < 3000; ++i) {
    // Starts fall by 2 and lengths are 2, so each extent ends just where the previously loaded one
    // begins. All 3000 stay separate after the sort, from 94002 up to 100000.
    const std::vector<uint8_t> d = Descriptors({{100000 - 2 * i, 2}}, 1);
    array.LoadExtents(d.data(), 1);
  }
  EXPECT_EQ(HfsTestSupport::TextOfCall([&] { array.SortAndMerge(); }), "");
  Extents sorted;
  for (uint32_t i = 0; i < 3000; ++i) sorted.emplace_back(100000 - 2 * 2999 + 2 * i, 2);
  EXPECT_EQ(Contents(array), sorted);
  // The same in rising order merges into one.
  ExtentsDescriptorArray rising;
  for (uint32_t i = 0; i < 3000; ++i) {
    const std::vector<uint8_t> d = Descriptors({{10 + 2 * i, 2}}, 1);
    rising.LoadExtents(d.data(), 1);
  }
  rising.SortAndMerge();
  EXPECT_EQ(Contents(rising), (Extents{{10, 6000}}));
}

TEST(HfsExtentArrays, ForkPositionsAndAreas) {
  ExtentsDescriptorArray array;
  array.SetNumbering(ExtentNumbering::SourceVolume);
  Fill(array, {{100, 10}, {50, 5}, {200, 1}});
  // Positions count blocks in list order, not disk order: 100 to 109 are positions 0 to 9, 50 to
  // 54 are 10 to 14, and 200 is 15. Block 55 lies just past its extent and gives 0xFFFFFFFF.
  EXPECT_EQ(array.GetForkPositionOfBlock(100), 0u);
  EXPECT_EQ(array.GetForkPositionOfBlock(50), 10u);
  EXPECT_EQ(array.GetForkPositionOfBlock(54), 14u);
  EXPECT_EQ(array.GetForkPositionOfBlock(200), 15u);
  EXPECT_EQ(array.GetForkPositionOfBlock(55), 0xFFFFFFFFu);
  EXPECT_EQ(array.GetForkPositionOfBlock(0), 0xFFFFFFFFu);
  EXPECT_EQ(array.GetAreaAtForkPosition(0), (BlockArea{100, 109}));
  // Areas include both ends. Position 12 is two blocks into the extent at 50, and the area runs
  // from there to the extent's end.
  EXPECT_EQ(array.GetAreaAtForkPosition(12), (BlockArea{52, 54}));
  EXPECT_EQ(array.GetAreaAtForkPosition(15), (BlockArea{200, 200}));
  EXPECT_EQ(TextOfCall([&] { array.GetAreaAtForkPosition(16); }), kIndex);

  // The area has 16 blocks, as many as the array, but the extents do not follow one another on the
  // disk.
  EXPECT_FALSE(array.IsContiguousFrom({100, 115}));
  ExtentsDescriptorArray run;
  Fill(run, {{10, 5}, {15, 1}, {16, 4}});
  // 10 + 5 = 15, 15 + 1 = 16 and 16 + 4 = 20, so the run ends at block 19; both ends of the area
  // must match exactly.
  EXPECT_TRUE(run.IsContiguousFrom({10, 19}));
  EXPECT_FALSE(run.IsContiguousFrom({10, 20}));
  EXPECT_FALSE(run.IsContiguousFrom({11, 20}));
  ExtentsDescriptorArray none;
  EXPECT_TRUE(none.IsContiguousFrom({0, 0}));
  EXPECT_FALSE(run.IsContiguousFrom({0, 0}));

  // Pieces in fork order, the area shrinking past each; one-block pieces
  // and pieces that share an edge block are found like any other.
  BlockArea area{52, 200};
  // With another numbering nothing is found and the area is left as it was.
  auto piece = array.FindPieceInArea(area, ExtentNumbering::DestinationVolume);
  EXPECT_TRUE(piece.area.IsEmpty());
  EXPECT_EQ(area, (BlockArea{52, 200}));
  // Fork order decides: the extent at 100 comes first, and the area then restarts at 110. Blocks
  // 52 to 54, which the second extent holds, drop out of the search.
  piece = array.FindPieceInArea(area, ExtentNumbering::SourceVolume);
  EXPECT_EQ(piece.area, (BlockArea{100, 109}));
  EXPECT_EQ(piece.offset, 0u);
  EXPECT_EQ(area, (BlockArea{110, 200}));
  piece = array.FindPieceInArea(area, ExtentNumbering::SourceVolume);
  EXPECT_EQ(piece.area, (BlockArea{200, 200}));
  EXPECT_EQ(piece.offset, 15u);
  EXPECT_TRUE(area.IsEmpty());
  area = {40, 50};
  piece = array.FindPieceInArea(area, ExtentNumbering::SourceVolume);
  EXPECT_EQ(piece.area, (BlockArea{50, 50}));
  EXPECT_EQ(piece.offset, 10u);
  EXPECT_TRUE(area.IsEmpty());

  // A single extent below another array's first one.
  ExtentsDescriptorArray single;
  single.SetNumbering(ExtentNumbering::SourceVolume);
  Fill(single, {{10, 5}});
  ExtentsDescriptorArray two;
  two.SetNumbering(ExtentNumbering::SourceVolume);
  Fill(two, {{16, 1}, {30, 1}});
  // The extent covers 10 to 14 and the other array starts at 16, leaving block 15 as the gap that
  // is needed.
  EXPECT_TRUE(single.IsSingleExtentBelow(two));
  EXPECT_FALSE(two.IsSingleExtentBelow(single));
  EXPECT_FALSE(single.IsSingleExtentBelow(single));
  two.SetExtent(0, 15, 1);  // touching is not below
  EXPECT_FALSE(single.IsSingleExtentBelow(two));
  // Restores the gap, so that the differing numbering alone makes the next answer false.
  two.SetExtent(0, 16, 1);
  two.SetNumbering(ExtentNumbering::DestinationVolume);
  EXPECT_FALSE(single.IsSingleExtentBelow(two));
}

// Source blocks at or past `first` map `offset` lower; blocks before it lie
// outside the destination.
class ShiftConversion : public BlockConversion {
 public:
  ShiftConversion(uint32_t first, uint32_t offset) : first_(first), offset_(offset) {}
  uint32_t DestinationBlockOf(uint32_t block, ExtentNumbering from) const override {
    // Records the numbering passed in, which the test compares with the array's own; the vector is
    // mutable because this method is const.
    seen.push_back(static_cast<uint32_t>(from));
    if (from == ExtentNumbering::DestinationVolume) return block;
    // Block 0 stands for "not in the destination". With first 50 and offset 10, block 100 gives 90
    // and block 5 gives 0.
    return block >= first_ ? block - offset_ : 0;
  }
  mutable std::vector<uint32_t> seen;

 private:
  uint32_t first_;
  uint32_t offset_;
};

TEST(HfsExtentArrays, NumberingConversion) {
  const struct {
    ExtentNumbering from;
    Extents in;
    Extents out;
    const char* error;
  } cases[] = {
      {ExtentNumbering::SourceVolume, {{100, 5}, {200, 1}}, {{90, 5}, {190, 1}}, ""},
      {ExtentNumbering::DestinationVolume, {{100, 5}}, {{100, 5}}, ""},
      {ExtentNumbering::NotSet, {{150, 2}}, {{140, 2}}, ""},
      // A block the destination does not hold refuses the whole array.
      {ExtentNumbering::SourceVolume, {{100, 5}, {5, 1}}, {{100, 5}, {5, 1}}, kCorrupted},
      {ExtentNumbering::SourceVolume, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.from));
    ExtentsDescriptorArray array;
    Fill(array, c.in);
    array.SetNumbering(c.from);
    ShiftConversion conversion(50, 10);
    EXPECT_EQ(TextOfCall([&] { array.ConvertToDestination(conversion); }), c.error);
    EXPECT_EQ(Contents(array), c.out);
    EXPECT_EQ(array.TotalBlocks(), Sum(c.in));
    // A refused conversion leaves the numbering as well as the extents, so {100, 5} is not left
    // half converted as {90, 5}. NotSet is converted like source numbering and ends as destination
    // numbering.
    EXPECT_EQ(array.Numbering(), *c.error ? c.from : ExtentNumbering::DestinationVolume);
    for (uint32_t seen : conversion.seen) EXPECT_EQ(seen, static_cast<uint32_t>(c.from));
  }
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<uint32_t>(ExtentNumbering::SourceVolume), 0u);
  EXPECT_EQ(static_cast<uint32_t>(ExtentNumbering::DestinationVolume), 1u);
  EXPECT_EQ(static_cast<uint32_t>(ExtentNumbering::NotSet), 2u);
}

}  // namespace
