#pragma once
// The location extents of a loaded volume as the driver makes them from the
// group's layout list: each sub-disk on its disk, with its plex number,
// column, the plex's resync mark, the disk's kind and the regeneration mark.
#include <vector>

#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"

namespace LdmRig {

inline std::vector<Fdisk::LdmLocationExtent> VolumeExtents(const Fdisk::LdmDgAccess& group,
                                                           const Fdisk::WiseObject<Fdisk::LdmRecord>& volume) {
  std::vector<Fdisk::LdmLayoutEntry> layout;
  (void)group.GetVolumeLayout(volume, layout);
  std::vector<Fdisk::LdmLocationExtent> out;
  for (const Fdisk::LdmLayoutEntry& entry : layout) {
    Fdisk::LdmLocationExtent e;
    e.diskObjectId = entry.disk ? static_cast<uint32_t>(entry.disk->GetId().GetNumber()) : 0;
    e.start = entry.start;
    e.length = entry.size;
    e.volumeOffset = entry.volumeOffset;
    e.plexNumber = entry.plexNumber;
    e.columnIndex = entry.columnIndex;
    e.resync = entry.resync;
    e.diskKind = entry.diskKind;
    e.sectorSize = entry.disk ? entry.disk->GetSectorSize() : 0;
    e.regenerate = entry.regenerate;
    out.push_back(e);
  }
  return out;
}

}  // namespace LdmRig
