#include "engine/operations/create_planning.h"

#include "common/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/operations/fs_size_calculator.h"

namespace Fdisk {
namespace Operations {

LabelRestrictions GetLabelRestrictions(uint32_t fsType) {
  LabelRestrictions restrictions;
  restrictions.maxLabelLength = MaxVolumeLabelLength(fsType);
  // FAT labels live in the directory as short names.
  if (fsType == 13 || fsType == 14) restrictions.forbiddenLabelChars = u"*?/\\|.,;:+=[]><\"";
  return restrictions;
}

AnalyzeParameters::FileSystemInfo GetFileSystemInfo(uint32_t sectorSize, uint32_t fsType) {
  AnalyzeParameters::FileSystemInfo info;
  info.fsType = fsType;
  const uint32_t largest = 128 / (sectorSize / 512 == 0 ? 1 : sectorSize / 512);
  for (uint32_t perCluster = 1; perCluster <= largest; perCluster *= 2) {
    AnalyzeParameters::ClusterSizeInfo option;
    option.sectorsPerCluster = perCluster;
    try {
      option.minSize = GetMinimalFormatSize(sectorSize, perCluster, fsType);
      option.maxSize = GetMaximalFormatSize(sectorSize, perCluster, fsType);
    } catch (const Common::Error&) {
      continue;
    }
    info.clusterSizes.push_back(option);
    const LabelRestrictions restrictions = GetLabelRestrictions(fsType);
    info.maxLabelLength = restrictions.maxLabelLength;
    info.forbiddenLabelChars = restrictions.forbiddenLabelChars;
  }
  return info;
}

std::list<AnalyzeParameters::FileSystemInfo> GetFileSystemInfoList(uint32_t sectorSize) {
  static const uint32_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 16};
  std::list<AnalyzeParameters::FileSystemInfo> list;
  for (uint32_t kind : kKinds) list.push_back(GetFileSystemInfo(sectorSize, kind));
  return list;
}

}  // namespace Operations
}  // namespace Fdisk
