#include <algorithm>

#include "engine/platform/bios_disk_extension.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

bool BiosDiskExtension::ApplyBiosSize(DiskGeometryRecord& geometry, uint32_t sectorSize) {
  biosApplied = 0;
  if (geometry.sectorsPerTrack == 0) return false;
  const Locus corner{geometry.sectorsPerTrack, geometry.maxHead, geometry.maxCylinder};
  const uint64_t last = LocusToSector(corner, corner);
  if (drive == nullptr) return true;
  // A BIOS count in some other sector size says nothing about this disk.
  if (drive->bytesPerSector != 0 && sectorSize != 512) return true;
  const uint64_t total = drive->totalSectors;
  if (total > last) {
    // The BIOS count is capped at 32 bits; the cap must never shrink a disk
    // whose own geometry already reaches past it.
    const uint64_t capped = std::min<uint64_t>(total - 1, 0xFFFFFFFFull);
    const uint64_t newLast = std::max(last, capped);
    const uint64_t heads = static_cast<uint64_t>(geometry.maxHead) + 1;
    geometry.lastSector = newLast;
    geometry.maxCylinder = newLast / heads / geometry.sectorsPerTrack;
  }
  biosApplied = 1;
  return true;
}

}  // namespace Fdisk
