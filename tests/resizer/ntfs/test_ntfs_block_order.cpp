// The order of moved blocks on a growing cluster over hand-made maps: the
// boot file first, urgent blocks by their in-window rank, the rest by their
// lowest rank, decoded units kept together with their codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/resizer/ntfs/ntfs_growth_support.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using NtfsGrowthSupport::Header;
using NtfsPlanSupport::PlanProcessor;

struct OrderProcessor : PlanProcessor {
  using NTFSProcessor::bootFileClusters_;
};

struct Order {
  OrderProcessor s;
  PlanProcessor d;
  explicit Order(const std::vector<std::vector<uint32_t>>& ranks) {
    s.Geometry(512, 1, 256, 0);
    d.Geometry(512, 4, 64, 0);
    s.LinkDestination(&d);
    s.SetClusterGrowth(4);
    s.bootFileClusters_ = 4;
    d.reqBlocks_[0] = static_cast<uint32_t>(ranks.size());
    s.movedBlocks_ = static_cast<uint32_t>(ranks.size());
    s.BlockMap().Reset(static_cast<uint32_t>(ranks.size()) * 4, 100);
    for (uint32_t b = 0; b < ranks.size(); ++b)
      for (uint32_t k = 0; k < 4; ++k) s.BlockMap().Set(b * 4 + k, ranks[b][k] + 2);
  }
  std::vector<uint32_t> Firsts() {
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < s.MovedBlockCount(); ++b) out.push_back(s.BlockMap().Get(b * 4) - 2);
    return out;
  }
};

TEST(NtfsBlockOrder, Groups) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint32_t>> blocks;
    uint32_t low, high;
    std::vector<uint32_t> firsts;  // each block's first rank afterwards
  };
  const Case cases[] = {
      {"no window: boot, then by lowest rank",
       {{8, 9, 10, 11}, {0, 1, 2, 3}, {20, 21, 22, 23}, {5, 4, 6, 7}},
       0,
       0,
       {0, 5, 8, 20}},
      {"one in-window slot makes a block urgent",
       {{10, 11, 21, 12}, {0, 1, 2, 3}, {4, 5, 6, 7}, {22, 23, 24, 25}},
       21,
       22,
       {0, 10, 4, 22}},
      {"already in order", {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, 4, 8, {0, 4, 8}},
  };
  for (const Case& c : cases) {
    Order o(c.blocks);
    o.s.OrderBlocks(c.low, c.high);
    EXPECT_EQ(o.Firsts(), c.firsts) << c.what;
  }
}

TEST(NtfsBlockOrder, DecodedUnitMovesAsOneGroup) {
  Order o({{40, 41, 42, 43}, {44, 45, 46, 47}, {48, 49, 50, 51}, {30, 31, 32, 33}, {0, 1, 2, 3}});
  const std::vector<uint8_t> a = Header(4);
  ASSERT_EQ(o.s.PrepareCompressionUnit(a.data()), 16u);
  ASSERT_TRUE(o.s.HasContinuationCode());
  o.s.DecompressMap().Set(0, 1);
  o.s.DecompressMap().Set(1, 2);
  o.s.DecompressMap().Set(2, 2);
  // The window holds the unit's last block: the whole unit is urgent.
  o.s.OrderBlocks(49, 50);
  EXPECT_EQ(o.Firsts(), (std::vector<uint32_t>{0, 40, 44, 48, 30}));
  std::vector<uint32_t> codes;
  for (uint32_t b = 0; b < 5; ++b) codes.push_back(o.s.DecompressMap().Get(b));
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 1, 2, 2, 0}));
  // Every slot travelled with its block.
  for (uint32_t b = 0; b < 5; ++b)
    for (uint32_t k = 1; k < 4; ++k) EXPECT_EQ(o.s.BlockMap().Get(b * 4 + k), o.s.BlockMap().Get(b * 4) + k);
}

}  // namespace
