#pragma once
// Sector 0 of a volume: its signatures, the 16-bit checksum over the bytes
// it covers, and the geometry and serial number it gives.
#include <cstdint>

namespace resizer {
namespace refs {

struct BootSector {
  bool signatures = false;
  uint16_t coveredLength = 0;
  uint16_t checksum = 0;
  uint64_t sectorCount = 0;
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t serialNumber = 0;

  // `sectorBytes` bytes of sector 0.
  static BootSector Decode(const uint8_t* sector);
};

// Rotate right by one and add, over bytes 3 to 21 and 24 to length - 1;
// `length` at most the sector's bytes.
uint16_t BootChecksum(const uint8_t* sector, uint32_t length);

}  // namespace refs
}  // namespace resizer
