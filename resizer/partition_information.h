#pragma once
// The partition-information record of the file-system processors: where a
// volume lies and what a processor found on it. The record never leaves the
// process as bytes, so its pointers keep their native width.
#include <cstdint>

#include "common/error.h"

namespace Fdisk {
class SimpleDisk;
}  // namespace Fdisk

namespace resizer {

// Every field but the error: a plain block, copied as one move rather than
// array element by element (records are copied on every probe and refresh).
struct PartitionInformationFields {
  static constexpr uint32_t kLabelUnits = 256;
  static constexpr uint32_t kSerialBytes = 16;
  static constexpr uint32_t kPlacementWords = 4;
  static constexpr uint32_t kPrivateBytes = 124;

  // The sector device of the region; none for planning.
  Fdisk::SimpleDisk* Drive = nullptr;
  uint32_t SectorSize = 0;  // bytes
  uint64_t Start = 0;       // first sector of the region on the drive
  uint64_t Size = 0;        // sectors of the region
  // Handed to the processor's placement and back unchanged (absolute
  // sectors the processor keeps track of, such as a backup boot sector).
  uint64_t PlacementData[kPlacementWords] = {};
  // The caller's cancel byte; none while the processor's flag cannot be set.
  const volatile bool* CancelFlag = nullptr;
  // Input of a read: the kind to try first; output: the kind found.
  uint32_t FSType = 0;
  // Input of a read: bit n = try kind n (1 to 20); 0 in every filled record.
  uint32_t CandidateTypes = 0;
  uint32_t AuxiliaryValue = 0;
  uint64_t FSSize = 0;        // sectors the file system covers
  uint64_t ReportedSize = 0;  // sectors; at least FSSize
  uint32_t BlockSize = 0;     // sectors per block
  uint64_t BlockCount = 0;
  uint64_t FreeBlockCount = 0;
  uint32_t ReservedSectors = 0;
  uint32_t FSOptions = 0;
  uint32_t FATSize = 0;
  uint32_t FATCount = 0;
  uint32_t RootSize = 0;
  uint32_t UsedRootEntries = 0;
  uint32_t InodeSize = 0;  // NTFS: file record size
  uint64_t InodeCount = 0;
  uint32_t BytesPerInode = 0;
  char16_t VolumeLabel[kLabelUnits] = {};  // at most 255 units, zero-filled
  uint8_t SerialNumber[kSerialBytes] = {};
  uint64_t WriteCounter = 0;  // the snapshot's state stamp when read
  uint64_t DataAreaEnd = 0;   // 0 unless below FSSize
  uint8_t Checked = 0;        // the control structures were read
  uint64_t UsefulInformation = 0;  // bytes of file data
  uint64_t BadBlockCount = 0;
  uint64_t FreeInodeCount = 0;
  uint64_t FilesCount = 0;
  uint64_t DirectoriesCount = 0;
  uint64_t HardLinkCount = 0;
  uint64_t SymLinkCount = 0;
  uint64_t BlockDeviceCount = 0;
  uint64_t CharDeviceCount = 0;
  uint64_t SocketCount = 0;
  uint64_t FifoCount = 0;
  uint64_t JournalSize = 0;
  uint64_t SafeShrinkSize = 0;  // the smallest size in sectors
  uint8_t PrivatePart[kPrivateBytes] = {};  // each processor's own

};

struct PartitionInformation : PartitionInformationFields {
  // Met while reading the file system; empty when none. Copies share it.
  Common::Error Error;

  // Every field zero, the error empty.
  void Clear() { *this = PartitionInformation(); }
};

}  // namespace resizer
