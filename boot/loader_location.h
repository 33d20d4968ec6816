#pragma once
// The location record a BIOS activation of the maker's loader leaves in
// sector 0 of the boot disk, just before the disk signature: the start
// sector of the loader's volume (u32 LE at 0x1AA), the BIOS drive number of
// the disk that holds it (0x1B2) and the record length 14 (u16 LE at
// 0x1B6). The 14 bytes from 0x1AA sum to 0 modulo 256.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/endian.h"

namespace LoaderActivator {

constexpr size_t kLocationRecordOffset = 0x1AA;
constexpr uint16_t kLocationRecordLength = 14;
constexpr size_t kLocationStartOffset = 0x1AA;
constexpr size_t kLocationDriveOffset = 0x1B2;
constexpr size_t kLocationLengthOffset = 0x1B6;
// The record lies in the first 512 bytes of sector 0.
constexpr size_t kBootSectorBytes = 512;

struct LocationRecord {
  uint32_t startSector;
  uint8_t driveNumber;
};

// The record of a sector 0 of `size` bytes; none unless it is valid and the
// sector holds the whole boot sector.
inline std::optional<LocationRecord> ReadLocationRecord(const uint8_t* sector, size_t size) {
  if (sector == nullptr || size < kBootSectorBytes) return std::nullopt;
  if (Common::GetLE16(sector + kLocationLengthOffset) != kLocationRecordLength) return std::nullopt;
  uint8_t sum = 0;
  for (size_t i = 0; i < kLocationRecordLength; ++i) sum = static_cast<uint8_t>(sum + sector[kLocationRecordOffset + i]);
  if (sum != 0) return std::nullopt;
  return LocationRecord{Common::GetLE32(sector + kLocationStartOffset), sector[kLocationDriveOffset]};
}

}  // namespace LoaderActivator
