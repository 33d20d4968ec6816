#pragma once
// Value types of the disk properties the platform fills: the extended
// geometry and the bus interface kind.
#include <cstdint>

namespace Fdisk {

// A disk's geometry: sectors per track, highest head, highest cylinder and
// the last sector, which may lie past what the three others address.
struct AdvancedLocus {
  uint8_t sectorsPerTrack;
  uint8_t maxHead;
  uint64_t maxCylinder;
  uint64_t lastSector;
};

inline bool operator==(const AdvancedLocus& a, const AdvancedLocus& b) {
  return a.sectorsPerTrack == b.sectorsPerTrack && a.maxHead == b.maxHead && a.maxCylinder == b.maxCylinder &&
         a.lastSector == b.lastSector;
}

// The bus a disk hangs on, as the device table reports it.
enum class HDInterfaceType : uint32_t { Unknown = 0, Ide = 1, Scsi = 2, Usb = 3, Sata = 4, Raid = 5 };

}  // namespace Fdisk
