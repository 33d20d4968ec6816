// Disks of a foreign group brought into a group of this host: each disk
// gets its record here, every volume that touches one is copied with its
// plexes and sub-disks, and each disk then leaves the foreign group with
// this group's texts in its private headers.
#include <cstring>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

// These codes have no case in ErrorText, so each is passed to MakeError together with its message
// number.
constexpr uint32_t kNoSuchDisk = 0x10900C;
constexpr uint32_t kMsgNoSuchDisk = 2561;
constexpr uint32_t kBadVolumeType = 0x10900E;
constexpr uint32_t kMsgBadVolumeType = 7722;
constexpr uint32_t kAlreadyProcessed = 0x109011;
constexpr uint32_t kMsgAlreadyProcessed = 7850;
// Every one of these set: the disk was imported before and may take part.
constexpr uint32_t kImportableDiskFlags = 0x214;

// A disk record of `group` named by the sub-disk's disk RID.
WiseObject<LdmRecord> DiskRecordOf(const LdmDgAccess& group, const WiseObject<LdmRecord>& subDisk) {
  // A RID that leads to a record of another kind counts as not found, and the callers report an
  // empty result as corruption.
  const WiseObject<LdmRecord> r = group.FindRecordById(subDisk->Data().subDisk.diskRid);
  return r && r->GetKind() == LdmRecordData::kDisk ? r : WiseObject<LdmRecord>();
}

void CopyGroupTexts(const LdmDgAccess& from, uint8_t* block512) {
  std::memcpy(block512 + Ldm::Privhead::kHostId, from.hostId, Ldm::Privhead::kIdTextSize);
  std::memcpy(block512 + Ldm::Privhead::kGroupId, from.groupId, Ldm::Privhead::kIdTextSize);
  // One byte less than the field is copied, so the last byte of the name in the block stays as it
  // was.
  std::memcpy(block512 + Ldm::Privhead::kGroupName, from.groupName, LdmDisk::kNameTextSize - 1);
}

}  // namespace

// The comparison stops at the field's size, so a guidText that fills its field without a
// terminator is not read past its end. Case matters, and the first match wins.
WiseObject<LdmRecord> LdmDgAccess::FindDiskRecordByGuidText(const char* text) const {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kDisk &&
        std::strncmp(r->Data().disk.guidText, text, sizeof r->Data().disk.guidText) == 0)
      return r;
  return {};
}

WiseObject<LdmRecord> LdmDgAccess::FindVolumeRecordByGuid(const uint8_t guid[16]) const {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume && std::memcmp(r->Data().volume.guid, guid, 16) == 0) return r;
  return {};
}

void LdmDgAccess::NameNewDiskRecord(const WiseObject<LdmRecord>& diskRecord) const {
  const std::string name = MakeUniqueName("Disk", 1);
  char* field = diskRecord->Data().name;
  // Zeroing the field and copying at most its size less one keeps the name terminated.
  std::memset(field, 0, sizeof diskRecord->Data().name);
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), sizeof diskRecord->Data().name - 1));
}

// NewVolumeRecord makes the record in this group, and the fields of the source are then written
// over what it set. Plexes and sub-disks are not copied here; ImportForeignVolume adds them.
WiseObject<LdmRecord> LdmDgAccess::CloneVolumeRecord(const WiseObject<LdmRecord>& source) {
  const LdmRecordData::Volume& t = source->Data().volume;
  const uint8_t fresh[16] = {};
  const WiseObject<LdmRecord> record = NewVolumeRecord(GetVolumeType(source), t.size, t.partitionType, fresh);
  LdmRecordData& d = record->Data();
  d.revision = source->Data().revision;
  d.flags = source->Data().flags;
  std::memcpy(d.volume.auxText, t.auxText, sizeof t.auxText);
  std::memcpy(d.volume.state, t.state, sizeof t.state);
  d.volume.flags = t.flags;
  d.volume.partitionType = t.partitionType;
  // The copy keeps the source's GUID. FindVolumeRecordByGuid relies on it to notice that a volume
  // has already been imported.
  std::memcpy(d.volume.guid, t.guid, sizeof t.guid);
  d.volume.number08 = t.number08;
  d.volume.number80 = t.number80;
  d.volume.word10 = t.word10;
  std::memcpy(d.volume.hint, t.hint, sizeof t.hint);
  std::memcpy(d.volume.bytes01, t.bytes01, sizeof t.bytes01);
  return record;
}

// `volume` is the copy in this group, not the parent of `source`; the layout comes from the
// caller, who read it from the source volume once for all of its plexes.
WiseObject<LdmRecord> LdmDgAccess::ClonePlexRecord(const WiseObject<LdmRecord>& volume, LdmVolType layout,
                                                   const WiseObject<LdmRecord>& source) {
  const LdmRecordData::Plex& t = source->Data().plex;
  const WiseObject<LdmRecord> record = NewPlexRecord(volume, layout, t.stripeSize, t.columnCount);
  LdmRecordData& d = record->Data();
  d.revision = source->Data().revision;
  d.flags = source->Data().flags;
  std::memcpy(d.plex.state, t.state, sizeof t.state);
  d.plex.flags = t.flags;
  d.plex.commitId2 = t.commitId2;
  d.plex.number20 = t.number20;
  std::memcpy(d.plex.bytes40, t.bytes40, sizeof t.bytes40);
  d.plex.number80 = t.number80;
  return record;
}

WiseObject<LdmRecord> LdmDgAccess::CloneSubDiskRecord(const WiseObject<LdmRecord>& disk,
                                                      const WiseObject<LdmRecord>& plex,
                                                      const WiseObject<LdmRecord>& source) {
  const LdmRecordData::SubDisk& t = source->Data().subDisk;
  // `disk` and `plex` are records of this group, while start, size, volume offset and column are
  // the source's, so the copy describes the same sectors as before.
  const WiseObject<LdmRecord> record = NewSubDiskRecord(disk, plex, t.diskStart, t.size, t.volumeOffset, t.column);
  LdmRecordData& d = record->Data();
  d.revision = source->Data().revision;
  d.flags = source->Data().flags;
  d.subDisk.flags = t.flags;
  d.subDisk.number10 = t.number10;
  d.subDisk.number20 = t.number20;
  d.subDisk.number40 = t.number40;
  d.subDisk.number02 = t.number02;
  d.subDisk.number80 = t.number80;
  d.subDisk.number80b = t.number80b;
  return record;
}

Common::Error LdmDgAccess::ImportForeignDisks(const WiseObject<LdmDgAccess>& source,
                                              const std::vector<WiseObject<LdmDisk>>& disks, bool writeHeaders) {
  if (!source) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // All disks are checked before the first change, so a refusal leaves both groups as they were.
  for (const WiseObject<LdmDisk>& disk : disks) {
    if (!source->ContainsDisk(disk)) {
      Ldm::Trace("ImportForeignDisks: LdmDisk is not member of foreign dg");
      return Ldm::MakeError(COMMON_LINE_TAG, kNoSuchDisk, kMsgNoSuchDisk);
    }
  }
  // Each disk must be marked before the volumes are looked at, because the marks decide which
  // volumes are imported. The source must also still hold its records then, which is why disks
  // leave it only in the loop after that.
  for (const WiseObject<LdmDisk>& disk : disks) (void)PartialImportForeignDisk(disk);
  (void)ImportForeignDatabase(*source);
  for (const WiseObject<LdmDisk>& disk : disks) {
    // The source looks for another primary disk while this one is still a member, before it is
    // detached below.
    if (source->GetPrimaryDisk() == disk) (void)source->ReselectPrimaryDisk();
    (void)FinalImportForeignDisk(disk, writeHeaders);
    (void)source->RemoveDiskFromVolumes(disk);
    source->DetachDiskFromGroup(disk);
    // A damaged source may hold no record of the disk: nothing to take out.
    const WiseObject<LdmRecord> old = source->FindDiskRecordByGuidText(disk->diskId);
    if (old) source->RemoveRecord(old);
    // From here the disk object carries this group's texts. Its diskId does not change, so the
    // record lookup below still finds it.
    std::memcpy(disk->hostId, hostId, sizeof disk->hostId);
    std::memcpy(disk->groupId, groupId, sizeof disk->groupId);
    std::memcpy(disk->groupName, groupName, sizeof disk->groupName - 1);
    const WiseObject<LdmRecord> record = FindDiskRecordByGuidText(disk->diskId);
    // PartialImportForeignDisk has found or made a record for each disk, so a miss here is an
    // internal error.
    if (!record) Ldm::ThrowInternal(COMMON_LINE_TAG);
    disk->diskRecordId = record->GetRid();
    // Cleared only now, since PartialImportForeignDisk had to read these flags to decide on the
    // mark.
    record->Data().disk.flags = 0;
    const WiseObject<LdmDisk> present = FindDiskByRecord(record);
    // A missing disk held for this record gives way to the real one. If any other disk is already
    // there, the loop goes on to the next disk and this one is not added a second time.
    if (present && present->kind == LdmDisk::kMissing) {
      driver_.LockOrThrow(COMMON_LINE_TAG)->DropDisk(present);
    } else if (present) {
      continue;
    }
    AddDisk(disk);
    disk->UpdateFreeSpaces();
  }
  return Common::Error();
}

// A disk new to this group gets a record with mark 1. A known one is marked only if its flags
// allow it; otherwise the call still succeeds, but the disk brings in no volumes.
Common::Error LdmDgAccess::PartialImportForeignDisk(const WiseObject<LdmDisk>& disk) {
  const WiseObject<LdmRecord> found = FindDiskRecordByGuidText(disk->diskId);
  if (!found) {
    NewDiskRecord(disk->diskId)->SetImportMark(1);
    return Common::Error();
  }
  Ldm::Trace("PartialImportForeignDisk: disk already present in root dg");
  // Flags 0x21C contain all bits of 0x214 and pass; 0x204 lacks 0x10 and does not.
  if ((found->Data().disk.flags & kImportableDiskFlags) == kImportableDiskFlags) found->SetImportMark(1);
  return Common::Error();
}

// One volume that cannot be imported does not stop the others: it is skipped, and the call reports
// success in either case.
Common::Error LdmDgAccess::ImportForeignDatabase(const LdmDgAccess& source) {
  for (WiseObject<LdmRecord> r = source.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kVolume) continue;
    if (CheckVolumeImportable(source, r).Failed()) continue;
    if (ImportForeignVolume(source, r).Failed()) Ldm::Trace("ImportForeignDatabase: Import Foreign Volume Failed");
  }
  return Common::Error();
}

// One sub-disk on a disk with mark 1 is enough. Mark 2, set by ImportDiskRecord, does not count,
// so a disk that came in only as part of a spanned volume does not pull its other volumes in.
Common::Error LdmDgAccess::CheckVolumeImportable(const LdmDgAccess& source, const WiseObject<LdmRecord>& volume) const {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const WiseObject<LdmRecord> disk = DiskRecordOf(source, s);
      if (!disk) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted, Ldm::Messages::kCorrupted);
      const WiseObject<LdmRecord> mine = FindDiskRecordByGuidText(disk->Data().disk.guidText);
      // The scan ends at the first match, so the sub-disks after it are not examined here;
      // ImportForeignVolume goes through all of them.
      if (mine && mine->GetImportMark() == 1) return Common::Error();
    }
  }
  // Reached by a volume without sub-disks as well as by one that lies wholly on unmarked disks.
  return Ldm::MakeError(COMMON_LINE_TAG, kBadVolumeType, kMsgBadVolumeType);
}

Common::Error LdmDgAccess::ImportForeignVolume(const LdmDgAccess& source, const WiseObject<LdmRecord>& volume) {
  // Refused before anything is copied, so a repeated import adds no second volume with the same
  // GUID.
  if (FindVolumeRecordByGuid(volume->Data().volume.guid))
    return Ldm::MakeError(COMMON_LINE_TAG, kAlreadyProcessed, kMsgAlreadyProcessed);
  // A sub-disk on a disk the source does not know cannot be placed here;
  // found before anything is copied, so no part of the volume arrives.
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling())
      if (!DiskRecordOf(source, s))
        return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted, Ldm::Messages::kCorrupted);
  const LdmVolType layout = source.GetVolumeType(volume);
  const WiseObject<LdmRecord> copy = CloneVolumeRecord(volume);
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    const WiseObject<LdmRecord> plex = ClonePlexRecord(copy, layout, p);
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const WiseObject<LdmRecord> theirs = DiskRecordOf(source, s);
      WiseObject<LdmRecord> mine = FindDiskRecordByGuidText(theirs->Data().disk.guidText);
      // The volume also uses a disk that is not being imported. A record of that disk is added so
      // the sub-disk has something to refer to, and the second lookup finds it by the same GUID
      // text.
      if (!mine) {
        (void)ImportDiskRecord(theirs);
        mine = FindDiskRecordByGuidText(theirs->Data().disk.guidText);
      }
      CloneSubDiskRecord(mine, plex, s);
    }
  }
  // Has to wait until all plexes and sub-disks of the copy are in place.
  RecountVolume(copy);
  return Common::Error();
}

Common::Error LdmDgAccess::ImportDiskRecord(const WiseObject<LdmRecord>& sourceDisk) {
  const WiseObject<LdmRecord> copy = LdmRecord::MakeShared(sourceDisk->Data());
  // RID, name and commit id are given out by this group, as the source's own could clash with
  // those in use here. The GUID text is left alone, because the caller looks the record up by it
  // right afterwards.
  copy->Data().rid = NextRecordId();
  NameNewDiskRecord(copy);
  copy->Data().disk.commitId = NextCommitId();
  copy->SetImportMark(2);
  AddRecord(copy);
  return Common::Error();
}

// Works on 2 header copies for GPT and 3 otherwise. A copy that cannot be read or written is
// traced and passed over, so the others are still brought up to date and the call reports success.
Common::Error LdmDgAccess::FinalImportForeignDisk(const WiseObject<LdmDisk>& disk, bool writeHeaders) {
  const uint8_t copies = disk->IsGpt() ? 2 : 3;
  uint8_t block[512];
  for (uint8_t i = 0; i < copies; ++i) {
    const uint64_t sector = disk->GetPrivHeadSector(i);
    if (disk->ReadBytes(sector, 0, block, sizeof block).Failed()) {
      Ldm::Trace("FinalImportForeignDisk: error read PRIVHEAD");
      continue;
    }
    CopyGroupTexts(*this, block);
    // Must follow the new texts, or the checksum would belong to the old contents of the block.
    SetPrivheadChecksum(block);
    if (writeHeaders && disk->WriteBytes(sector, 0, block, sizeof block, true).Failed())
      Ldm::Trace("FinalImportForeignDisk: error write PRIVHEAD");
  }
  // The header held in memory gets the texts even when nothing is written to the disk.
  if (disk->GetPrivHead()) CopyGroupTexts(*this, disk->GetPrivHead()->bytes);
  return Common::Error();
}

}  // namespace Fdisk

namespace Fdisk {

void LdmDriverSide::DropDisk(const WiseObject<LdmDisk>& disk) {
  // A disk whose link yields no group has nothing to be detached from and is left as it is.
  const WiseObject<LdmDgAccess> group = disk->groupLink.Lock();
  if (group) group->DetachDiskFromGroup(disk);
}

}  // namespace Fdisk
