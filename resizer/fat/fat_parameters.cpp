#include "resizer/fat/fat_parameters.h"

#include <algorithm>

namespace resizer {
namespace fat {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint32_t Fat16TableSectors(uint32_t clusters, uint32_t sectorSize) {
  // Half-bytes per entry, rounded up to whole sectors.
  const uint64_t halfBytes = (static_cast<uint64_t>(clusters) + 2) * (clusters <= kMaxFat12Clusters ? 3 : 4);
  return static_cast<uint32_t>(CeilDiv(halfBytes, 2ull * sectorSize));
}

uint32_t Fat32TableSectors(uint32_t clusters, uint32_t sectorSize) {
  return static_cast<uint32_t>(CeilDiv(static_cast<uint64_t>(clusters) + 2, sectorSize / 4));
}

uint32_t FitClusterCount(const FitInput& in) {
  if (in.frontSectors >= in.totalSectors) return 0;
  const uint64_t c = in.sectorsPerCluster;
  const uint64_t f = in.fatCount;
  const uint64_t area = in.totalSectors - in.frontSectors;
  auto fats = [&](uint64_t n) {
    return f * in.tableSectors(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu)), in.sectorSize);
  };
  // Two estimates from above, then step down until the FATs fit the slack.
  uint64_t n = area / c;
  if (area <= fats(n)) return 0;
  n = (area - fats(n)) / c;
  if (area <= fats(n)) return 0;
  n = (area - fats(n)) / c;
  uint64_t slack = area - n * c;
  while (n != 0 && fats(n) > slack) {
    uint64_t d = std::min(CeilDiv(fats(n) - slack, c), n);
    if (d > 1) {
      const uint64_t smaller = fats(n - d);
      d = smaller <= slack ? 1 : std::min(CeilDiv(smaller - slack, c), n);
    }
    n -= d;
    slack += d * c;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
}

ClusterPlan PlanFat16Clusters(uint64_t totalSectors, uint32_t reserved, uint32_t rootSectors,
                              uint32_t sectorsPerCluster, uint32_t fatCount, uint32_t sectorSize, uint32_t required) {
  ClusterPlan plan;
  plan.minimum = required == 0 ? 1 : required;
  FitInput in;
  in.totalSectors = std::min<uint64_t>(totalSectors, 0xFFFFFFFFu);
  in.frontSectors = static_cast<uint64_t>(reserved) + rootSectors;
  in.sectorsPerCluster = sectorsPerCluster;
  in.fatCount = fatCount;
  in.sectorSize = sectorSize;
  in.tableSectors = &Fat16TableSectors;
  plan.clusters = FitClusterCount(in);
  // 4085 clusters reads as FAT16 elsewhere; one fewer is FAT12 everywhere.
  if (plan.clusters == kMaxFat12Clusters) plan.clusters = kMaxPlannedFat12Clusters;
  if (plan.clusters > kMaxPlannedFat16Clusters) {
    plan.clusters = kMaxPlannedFat16Clusters;
    plan.acceptable = false;
  }
  return plan;
}

ClusterPlan PlanFat32Clusters(uint64_t totalSectors, uint32_t reserved, uint32_t sectorsPerCluster,
                              uint32_t fatCount, uint32_t sectorSize, uint32_t required, bool allowSmall) {
  ClusterPlan plan;
  plan.minimum = std::max(required, allowSmall ? 1u : kMinFat32Clusters);
  FitInput in;
  in.totalSectors = std::min<uint64_t>(totalSectors, 0xFFFFFFFFu);
  in.frontSectors = reserved;
  in.sectorsPerCluster = sectorsPerCluster;
  in.fatCount = fatCount;
  in.sectorSize = sectorSize;
  in.tableSectors = &Fat32TableSectors;
  plan.clusters = FitClusterCount(in);
  if (plan.clusters == 0) {
    plan.acceptable = sectorsPerCluster > 7;
  } else if (plan.clusters > kMaxFat32Clusters) {
    plan.clusters = kMaxFat32Clusters;
    plan.acceptable = false;
  } else {
    plan.acceptable =
        sectorsPerCluster >= 8 && (plan.clusters <= kFat32FewClustersLimit || sectorsPerCluster >= 64);
  }
  return plan;
}

bool IsClusterSize(uint32_t spc) { return spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0; }

uint32_t ChooseSectorsPerCluster(const ClusterSizeRequest& request,
                                 const std::function<ClusterTrial(uint32_t)>& trial) {
  const uint32_t preferred = IsClusterSize(request.alignment) ? request.alignment : 1;
  uint32_t best = 1;
  uint64_t bestSize = 0xFFFFFFFFu;
  for (uint32_t spc = request.enable64K ? 128 : 64; spc != 0; spc >>= 1) {
    const ClusterTrial t = trial(spc);
    if (t.clusters < t.minimum) continue;
    if (request.minimizeSize) {
      const uint64_t size = static_cast<uint64_t>(t.minimumTableSectors) * request.fatCount +
                            static_cast<uint64_t>(t.minimum) * spc;
      if (size <= bestSize) {
        best = spc;
        bestSize = size;
      }
    } else if (best == 1) {
      best = spc;
    } else if (t.acceptable && preferred <= spc) {
      best = spc;
    }
  }
  return best;
}

uint32_t AlignmentShift(const AlignmentInput& in) {
  uint32_t a = in.alignment;
  if (a == 0 || in.sectorsPerCluster % a != 0) a = 1;
  // Clusters of 4096 bytes or more start on a 4096-byte boundary.
  const uint32_t perPage = 4096 / in.sectorSize;
  if (a < perPage && in.sectorsPerCluster >= perPage) a = perPage;
  const uint32_t rest = in.firstDataSector % a;
  if (rest == 0) return 0;
  const uint32_t shift = a - rest;
  return shift > in.maximum ? 0 : shift;
}

}  // namespace fat
}  // namespace resizer
