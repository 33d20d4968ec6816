#pragma once
// What create, copy and format ask before they change anything: questions
// answered on clones, never on the model.
#include <cstdint>
#include <list>
#include <string>

namespace Fdisk {

namespace AnalyzeParameters {

struct ClusterSizeInfo {
  uint32_t sectorsPerCluster = 0;
  uint64_t minSize = 0;  // sectors
  uint64_t maxSize = 0;  // sectors
  uint32_t reserved = 0;
};

// What one file-system kind allows a new volume.
struct FileSystemInfo {
  uint32_t fsType = 0;
  std::list<ClusterSizeInfo> clusterSizes;  // ascending
  uint32_t maxLabelLength = 0;
  std::u16string forbiddenLabelChars;
};

}  // namespace AnalyzeParameters

namespace Operations {

struct LabelRestrictions {
  uint32_t maxLabelLength = 0;
  // Empty when the kind forbids none.
  std::u16string forbiddenLabelChars;
};

LabelRestrictions GetLabelRestrictions(uint32_t fsType);

// Every cluster size up to 64 KiB the format calculation accepts for the
// kind, with its size range; `sectorSize` is at least 512.
AnalyzeParameters::FileSystemInfo GetFileSystemInfo(uint32_t sectorSize, uint32_t fsType);
// One record per kind a new volume may take (all but ReFS and exFAT).
std::list<AnalyzeParameters::FileSystemInfo> GetFileSystemInfoList(uint32_t sectorSize);

}  // namespace Operations
}  // namespace Fdisk
