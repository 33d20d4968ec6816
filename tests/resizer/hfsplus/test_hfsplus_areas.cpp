// Areas: intersection (a block shared at an edge is common), difference,
// splitting, truncation and the light iterator.
#include <vector>

#include <gtest/gtest.h>

#include "resizer/framework/errors.h"
#include "resizer/hfsplus/relocation/areas.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using resizer::hfsplus::AreaLimitsPair;
using resizer::hfsplus::AreaPartsLightIterator;
using resizer::hfsplus::BlockArea;
using resizer::hfsplus::SectorArea;

// Both ends of an area are inclusive, so {5, 10} and {10, 20} share block 10. Disjoint areas give
// {0, 0}, the same value that an area of just block 0 has. Each row is tried in both argument
// orders and again with the wider sector type.
TEST(Areas, IntersectTable) {
  const struct {
    BlockArea a, b, expected;
  } cases[] = {
      {{5, 10}, {7, 8}, {7, 8}},     {{5, 10}, {8, 20}, {8, 10}},  {{5, 10}, {10, 20}, {10, 10}},
      {{5, 10}, {10, 10}, {10, 10}}, {{0, 0}, {0, 5}, {0, 0}},     {{0, 5}, {0, 0}, {0, 0}},
      {{0, 1}, {1, 2}, {1, 1}},      {{2, 4}, {4, 6}, {4, 4}},     {{2, 4}, {4, 4}, {4, 4}},
      {{0, 5}, {0, 3}, {0, 3}},      {{0, 5}, {3, 9}, {3, 5}},     {{5, 10}, {11, 20}, {0, 0}},
      {{11, 20}, {5, 10}, {0, 0}},   {{7, 8}, {5, 10}, {7, 8}},    {{10, 20}, {5, 10}, {10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.a.begin << "," << c.a.end << "] [" << c.b.begin << "," << c.b.end
                                    << "]");
    EXPECT_EQ(Intersect(c.a, c.b), c.expected);
    EXPECT_EQ(Intersect(c.b, c.a), c.expected);
    const SectorArea wide = Intersect(SectorArea{c.a.begin, c.a.end}, SectorArea{c.b.begin, c.b.end});
    EXPECT_EQ(wide, (SectorArea{c.expected.begin, c.expected.end}));
    // The same beyond 32 bits.
    const uint64_t shift = 1ull << 33;
    // Rows touching 0 are left out because {0, 0} stands for an empty result and must not be
    // shifted: {5, 10} and {11, 20} still have nothing in common after the shift, so expecting
    // {shift, shift} would be wrong.
    if (c.a.begin != 0 && c.b.begin != 0 && c.expected.begin != 0) {
      const SectorArea far = Intersect(SectorArea{c.a.begin + shift, c.a.end + shift},
                                       SectorArea{c.b.begin + shift, c.b.end + shift});
      EXPECT_EQ(far, (SectorArea{c.expected.begin + shift, c.expected.end + shift}));
    }
  }
}

TEST(Areas, DifferenceTakeFirstTruncate) {
  using resizer::hfsplus::Difference;
  EXPECT_EQ(Difference({3, 9}, {3, 5}), (BlockArea{6, 9}));
  // The order of the arguments does not matter here: the longer area's remainder comes back either
  // way.
  EXPECT_EQ(Difference({3, 5}, {3, 9}), (BlockArea{6, 9}));
  EXPECT_EQ(Difference({3, 9}, {6, 9}), (BlockArea{3, 5}));
  EXPECT_EQ(Difference({6, 9}, {3, 9}), (BlockArea{3, 5}));
  // Cutting 4 to 8 out of 3 to 9 would leave two pieces, 3 and 9, which one area cannot hold, so
  // the result is empty.
  EXPECT_EQ(Difference({3, 9}, {4, 8}), (BlockArea{0, 0}));
  EXPECT_EQ(Difference({3, 9}, {3, 9}), (BlockArea{0, 0}));
  EXPECT_EQ(Difference({0, 0}, {3, 9}), (BlockArea{0, 0}));

  BlockArea area{10, 19};
  // The taken blocks leave the area itself: four from 10 are 10 to 13, and the area now begins at
  // 14.
  EXPECT_EQ(TakeFirst(area, 4), (BlockArea{10, 13}));
  EXPECT_EQ(area, (BlockArea{14, 19}));
  area = {10, 19};
  // Taking all ten blocks resets the area to {0, 0} rather than leaving {20, 19}.
  EXPECT_EQ(TakeFirst(area, 10), (BlockArea{10, 19}));
  EXPECT_EQ(area, (BlockArea{0, 0}));
  area = {10, 19};
  // A count of zero yields an end one below the begin, not {0, 0}, and leaves the source
  // unchanged.
  EXPECT_EQ(TakeFirst(area, 0), (BlockArea{10, 9}));
  EXPECT_EQ(area, (BlockArea{10, 19}));
  area = {};
  EXPECT_EQ(TakeFirst(area, 3), (BlockArea{0, 0}));

  area = {10, 19};
  Truncate(area, 0);
  EXPECT_EQ(area, (BlockArea{0, 0}));
  area = {10, 19};
  // A limit above the area's ten blocks does not extend it.
  Truncate(area, 20);
  EXPECT_EQ(area, (BlockArea{10, 19}));
  Truncate(area, 3);
  EXPECT_EQ(area, (BlockArea{10, 12}));
}

std::vector<AreaLimitsPair> Pieces(uint32_t chunk, const AreaLimitsPair& pair) {
  std::vector<AreaLimitsPair> pieces;
  for (AreaPartsLightIterator it(chunk, pair); !it.IsDone(); it.Next()) {
    pieces.push_back(it.Part());
    // Stops an iterator that never finishes, so the callers' size checks fail instead of the test
    // hanging.
    if (pieces.size() > 100) break;
  }
  return pieces;
}

TEST(Areas, LightIterator) {
  // Ten blocks in chunks of 3 make pieces of 3, 3, 3 and 1, with both sides advancing together.
  const std::vector<AreaLimitsPair> pieces = Pieces(3, AreaLimitsPair({10, 19}, {100, 109}));
  const std::vector<std::vector<uint32_t>> expected = {
      {10, 12, 100, 102}, {13, 15, 103, 105}, {16, 18, 106, 108}, {19, 19, 109, 109}};
  ASSERT_EQ(pieces.size(), expected.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].first, (BlockArea{expected[i][0], expected[i][1]}));
    EXPECT_EQ(pieces[i].second, (BlockArea{expected[i][2], expected[i][3]}));
  }
  EXPECT_EQ(Pieces(10, AreaLimitsPair({10, 19}, {100, 109})).size(), 1u);
  EXPECT_EQ(Pieces(1000, AreaLimitsPair({10, 19}, {100, 109})).size(), 1u);
  EXPECT_TRUE(Pieces(3, AreaLimitsPair()).empty());

  // The fields are set one by one because the two-area constructor refuses 10 blocks against 9;
  // this way the iterator's own check is reached.
  AreaLimitsPair uneven;
  uneven.first = {10, 19};
  uneven.second = {100, 108};
  AreaLimitsPair oneSided;
  oneSided.first = {10, 19};
  const struct {
    const char* name;
    std::function<void()> call;
  } refused[] = {
      {"pair of unequal sizes", [] { AreaLimitsPair({10, 19}, {100, 108}); }},
      {"iterator over unequal sizes", [&] { AreaPartsLightIterator(3, uneven); }},
      {"iterator with one empty side", [&] { AreaPartsLightIterator(3, oneSided); }},
      {"iterator with chunk 0", [] { AreaPartsLightIterator(0, AreaLimitsPair({10, 19}, {100, 109})); }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      // All four refusals share one code and text, so only the traced row name tells which one
      // failed.
      EXPECT_EQ(e.Code(), resizer::kInternalErrorCode);
      EXPECT_EQ(HfsTestSupport::TextOf(e), "Internal error: Cannot construct object");
    }
  }
}

}  // namespace
