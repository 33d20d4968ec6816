// Choosing the blocks that keep their place on one drive: the grid shift,
// the retry with a smaller range after a plan the MFT cannot follow, and
// the roll-back to no range at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_parameters.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace {

using NtfsPlanSupport::ErrorCodeOf;

class PlanningProcessor : public NtfsPlanSupport::PlanProcessor {
 public:
  using NTFSProcessor::bootFileClusters_;
  using NTFSProcessor::fittingDisabled_;
  using NTFSProcessor::firstRunRecords_;
  using NTFSProcessor::hiddenSectors_;
  using NTFSProcessor::indexRewrite_;
  using NTFSProcessor::mftBitmap_;
  using NTFSProcessor::mftCluster_;
  using NTFSProcessor::mftMirrCluster_;
  using NTFSProcessor::mirrorRecordCount_;
  using NTFSProcessor::reqBlocks_;
  using resizer::FSProcessor::freeBlocks_;
  using resizer::FSProcessor::placementSize_;
};

// S: 100 clusters of 8 sectors; used: the boot cluster, 2 and 3, every odd
// cluster from 5 to 57, 70 to 75 and the MFT's first records at 80 and 81.
// D: 60 clusters of the same size, 38 of them required. With every other
// block of S free, a plan that fills holes splits the MFT's two clusters.
struct Planning {
  PlanningProcessor s;
  PlanningProcessor d;
  int drive = 0;
  int otherDrive = 0;

  Planning(uint64_t sStart, uint64_t dStart, uint64_t dFsSize) {
    s.Geometry(512, 8, 100, sStart);
    d.Geometry(512, 8, 60, dStart);
    d.fsSize_ = dFsSize;
    d.placementSize_ = dFsSize;
    s.drive_ = d.drive_ = reinterpret_cast<Fdisk::SimpleDisk*>(&drive);
    s.LinkDestination(&d);
    std::vector<uint32_t> used = {0, 2, 3};
    for (uint32_t c = 5; c <= 57; c += 2) used.push_back(c);
    for (uint32_t c = 70; c <= 75; ++c) used.push_back(c);
    used.push_back(80);
    used.push_back(81);
    s.Used(used);
    s.BuildBlockCounter(1);
    s.bootFileClusters_ = 1;
    s.bytesPerRecord_ = 1024;
    s.sectorsPerRecord_ = 2;
    s.mftRecordCount_ = 64;
    s.mftCluster_ = 80;
    s.firstRunRecords_ = 8;
    s.mftMirrCluster_ = 3;
    s.mirrorRecordCount_ = 1;
    s.rewriteRecords_.Reset(64);
    s.mftBitmap_.Reset(64);
    for (uint32_t r = 0; r < 30; ++r) s.mftBitmap_.Set(r, true);
    // With the filter on, the record pass looks only at marked records,
    // and none is marked: nothing needs a volume behind the plan.
    s.keptRecordsOn_ = 1;
    d.mftRecordCount_ = 64;
    d.reqBlocks_[0] = 38;
    d.logFileClusters_ = 4;
    d.fittingDisabled_ = 0;
    d.freeBlocks_ = 7;
    s.movedBlocks_ = 38;
    for (uint32_t j = 0; j < 7; ++j) {
      s.indexRewrite_[j] = 10 + j;
      d.indexRewrite_[j] = 500 + j;
    }
  }
};

TEST(NtfsIntersection, RefusedAtTheFirstPlanTakenAtTheRetry) {
  Planning p(0, 0, 60 * 8 + 1);
  p.s.PlanIntersection();
  // The first range [2, 58) leaves 11 holes; the MFT's clusters would land
  // in two of them apart. The retry keeps [1, 34) in place: 16 free blocks
  // lie below 34, as many as D keeps free.
  const auto f = p.s.GetPlanFields();
  EXPECT_EQ(f.intersectionStart, 1u);
  EXPECT_EQ(f.intersectionEnd, 34u);
  EXPECT_EQ(f.tailIndexBase, 1u);
  EXPECT_EQ(f.holeCount, 0u);
  EXPECT_EQ(f.movedBlocks, 38u - 17u);
  const auto g = p.d.GetPlanFields();
  EXPECT_EQ(g.intersectionStart, 1u);
  EXPECT_EQ(g.intersectionEnd, 34u);
  EXPECT_EQ(p.d.FreeClusters(), 16u);
  EXPECT_EQ(p.d.StartSector(), 0u);
  // The MFT follows the used blocks from 34 on: 12 odd clusters and 70 to
  // 75 come first.
  EXPECT_EQ(p.d.MftCluster(), 34u + 18u);
  EXPECT_EQ(p.s.RemapBlock(81), 34u + 19u);
  EXPECT_EQ(f.mixedRangeStart, 1u);
  EXPECT_EQ(f.mixedRangeEnd, 34u);
  // The second snapshot kept the first one's estimates.
  for (uint32_t j = 0; j < 7; ++j) EXPECT_EQ(p.d.IndexRewriteEstimate(j), 10u + j);
}

TEST(NtfsIntersection, RollBackRestoresTheGridShiftAndTheSnapshot) {
  // D starts 11 sectors in: shifted by 5 onto S's grid it starts at 16,
  // two clusters in. Not the same start, so no retry after the MFT split.
  Planning p(0, 11, 486);
  p.s.rewriteRecords_.Set(40, false);
  p.s.mftBitmap_.Set(40, true);
  const std::vector<uint8_t> oldList = [] {
    std::vector<uint8_t> a(72, 0);
    Common::PutLE32(&a[0], 0x20);
    Common::PutLE32(&a[4], 72);
    a[8] = 1;
    Common::PutLE16(&a[0x20], 64);
    a[64] = 0x11;
    a[65] = 0x01;
    a[66] = 0x32;  // one cluster at 50
    return a;
  }();
  p.s.MakeAttrlistPatch(nullptr, oldList.data());
  p.d.freeBlocks_ = 7;
  ASSERT_EQ(p.s.AttrListPatches().Count(), 1u);
  p.s.PlanIntersection();

  const auto f = p.s.GetPlanFields();
  EXPECT_EQ(f.intersectionStart, 0u);
  EXPECT_EQ(f.intersectionEnd, 0u);
  EXPECT_EQ(f.tailIndexBase, 0u);
  EXPECT_EQ(f.holeCount, 0u);
  EXPECT_EQ(f.movedBlocks, 38u);
  const auto g = p.d.GetPlanFields();
  EXPECT_EQ(g.intersectionStart, 0u);
  EXPECT_EQ(g.intersectionEnd, 0u);
  EXPECT_EQ(p.d.StartSector(), 11u);
  EXPECT_EQ(p.d.hiddenSectors_, 0u);
  EXPECT_EQ(p.d.FileSystemSize(), 486u);
  EXPECT_EQ(p.d.PlacementSize(), 486u);
  EXPECT_EQ(p.d.BlockCount(), 60u);
  EXPECT_EQ(p.d.FreeClusters(), 7u);
  // Pending writes dropped, estimates and bitmaps as before the trial.
  EXPECT_EQ(p.s.AttrListPatches().Count(), 0u);
  for (uint32_t j = 0; j < 7; ++j) {
    EXPECT_EQ(p.s.IndexRewriteEstimate(j), 10u + j);
    EXPECT_EQ(p.d.IndexRewriteEstimate(j), 10u + j);
  }
  EXPECT_TRUE(p.s.MftBitmap().Test(40));
  EXPECT_FALSE(p.s.RewriteRecords().Test(40));
  // The fallback packs every block from D's start: the MFT by its rank.
  EXPECT_EQ(p.d.MftCluster(), 36u);
}

TEST(NtfsIntersection, NoRangeCases) {
  struct Case {
    const char* what;
    uint64_t dStart;
    uint64_t dFsSize;
    bool otherDrive;
    bool fittingDisabled;
  };
  const Case cases[] = {
      {"another drive", 0, 60 * 8 + 1, true, false},
      {"a grid shift with fitting disabled", 3, 60 * 8 + 4, false, true},
      {"no room for what D needs", 0, 40 * 8 + 1, false, false},
      {"no overlap", 800, 60 * 8 + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Planning p(0, c.dStart, c.dFsSize);
    if (c.otherDrive) p.d.drive_ = reinterpret_cast<Fdisk::SimpleDisk*>(&p.otherDrive);
    p.d.fittingDisabled_ = c.fittingDisabled ? 1 : 0;
    // D's cluster count as its parameters gave it, whatever the trial.
    const uint32_t expectedClusters = p.d.BlockCount();
    EXPECT_EQ(ErrorCodeOf([&] { p.s.PlanIntersection(); }), 0u);
    const auto f = p.s.GetPlanFields();
    EXPECT_EQ(f.intersectionStart, 0u);
    EXPECT_EQ(f.intersectionEnd, 0u);
    EXPECT_EQ(f.movedBlocks, 38u);
    EXPECT_EQ(p.d.StartSector(), c.dStart);
    EXPECT_EQ(p.d.FileSystemSize(), c.dFsSize);
    EXPECT_EQ(p.d.BlockCount(), expectedClusters);
    EXPECT_EQ(p.d.FreeClusters(), 7u);
  }
}

TEST(NtfsIntersection, AGridShiftMovesTheDestinationOntoTheSourceSectors) {
  // D starts one sector before S's grid: shifted by 7 it starts at 8, and
  // its clusters are counted after the shift.
  Planning p(8, 1, 61 * 8 + 1);
  p.s.mftCluster_ = 3;  // the MFT at a kept cluster: any plan keeps it whole
  p.s.firstRunRecords_ = 4;
  p.s.PlanIntersection();
  EXPECT_EQ(p.d.StartSector(), 8u);
  EXPECT_EQ(p.d.hiddenSectors_, 7u);
  EXPECT_EQ(p.d.FileSystemSize(), 61u * 8 + 1 - 7);
  EXPECT_EQ(p.d.PlacementSize(), 61u * 8 + 1 - 7);
  EXPECT_EQ(p.d.BlockCount(), (61u * 8 - 7) / 8);
  const auto f = p.s.GetPlanFields();
  EXPECT_NE(f.intersectionEnd, 0u);
  // Same sectors, same cluster numbers: S and D start together now.
  EXPECT_EQ(p.d.GetPlanFields().intersectionStart, f.intersectionStart);
  EXPECT_EQ(p.s.RemapBlock(f.intersectionStart), f.intersectionStart);
}

// Clusters handed out after a plan on one drive (for attribute lists that
// grow) must be free in D: never a cluster the plan gives a moved block or
// a system stream, never a used block kept in place, never one past D's
// end, never one twice. Seeded layouts of every density, with and without
// a grid shift, S's clusters one, two or four of D's, reach plans whose
// packed blocks end among the holes.
TEST(NtfsIntersection, ClustersAllocatedAfterAPlanAreFreeInTheDestination) {
  uint32_t withRange = 0;
  uint32_t withHoles = 0;
  uint32_t endingInTheRange = 0;
  uint32_t handedOut = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 random(seed);
    const uint32_t ratio = 1u << (random() % 3);
    const uint32_t sClusters = (40 + random() % 200) / ratio;
    const uint32_t percent = 20 + random() % 80;
    std::vector<uint32_t> used = {0};
    for (uint32_t c = 1; c < sClusters; ++c)
      if (random() % 100 < percent) used.push_back(c);
    if (used.size() < 3) used = {0, 1, 2};
    const uint32_t logClusters = 1 + random() % 6;
    std::vector<uint32_t> blocks;
    for (uint32_t c : used)
      for (uint32_t k = 0; k < ratio; ++k) blocks.push_back(c * ratio + k);
    const uint32_t required = static_cast<uint32_t>(blocks.size());
    // Room for what D needs and at most as much again, from S's start, a
    // few clusters in, or off S's grid.
    const uint32_t least = required + logClusters + 3;
    const uint32_t dClusters = least + random() % (least + 1);
    const uint64_t offsets[] = {0, 8u * (random() % 6), 8u * (random() % 6) + 1 + random() % 7};
    const uint64_t dStart = offsets[random() % 3];
    const std::string what = "seed " + std::to_string(seed);

    // Off the grid, one cluster more: the shift takes up to a cluster.
    const uint64_t dFsSize = uint64_t{dClusters} * 8 + 1 + (dStart % 8 == 0 ? 0 : 8);
    Planning p(0, dStart, dFsSize);
    p.s.Geometry(512, 8 * ratio, sClusters, 0);
    p.s.blockRatio_ = ratio;
    p.d.Geometry(512, 8, dClusters, dStart);
    p.d.fsSize_ = p.d.placementSize_ = dFsSize;
    p.s.Used(used);
    p.s.BuildBlockCounter(ratio);
    p.s.mftCluster_ = used[1 + random() % (used.size() - 1)];
    p.s.firstRunRecords_ = 4 * ratio;  // one cluster of records
    p.s.mftMirrCluster_ = used[1 + random() % (used.size() - 1)];
    p.d.reqBlocks_[0] = required;
    p.d.logFileClusters_ = logClusters;
    p.s.movedBlocks_ = required;
    ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] { p.s.PlanIntersection(); }), "") << what;

    const auto f = p.s.GetPlanFields();
    const auto g = p.d.GetPlanFields();
    const uint32_t end = p.d.BlockCount();
    withRange += f.intersectionEnd != 0;
    withHoles += f.holeCount != 0;
    endingInTheRange += f.intersectionEnd != 0 && f.placementEnd > g.intersectionStart &&
                        f.placementEnd < g.intersectionEnd;
    // What D holds after the move: every used block of S where the plan
    // puts it, and the system streams behind the moved blocks.
    std::set<uint32_t> taken;
    for (uint32_t b : blocks) {
      const uint32_t c = p.s.RemapBlock(b);
      ASSERT_LT(c, end) << what;
      ASSERT_TRUE(taken.insert(c).second) << what << ": two blocks at cluster " << c;
    }
    const uint32_t clusterBytes = 4096;
    const uint32_t streams = logClusters + resizer::ntfs::BitmapClusters(p.d.mftRecordCount_, clusterBytes) +
                             resizer::ntfs::BitmapClusters(end, clusterBytes);
    for (uint32_t i = 0; i < streams; ++i) {
      const uint32_t c = p.s.MapBlock(f.movedBlocks + i);
      ASSERT_TRUE(taken.insert(c).second) << what << ": a system stream over a block at cluster " << c;
    }
    uint32_t error = 0;
    for (uint32_t calls = 0; calls <= end && error == 0; ++calls) {
      uint32_t c = 0;
      error = ErrorCodeOf([&] { c = p.s.AllocateCluster(); });
      if (error != 0) break;
      ASSERT_LT(c, end) << what << ": past D's end";
      ASSERT_TRUE(taken.insert(c).second) << what << ": cluster " << c << " handed out though taken";
      ++handedOut;
    }
    EXPECT_EQ(error, 0x70008u) << what << ": never used up";
  }
  // The seeds reach the plans that matter.
  EXPECT_GT(withRange, 100u);
  EXPECT_GT(withHoles, 10u);
  EXPECT_GT(endingInTheRange, 20u);
  EXPECT_GT(handedOut, 0u);
}

}  // namespace
