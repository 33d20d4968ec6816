// Progress observers: the bounded wrapper's mapping, the incremental adapter
// and the do-nothing observers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"

namespace {

using Fdisk::IncrementalProgressObserverAdapter;
using Fdisk::ProgressObserverBoundedWrapper;
using Range = ProgressObserverBoundedWrapper::Range;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Sink : Fdisk::ProgressObserver {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  void OnProgress(uint64_t done, uint64_t total) override { seen.push_back({done, total}); }
};

struct MapCase {
  uint64_t total, from, to;  // wrapper
  uint64_t done, t;          // the step's report
  uint64_t wantDone, wantTotal;
};

TEST(ProgressBoundedWrapper, MapsStepsOntoTheirSubRange) {
  const MapCase cases[] = {
      {4, 1, 2, 50, 100, 150, 400},
      {4, 3, 4, 100, 100, 400, 400},
      {4, 0, 1, 0, 100, 0, 400},
      // done beyond the step's total is clamped
      {4, 3, 4, 120, 100, 400, 400},
      {4, 1, 2, 120, 100, 200, 400},
      // an empty range selects the whole scale
      {10, 5, 5, 30, 60, 30, 60},
      // a sub-range wider than one item
      {10, 2, 7, 50, 100, 90, 200},
      // the scale factor is truncated toward zero: 3 * (10 / 3) = 10 (not 9)
      {10, 0, 3, 1, 3, 1, 10},
  };
  for (const auto& c : cases) {
    Sink sink;
    ProgressObserverBoundedWrapper w(&sink, c.total, Range{c.from, c.to, 0});
    w.OnProgress(c.done, c.t);
    ASSERT_EQ(sink.seen.size(), 1u) << c.total << " [" << c.from << "," << c.to << "]";
    EXPECT_EQ(sink.seen[0], std::make_pair(c.wantDone, c.wantTotal))
        << c.total << " [" << c.from << "," << c.to << "] " << c.done << "/" << c.t;
  }
}

TEST(ProgressBoundedWrapper, ItemByItemReachesTheWholeScale) {
  Sink sink;
  ProgressObserverBoundedWrapper w(&sink, 3, Range{0, 0, 0});
  for (uint64_t i = 0; i < 3; ++i) {
    w.SetBounds(Range{i, i + 1, 0});
    w.OnProgress(10, 10);
  }
  ASSERT_EQ(sink.seen.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(sink.seen[i], std::make_pair(10 * (i + 1), uint64_t{30}));
}

TEST(ProgressBoundedWrapper, SetBoundsBeyondTheTotalThrowsAndKeepsTheRange) {
  Sink sink;
  ProgressObserverBoundedWrapper w(&sink, 4, Range{1, 2, 9});
  EXPECT_EQ(w.GetWord(), 9u);
  try {
    w.SetBounds(Range{2, 5, 1});
    FAIL() << "no throw";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.Code(), 0x10047Fu);
    EXPECT_EQ(e.Text(), u"An internal error.");
  }
  EXPECT_EQ(w.GetFrom(), 1u);
  EXPECT_EQ(w.GetTo(), 2u);
  EXPECT_EQ(w.GetWord(), 9u);
  // The upper end may equal the total; an empty range clears the word.
  w.SetBounds(Range{3, 4, 2});
  EXPECT_EQ(w.GetTo(), 4u);
  w.SetBounds(Range{2, 2, 7});
  EXPECT_EQ(w.GetFrom(), 0u);
  EXPECT_EQ(w.GetTo(), 4u);
  EXPECT_EQ(w.GetWord(), 0u);
  EXPECT_THROW(ProgressObserverBoundedWrapper(&sink, 4, Range{0, 5, 0}), Fdisk::Error);
}

TEST(ProgressBoundedWrapper, ZeroTotalsForwardNothing) {
  Sink sink;
  ProgressObserverBoundedWrapper zero(&sink, 0, Range{0, 0, 0});
  zero.OnProgress(5, 10);
  ProgressObserverBoundedWrapper w(&sink, 4, Range{1, 2, 0});
  w.OnProgress(5, 0);
  EXPECT_TRUE(sink.seen.empty());
  // Nobody listening is not an error either.
  ProgressObserverBoundedWrapper orphan(nullptr, 4, Range{1, 2, 0});
  orphan.OnProgress(1, 2);
}

TEST(ProgressBoundedWrapper, LargeValuesDoNotWrap) {
  struct Case {
    uint64_t total, from, to, done, t, wantDone, wantTotal;
  };
  const Case cases[] = {
      // scaled * from needs more than 64 bits: 2^34 * 2^32 / 2^33 = 2^33
      {1ull << 33, 1ull << 32, (1ull << 32) + (1ull << 31), 1ull << 32, 1ull << 32,
       (1ull << 32) + (1ull << 33), 1ull << 34},
      // the scaled total itself is beyond 2^64: clamped, and the offset is
      // the exact share of the clamped scale
      {1ull << 40, 1ull << 39, (1ull << 39) + 1, 0, 1ull << 30, kMax / 2, kMax},
      // the last item of such a wrapper ends at the top of the scale
      {1ull << 40, (1ull << 40) - 1, 1ull << 40, 1ull << 30, 1ull << 30, kMax, kMax},
      // a huge step on a huge scale
      {kMax, 0, kMax, kMax, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    uint64_t done = 0, total = 0;
    ASSERT_TRUE(Fdisk::Detail::MapBoundedProgress(c.total, c.from, c.to, c.done, c.t, done, total));
    EXPECT_EQ(total, c.wantTotal) << c.total << " [" << c.from << "," << c.to << "]";
    EXPECT_EQ(done, c.wantDone) << c.total << " [" << c.from << "," << c.to << "]";
    EXPECT_LE(done, total);
  }
}

TEST(ProgressAdapter, AccumulatesAndReportsAgainstTheTotal) {
  Sink sink;
  IncrementalProgressObserverAdapter a(&sink, 10, 8);
  a.OnIncrement(5);
  a.OnIncrement(0);
  EXPECT_EQ(sink.seen, (std::vector<std::pair<uint64_t, uint64_t>>{{13, 10}, {13, 10}}));
  EXPECT_EQ(a.GetSum(), 13u);
}

TEST(ProgressAdapter, ZeroTotalIgnoresIncrementsAndKeepsTheSum) {
  Sink sink;
  IncrementalProgressObserverAdapter a(&sink, 0, 8);
  a.OnIncrement(5);
  EXPECT_TRUE(sink.seen.empty());
  EXPECT_EQ(a.GetSum(), 8u);
}

TEST(ProgressAdapter, RunningSumSaturates) {
  Sink sink;
  IncrementalProgressObserverAdapter a(&sink, 100, kMax - 1);
  a.OnIncrement(5);
  a.OnIncrement(kMax);
  EXPECT_EQ(sink.seen, (std::vector<std::pair<uint64_t, uint64_t>>{{kMax, 100}, {kMax, 100}}));
  IncrementalProgressObserverAdapter orphan(nullptr, 100, 0);
  orphan.OnIncrement(1);
  EXPECT_EQ(orphan.GetSum(), 1u);
}

TEST(ProgressEmpty, IgnoreEverything) {
  Fdisk::EmptyProgressObserver p;
  Fdisk::EmptyIncrementalProgressObserver i;
  Fdisk::ProgressObserver& asBase = p;
  Fdisk::IncrementalProgressObserver& asIncBase = i;
  asBase.OnProgress(1, 2);
  asIncBase.OnIncrement(3);
  // An adapter over an empty observer works as over any other.
  IncrementalProgressObserverAdapter a(&p, 10, 0);
  a.OnIncrement(4);
  EXPECT_EQ(a.GetSum(), 4u);
}

}  // namespace
