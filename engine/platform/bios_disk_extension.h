#pragma once
// The BIOS side of a platform disk: the drive record the BIOS reported for
// it, if any, and whether its size has been applied to the disk's geometry.
#include <cstdint>

namespace Fdisk {

struct BiosDriveRecord {
  uint64_t totalSectors;
  uint16_t bytesPerSector;
};

// A disk geometry as the platform keeps it.
struct DiskGeometryRecord {
  uint8_t sectorsPerTrack;
  uint8_t maxHead;
  uint64_t maxCylinder;
  uint64_t lastSector;
};

struct BiosDiskExtension {
  const BiosDriveRecord* drive = nullptr;  // not owned; null without a BIOS record
  uint8_t biosApplied = 0;

  // Grows the geometry to the BIOS total when that is larger; false when the
  // geometry has no sectors per track.
  bool ApplyBiosSize(DiskGeometryRecord& geometry, uint32_t sectorSize);
};

}  // namespace Fdisk
