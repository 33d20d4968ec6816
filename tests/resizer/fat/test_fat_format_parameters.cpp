// The layout arithmetic of a new FAT volume, checked against sizes worked
// out from the on-disk format by hand and against an exhaustive search.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "resizer/fat/fat_parameters.h"

namespace {

using namespace resizer::fat;

// The largest cluster count whose FAT copies and clusters fit, found by
// trying every count from the top: what a fit must equal.
uint32_t LargestFit(uint64_t total, uint64_t front, uint32_t spc, uint32_t fats, uint32_t sectorSize,
                    TableSectors table) {
  if (front >= total) return 0;
  uint64_t n = (total - front) / spc;
  while (n > 0 && front + uint64_t(fats) * table(uint32_t(n), sectorSize) + n * spc > total) --n;
  return uint32_t(n);
}

TEST(FatTableSectors, EntryWidthsAndRounding) {
  struct Case {
    uint32_t clusters, sectorSize, fat16, fat32;
  } cases[] = {
      // 12-bit entries up to 4085 clusters: (n + 2) * 1.5 bytes.
      {1, 512, 1, 1},
      {340, 512, 2, 3},        // 342 entries = 513 bytes of FAT12
      {339, 512, 1, 3},        // 341 * 1.5 = 511.5 bytes
      {4084, 512, 12, 32},     // 6129 bytes
      {4085, 512, 12, 32},     // 6130.5 bytes, still 12-bit
      {4086, 512, 16, 32},     // 16-bit from here: 8176 bytes
      {65518, 512, 256, 512},  // 65520 * 2 = 131040 bytes
      {65536, 512, 257, 513},
      {4085, 4096, 2, 4},
      {65518, 4096, 32, 64},
      {268435438, 512, 0, 2097152},
  };
  for (const Case& c : cases) {
    if (c.fat16 != 0) EXPECT_EQ(Fat16TableSectors(c.clusters, c.sectorSize), c.fat16) << c.clusters;
    EXPECT_EQ(Fat32TableSectors(c.clusters, c.sectorSize), c.fat32) << c.clusters;
  }
}

TEST(FatClusterFit, EqualsTheLargestCountThatFits) {
  std::mt19937_64 random(56);
  for (int i = 0; i < 3000; ++i) {
    FitInput in;
    in.sectorSize = (i % 4 == 0) ? 4096 : 512;
    in.sectorsPerCluster = 1u << (random() % 8);
    in.fatCount = 1 + uint32_t(random() % 3);
    in.frontSectors = 1 + random() % 64;
    const bool fat32 = i % 2 == 0;
    in.tableSectors = fat32 ? &Fat32TableSectors : &Fat16TableSectors;
    // Sizes around the entry-width change and at the small end, where the
    // FATs weigh most.
    const uint64_t pivot = fat32 ? 70000 : 4085;
    in.totalSectors = (i % 3 == 0) ? random() % 200 : in.frontSectors + pivot * in.sectorsPerCluster / 2 +
                                                          random() % (pivot * in.sectorsPerCluster * 2);
    const uint32_t fit = FitClusterCount(in);
    ASSERT_EQ(fit, LargestFit(in.totalSectors, in.frontSectors, in.sectorsPerCluster, in.fatCount, in.sectorSize,
                              in.tableSectors))
        << "total " << in.totalSectors << " front " << in.frontSectors << " spc " << in.sectorsPerCluster
        << " fats " << in.fatCount << " sector " << in.sectorSize;
  }
}

TEST(FatClusterFit, WholeTwoTerabyteVolumeFits) {
  FitInput in;
  in.totalSectors = 0xFFFFFFFFull;
  in.frontSectors = 32;
  in.sectorsPerCluster = 64;
  in.fatCount = 2;
  in.sectorSize = 512;
  in.tableSectors = &Fat32TableSectors;
  const uint32_t n = FitClusterCount(in);
  EXPECT_EQ(n, LargestFit(in.totalSectors, 32, 64, 2, 512, &Fat32TableSectors));
  EXPECT_LE(32 + 2ull * Fat32TableSectors(n, 512) + uint64_t(n) * 64, in.totalSectors);
}

TEST(FatClusterPlan, Fat16Limits) {
  // Front: 1 reserved + 32 root sectors; sizes chosen so the fit lands on
  // the boundaries.
  auto totalFor = [](uint32_t clusters, uint32_t spc) {
    return 1 + 32 + 2ull * Fat16TableSectors(clusters, 512) + uint64_t(clusters) * spc;
  };
  struct Case {
    uint64_t total;
    uint32_t spc, clusters;
    bool acceptable;
  } cases[] = {
      {totalFor(4084, 1), 1, 4084, true},
      // A fit of exactly 4085 is planned as 4084: others read 4085 as FAT16.
      {totalFor(4085, 1), 1, 4084, true},
      {totalFor(4085, 1) + 1, 1, 4084, true},
      {totalFor(4086, 1), 1, 4086, true},
      {totalFor(65518, 4), 4, 65518, true},
      {totalFor(65518, 4) + 400, 4, 65518, false},
      {totalFor(65518, 4) - 1, 4, 65517, true},
      {20, 1, 0, true},
      {33, 1, 0, true},
  };
  for (const Case& c : cases) {
    const ClusterPlan plan = PlanFat16Clusters(c.total, 1, 32, c.spc, 2, 512, 0);
    EXPECT_EQ(plan.clusters, c.clusters) << c.total;
    EXPECT_EQ(plan.acceptable, c.acceptable) << c.total;
    EXPECT_EQ(plan.minimum, 1u);
  }
  EXPECT_EQ(PlanFat16Clusters(totalFor(100, 1), 1, 32, 1, 2, 512, 700).minimum, 700u);
}

TEST(FatClusterPlan, Fat32Acceptance) {
  const uint64_t gib = 2097152;  // sectors of 512 bytes
  struct Case {
    uint64_t total;
    uint32_t spc;
    bool allowSmall, acceptable;
    uint32_t minimum;
  } cases[] = {
      {32 * gib, 64, false, true, 65536},
      {32 * gib, 8, false, false, 65536},   // 4M clusters of 4 KiB: too many for a small cluster
      {32 * gib, 16, false, false, 65536},  // 4M clusters of 8 KiB
      {32 * gib, 32, false, true, 65536},   // 1M clusters
      {8 * gib, 8, false, true, 65536},
      {8 * gib, 4, false, false, 65536},    // below 8 sectors per cluster
      {0xFFFFFFFFull, 8, false, false, 65536},  // cut to the largest count
      {0xFFFFFFFFull, 64, false, true, 65536},
      {100, 8, false, true, 65536},  // nothing fits: acceptable only from 8 sectors
      {100, 4, false, false, 65536},
      {gib / 2, 8, true, true, 1},
  };
  for (const Case& c : cases) {
    const ClusterPlan plan = PlanFat32Clusters(c.total, 32, c.spc, 2, 512, 0, c.allowSmall);
    EXPECT_EQ(plan.acceptable, c.acceptable) << c.total << " spc " << c.spc;
    EXPECT_EQ(plan.minimum, c.minimum);
    EXPECT_LE(plan.clusters, kMaxFat32Clusters);
  }
  EXPECT_EQ(PlanFat32Clusters(0xFFFFFFFFull, 32, 1, 2, 512, 0, false).clusters, kMaxFat32Clusters);
}

TEST(FatClusterSize, ChoiceFollowsAcceptanceAlignmentAndSize) {
  // 64, 32 and 16 give enough clusters; only 16 and 8 are acceptable; 8
  // and below give too few... except where noted.
  struct Entry {
    bool acceptable;
    uint32_t clusters, minimum, table;
  };
  using Table = std::map<uint32_t, Entry>;
  const Table contents{{128, {false, 900, 100, 3}}, {64, {false, 1800, 100, 5}}, {32, {false, 3600, 150, 8}},
                       {16, {true, 7200, 200, 12}},  {8, {true, 14400, 400, 30}}, {4, {false, 28800, 800, 60}},
                       {2, {false, 57600, 1600, 120}}, {1, {false, 115200, 3200, 240}}};
  const Table tooSmall{{128, {false, 50, 100, 1}}, {64, {false, 100, 200, 1}}, {32, {false, 200, 400, 1}},
                       {16, {false, 400, 800, 1}},  {8, {false, 800, 1600, 1}},  {4, {false, 1600, 3200, 1}},
                       {2, {false, 3200, 6400, 1}}, {1, {false, 6400, 12800, 1}}};
  struct Case {
    const Table* table;
    bool enable64K, minimize;
    uint32_t alignment, fatCount, expected;
  } cases[] = {
      {&contents, false, false, 0, 2, 8},
      {&contents, false, false, 16, 2, 16},
      {&contents, false, false, 3, 2, 8},    // not a power of two: no preference
      {&contents, false, false, 32, 2, 64},  // nothing acceptable at 32 or above: the largest that holds
      {&contents, true, false, 64, 2, 128},
      // Least FAT-plus-data: 64 -> 5*2+6400, 32 -> 16+4800, 16 -> 24+3200,
      // 8 -> 60+3200; the larger of the two 3224/3260 loses.
      {&contents, false, true, 0, 2, 16},
      {&tooSmall, false, false, 0, 2, 1},
      {&tooSmall, true, true, 0, 2, 1},
  };
  for (const Case& c : cases) {
    ClusterSizeRequest request;
    request.enable64K = c.enable64K;
    request.minimizeSize = c.minimize;
    request.alignment = c.alignment;
    request.fatCount = c.fatCount;
    const Table& t = *c.table;
    const uint32_t chosen = ChooseSectorsPerCluster(request, [&](uint32_t spc) {
      const Entry& e = t.at(spc);
      return ClusterTrial{e.acceptable, e.clusters, e.minimum, e.table};
    });
    EXPECT_EQ(chosen, c.expected) << "alignment " << c.alignment << " minimize " << c.minimize;
  }
}

TEST(FatClusterSize, MinimizingPrefersTheSmallerClusterOnATie) {
  ClusterSizeRequest request;
  request.minimizeSize = true;
  request.fatCount = 1;
  const uint32_t chosen = ChooseSectorsPerCluster(request, [](uint32_t spc) {
    // Every size gives FAT + data = 1000 sectors.
    return ClusterTrial{true, 100000, 1, 1000 - spc};
  });
  EXPECT_EQ(chosen, 1u);
}

TEST(FatDataAlignment, Shifts) {
  struct Case {
    uint32_t first, spc, sectorSize, alignment, maximum, shift;
  } cases[] = {
      {6021, 8, 512, 0, 7, 3},     // 4 KiB clusters start on 4 KiB
      {6021, 8, 512, 0, 2, 0},     // no room for it
      {6024, 8, 512, 0, 7, 0},
      {6021, 4, 512, 0, 3, 0},     // 2 KiB clusters are not aligned by default
      {6021, 4, 512, 4, 3, 3},
      {6021, 8, 512, 3, 7, 3},     // 3 does not divide 8: the 4 KiB rule
      {6021, 64, 512, 64, 63, 3},  // 6021 % 64 = 5 -> 59 > maximum... see next
      {6021, 64, 512, 64, 63, 59},
      {101, 1, 4096, 0, 0, 0},
      {101, 2, 4096, 2, 1, 1},
  };
  // The seventh row holds a maximum the shift exceeds.
  cases[6].maximum = 58;
  cases[6].shift = 0;
  for (const Case& c : cases) {
    AlignmentInput in;
    in.firstDataSector = c.first;
    in.sectorsPerCluster = c.spc;
    in.sectorSize = c.sectorSize;
    in.alignment = c.alignment;
    in.maximum = c.maximum;
    EXPECT_EQ(AlignmentShift(in), c.shift) << c.first << " spc " << c.spc << " a " << c.alignment;
  }
}

}  // namespace
