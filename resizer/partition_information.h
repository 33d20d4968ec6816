#pragma once
// The partition-information record of the file-system processors: what a
// processor found on one volume and where the volume lies. The resizer owns
// the full record; the fields here are the ones the engine reads, in record
// order.
#include <cstdint>

#include "common/error.h"

namespace Fdisk {
class SimpleDisk;
}  // namespace Fdisk

namespace resizer {

struct PartitionInformation {
  static constexpr uint32_t kLabelUnits = 256;
  static constexpr uint32_t kSerialBytes = 16;
  static constexpr uint32_t kTracerSectors = 4;

  // The sector size the reader of the source stored; a resize plans its
  // upper bound with it.
  uint32_t readerSectorSize = 0;
  uint32_t sectorSize = 0;  // bytes
  uint64_t placementStart = 0;   // sectors; the planning calls set it to 0
  // Sectors; all ones puts no upper bound on a plan.
  uint64_t placementLength = 0;
  uint64_t tracerSectors[kTracerSectors] = {};
  uint32_t fsType = 0;
  // Met while reading the file system; empty when none. Copies share it.
  Common::Error error;
  uint32_t processorWordA = 0;
  uint64_t size = 0;  // sectors; a plan's answer
  uint32_t blockSize = 0;  // sectors per block (cluster)
  uint64_t blockCount = 0;
  uint64_t freeBlockCount = 0;
  uint32_t reservedSectors = 0;
  uint32_t processorWordB = 0;
  uint32_t fatSize = 0;
  uint8_t fatCount = 0;
  uint32_t rootSize = 0;
  uint32_t usedRootEntries = 0;
  uint32_t inodeSize = 0;  // NTFS: file record size
  uint64_t inodeCount = 0;
  uint32_t bytesPerInode = 0;
  char16_t label[kLabelUnits] = {};  // NUL-terminated unless full
  uint8_t serialNumber[kSerialBytes] = {};
  uint64_t processorValueA = 0;
  uint64_t processorValueB = 0;
  uint64_t usefulInformation = 0;
  uint64_t processorValueC = 0;
  uint64_t freeInodeCount = 0;
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t hardLinks = 0;
  uint64_t symLinks = 0;
  uint64_t blockDevices = 0;
  uint64_t charDevices = 0;
  uint64_t sockets = 0;
  uint64_t fifos = 0;
  uint64_t journalSize = 0;
  uint64_t safeShrinkSize = 0;
  // The device the volume is read through (placementStart is its first
  // sector on it) and the fs_type kinds to try (bit n = kind n); set by the
  // caller of ReadInformation.
  Fdisk::SimpleDisk* device = nullptr;
  uint32_t kindMask = 0;

  // Every field zero, the error empty.
  void Clear() { *this = PartitionInformation(); }
};

}  // namespace resizer
