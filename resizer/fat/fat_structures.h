#pragma once
// The FAT12/16/32 on-disk structures as the processors read and write them:
// boot-sector and FS-information field offsets, FAT entry values, and the
// 32-byte directory and long-name entries, all through explicit
// little-endian access. Only decoding lives here; what to do with the
// values is the processors' business.
#include <cstdint>
#include <cstring>

#include "common/endian.h"

namespace resizer {
namespace fat {

constexpr uint32_t kBootSectorBytes = 512;
constexpr uint32_t kEntryBytes = 32;
constexpr uint32_t kNameBytes = 11;
constexpr uint16_t kSignature = 0xAA55;

// The widest cluster counts each variant reads; a plan stays at 65518.
constexpr uint32_t kFat12MaxClusters = 4085;
constexpr uint32_t kFat16MaxClusters = 65525;
constexpr uint32_t kFat16PlanMaxClusters = 65518;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFEE;

// FAT entry values widened to the 28-bit FAT32 space.
constexpr uint32_t kValueMask = 0x0FFFFFFF;
constexpr uint32_t kBadCluster = 0x0FFFFFF7;
constexpr uint32_t kEndOfChain = 0x0FFFFFFF;
constexpr uint32_t kEndOfChainMin = 0x0FFFFFF8;

// Successor codes of the cluster map.
constexpr uint32_t kCodeNone = 0;
constexpr uint32_t kCodeBad = 1;
constexpr uint32_t kCodeEnd = 2;
constexpr uint32_t kCodeFirstOrdinal = 3;

// Cluster indexes with a meaning of their own.
constexpr int32_t kNoClusters = -1;
constexpr int32_t kFixedRoot = -2;
constexpr int32_t kInvalidCluster = -3;

// Fields every variant shares.
namespace boot {
constexpr uint32_t kJump = 0;
constexpr uint32_t kOemName = 3;
constexpr uint32_t kBytesPerSector = 11;
constexpr uint32_t kSectorsPerCluster = 13;
constexpr uint32_t kReservedSectors = 14;
constexpr uint32_t kFatCount = 16;
constexpr uint32_t kRootEntries = 17;
constexpr uint32_t kTotalSectors16 = 19;
constexpr uint32_t kMedia = 21;
constexpr uint32_t kSectorsPerFat16 = 22;
constexpr uint32_t kGeometry = 24;
constexpr uint32_t kHiddenSectors = 28;
constexpr uint32_t kTotalSectors32 = 32;
constexpr uint32_t kLoaderName6 = 440;
constexpr uint32_t kLoaderName78 = 477;
constexpr uint32_t kSignature = 510;
}  // namespace boot

// FAT12/FAT16 fields behind the common ones.
namespace boot16 {
constexpr uint32_t kDriveNumber = 36;
constexpr uint32_t kDirtyFlags = 37;
constexpr uint32_t kExtendedSignature = 38;
constexpr uint32_t kSerial = 39;
constexpr uint32_t kLabel = 43;
constexpr uint32_t kTypeName = 54;
constexpr uint32_t kBootCode = 62;
constexpr uint32_t kBootCodeBytes = 448;
}  // namespace boot16

// FAT32 fields behind the common ones.
namespace boot32 {
constexpr uint32_t kSectorsPerFat = 36;
constexpr uint32_t kExtensionFlags = 40;
constexpr uint32_t kVersion = 42;
constexpr uint32_t kRootCluster = 44;
constexpr uint32_t kInfoSector = 48;
constexpr uint32_t kBackupBootSector = 50;
constexpr uint32_t kDriveNumber = 64;
constexpr uint32_t kDirtyFlags = 65;
constexpr uint32_t kExtendedSignature = 66;
constexpr uint32_t kSerial = 67;
constexpr uint32_t kLabel = 71;
constexpr uint32_t kTypeName = 82;
constexpr uint32_t kBootCode = 90;
constexpr uint32_t kBootCodeBytes = 420;
constexpr uint16_t kActiveFatMask = 0x0F;
constexpr uint16_t kNoMirroring = 0x80;
}  // namespace boot32

// The FAT32 FS information sector.
namespace info {
constexpr uint32_t kLeadSignature = 0;
constexpr uint32_t kStructSignature = 484;
constexpr uint32_t kFreeCount = 488;
constexpr uint32_t kNextFree = 492;
constexpr uint32_t kLeadValue = 0x41615252;    // "RRaA"
constexpr uint32_t kStructValue = 0x61417272;  // "rrAa"
}  // namespace info

// Directory entry fields.
namespace dir {
constexpr uint32_t kName = 0;
constexpr uint32_t kExtension = 8;
constexpr uint32_t kAttributes = 11;
constexpr uint32_t kCaseFlags = 12;
constexpr uint32_t kCreationHundredths = 13;
constexpr uint32_t kChecksum = 13;
constexpr uint32_t kCreationTime = 14;
constexpr uint32_t kCreationDate = 16;
constexpr uint32_t kAccessDate = 18;
constexpr uint32_t kClusterHigh = 20;
constexpr uint32_t kModificationTime = 22;
constexpr uint32_t kModificationDate = 24;
constexpr uint32_t kClusterLow = 26;
constexpr uint32_t kSize = 28;

constexpr uint8_t kEndMarker = 0x00;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kEscapedE5 = 0x05;

constexpr uint8_t kHidden = 0x02;
constexpr uint8_t kVolumeLabel = 0x08;
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kLongName = 0x0F;

constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;

constexpr char kDotName[] = ".          ";
constexpr char kDotDotName[] = "..         ";
}  // namespace dir

inline uint8_t Attributes(const uint8_t* entry) { return entry[dir::kAttributes]; }
inline bool IsLongNameEntry(const uint8_t* entry) { return entry[dir::kAttributes] == dir::kLongName; }
inline bool IsDirectoryEntry(const uint8_t* entry) { return (entry[dir::kAttributes] & dir::kDirectory) != 0; }
inline bool IsLabelEntry(const uint8_t* entry) { return (entry[dir::kAttributes] & dir::kVolumeLabel) != 0; }
inline uint32_t EntrySize(const uint8_t* entry) { return Common::GetLE32(entry + dir::kSize); }
inline uint32_t EntryClusterLow(const uint8_t* entry) { return Common::GetLE16(entry + dir::kClusterLow); }
inline uint32_t EntryClusterHigh(const uint8_t* entry) { return Common::GetLE16(entry + dir::kClusterHigh); }
inline bool HasName(const uint8_t* entry, const char* name) {
  return std::memcmp(entry + dir::kName, name, kNameBytes) == 0;
}
// 11 spaces: no label.
inline bool IsBlankLabel(const uint8_t* label) {
  for (uint32_t i = 0; i < kNameBytes; ++i)
    if (label[i] != ' ') return false;
  return true;
}
// "." or ".." with the directory bit and no label bit.
inline bool IsDotEntry(const uint8_t* entry, const char* name) {
  return HasName(entry, name) && (entry[dir::kAttributes] & (dir::kDirectory | dir::kVolumeLabel)) == dir::kDirectory;
}

// 12-bit entry n of a FAT copy whose bytes start at `fat`.
inline uint32_t GetFat12Entry(const uint8_t* fat, uint32_t n) {
  const uint32_t word = Common::GetLE16(fat + n * 3 / 2);
  return (n & 1) != 0 ? word >> 4 : word & 0xFFF;
}
inline uint32_t WidenFat12(uint32_t value) { return value >= 0xFF7 ? value | 0x0FFFF000 : value; }
inline uint32_t WidenFat16(uint32_t value) { return value >= 0xFFF7 ? value | 0x0FFF0000 : value; }

}  // namespace fat
}  // namespace resizer
