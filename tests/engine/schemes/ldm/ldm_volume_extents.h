#pragma once
// The location extents of a loaded volume, read from its records the way
// the driver lays a volume out: each sub-disk absolute on its disk, with
// its plex number, column, the plex's resync mark and the disk's kind.
// Stand-in for the group's own layout query (LdmDgAccess::GetVolumeLayout replaces it).
#include <vector>

#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"

namespace LdmRig {

inline std::vector<Fdisk::LdmLocationExtent> VolumeExtents(const Fdisk::LdmDgAccess& group,
                                                           const Fdisk::WiseObject<Fdisk::LdmRecord>& volume) {
  std::vector<Fdisk::LdmLocationExtent> out;
  for (Fdisk::WiseObject<Fdisk::LdmRecord> plex = volume->GetFirstChild(); plex; plex = plex->GetNextSibling()) {
    for (Fdisk::WiseObject<Fdisk::LdmRecord> sd = plex->GetFirstChild(); sd; sd = sd->GetNextSibling()) {
      const Fdisk::WiseObject<Fdisk::LdmDisk> disk = group.FindDiskById(sd->Data().subDisk.diskRid);
      Fdisk::LdmLocationExtent e;
      e.diskObjectId = disk ? static_cast<uint32_t>(disk->GetId().GetNumber()) : 0;
      e.start = (disk ? disk->logicalStart : 0) + sd->Data().subDisk.diskStart;
      e.length = sd->Data().subDisk.size;
      e.volumeOffset = sd->Data().subDisk.volumeOffset;
      e.plexNumber = plex->GetPlexNumber();
      e.columnIndex = sd->Data().subDisk.column;
      e.resync = (plex->Data().plex.flags & 0x2) != 0 ? 1 : 0;
      e.diskKind = !disk ? 5 : disk->kind == 3 || disk->kind == 6 ? disk->kind : 5;
      e.sectorSize = disk ? disk->GetSectorSize() : 0;
      e.regenerate = (sd->Data().subDisk.flags & 0x08) != 0 ? 1 : 0;
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace LdmRig
