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

// The bus a disk hangs on. The device table reports these numbers as they
// are, the disk records name them ("IFACE_SCSI" for 1 ... "IFACE_SATA" for
// 11) and the disk order ranks them, so every producer of the property names
// its kind here rather than writing a number of its own. An IDE disk is ATA.
enum class HDInterfaceType : uint32_t {
  Unknown = 0,
  Scsi = 1,
  Atapi = 2,
  Ata = 3,
  Ide = Ata,
  Ieee1394 = 4,
  Ssa = 5,
  Fibre = 6,
  Usb = 7,
  Raid = 8,
  Iscsi = 9,
  Sas = 10,
  Sata = 11,
};

}  // namespace Fdisk
