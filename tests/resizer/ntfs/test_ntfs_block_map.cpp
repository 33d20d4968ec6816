// The block map of a growing cluster over hand-made runlists: where each
// run's clusters land in their destination blocks, the padding in front of
// and behind them, and the refusals of a map that cannot be built.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_growth_support.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace {

using NtfsGrowthSupport::Growth;
using NtfsGrowthSupport::Header;
using NtfsGrowthSupport::kSparse;
using NtfsPlanSupport::ErrorCodeOf;
using NtfsPlanSupport::ErrorTextOf;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// The map's slots as text: 'h' hole, '.' empty, else the rank's value in
// a letter from 'a'.
std::string Slots(resizer::NTFSProcessor& s, uint32_t count) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = s.BlockMap().Get(i);
    out.push_back(v == 0 ? '.' : v == 1 ? 'h' : static_cast<char>('a' + v - 2));
  }
  return out;
}

struct Mapper {
  Growth g;
  resizer::Bitmap referenced;
  uint32_t cursor = 0;
  uint64_t vcn = 0;
  uint8_t pending = 0;
  uint32_t slotStart = 0;
  uint32_t unit = 1;

  // Used clusters 10..25 of S (ranks a..p) and 40..47 (q..x).
  explicit Mapper(uint32_t dSpc, uint8_t unitByte = 0) : g(512, 1, dSpc, 64) {
    std::vector<uint32_t> used;
    for (uint32_t c = 10; c < 26; ++c) used.push_back(c);
    for (uint32_t c = 40; c < 48; ++c) used.push_back(c);
    g.s.Used(used);
    g.s.BuildBlockCounter(1);
    g.s.BlockMap().Reset(64 * dSpc, 25);
    referenced.Reset(24);
    if (unitByte != 0) {
      const std::vector<uint8_t> a = Header(unitByte);
      unit = g.s.PrepareCompressionUnit(a.data());
    }
  }
  void Extent(uint64_t lowest, const Runs& runs, uint16_t flags = 0) {
    uint64_t clusters = 0;
    for (const auto& r : runs) clusters += r.second;
    const std::vector<uint8_t> a = Header(0, flags, lowest, lowest + clusters - 1, runs);
    g.s.MapExtentSlots(cursor, referenced, vcn, pending, a.data(), unit);
  }
  void Close() { g.s.CloseAttributeSlots(cursor, slotStart, pending, unit); }
};

TEST(NtfsBlockMap, SlotsOfRuns) {
  struct Case {
    const char* what;
    std::vector<Runs> extents;  // one attribute's extents, VCNs following
    std::string slots;
  };
  const Case cases[] = {
      {"aligned runs fill whole blocks", {{{10, 8}}}, "abcdefgh"},
      {"a run at VCN 3 has three holes in front", {{{kSparse, 3}, {10, 5}}}, "hhhabcde"},
      {"sparse whole clusters leave no block", {{{kSparse, 8}, {10, 4}}}, "abcd"},
      {"the last block ends in empty slots", {{{10, 5}}}, "abcde..."},
      {"two extents of one attribute", {{{10, 2}}, {{12, 3}, {40, 2}}}, "abcdeqr."},
      {"a sparse run inside a cluster pads in front of the next data", {{{10, 1}, {kSparse, 2}, {13, 1}}}, "ahhd"},
  };
  for (const Case& c : cases) {
    Mapper m(4);
    for (const Runs& runs : c.extents) m.Extent(m.vcn, runs);
    m.Close();
    EXPECT_EQ(m.cursor % 4, 0u) << c.what;
    EXPECT_EQ(Slots(m.g.s, m.cursor), c.slots) << c.what;
  }
}

TEST(NtfsBlockMap, Refusals) {
  {
    Mapper m(4);
    m.Extent(0, {{10, 4}});
    m.Close();
    m.slotStart = m.cursor;
    m.vcn = 0;
    EXPECT_EQ(ErrorTextOf([&] { m.Extent(0, {{12, 2}}); }), "Internal error: block referenced twice");
  }
  {
    Mapper m(4);
    EXPECT_EQ(ErrorTextOf([&] { m.Extent(0, {{26, 2}}); }), "Internal error: runlist and bitmap not match");
    EXPECT_EQ(ErrorTextOf([&] { m.Extent(0, {{24, 3}}); }), "Internal error: runlist and bitmap not match");
  }
  {
    Mapper m(4);
    EXPECT_EQ(ErrorTextOf([&] { m.Extent(5, {{10, 2}}); }), "Internal error: invalid vcn when filling table");
    std::vector<uint8_t> a = Header(0, 0, 0, 9, {{10, 2}});
    EXPECT_EQ(ErrorTextOf([&] { m.g.s.MapExtentSlots(m.cursor, m.referenced, m.vcn, m.pending, a.data(), 1); }),
              "Internal error: runlist got corrupted");
    a[8] = 0;
    EXPECT_EQ(ErrorTextOf([&] { m.g.s.MapExtentSlots(m.cursor, m.referenced, m.vcn, m.pending, a.data(), 1); }),
              "Internal error: non-resident attribute expected #1");
  }
  {
    // 16-cluster units: data after a sparse run that stops inside a unit.
    Mapper m(4, 4);
    ASSERT_EQ(m.unit, 16u);
    EXPECT_EQ(ErrorCodeOf([&] { m.Extent(0, {{10, 5}, {kSparse, 3}, {15, 2}}); }),
              resizer::NTFSProcessor::FullCopyingRequired::kCode);
  }
}

TEST(NtfsBlockMap, CompressedUnitsOnTheMap) {
  // 16-cluster units, 8x growth: unit starts mark blocks 0 and 2; the
  // first unit (12 data clusters) spans both its blocks and is decoded, the
  // second (8 clusters) fits one block and stays.
  Mapper m(8, 4);
  m.Extent(0, {{10, 12}, {kSparse, 4}, {40, 8}, {kSparse, 8}}, 1);
  m.Close();
  EXPECT_EQ(Slots(m.g.s, m.cursor), "abcdefghijklhhhhqrstuvwx");
  EXPECT_EQ(m.g.s.DecompressMap().Get(0), 1u);
  EXPECT_EQ(m.g.s.DecompressMap().Get(1), 2u);
  EXPECT_EQ(m.g.s.DecompressMap().Get(2), 0u);
}

// A real volume of 512-byte clusters growing 8x: every used cluster gets
// exactly one slot, and a file's clusters sit in VCN order from a block
// boundary, as istat lists them.
TEST(NtfsBlockMap, RealVolumeEveryUsedClusterOnce) {
  TestSupport::TempDir dir("ntfs-block-map");
  const std::string image = NtfsTestSupport::MakeImage(dir.Path(), "a.img", 8u << 20, 512, 512);
  NtfsTestSupport::PutFile(dir.Path(), image, "big.bin", 100000);
  NtfsTestSupport::PutFile(dir.Path(), image, "small.bin", 700);
  const std::string inode = TestSupport::ToolOutput({"ifind", "-n", "/big.bin", image});
  const std::vector<uint32_t> bigClusters =
      NtfsTestSupport::Clusters(image, static_cast<uint32_t>(std::stoul(inode)), 128);
  ASSERT_EQ(bigClusters.size(), (100000u + 511) / 512);

  NtfsTestSupport::Opened s(image, 512);
  s.processor.ReadSuperblock();
  s.processor.ReadControlStructures(0, nullptr);
  NtfsPlanSupport::PlanProcessor d;
  d.Geometry(512, 8, s.processor.BlockCount() / 8, 0);
  const resizer::Bitmap& used = s.processor.UsedClusters();
  uint32_t usedCount = 0;
  for (uint32_t c = 0; c < std::min(used.BitCount(), s.processor.BlockCount()); ++c) usedCount += used.Test(c);
  // An upper bound: every used cluster in a block of its own.
  d.reqBlocks_[0] = usedCount + 64;
  d.freeBlocks_ = 100;
  s.processor.LinkDestination(&d);
  s.processor.SetClusterGrowth(8);
  s.processor.BuildBlockCounter(1);
  ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] { s.processor.BuildBlockMap(); }), "");

  const uint32_t blocks = d.reqBlocks_[0];
  EXPECT_EQ(s.processor.MovedBlockCount(), blocks);
  EXPECT_EQ(d.freeBlocks_, 100u + usedCount + 64 - blocks);
  std::vector<uint32_t> seen(usedCount, 0);
  for (uint32_t i = 0; i < blocks * 8; ++i) {
    const uint32_t v = s.processor.BlockMap().Get(i);
    if (v >= 2) ++seen.at(v - 2);
  }
  for (uint32_t r = 0; r < usedCount; ++r) ASSERT_EQ(seen[r], 1u) << "rank " << r;
  EXPECT_EQ(s.Writes(), 0u);

  // The rank of each of the file's clusters, in VCN order.
  std::vector<uint32_t> ranks;
  for (uint32_t c : bigClusters) {
    uint32_t rank = 0;
    for (uint32_t k = 0; k < c; ++k) rank += used.Test(k);
    ranks.push_back(rank + 2);
  }
  uint32_t at = 0;
  while (at < blocks * 8 && s.processor.BlockMap().Get(at) != ranks[0]) ++at;
  ASSERT_LT(at, blocks * 8);
  EXPECT_EQ(at % 8, 0u);
  for (uint32_t i = 0; i < ranks.size(); ++i) ASSERT_EQ(s.processor.BlockMap().Get(at + i), ranks[i]) << i;
  // The padding after the last cluster is empty.
  for (uint32_t i = static_cast<uint32_t>(ranks.size()); (at + i) % 8 != 0; ++i)
    EXPECT_EQ(s.processor.BlockMap().Get(at + i), 0u);
}

}  // namespace
