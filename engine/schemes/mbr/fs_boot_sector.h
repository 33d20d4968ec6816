#pragma once
// The boot sectors of the file systems that may fill a whole disk from
// sector 0 (FAT12/16/32, exFAT, NTFS), recognised by the fields their
// formats fix. Such a sector ends in 0x55AA like an MBR, and its boot code
// lies where an MBR keeps its disk signature and entries: the table reader
// may take it for a table, but the bytes belong to the file system.
#include <cstdint>

namespace Fdisk {
namespace Mbr {

enum class FileSystemBootSector {
  kNone,
  kFat12,  // "FAT12   " at 54
  kFat16,  // "FAT16   " at 54
  kFat,    // "FAT     " at 54, the width left to the cluster count
  kFat32,  // "FAT32   " at 82
  kExfat,  // "EXFAT   " at 3
  kNtfs,   // "NTFS    " at 3
};

// Reads the first 512 bytes of `sector`.
FileSystemBootSector ProbeFileSystemBootSector(const uint8_t* sector) noexcept;

}  // namespace Mbr
}  // namespace Fdisk
