#pragma once
// The small records the volume analyses answer with: label rules, block
// figures, stretches of disk, size ranges and what one file-system kind
// permits.
#include <cstdint>
#include <list>
#include <string>

#include "component/packets/packet_vocabulary.h"

namespace DiskManagementEx {

struct LabelConstraints {
  uint32_t MaximumLength = 0;
  std::u16string LegalLettersRegexp;
};

struct BlockStats {
  uint32_t BlockSize = 0;
  uint64_t FileSystemSize = 0;
  uint64_t FreeSpace = 0;
};

struct DiskExtent {
  Guid DiskID;
  uint64_t Start = 0;
  uint64_t End = 0;
  uint64_t Size = 0;
};
using DiskRegion = DiskExtent;
using SpaceInterval = DiskExtent;

struct SizeRange {
  uint64_t Min = 0;
  uint64_t Max = 0;
};

struct SizeInfo {
  uint64_t BlockSize = 0;
  SizeRange FileSystemSizeLimit;
};
using FileSystemSizeInfo = SizeInfo;

struct FileSystemInformation {
  std::u16string Type;
  std::list<SizeInfo> SizeInfos;
  DiskManagementEx::LabelConstraints LabelConstraints;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::LabelConstraints, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::BlockStats, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::DiskExtent, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::SizeRange, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::SizeInfo, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::FileSystemInformation, 5)
