// Sizing of NTFS destinations: cluster count, log, free clusters and the
// refusals, and the required clusters moved between cluster sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_parameters.h"

namespace {

using resizer::ntfs::SizeVolume;
using resizer::ntfs::VolumeSize;
using resizer::ntfs::VolumeSizing;

struct Refusal {
  uint32_t code = 0;
  std::string text;
};

template <class F>
Refusal RefusalOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return {e.Code(), Common::ToUtf8(e.Text())};
  }
  return {};
}

VolumeSizing Sizing(uint32_t bps, uint32_t spc, uint64_t sectors, uint32_t required, uint32_t records = 16) {
  VolumeSizing s;
  s.sectorSize = bps;
  s.sectorsPerCluster = spc;
  s.sectors = sectors;
  s.hasDrive = true;
  s.format = true;
  s.mftRecords = records;
  s.requiredClusters = required;
  return s;
}

TEST(NtfsSizing, SmallestLogAndGranule) {
  EXPECT_EQ(resizer::ntfs::MinimumLogClusters(8, 512), 512u);
  EXPECT_EQ(resizer::ntfs::MinimumLogClusters(1, 512), 4096u);
  EXPECT_EQ(resizer::ntfs::MinimumLogClusters(128, 4096), 4u);
  EXPECT_EQ(resizer::ntfs::BitmapClusters(0, 4096), 0u);
  EXPECT_EQ(resizer::ntfs::BitmapClusters(32768, 4096), 1u);
  EXPECT_EQ(resizer::ntfs::BitmapClusters(32769, 4096), 2u);
}

TEST(NtfsSizing, LogGrowsWithTheVolumeInWholeGranules) {
  struct Case {
    const char* what;
    VolumeSizing sizing;
    uint32_t clusters, bitmap, log, free;
  };
  const Case cases[] = {
      // 1 GiB of 4 KiB clusters: the log grows by half a percent, rounded
      // to granules of 4 clusters.
      {"1 GiB", Sizing(512, 8, 2097152, 100), 262143, 8, 1824, 260210},
      // Only 50 clusters stay free: the growth is cut to whole granules of
      // what is there.
      {"nearly full", Sizing(512, 8, 480001, 59435), 60000, 2, 560, 2},
      // A volume too small for the log to grow beyond its minimum.
      {"small", Sizing(512, 1, 4111, 0), 4110, 2, 4096, 11},
  };
  for (const Case& c : cases) {
    const VolumeSize size = SizeVolume(c.sizing);
    EXPECT_EQ(size.clusters, c.clusters) << c.what;
    EXPECT_EQ(size.bitmapClusters, c.bitmap) << c.what;
    EXPECT_EQ(size.logClusters, c.log) << c.what;
    EXPECT_EQ(size.freeClusters, c.free) << c.what;
    EXPECT_EQ(size.sectors, c.sizing.sectors) << c.what;
  }
}

TEST(NtfsSizing, ClusterLimitCutsAPlanButNotADrive) {
  VolumeSizing plan = Sizing(512, 1, uint64_t{1} << 40, 100);
  plan.hasDrive = false;
  const VolumeSize cut = SizeVolume(plan);
  EXPECT_EQ(cut.clusters, 0xFFFFFF00u);
  EXPECT_EQ(cut.sectors, 0xFFFFFF00ull + 1);
  EXPECT_EQ(cut.bitmapClusters, resizer::ntfs::BitmapClusters(0xFFFFFF00u, 512));

  const VolumeSize kept = SizeVolume(Sizing(512, 1, uint64_t{1} << 40, 100));
  EXPECT_EQ(kept.clusters, 0xFFFFFF00u);
  EXPECT_EQ(kept.sectors, uint64_t{1} << 40);
}

TEST(NtfsSizing, MinimizedVolumeEndsAfterItsBitmap) {
  // 487 + 1 MFT bitmap cluster + 512 log clusters = 1000 needed; one bitmap
  // cluster describes them all.
  VolumeSizing s = Sizing(512, 8, 8000001, 487);
  s.minimize = true;
  const VolumeSize size = SizeVolume(s);
  EXPECT_EQ(size.clusters, 1001u);
  EXPECT_EQ(size.bitmapClusters, 1u);
  EXPECT_EQ(size.freeClusters, 0u);
  EXPECT_EQ(size.logClusters, 512u);
  EXPECT_EQ(size.sectors, 1001u * 8 + 1);

  // A bitmap that must describe itself too: 512-byte clusters hold 4096
  // bits each.
  struct Case {
    uint32_t required, clusters, bitmap;
  };
  const Case cases[] = {
      {0, 4099, 2},     // 4097 needed: two bitmap clusters at once
      {4094, 8194, 3},  // 8191 needed: the second bitmap cluster asks for a third
  };
  for (const Case& c : cases) {
    VolumeSizing t = Sizing(512, 1, 100000, c.required);
    t.minimize = true;
    const VolumeSize u = SizeVolume(t);
    EXPECT_EQ(u.clusters, c.clusters) << c.required;
    EXPECT_EQ(u.bitmapClusters, c.bitmap) << c.required;
    EXPECT_EQ(u.sectors, c.clusters + 1ull) << c.required;
  }
}

TEST(NtfsSizing, Refusals) {
  const uint32_t kFormat = resizer::FormatImpossible::kCode;
  const uint32_t kResize = resizer::ResizeImpossible::kCode;
  VolumeSizing copy = Sizing(512, 8, 100001, 20000);
  copy.format = false;
  VolumeSizing copyTight = Sizing(512, 8, 9, 0);
  copyTight.format = false;
  struct Case {
    const char* what;
    VolumeSizing sizing;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"exactly one cluster", Sizing(512, 8, 8, 0), kFormat, "Format impossible"},
      {"one cluster and a sector, format", Sizing(512, 8, 9, 0), kFormat, "Format impossible"},
      {"one cluster and a sector, copy", copyTight, kResize, "Resize impossible"},
      {"content too large, format", Sizing(512, 8, 100001, 20000), kFormat, "Format impossible"},
      {"content too large, copy", copy, kResize, "Resize impossible"},
      {"overflow is a resize refusal even in a format", Sizing(512, 8, 1ull << 40, 0xFFFFFFFFu), kResize,
       "Resize impossible"},
  };
  for (const Case& c : cases) {
    const Refusal r = RefusalOf([&] { SizeVolume(c.sizing); });
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
}

TEST(NtfsRequiredClusters, MovedBetweenClusterSizes) {
  const uint32_t source[8] = {800, 400, 200, 100, 50, 25, 13, 7};
  struct Case {
    uint32_t from, to;
    uint32_t expected[8];
  };
  constexpr uint32_t kUnset = 0xABABABAB;
  const Case cases[] = {
      {1, 8, {100, 50, 25, 13, 7, kUnset, kUnset, kUnset}},
      {8, 1, {6400, 3200, 1600, 800, 400, 200, 100, 50}},
      {2, 4, {400, 200, 100, 50, 25, 13, 7, kUnset}},
      {4, 4, {800, 400, 200, 100, 50, 25, 13, 7}},
  };
  for (const Case& c : cases) {
    uint32_t out[8];
    for (uint32_t& v : out) v = kUnset;
    resizer::ntfs::RescaleRequiredClusters(source, c.from, c.to, false, out);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], c.expected[k]) << c.from << " to " << c.to << " entry " << k;
  }
}

TEST(NtfsRequiredClusters, Refusals) {
  uint32_t out[8] = {};
  const uint32_t fits[8] = {0xFFFFFF00u >> 3};
  const uint32_t tooMany[8] = {(0xFFFFFF00u >> 3) + 1};
  EXPECT_EQ(RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(fits, 8, 1, false, out); }).code, 0u);
  EXPECT_EQ(out[0], 0xFFFFFF00u >> 3 << 3);
  const Refusal shrink = RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(tooMany, 8, 1, false, out); });
  EXPECT_EQ(shrink.code, resizer::ResizeImpossible::kCode);
  EXPECT_EQ(shrink.text, "Resize impossible");
  // Compressed data that cannot be recoded may keep or shrink its clusters
  // but not grow them.
  EXPECT_EQ(RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(fits, 1, 2, true, out); }).code,
            resizer::ResizeImpossible::kCode);
  EXPECT_EQ(RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(fits, 2, 1, true, out); }).code, 0u);
}

}  // namespace
