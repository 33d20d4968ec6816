// The index of ranges by the sectors they meet, against a plain list of
// ranges: every lookup finds exactly the ranges a walk over all of them
// finds, in the order of their keys, over ranges that nest, overlap,
// repeat and cross the highest boundaries of the sector numbers; and it
// steps over only those it finds and at most one more per level. The
// held-back runs found by their sources give, cut for cut, what a walk
// over all their pieces gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "engine/platform/held_back_writes.h"
#include "engine/platform/range_index.h"

namespace RangeIndexTest {
namespace {

using Fdisk::HeldBack::HeldRuns;
using Fdisk::HeldBack::RangeIndex;
using Range = RangeIndex::Range;

constexpr uint64_t kTop = UINT64_MAX;
constexpr uint64_t kHalf = uint64_t{1} << 63;

std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> Listed(const std::vector<Range>& ranges) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> listed;
  for (const Range& r : ranges) listed.emplace_back(r.key, r.begin, r.end);
  return listed;
}

// What a walk over every range finds, in the order of the keys.
std::vector<Range> Walked(const std::vector<Range>& all, uint64_t begin, uint64_t end) {
  std::vector<Range> found;
  for (const Range& r : all)
    if (r.begin < end && r.end > begin) found.push_back(r);
  std::sort(found.begin(), found.end(), [](const Range& a, const Range& b) { return a.key < b.key; });
  return found;
}

TEST(HeldBackRangeIndex, FindsWhatAWalkFindsWhereverTheRangesLie) {
  struct Case {
    const char* name;
    std::vector<Range> ranges;  // keys as given
    uint64_t begin, end;
  };
  const Case cases[] = {
      {"single sectors, one on each side", {{5, 6, 1}, {6, 7, 2}, {7, 8, 3}}, 6, 7},
      {"a range holding the whole lookup", {{0, 100, 1}, {200, 300, 2}}, 40, 41},
      {"ends that touch do not meet", {{0, 10, 1}, {20, 30, 2}}, 10, 20},
      {"nested around the lookup", {{0, 1000, 3}, {10, 990, 1}, {20, 980, 2}, {499, 501, 4}}, 500, 501},
      {"the same sectors under two keys", {{64, 72, 9}, {64, 72, 4}}, 70, 80},
      {"across the middle of the numbers", {{kHalf - 1, kHalf + 1, 1}, {kHalf - 3, kHalf - 1, 2}}, kHalf, kHalf + 1},
      {"left of the middle", {{kHalf - 1, kHalf + 1, 1}, {kHalf, kHalf + 5, 2}}, kHalf - 1, kHalf},
      {"at the top of the numbers", {{kTop - 10, kTop, 1}, {0, kTop, 2}, {kTop - 1, kTop, 3}}, kTop - 2, kTop},
      {"beginning inside, holding none of its first", {{30, 40, 1}, {35, 36, 2}, {25, 31, 3}}, 31, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeIndex index;
    for (const Range& r : c.ranges) index.Add(r);
    EXPECT_EQ(Listed(index.Meeting(c.begin, c.end)), Listed(Walked(c.ranges, c.begin, c.end)));
    // Every sector of every range, alone.
    for (const Range& r : c.ranges)
      for (const uint64_t s : {r.begin, r.end - 1, r.begin + (r.end - r.begin) / 2})
        EXPECT_EQ(Listed(index.Meeting(s, s + 1)), Listed(Walked(c.ranges, s, s + 1))) << s;
    for (const Range& r : c.ranges) index.Remove(r);
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_TRUE(index.Meeting(0, kTop).empty());
  }
}

// Random adds and removes of ranges of every length (many overlapping,
// some repeated), in a low window and one astride the middle of the
// numbers, each lookup beside the walk.
TEST(HeldBackRangeIndex, AgreesWithAWalkOverRandomAddsAndRemovesAndStepsOnlyOverWhatItFinds) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    const uint64_t base = seed % 2 == 0 ? 0 : kHalf - 2048;
    constexpr uint64_t kSpan = 4096;
    RangeIndex index;
    std::vector<Range> all;
    uint64_t key = 0;
    for (int step = 0; step < 3000; ++step) {
      const uint64_t pick = random() % 10;
      if (pick < 5 || all.empty()) {
        // Mostly short, now and then long, now and then one already there.
        const uint64_t length = pick == 0 ? random() % kSpan + 1 : random() % 9 + 1;
        const uint64_t begin = base + random() % (kSpan - length + 1);
        Range r{begin, begin + length, ++key};
        if (pick == 1 && !all.empty()) {
          const Range& again = all[random() % all.size()];
          r.begin = again.begin;
          r.end = again.end;
        }
        index.Add(r);
        all.push_back(r);
      } else if (pick < 7) {
        const size_t at = random() % all.size();
        index.Remove(all[at]);
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        const uint64_t begin = base + random() % kSpan;
        const uint64_t end = begin + random() % 40 + 1;
        const uint64_t before = index.Steps();
        const std::vector<Range> found = index.Meeting(begin, end);
        ASSERT_EQ(Listed(found), Listed(Walked(all, begin, end))) << begin << "+" << end - begin;
        // One step past the last found in order of starts and at each level.
        EXPECT_LE(index.Steps() - before, found.size() + 65) << all.size();
      }
      ASSERT_EQ(index.Size(), all.size());
    }
  }
}

// Puts (joined where they continue the piece before, in sectors and in
// sources) and drops over runs found by their sources: each lookup by
// source is, cut for cut and in the same order, what cutting every piece
// to the sources looked up gives.
TEST(HeldBackRuns, FoundBySourceCutAsAWalkOverEveryPieceCutsThem) {
  constexpr uint64_t kSectors = 600, kSources = 300;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    HeldRuns runs{HeldRuns::BySource{}};
    uint64_t lastEnd = 0, lastSourceEnd = 0;
    for (int step = 0; step < 400; ++step) {
      const uint64_t first = random() % 3 == 0 ? lastEnd % kSectors : random() % kSectors;
      const uint64_t count = random() % std::min<uint64_t>(kSectors - first, 30) + 1;
      const uint64_t pick = random() % 5;
      if (pick == 0) {
        runs.Drop(first, count);
        continue;
      }
      const uint64_t source = first == lastEnd && pick == 1 ? lastSourceEnd : random() % kSources;
      runs.Put(first, count, source);
      lastEnd = first + count;
      lastSourceEnd = source + count;
      const uint64_t from = random() % kSources, length = random() % 50 + 1;
      std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> walked, found;
      for (const HeldRuns::Piece& piece : runs.All()) {
        const uint64_t begin = std::max(piece.dataOffset, from);
        const uint64_t end = std::min(piece.dataOffset + piece.count, from + length);
        if (begin < end) walked.emplace_back(piece.first + (begin - piece.dataOffset), end - begin, begin);
      }
      for (const HeldRuns::Piece& piece : runs.Reading(from, length))
        found.emplace_back(piece.first, piece.count, piece.dataOffset);
      ASSERT_EQ(found, walked) << from << "+" << length;
    }
  }
}

}  // namespace
}  // namespace RangeIndexTest
