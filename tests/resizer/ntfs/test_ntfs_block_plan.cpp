// Block plan lookups of an NTFS resize over plans set by hand: the packed
// order, the blocks that keep their place, the holes, the contiguity of the
// first MFT records, and the used/free block counter against a plain count.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using NtfsPlanSupport::ErrorCodeOf;
using NtfsPlanSupport::ErrorTextOf;
using NtfsPlanSupport::PlanProcessor;

struct Pair {
  PlanProcessor s;
  PlanProcessor d;
  Pair(uint32_t sSpc, uint32_t sClusters, uint32_t dSpc, uint32_t dClusters, uint64_t sStart = 0,
       uint64_t dStart = 0) {
    s.Geometry(512, sSpc, sClusters, sStart);
    d.Geometry(512, dSpc, dClusters, dStart);
    s.LinkDestination(&d);
    s.blockRatio_ = sSpc >= dSpc ? sSpc / dSpc : 1;
  }
  void Build() { s.BuildBlockCounter(s.blockRatio_); }
};

TEST(NtfsBlockPlan, MapBlockPackedHolesAndTail) {
  struct Case {
    const char* what;
    uint32_t sIs, sIe, dIs, dIe, holes;
    std::vector<uint32_t> used;
    std::vector<std::pair<uint32_t, uint32_t>> map;  // index -> cluster
  };
  const Case cases[] = {
      // Nothing stays: every moved block follows the (empty) intersection.
      {"all after", 0, 0, 0, 10, 0, {0, 1, 2}, {{0, 10}, {1, 11}, {7, 17}}},
      // Indexes below the D intersection start keep their number; holes
      // fill the free blocks of the intersection (blocks 5 and 7 of 4..8).
      {"holes", 4, 8, 4, 8, 2, {0, 1, 2, 3, 4, 6}, {{3, 3}, {4, 5}, {5, 7}, {6, 8}, {9, 11}}},
  };
  for (const Case& c : cases) {
    Pair p(8, 64, 8, 64);
    p.s.Used(c.used);
    p.Build();
    p.s.intersectionStart_ = c.sIs;
    p.s.intersectionEnd_ = c.sIe;
    p.d.intersectionStart_ = c.dIs;
    p.d.intersectionEnd_ = c.dIe;
    p.s.holeCount_ = c.holes;
    for (const auto& m : c.map) EXPECT_EQ(p.s.MapBlock(m.first), m.second) << c.what << " index " << m.first;
  }
}

TEST(NtfsBlockPlan, RemapBlockThreeRegions) {
  // Source at sector 800, destination at 0: the intersection [100, 120)
  // lies at the same sectors, D clusters 200.. of 8 sectors.
  Pair p(8, 400, 8, 600, 800, 0);
  std::vector<uint32_t> used;
  for (uint32_t c = 0; c < 400; c += 3) used.push_back(c);
  p.s.Used(used);
  p.Build();
  p.s.intersectionStart_ = 99;
  p.s.intersectionEnd_ = 120;
  p.d.intersectionStart_ = 199;
  p.d.intersectionEnd_ = 220;
  p.s.tailIndexBase_ = 199;
  // Below: packed by rank. Inside: the same sectors. Above: after the tail
  // base, past the intersection.
  EXPECT_EQ(p.s.RemapBlock(0), 0u);
  EXPECT_EQ(p.s.RemapBlock(9), 3u);
  EXPECT_EQ(p.s.RemapBlock(102), 202u);
  EXPECT_EQ(p.s.RemapBlock(120), 220u + 0u);
  EXPECT_EQ(p.s.RemapBlock(123), 220u + 1u);

  // Same start and cluster size: an intersection block maps to itself.
  Pair q(8, 100, 8, 100);
  q.s.Used({5});
  q.Build();
  q.s.intersectionEnd_ = 100;
  q.d.intersectionEnd_ = 100;
  EXPECT_EQ(q.s.RemapBlock(5), 5u);
}

TEST(NtfsBlockPlan, BlockRatioCountsPartialClusters) {
  Pair p(8, 16, 2, 64);
  p.s.Used({0, 1});
  p.Build();
  EXPECT_EQ(p.s.BlockCounterOf()->CountUsed(0, 6), 6u);
  Pair q(8, 16, 2, 64);
  q.s.Used({1});
  q.Build();
  EXPECT_EQ(q.s.BlockCounterOf()->CountUsed(0, 6), 2u);
  // Packed below the intersection: block 6 is the third used block.
  q.s.intersectionStart_ = 64;
  q.s.intersectionEnd_ = 64;
  q.d.intersectionStart_ = 64;
  q.d.intersectionEnd_ = 64;
  EXPECT_EQ(q.s.RemapBlock(6), 2u);
}

TEST(NtfsBlockPlan, RemapBlockRefusals) {
  Pair p(8, 10, 8, 10);
  p.s.Used({1});
  p.Build();
  EXPECT_EQ(ErrorTextOf([&] { p.s.RemapBlock(2); }), "Internal error: free block in NTFSProcessor::RemapBlock");
  EXPECT_EQ(ErrorTextOf([&] { p.s.RemapBlock(40); }), "Internal error: invalid block in NTFSProcessor::RemapBlock");
  // A plan whose result leaves the destination.
  p.d.intersectionEnd_ = 10;
  EXPECT_EQ(ErrorTextOf([&] { p.s.RemapBlock(1); }), "Internal error: invalid block after remap #1");
}

TEST(NtfsBlockPlan, FindFreeBeyondTheBitmap) {
  Pair p(8, 10, 8, 10);
  p.s.Used({0, 1, 2});
  p.Build();
  EXPECT_EQ(p.s.FindFreeBlock(20, 5), 25u);
  EXPECT_EQ(p.s.FindFreeBlock(0, 0), 3u);
  EXPECT_EQ(p.s.FindFreeBlock(0, 8), 11u);
  EXPECT_EQ(p.s.FindFreeBlock(0xFFFFFFF0u, 0x20), 0xFFFFFFFFu);
  EXPECT_EQ(p.s.FindUsedBlock(0, 3, 100), 0xFFFFFFFFu);
  EXPECT_EQ(p.s.FindUsedBlock(1, 1, 100), 2u);
  EXPECT_EQ(p.s.FindUsedBlock(1, 1, 2), 0xFFFFFFFFu);
}

TEST(NtfsBlockPlan, RemapContiguousChecksEveryCluster) {
  // Cluster 1 free: blocks 2..4 pack down by one, block 5 keeps its place
  // in the intersection [5, 8).
  auto make = [] {
    auto p = std::make_unique<Pair>(8, 64, 8, 64);
    p->s.Used({0, 2, 3, 4, 5, 6, 7, 8, 9});
    p->s.bytesPerRecord_ = 1024;
    p->s.sectorsPerRecord_ = 2;
    p->s.intersectionStart_ = 5;
    p->s.intersectionEnd_ = 8;
    p->d.intersectionStart_ = 4;
    p->d.intersectionEnd_ = 8;
    p->s.tailIndexBase_ = 4;
    p->Build();
    return p;
  };
  auto p = make();
  EXPECT_EQ(p->s.RemapBlock(4), 3u);
  EXPECT_EQ(p->s.RemapBlock(5), 5u);
  // 8 records of 1024 bytes: 16 sectors, two clusters, both packed.
  EXPECT_EQ(p->s.RemapContiguous(2, 8), 1u);
  // 16 records fill 32 sectors: four clusters, the fourth of which stays
  // in place and breaks the run.
  EXPECT_EQ(ErrorCodeOf([&] { p->s.RemapContiguous(2, 16); }), resizer::ResizeImpossible::kCode);
  // From cluster 5 on all four stay together.
  EXPECT_EQ(p->s.RemapContiguous(5, 6), 5u);
}

TEST(NtfsBlockPlan, CounterAgreesWithAPlainCount) {
  std::mt19937 random(6502);
  for (uint32_t round = 0; round < 40; ++round) {
    const uint32_t ratio = 1u << (random() % 4);
    const uint32_t clusters = 1 + random() % 700;
    Pair p(8 * ratio, clusters, 8, clusters * ratio);
    std::vector<uint32_t> used;
    const uint32_t density = random() % 100;
    for (uint32_t c = 0; c < clusters; ++c)
      if (random() % 100 < density) used.push_back(c);
    p.s.Used(used);
    p.Build();
    const resizer::ntfs::BlockCounter& counter = *p.s.BlockCounterOf();
    std::vector<bool> blockUsed(uint64_t{clusters} * ratio + 64, false);
    for (uint32_t c : used)
      for (uint32_t k = 0; k < ratio; ++k) blockUsed[uint64_t{c} * ratio + k] = true;
    for (uint32_t probe = 0; probe < 60; ++probe) {
      const uint32_t from = random() % blockUsed.size();
      const uint32_t to = from + random() % (blockUsed.size() - from + 1);
      uint64_t count = 0;
      for (uint32_t b = from; b < to; ++b) count += blockUsed[b];
      ASSERT_EQ(counter.CountUsed(from, to), count) << "round " << round;
      const uint32_t n = random() % 50;
      uint32_t expectUsed = 0xFFFFFFFFu;
      uint32_t expectFree = 0xFFFFFFFFu;
      for (uint32_t b = from, seenUsed = 0, seenFree = 0; b < blockUsed.size(); ++b) {
        if (blockUsed[b]) {
          if (seenUsed++ == n && expectUsed == 0xFFFFFFFFu && b < to) expectUsed = b;
        } else if (seenFree++ == n && expectFree == 0xFFFFFFFFu) {
          expectFree = b;
        }
      }
      if (expectFree == 0xFFFFFFFFu) {
        uint32_t freeSeen = 0;
        for (uint32_t b = from; b < blockUsed.size(); ++b) freeSeen += !blockUsed[b];
        expectFree = static_cast<uint32_t>(blockUsed.size() + (n - freeSeen));
      }
      ASSERT_EQ(counter.FindUsed(from, n, to), expectUsed) << "round " << round << " from " << from << " n " << n;
      ASSERT_EQ(counter.FindFree(from, n), expectFree) << "round " << round << " from " << from << " n " << n;
    }
  }
}

}  // namespace
