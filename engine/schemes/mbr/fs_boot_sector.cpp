#include "engine/schemes/mbr/fs_boot_sector.h"

#include <cstring>

#include "common/endian.h"

namespace Fdisk {
namespace Mbr {
namespace {

// Offsets in the boot sector.
constexpr uint32_t kJump = 0;
constexpr uint32_t kOemName = 3;
constexpr uint32_t kBytesPerSector = 11;
constexpr uint32_t kSectorsPerCluster = 13;
constexpr uint32_t kReservedSectors = 14;
constexpr uint32_t kFatCount = 16;
constexpr uint32_t kTotalSectors16 = 19;
constexpr uint32_t kMedia = 21;
constexpr uint32_t kTotalSectors32 = 32;
constexpr uint32_t kFat16TypeName = 54;
constexpr uint32_t kFat32TypeName = 82;
constexpr uint32_t kSignature = 510;
constexpr uint32_t kNameLength = 8;

bool NameAt(const uint8_t* sector, uint32_t offset, const char* name) noexcept {
  return std::memcmp(sector + offset, name, kNameLength) == 0;
}

bool IsPowerOfTwo(uint32_t value) noexcept { return value != 0 && (value & (value - 1)) == 0; }

// The BIOS parameter block every FAT volume starts with: the values its
// format allows. The type names alone are informational and could stand in
// boot code by chance.
bool HasFatBpb(const uint8_t* sector) noexcept {
  if (sector[kJump] != 0xEB && sector[kJump] != 0xE9) return false;
  const uint32_t bytesPerSector = Common::GetLE16(sector + kBytesPerSector);
  if (!IsPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096) return false;
  if (!IsPowerOfTwo(sector[kSectorsPerCluster]) || sector[kSectorsPerCluster] > 128) return false;
  if (Common::GetLE16(sector + kReservedSectors) == 0 || sector[kFatCount] == 0) return false;
  const uint8_t media = sector[kMedia];
  if (media != 0xF0 && media < 0xF8) return false;
  return Common::GetLE16(sector + kTotalSectors16) != 0 || Common::GetLE32(sector + kTotalSectors32) != 0;
}

}  // namespace

FileSystemBootSector ProbeFileSystemBootSector(const uint8_t* sector) noexcept {
  if (sector[kSignature] != 0x55 || sector[kSignature + 1] != 0xAA) return FileSystemBootSector::kNone;
  if (NameAt(sector, kOemName, "EXFAT   ")) return FileSystemBootSector::kExfat;
  if (NameAt(sector, kOemName, "NTFS    ")) return FileSystemBootSector::kNtfs;
  if (!HasFatBpb(sector)) return FileSystemBootSector::kNone;
  if (NameAt(sector, kFat16TypeName, "FAT12   ")) return FileSystemBootSector::kFat12;
  if (NameAt(sector, kFat16TypeName, "FAT16   ")) return FileSystemBootSector::kFat16;
  if (NameAt(sector, kFat16TypeName, "FAT     ")) return FileSystemBootSector::kFat;
  if (NameAt(sector, kFat32TypeName, "FAT32   ")) return FileSystemBootSector::kFat32;
  return FileSystemBootSector::kNone;
}

}  // namespace Mbr
}  // namespace Fdisk
