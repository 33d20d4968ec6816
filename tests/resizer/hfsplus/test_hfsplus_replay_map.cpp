// The journal's structures and the replay map: each volume sector ends up
// with its newest journaled copy, and sector 0 alone is a range like any
// other.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "resizer/framework/errors.h"
#include "resizer/hfsplus/journal/journal_formats.h"
#include "resizer/hfsplus/journal/replay_map.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using resizer::hfsplus::HFSPlusReplayItem;
using resizer::hfsplus::HFSPlusReplayItemsMap;
using resizer::hfsplus::HFSPlusReplaySequence;
using resizer::hfsplus::SectorRun;

// Run [first, last] as first and length.
SectorRun R(uint64_t first, uint64_t last) { return {first, last - first + 1}; }

// Every mapped sector, and the entries as key -> (first, last, source).
std::map<uint64_t, uint64_t> Sectors(const HFSPlusReplayItemsMap& map) {
  // Flattens the map to target sector -> source sector, so the tests compare what a replay would
  // read and not how the entries happen to be cut.
  std::map<uint64_t, uint64_t> sectors;
  uint64_t previousEnd = 0;
  bool first = true;
  for (const auto& entry : map.EntriesOf()) {
    EXPECT_EQ(entry.first, entry.second.Target().first);
    // Entries may touch, hence >=, but a shared sector would have two competing copies.
    EXPECT_TRUE(first || entry.first >= previousEnd) << "entries overlap at " << entry.first;
    first = false;
    previousEnd = entry.second.Target().first + entry.second.Target().count;
    // Walks source and target in step by the target's count. This relies on both runs having equal
    // length, which the item's constructor enforces.
    for (uint64_t i = 0; i < entry.second.Target().count; ++i)
      sectors[entry.second.Target().first + i] = entry.second.Source().first + i;
  }
  return sectors;
}

std::map<uint64_t, uint64_t> Expected(std::initializer_list<std::vector<uint64_t>> runs) {
  // Each run is {first, last, source of first}, last included: {108, 111, 1004} gives 108 -> 1004
  // up to 111 -> 1007.
  std::map<uint64_t, uint64_t> sectors;
  for (const auto& run : runs)
    for (uint64_t x = run[0]; x <= run[1]; ++x) sectors[x] = run[2] + (x - run[0]);
  return sectors;
}

TEST(ReplayMap, AddCases) {
  {
    HFSPlusReplayItemsMap map;
    map.Add({R(100, 107), R(1000, 1007)});
    // The same range again replaces the old entry, so the size stays 1.
    map.Add({R(100, 107), R(2000, 2007)});
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_EQ(Sectors(map), Expected({{100, 107, 2000}}));
  }
  {
    HFSPlusReplayItemsMap map;
    map.Add({R(104, 111), R(1000, 1007)});
    // The new item covers the old one's first four sectors. What is left must be keyed anew at
    // 108, and its source must advance by the same four sectors, from 1000 to 1004.
    map.Add({R(100, 107), R(2000, 2007)});
    EXPECT_EQ(Sectors(map), Expected({{100, 107, 2000}, {108, 111, 1004}}));
    EXPECT_EQ(map.EntriesOf().count(108), 1u);
  }
  {
    HFSPlusReplayItemsMap map;
    map.Add({R(100, 115), R(1000, 1015)});
    // An item inside an older one splits it: the left part keeps key 100, the right part becomes a
    // new entry at 108 reading from 1008.
    map.Add({R(104, 107), R(2000, 2003)});
    EXPECT_EQ(Sectors(map), Expected({{100, 103, 1000}, {104, 107, 2000}, {108, 115, 1008}}));
    EXPECT_EQ(map.EntriesOf().count(100) + map.EntriesOf().count(108), 2u);
  }
  {
    HFSPlusReplayItemsMap map;
    map.Add({R(100, 103), R(1000, 1003)});
    map.Add({R(108, 111), R(1100, 1103)});
    // One item swallows two older entries together with the gap between them, 104 to 107.
    map.Add({R(96, 115), R(2000, 2019)});
    EXPECT_EQ(Sectors(map), Expected({{96, 115, 2000}}));
  }
  {
    HFSPlusReplayItemsMap map;
    map.Add({R(100, 107), R(1000, 1007)});
    map.Add({R(108, 115), R(2000, 2007)});
    // Ranges that only touch stay separate entries; here the sources do not follow on from each
    // other either.
    EXPECT_EQ(map.Size(), 2u);
  }
  {
    // Sector 0 alone is one sector, journaled and then journaled again.
    HFSPlusReplayItemsMap map;
    map.Add({R(0, 0), R(500, 500)});
    EXPECT_EQ(Sectors(map), Expected({{0, 0, 500}}));
    // Replaces the entry of sector 0 and extends past it; the next item then takes sector 0 back
    // and leaves 1 to 3 reading from 601.
    map.Add({R(0, 3), R(600, 603)});
    map.Add({R(0, 0), R(700, 700)});
    EXPECT_EQ(Sectors(map), Expected({{0, 0, 700}, {1, 3, 601}}));
    // Only a length of 0 is empty.
    map.Add({SectorRun{0, 0}, SectorRun{900, 0}});
    EXPECT_EQ(Sectors(map), Expected({{0, 0, 700}, {1, 3, 601}}));
  }
}

// Seeded sequences of items against a plain per-sector model.
TEST(ReplayMap, SeededSequencesAgreeWithAModel) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    HFSPlusReplayItemsMap map;
    std::map<uint64_t, uint64_t> model;
    uint32_t state = seed;
    uint64_t journal = 10000;
    for (int step = 0; step < 60; ++step) {
      // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same sequence on every run.
      state = state * 1103515245u + 12345u;
      // Targets start in 0 to 63 and span 1 to 12 sectors, so 60 items overlap often and in many
      // ways.
      const uint64_t first = (state >> 8) % 64;
      const uint64_t count = 1 + (state >> 20) % 12;
      map.Add({SectorRun{first, count}, SectorRun{journal, count}});
      for (uint64_t i = 0; i < count; ++i) model[first + i] = journal + i;
      // No source sector is used twice, so a stale copy cannot pass for the newest one.
      journal += count;
    }
    EXPECT_EQ(Sectors(map), model);
  }
}

std::vector<uint64_t> SequenceKeys(const SectorRun& range, const HFSPlusReplayItemsMap& map) {
  std::vector<uint64_t> keys;
  // Collects the start of each entry met, which may lie before the range asked for.
  for (HFSPlusReplaySequence sequence(range, map); !sequence.Done(); sequence.Next())
    keys.push_back(sequence.Current().Target().first);
  return keys;
}

TEST(ReplayMap, Sequences) {
  HFSPlusReplayItemsMap map;
  EXPECT_TRUE(SequenceKeys(R(0, 10), map).empty());
  map.Add({R(100, 107), R(1000, 1007)});
  // Covering, head, middle, and a single shared sector at either end: each meets the entry and
  // reports its own start, 100, not a clipped one.
  for (const SectorRun& range : {R(96, 111), R(100, 103), R(102, 105), R(96, 100), R(107, 107)})
    EXPECT_EQ(SequenceKeys(range, map), std::vector<uint64_t>{100}) << range.first;
  // This range ends one sector before the entry and the next starts one after it, to catch an
  // off-by-one at either edge.
  EXPECT_TRUE(SequenceKeys(R(90, 99), map).empty());
  EXPECT_TRUE(SequenceKeys(R(108, 120), map).empty());
  map.Add({R(0, 0), R(50, 50)});
  map.Add({R(200, 203), R(60, 63)});
  // Sector 0 alone meets the entry of sector 0; only length 0 is empty.
  EXPECT_EQ(SequenceKeys(R(0, 0), map), std::vector<uint64_t>{0});
  EXPECT_TRUE(SequenceKeys(SectorRun{0, 0}, map).empty());
  // Entries come in ascending order of target, though they were added as 100, 0, 200.
  EXPECT_EQ(SequenceKeys(R(0, 300), map), (std::vector<uint64_t>{0, 100, 200}));
  HFSPlusReplaySequence done(R(0, 0), map);
  done.Next();
  EXPECT_TRUE(done.Done());
  // Current may still be called once the sequence is done, and yields an empty item.
  EXPECT_TRUE(done.Current().Target().IsEmpty());
}

TEST(ReplayMap, UnequalLengthsAreRefused) {
  try {
    // Eight target sectors against seven source sectors.
    HFSPlusReplayItem item(R(100, 107), R(1000, 1006));
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), resizer::kInternalErrorCode);
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Internal error: Cannot construct object");
  }
}

TEST(JournalFormats, ChecksumAndHeaderByteOrder) {
  using namespace resizer::hfsplus;
  // The sum starts at 0 and is complemented at the end, so no bytes give all ones.
  EXPECT_EQ(JournalChecksum(nullptr, 0), 0xFFFFFFFFu);
  // By hand: c = (0 << 8) ^ (0 + 1) = 1, then (1 << 8) ^ (1 + 2) = 259.
  const uint8_t two[] = {1, 2};
  EXPECT_EQ(JournalChecksum(two, 2), ~259u);

  JournalHeader header;
  header.magic = kJournalMagic;
  header.endian = kJournalEndian;
  // Equal start and end mean an empty journal.
  header.start = header.end = 512;
  header.size = 8ull << 20;
  header.blhdrSize = 4096;
  header.jhdrSize = 512;
  uint8_t bytes[kJournalHeaderBytes];
  header.Build(bytes);
  EXPECT_TRUE(JournalHeader::ChecksumMatches(bytes));
  const JournalHeader read = JournalHeader::Parse(bytes);
  EXPECT_EQ(read.magic, kJournalMagic);
  EXPECT_EQ(read.size, 8ull << 20);
  EXPECT_EQ(bytes[0], 0x78);  // little-endian on disk
  // Byte 9 belongs to the little-endian start: 512 turns into 768, and the stored checksum no
  // longer fits.
  bytes[9] ^= 1;
  EXPECT_FALSE(JournalHeader::ChecksumMatches(bytes));
  // Written big-endian, the magic reads as something else.
  uint8_t big[kJournalHeaderBytes] = {0x4A, 0x4E, 0x4C, 0x78};
  EXPECT_NE(JournalHeader::Parse(big).magic, kJournalMagic);

  JournalInfoBlock info;
  info.flags = kJournalInfoInFileSystem;
  // The bytes of this offset differ, so a wrong byte order would show after the round trip.
  info.offset = 0x12345000;
  info.size = 8ull << 20;
  uint8_t infoBytes[kJournalInfoBytes];
  info.Build(infoBytes);
  // Unlike the journal header, this block is stored big-endian, so the lowest byte of the flags
  // comes last of the four.
  EXPECT_EQ(infoBytes[3], 1);  // big-endian flags
  const JournalInfoBlock back = JournalInfoBlock::Parse(infoBytes);
  EXPECT_EQ(back.offset, info.offset);
  EXPECT_EQ(back.size, info.size);
}

}  // namespace
