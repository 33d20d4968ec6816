#pragma once
// The arithmetic of a new FAT layout: how large one FAT copy must be, how
// many clusters fit beside their FATs in a given space, which cluster size
// to take, and how far to shift the data area so that clusters start on an
// aligned sector. No I/O and no processor state: the processors feed their
// own fields in and store what comes out.
#include <cstdint>
#include <functional>

namespace resizer {
namespace fat {

// Above this many clusters a FAT12/16 volume has 16-bit entries.
constexpr uint32_t kMaxFat12Clusters = 4085;
// Planned FAT12 volumes stop one below: other readers take 4085 as FAT16.
constexpr uint32_t kMaxPlannedFat12Clusters = 4084;
constexpr uint32_t kMaxPlannedFat16Clusters = 65518;
constexpr uint32_t kMaxFat32Clusters = 268435438;
constexpr uint32_t kMinFat32Clusters = 65536;
constexpr uint32_t kFat32FewClustersLimit = 2097152;

// Sectors of one FAT copy for `clusters` clusters: 12-bit entries up to
// 4085 clusters, 16-bit above.
uint32_t Fat16TableSectors(uint32_t clusters, uint32_t sectorSize);
uint32_t Fat32TableSectors(uint32_t clusters, uint32_t sectorSize);

using TableSectors = uint32_t (*)(uint32_t clusters, uint32_t sectorSize);

// The space of a layout: `front` sectors ahead of the FATs (reserved area
// and, for FAT12/16, the fixed root directory), then the FAT copies, then
// whole clusters.
struct FitInput {
  uint64_t totalSectors = 0;
  uint64_t frontSectors = 0;
  uint32_t sectorsPerCluster = 1;
  uint32_t fatCount = 1;
  uint32_t sectorSize = 512;
  TableSectors tableSectors = nullptr;
};

// The most clusters whose FATs still fit in front of them; 0 when none.
uint32_t FitClusterCount(const FitInput& input);

struct ClusterPlan {
  uint32_t clusters = 0;
  uint32_t minimum = 0;
  bool acceptable = true;
};

// `required` is the clusters the contents need at this cluster size (0 for
// none).
ClusterPlan PlanFat16Clusters(uint64_t totalSectors, uint32_t reserved, uint32_t rootSectors,
                              uint32_t sectorsPerCluster, uint32_t fatCount, uint32_t sectorSize, uint32_t required);
ClusterPlan PlanFat32Clusters(uint64_t totalSectors, uint32_t reserved, uint32_t sectorsPerCluster,
                              uint32_t fatCount, uint32_t sectorSize, uint32_t required, bool allowSmall);

// What one cluster size gives: whether the variant accepts it, the
// clusters that fit, the least the contents need, and the sectors of one
// FAT copy holding exactly that least number.
struct ClusterTrial {
  bool acceptable = false;
  uint32_t clusters = 0;
  uint32_t minimum = 0;
  uint32_t minimumTableSectors = 0;
};

struct ClusterSizeRequest {
  bool enable64K = false;
  bool minimizeSize = false;
  uint32_t alignment = 0;  // preferred least cluster size when a power of two up to 128
  uint32_t fatCount = 1;
};

// The smallest acceptable cluster size not below the preferred one, or
// failing that the largest one that holds the contents, or when minimizing
// the one with the least FAT-plus-data size; 1 when none holds them.
uint32_t ChooseSectorsPerCluster(const ClusterSizeRequest& request,
                                 const std::function<ClusterTrial(uint32_t sectorsPerCluster)>& trial);

bool IsClusterSize(uint32_t sectorsPerCluster);

// The data-area shift that puts clusters on an aligned sector.
struct AlignmentInput {
  uint32_t firstDataSector = 0;
  uint32_t sectorsPerCluster = 1;
  uint32_t sectorSize = 512;
  uint32_t alignment = 0;
  uint32_t maximum = 0;  // the most sectors the front area may grow by
};
uint32_t AlignmentShift(const AlignmentInput& input);

}  // namespace fat
}  // namespace resizer
