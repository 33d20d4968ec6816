// Taking volumes, plexes and columns out of a disk group's records, a
// leaving disk out of every volume, and the questions of a retain request.
#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

// Off the records, and its disk's free space counted again.
void FreeSubdisk(LdmDgAccess& group, const WiseObject<LdmRecord>& subDisk) {
  // The disk id is read before the record goes, and the free space is counted after, so that the
  // released sectors are included. Disks of other kinds are not recounted.
  const uint64_t diskRid = subDisk->Data().subDisk.diskRid;
  group.RemoveRecord(subDisk);
  const WiseObject<LdmDisk> disk = group.FindDiskById(diskRid);
  if (disk && (disk->kind == LdmDisk::kDynamic || disk->kind == LdmDisk::kStalled)) disk->UpdateFreeSpaces();
}

}  // namespace

// Empties the caller's reference and works on its own, so the caller is not left holding a deleted
// volume. The plexes go before the volume record. Opening and committing the change stays with the
// caller.
void LdmDgAccess::DeleteVolume(WiseObject<LdmRecord>& volume) {
  WiseObject<LdmRecord> keep = volume;
  volume.reset();
  for (WiseObject<LdmRecord> p = keep->GetFirstChild(); p;) {
    WiseObject<LdmRecord> plex = p;
    // The step to the next plex comes before the deletion, which takes this one off the list.
    p = p->GetNextSibling();
    DeletePlex(plex);
  }
  RemoveRecord(keep);
}

Common::Error LdmDgAccess::DeleteVolumeRecords(WiseObject<LdmRecord> volume) {
  DeleteVolume(volume);
  return Common::Error();
}

// Removes the sub-disks, then the plex, and recounts the volume it belonged to. A volume that
// loses its last plex stays in the records; the caller decides about it.
Common::Error LdmDgAccess::DeletePlex(WiseObject<LdmRecord>& plex) {
  WiseObject<LdmRecord> keep = plex;
  plex.reset();
  // Fetched while the plex is still linked, for the recount after its removal.
  const WiseObject<LdmRecord> volume = keep->GetParent();
  for (WiseObject<LdmRecord> s = keep->GetFirstChild(); s;) {
    const WiseObject<LdmRecord> next = s->GetNextSibling();
    FreeSubdisk(*this, s);
    s = next;
  }
  RemoveRecord(keep);
  if (volume) RecountVolume(volume);
  return Common::Error();
}

// Takes out the column's sub-disks on whichever disk they lie. Recounting the plex is enough, as
// the volume keeps the same plexes.
Common::Error LdmDgAccess::DeleteColumnSubdisks(const WiseObject<LdmRecord>& plex, uint32_t column) {
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s;) {
    const WiseObject<LdmRecord> next = s->GetNextSibling();
    if (s->Data().subDisk.column == column) FreeSubdisk(*this, s);
    s = next;
  }
  LdmRecord::RecountChildren(plex);
  return Common::Error();
}

bool LdmDgAccess::PlexUsesDisk(const WiseObject<LdmRecord>& plex, uint64_t diskRid) const {
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling())
    if (s->Data().subDisk.diskRid == diskRid) return true;
  return false;
}

bool LdmDgAccess::VolumeUsesDisk(const WiseObject<LdmRecord>& volume, uint64_t diskRid) const {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
    if (PlexUsesDisk(p, diskRid)) return true;
  return false;
}

// Redundancy decides what survives: RAID-5 may lose a column, mirrored layouts lose the plexes on
// the disk, and any other volume is deleted whole.
Common::Error LdmDgAccess::RemoveDiskFromVolume(const WiseObject<LdmRecord>& volume, uint64_t diskRid) {
  switch (GetVolumeType(volume)) {
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: return RemoveRaid5ColumnOnDisk(volume, diskRid);
    case LdmVolType::kMirror:
    case LdmVolType::kRaid01: return RemoveMirrorPlexesOnDisk(volume, diskRid);
    default: return DeleteVolumeRecords(volume);
  }
}

Common::Error LdmDgAccess::RemoveMirrorPlexesOnDisk(const WiseObject<LdmRecord>& volume, uint64_t diskRid) {
  // Each deletion changes the list of plexes, so the search starts again from the first one until
  // no plex uses the disk.
  for (;;) {
    WiseObject<LdmRecord> found;
    for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p && !found; p = p->GetNextSibling())
      if (PlexUsesDisk(p, diskRid)) found = p;
    if (!found) break;
    DeletePlex(found);
  }
  if (!volume->GetFirstChild()) return DeleteVolumeRecords(volume);
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveRaid5ColumnOnDisk(const WiseObject<LdmRecord>& volume, uint64_t diskRid) {
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  if (!plex) return DeleteVolumeRecords(volume);
  const int32_t column = GetColumnOfDisk(plex, diskRid);
  if (column >= 0) DeleteColumnSubdisks(plex, static_cast<uint32_t>(column));
  const uint32_t n = plex->Data().plex.columnCount;
  // With no column count recorded there is nothing to measure the loss against, so the volume is
  // kept.
  if (n == 0) return Common::Error();
  const PlexColumns present = GetPlexColumns(plex);
  uint32_t count = 0;
  for (uint32_t c : present)
    if (c < n) ++count;
  // RAID-5 survives one missing column. Of 4 columns, 3 present keep the volume (4 <= 4), while 2
  // present delete it. Adding on the right avoids an unsigned subtraction.
  if (n <= count + 1) return Common::Error();
  return DeleteVolumeRecords(volume);
}

Common::Error LdmDgAccess::RemoveDiskFromVolumes(const WiseObject<LdmDisk>& disk) {
  const uint64_t rid = disk->diskRecordId;
  // Handling a volume may remove its record, so the scan restarts at the head of the list. The
  // loop ends only if each pass takes sub-disks of this disk away; a new branch in
  // RemoveDiskFromVolume must keep to that.
  for (;;) {
    WiseObject<LdmRecord> found;
    for (WiseObject<LdmRecord> r = records_; r && !found; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume && VolumeUsesDisk(r, rid)) found = r;
    if (!found) break;
    (void)RemoveDiskFromVolume(found, rid);
  }
  return Common::Error();
}

// A null or non-volume record passes without an error.
Common::Error LdmDgAccess::CheckRetain(const WiseObject<LdmRecord>& record) const {
  if (!record || record->GetKind() != LdmRecordData::kVolume) return Common::Error();
  const LdmVolType t = GetVolumeType(record);
  if (t != LdmVolType::kSimpleRestricted && t != LdmVolType::kSimple && t != LdmVolType::kMirror)
    return Ldm::MakeError(COMMON_LINE_TAG, 0x1090C3, 2557);
  // Each plex may have at most one sub-disk, so a kSimple volume made of two extents is refused
  // here.
  for (WiseObject<LdmRecord> p = record->GetFirstChild(); p; p = p->GetNextSibling())
    if (p->GetChildCount() > 1) return Ldm::MakeError(COMMON_LINE_TAG, 0x1090C4, 2556);
  return Common::Error();
}

// Collects the sectors under every plex, so a mirror contributes the range of each copy. Sub-disks
// whose disk cannot be resolved are skipped, which can leave the result incomplete or empty.
std::set<Platform::DiskRange> LdmDgAccess::GetVolumeDiskRanges(const WiseObject<LdmRecord>& volume) const {
  std::set<Platform::DiskRange> ranges;
  if (!volume || volume->GetKind() != LdmRecordData::kVolume) return ranges;
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const WiseObject<LdmRecord> diskRecord = s->GetDisk();
      if (!diskRecord) continue;
      const WiseObject<LdmDisk> disk = FindDiskById(diskRecord->GetRid());
      if (!disk) continue;
      // Adding logicalStart turns the stored relative start back into a sector of the physical
      // disk: 2048 with logicalStart 63 gives 2111.
      ranges.insert(Platform::DiskRange(static_cast<uint32_t>(disk->GetId().GetNumber()),
                                        disk->logicalStart + s->Data().subDisk.diskStart, s->Data().subDisk.size));
    }
  }
  return ranges;
}

}  // namespace Fdisk
