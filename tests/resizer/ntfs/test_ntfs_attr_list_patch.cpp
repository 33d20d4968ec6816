// Attribute-list patches of a rebuilt file and the clusters they take: old
// clusters kept lowest first, new ones from the tail and then the holes of
// the mixed range, released clusters listed, the list node turned
// non-resident.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_attr_split.h"
#include "resizer/ntfs/ntfs_runlist.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using NtfsPlanSupport::ErrorCodeOf;
using NtfsPlanSupport::ErrorTextOf;
using resizer::ntfs::AppendAttributeCopy;
using resizer::ntfs::AttrChain;
using resizer::ntfs::AttrNode;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCorruptRunList = 0x7001C;
constexpr uint32_t kResizeImpossible = 0x70008;

class PatchProcessor : public NtfsPlanSupport::PlanProcessor {
 public:
  using NTFSProcessor::indexRewrite_;
  using NTFSProcessor::mixedRangeEnd_;
  using NTFSProcessor::mixedRangeStart_;
  using NTFSProcessor::placementEnd_;
  using resizer::FSProcessor::freeBlocks_;
};

struct Extent {
  uint32_t lcn;
  uint32_t length;
  bool operator==(const Extent& o) const { return lcn == o.lcn && length == o.length; }
};

// A non-resident list attribute with mapping pairs written by hand.
std::vector<uint8_t> OldList(const std::vector<uint8_t>& pairs, uint64_t highest) {
  std::vector<uint8_t> a((64 + pairs.size() + 7) & ~size_t{7}, 0);
  Common::PutLE32(&a[0], 0x20);
  Common::PutLE32(&a[4], static_cast<uint32_t>(a.size()));
  a[8] = 1;
  Common::PutLE64(&a[0x18], highest);
  Common::PutLE16(&a[0x20], 64);
  std::copy(pairs.begin(), pairs.end(), a.begin() + 64);
  return a;
}

// A resident list of `bytes` value bytes: entries of 32 bytes, the first
// one's starting VCN `vcn`.
std::vector<uint8_t> NewList(uint32_t bytes, uint64_t vcn = 0) {
  std::vector<uint8_t> a(24 + bytes, 0);
  Common::PutLE32(&a[0], 0x20);
  Common::PutLE32(&a[4], static_cast<uint32_t>(a.size()));
  Common::PutLE32(&a[0x10], bytes);
  Common::PutLE16(&a[0x14], 24);
  for (uint32_t off = 0; off + 32 <= bytes; off += 32) {
    uint8_t* e = &a[24 + off];
    Common::PutLE32(e, 0x80);
    Common::PutLE16(e + 4, 32);
    e[7] = 0x1A;
    Common::PutLE64(e + 0x10, 0x0001000000000040ull + off);
  }
  if (bytes >= 32) Common::PutLE64(&a[24 + 8], vcn);
  return a;
}

std::vector<Extent> RunsOf(const uint8_t* attribute) {
  resizer::RunlistReader reader(100000, attribute);
  std::vector<Extent> runs;
  uint32_t lcn = 0, length = 0;
  while (reader.Next(lcn, length)) runs.push_back({lcn, length});
  return runs;
}

// S of 200 clusters, D of 100 (4 KiB clusters both); the plan: tail from
// cluster 90, mixed range [20, 30), both intersections starting at 10.
struct Plan {
  PatchProcessor s;
  PatchProcessor d;
  explicit Plan(const std::vector<uint32_t>& used = {20, 21, 23}, int32_t offset = 0) {
    s.Geometry(512, 8, 200, 0);
    d.Geometry(512, 8, 100, 0);
    s.LinkDestination(&d);
    s.Used(used);
    s.BuildBlockCounter(1);
    s.intersectionStart_ = 10;
    d.intersectionStart_ = static_cast<uint32_t>(10 + offset);
    s.mixedRangeStart_ = 20;
    s.mixedRangeEnd_ = 30;
    s.placementEnd_ = 90;
    d.freeBlocks_ = 50;
  }
};

TEST(NtfsAllocateCluster, TailFirstThenHolesFromTheLowEnd) {
  struct Case {
    const char* what;
    uint32_t placementEnd;
    int32_t offset;  // D intersection start - S intersection start
    std::vector<uint32_t> clusters;
  };
  const Case cases[] = {
      {"tail to the end, then the free blocks of the range", 97, 0, {97, 98, 99, 22, 24, 25, 26, 27, 28, 29}},
      {"the tail jumps over the mixed range", 18, 0, {18, 19, 30, 31}},
      // Blocks sit 5 clusters higher in S than in D: block 25 is cluster 20.
      {"holes found through the offset", 100, -5, {20, 21, 22, 23, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p(c.offset == 0 ? std::vector<uint32_t>{20, 21, 23} : std::vector<uint32_t>{});
    p.s.placementEnd_ = c.placementEnd;
    for (uint32_t expected : c.clusters) EXPECT_EQ(p.s.AllocateCluster(), expected);
  }
  // Used up: every later call is refused, the cursor kept at the end.
  Plan p;
  p.s.placementEnd_ = 100;
  for (int i = 0; i < 7; ++i) p.s.AllocateCluster();
  EXPECT_EQ(ErrorCodeOf([&] { p.s.AllocateCluster(); }), kResizeImpossible);
  EXPECT_EQ(p.s.mixedRangeStart_, p.s.mixedRangeEnd_);
  EXPECT_EQ(ErrorCodeOf([&] { p.s.AllocateCluster(); }), kResizeImpossible);
  EXPECT_EQ(p.s.placementEnd_, 100u);
}

TEST(NtfsAttrListPatch, OldClustersFirstNewOnesAddedTheRestReleased) {
  struct Case {
    const char* what;
    std::vector<uint8_t> oldPairs;  // empty: no old list
    uint64_t oldHighest;
    uint32_t newBytes;  // 0: no new list
    std::vector<uint32_t> clusters;
    uint32_t written;
    std::vector<Extent> runs;
    int32_t freeChange;
  };
  const Case cases[] = {
      // Clusters 40, 60, 61; 100 bytes need one cluster: the lowest stays.
      {"a list that shrinks", {0x11, 0x01, 0x28, 0x11, 0x02, 0x14, 0x00}, 2, 100, {40, 60, 61}, 1, {{40, 1}}, 2},
      // 9000 bytes are 18 sectors, three clusters: 45 and two from the tail.
      {"a list that grows", {0x11, 0x01, 0x2D, 0x00}, 0, 9000, {45, 90, 91}, 3, {{45, 1}, {90, 2}}, -2},
      {"a list dropped", {0x11, 0x02, 0x28, 0x00}, 1, 0, {40, 41}, 0, {}, 2},
      {"a new list without an old one", {}, 0, 5000, {90, 91}, 2, {{90, 2}}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p;
    const std::vector<uint8_t> old = c.oldPairs.empty() ? std::vector<uint8_t>{} : OldList(c.oldPairs, c.oldHighest);
    AttrChain chain;
    std::vector<uint8_t> value;
    if (c.newBytes != 0) {
      const std::vector<uint8_t> list = NewList(c.newBytes);
      value.assign(list.begin() + 24, list.end());
      AppendAttributeCopy(chain.head, list.data());
      chain.head->next = std::make_unique<AttrNode>();  // a neighbour that must stay linked
      chain.head->recordIndex = 0;
    }
    uint8_t* data = p.s.MakeAttrlistPatch(c.newBytes != 0 ? &chain.head : nullptr, old.empty() ? nullptr : old.data());
    ASSERT_EQ(p.s.AttrListPatches().Count(), 1u);
    const resizer::ntfs::AttrListPatch& patch = *p.s.AttrListPatches().First();
    EXPECT_EQ(patch.clusters, c.clusters);
    EXPECT_EQ(patch.written, c.written);
    EXPECT_EQ(patch.data.size(), size_t{c.written} * 4096);
    EXPECT_EQ(static_cast<int64_t>(p.d.freeBlocks_) - 50, c.freeChange);
    if (c.newBytes == 0) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    EXPECT_EQ(data, patch.data.data());
    EXPECT_TRUE(std::equal(value.begin(), value.end(), patch.data.begin()));
    // The last cluster is zero after the list's last byte.
    for (size_t i = c.newBytes; i < patch.data.size(); ++i) ASSERT_EQ(patch.data[i], 0) << "byte " << i;
    const AttrNode& node = *chain.head;
    const uint8_t* a = node.Data();
    EXPECT_EQ(a[8], 1);
    EXPECT_EQ(Common::GetLE32(a), 0x20u);
    EXPECT_EQ(a[9], 0);
    EXPECT_EQ(Common::GetLE64(a + 0x10), 0u);
    EXPECT_EQ(Common::GetLE64(a + 0x18), c.written - 1u);
    EXPECT_EQ(Common::GetLE16(a + 0x20), 0x40u);
    EXPECT_EQ(Common::GetLE64(a + 0x28), uint64_t{c.written} * 4096);
    EXPECT_EQ(Common::GetLE64(a + 0x30), c.newBytes);
    EXPECT_EQ(Common::GetLE64(a + 0x38), c.newBytes);
    EXPECT_EQ(node.Length() % 8, 0u);
    EXPECT_EQ(RunsOf(a), c.runs);
    EXPECT_NE(node.next, nullptr);
  }
}

TEST(NtfsAttrListPatch, LaterPiecesCountForTheFixPass) {
  for (uint64_t vcn : {uint64_t{0}, uint64_t{7}}) {
    Plan p;
    AttrChain chain;
    const std::vector<uint8_t> list = NewList(640, vcn);
    AppendAttributeCopy(chain.head, list.data());
    p.s.MakeAttrlistPatch(&chain.head, nullptr);
    // 640 bytes: two sectors.
    EXPECT_EQ(p.d.indexRewrite_[6], vcn != 0 ? 2u : 0u) << vcn;
  }
}

TEST(NtfsAttrListPatch, Refusals) {
  AttrChain chain;
  const std::vector<uint8_t> list = NewList(64);
  AppendAttributeCopy(chain.head, list.data());
  const std::vector<uint8_t> residentOld = NewList(64);
  {
    Plan p;
    EXPECT_EQ(ErrorTextOf([&] { p.s.MakeAttrlistPatch(nullptr, residentOld.data()); }),
              "Internal error: invalid parameters in MakeAttrlistPatch");
    AttrChain nonResident;
    const std::vector<uint8_t> old = OldList({0x11, 0x01, 0x28, 0x00}, 0);
    AppendAttributeCopy(nonResident.head, old.data());
    EXPECT_EQ(ErrorTextOf([&] { p.s.MakeAttrlistPatch(&nonResident.head, nullptr); }),
              "Internal error: invalid parameters in MakeAttrlistPatch");
  }
  {
    Plan p;
    const std::vector<uint8_t> huge = OldList({0x11, 0x01, 0x28, 0x00}, 0x20000000u);
    EXPECT_EQ(ErrorTextOf([&] { p.s.MakeAttrlistPatch(nullptr, huge.data()); }),
              "Internal error: huge attribute list found");
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    uint64_t highest;
  };
  const Case corrupt[] = {
      {"a sparse run", {0x01, 0x02, 0x00}, 1},
      {"more clusters than the header says", {0x11, 0x03, 0x28, 0x00}, 1},
      {"fewer clusters than the header says", {0x11, 0x01, 0x28, 0x00}, 1},
  };
  for (const Case& c : corrupt) {
    SCOPED_TRACE(c.what);
    Plan p;
    const std::vector<uint8_t> old = OldList(c.pairs, c.highest);
    EXPECT_EQ(ErrorCodeOf([&] { p.s.MakeAttrlistPatch(nullptr, old.data()); }), kCorruptRunList);
  }
  // No cluster left: the patch is already queued for the planner to drop.
  Plan p;
  p.s.placementEnd_ = 100;
  p.s.mixedRangeStart_ = p.s.mixedRangeEnd_ = 30;
  AttrChain grow;
  const std::vector<uint8_t> big = NewList(9000);
  AppendAttributeCopy(grow.head, big.data());
  EXPECT_EQ(ErrorCodeOf([&] { p.s.MakeAttrlistPatch(&grow.head, nullptr); }), kResizeImpossible);
  EXPECT_EQ(p.s.AttrListPatches().Count(), 1u);
  p.s.ClearPendingWrites();
  EXPECT_EQ(p.s.AttrListPatches().Count(), 0u);
  (void)kNone;
}

}  // namespace
