/*
 * Keeps one disk group in memory as singly linked lists: its disks, its records, and a third list
 * of record copies used for undo. The tree of volume, plex and sub-disk is laid over the record
 * list and can be rebuilt from the RIDs stored in the records, so loading is GatherRecords, then
 * LoadRecords, then RelinkAll. New records draw their RID and commit ids from two counters, get a
 * free name, and are put on the list and, where they have a parent, into the tree. An edit runs
 * between BeginChange and either CommitChanges or RollbackChanges; rollback drops the marked
 * records, puts the copies back and links everything anew. None of these steps writes to a disk.
 */
#include "engine/schemes/ldm/ldm_dg_access.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"

namespace Fdisk {

namespace {

constexpr uint32_t kIoBufferSize = 2048;

}  // namespace

LdmDgAccess::LdmDgAccess(const LdmDisk& firstDisk) {
  // Clear also zeroes the host id and drops the driver link, so it has to come before both are
  // filled.
  Clear();
  std::memcpy(hostId, firstDisk.hostId, sizeof hostId);
  driver_ = firstDisk.driverLink;
}

LdmDgAccess::LdmDgAccess(const char* name, const WeakObject<LdmDriverSide>& driver) {
  Clear();
  // Taken before any identity is made up, so a missing driver ends the construction here; the
  // strong reference also keeps the driver alive while its host GUID text is read below.
  WiseObject<LdmDriverSide> owner = driver.LockOrThrow(COMMON_LINE_TAG);
  driver_ = driver;
  Ldm::CopyText(groupName, sizeof groupName, name);
  uint8_t guid[16];
  Ldm::NewGuid(guid);
  Ldm::FormatGuidBytes(guid, groupId);
  std::memcpy(hostId, owner->GetHostGuidText(), sizeof hostId);
  // The copy above takes the whole field, so the terminator is forced here in case the text fills
  // it.
  hostId[sizeof hostId - 1] = 0;
  // Both counters must be set before the group record is made from them. NextRecordId returns and
  // then adds 1, while NextCommitId adds 2 and then returns, so the first record gets RID 0x404
  // and commit id 0x406.
  commitCounter = kNewGroupCounter;
  nextRid = kNewGroupCounter;
  NewDiskGroupRecord(groupName, groupId);
}

LdmDgAccess::LdmDgAccess(const LdmDgAccess& source, const WeakObject<LdmDriverSide>& driver)
    : IdObject(source), EnableWiseFromThis<LdmDgAccess>() {
  Clear();
  groupRecordRid = source.groupRecordRid;
  std::memcpy(hostId, source.hostId, sizeof hostId);
  std::memcpy(groupId, source.groupId, sizeof groupId);
  std::memcpy(groupName, source.groupName, sizeof groupName);
  commitCounter = source.commitCounter;
  nextRid = source.nextRid;
  groupFlag = source.groupFlag;
  driver_ = driver;
  // AddRecord puts each copy at the front, so the new list runs in the opposite order: A, B, C
  // becomes C, B, A. The links wait until the whole list is there, because a child may be listed
  // before its parent.
  for (WiseObject<LdmRecord> r = source.records_; r; r = r->GetNext()) AddRecord(LdmRecord::MakeShared(*r));
  RelinkAll();
}

// Disks are shared objects that others may still hold, so each one is detached, which clears its
// next link, group link and record id. Each call moves the head on, which ends the loop.
LdmDgAccess::~LdmDgAccess() {
  while (disks_) DetachDiskFromGroup(disks_);
  DropRecordList(records_);
  DropRecordList(snapshots_);
}

void LdmDgAccess::DropRecordList(WiseObject<LdmRecord>& head) {
  // One record at a time: a long list released through its links would
  // recurse once per record.
  while (head) {
    WiseObject<LdmRecord> next = head->GetNext();
    // The next record is already held by a local at this point, so cutting the link lets this one
    // go without pulling the rest of the chain with it.
    head->SetNext(WiseObject<LdmRecord>());
    head = next;
  }
}

void LdmDgAccess::Clear() {
  groupRecordRid = 0;
  std::memset(hostId, 0, sizeof hostId);
  std::memset(groupId, 0, sizeof groupId);
  std::memset(groupName, 0, sizeof groupName);
  groupNumber = 0;
  groupFlag = 0;
  commitCounter = 0;
  nextRid = 0;
  disks_.reset();
  DropRecordList(records_);
  DropRecordList(snapshots_);
  primary_.reset();
  ioBuffer_.assign(kIoBufferSize, 0);
  driver_.reset();
}

// Puts the disk at the front, so adding A and then B lists B, A. The duplicate check guards the
// chain itself: adding B again to A, B would give B, A, B and a walk without end.
void LdmDgAccess::AddDisk(const WiseObject<LdmDisk>& disk) {
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d == disk) Ldm::ThrowInternal(COMMON_LINE_TAG);
  disk->SetNextDisk(disks_);
  WiseObject<LdmDgAccess> self = WiseFromThis();
  disk->groupLink = self;
  disks_ = disk;
}

void LdmDgAccess::SetDiskOrder(const std::vector<WiseObject<LdmDisk>>& disks) {
  const WiseObject<LdmDgAccess> self = WiseFromThis();
  WiseObject<LdmDisk> next;
  // Runs backwards so that each disk's successor is already known: for A, B, C it links C to
  // nothing, B to C and A to B, then makes A the head. An empty vector empties the list. Disks of
  // the old list that are left out are not visited, so their links stay as they were.
  for (auto it = disks.rbegin(); it != disks.rend(); ++it) {
    (*it)->SetNextDisk(next);
    (*it)->groupLink = self;
    next = *it;
  }
  disks_ = next;
}

void LdmDgAccess::DetachDiskFromGroup(const WiseObject<LdmDisk>& disk) {
  // The argument may be a reference to the list head itself, as in the destructor. The copy keeps
  // the disk alive and the name steady while the head and the next links are rewritten.
  WiseObject<LdmDisk> keep = disk;
  if (disks_ == keep) {
    disks_ = keep->GetNextDisk();
    keep->SetNextDisk(WiseObject<LdmDisk>());
  } else {
    for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk()) {
      if (d->GetNextDisk() == keep) {
        d->SetNextDisk(keep->GetNextDisk());
        keep->SetNextDisk(WiseObject<LdmDisk>());
        break;
      }
    }
  }
  // Done even for a disk that was not on the list. The primary disk reference is not touched here;
  // ReselectPrimaryDisk or SetPrimaryDisk changes that.
  keep->groupLink.reset();
  keep->diskRecordId = 0;
}

bool LdmDgAccess::ContainsDisk(const WiseObject<LdmDisk>& disk) const {
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d == disk) return true;
  return false;
}

// Also false when no primary disk is chosen.
bool LdmDgAccess::IsPrimaryDiskOffline() const { return primary_ && IsDiskOffline(*primary_); }

bool LdmDgAccess::HasOfflineDisk() const {
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (IsDiskOffline(*d)) return true;
  return false;
}

bool LdmDgAccess::HasGptDisk() const {
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d->IsGpt()) return true;
  return false;
}

// An id text that does not parse gives a default GUID, which the caller cannot tell from a stored
// one; ParseGroupGuid reports the difference.
Common::Guid LdmDgAccess::GetGroupGuid() const {
  Common::Guid guid;
  if (!ParseGroupGuid(guid)) return Common::Guid();
  return guid;
}

bool LdmDgAccess::ParseGroupGuid(Common::Guid& out) const {
  if (!Common::Guid::FromString(out, groupId)) {
    out = Common::Guid();
    return false;
  }
  return true;
}

// The newest record comes first. This touches the list alone: no tree link is made and a RID
// already in use is not noticed.
void LdmDgAccess::AddRecord(const WiseObject<LdmRecord>& record) {
  record->SetNext(records_);
  records_ = record;
}

// Takes the record out of its parent's chain and its disk's chain before it leaves the list, so
// neither goes on pointing at it. Children of a removed volume or plex are not followed: they stay
// on the list with the old parent RID, and a later RelinkAll finds no parent for them.
void LdmDgAccess::RemoveRecord(const WiseObject<LdmRecord>& record) {
  // The caller's reference may be one of the links about to be rewritten, so the record is held by
  // a copy.
  WiseObject<LdmRecord> keep = record;
  uint32_t kind = keep->GetKind();
  if (kind == LdmRecordData::kPlex || kind == LdmRecordData::kSubDisk) {
    WiseObject<LdmRecord> parent = keep->GetParent();
    if (parent) LdmRecord::RemoveChild(parent, keep);
  }
  if (kind == LdmRecordData::kSubDisk) {
    WiseObject<LdmRecord> disk = keep->GetDisk();
    if (disk) LdmRecord::RemoveSubDiskFromDisk(disk, keep);
  }
  UnlinkRecord(keep);
}

// Leaves the record's own next link and its tree links as they are, and does nothing for a record
// that is not on the list. Use RemoveRecord when the tree has to follow.
void LdmDgAccess::UnlinkRecord(const WiseObject<LdmRecord>& record) {
  if (records_ == record) {
    records_ = record->GetNext();
    return;
  }
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) {
    if (r->GetNext() == record) {
      r->SetNext(record->GetNext());
      return;
    }
  }
}

WiseObject<LdmRecord> LdmDgAccess::FindRecordById(uint64_t rid) const {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetRid() == rid) return r;
  return {};
}

WiseObject<LdmRecord> LdmDgAccess::FindRecordByName(const std::string& name) const {
  // The name is padded with zeros and compared over the full 32 bytes, so "Volume1" does not match
  // "Volume10". This relies on stored names being zero-filled behind the text, as SetName leaves
  // them. A name longer than 32 bytes finds nothing.
  char field[32] = {};
  std::memcpy(field, name.data(), name.size() < sizeof field ? name.size() : sizeof field);
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (name.size() <= sizeof field && std::memcmp(r->Data().name, field, sizeof field) == 0) return r;
  return {};
}

WiseObject<LdmRecord> LdmDgAccess::FindVolumeByNumber(uint32_t number) const {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume && r->Data().volume.number == number) return r;
  return {};
}

WiseObject<LdmRecord> LdmDgAccess::FindVolumeByGuid(const uint8_t guid[16]) const {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kVolume) continue;
    uint8_t mine[16];
    // The argument is in memory order, so each stored GUID is turned before the comparison.
    // FindVolumeRecordByGuid is the one that takes the stored order.
    GetVolumeGuid(r, mine);
    if (std::memcmp(mine, guid, 16) == 0) return r;
  }
  return {};
}

WiseObject<LdmDisk> LdmDgAccess::FindDiskById(uint64_t rid) const {
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d->diskRecordId == rid) return d;
  return {};
}

// Matches by GUID text and not by RID, so it also finds a disk whose diskRecordId has not been
// set.
WiseObject<LdmDisk> LdmDgAccess::FindDiskByRecord(const WiseObject<LdmRecord>& diskRecord) const {
  if (!diskRecord || diskRecord->GetKind() != LdmRecordData::kDisk) return {};
  const char* text = diskRecord->Data().disk.guidText;
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (std::strncmp(d->diskId, text, sizeof diskRecord->Data().disk.guidText) == 0) return d;
  return {};
}

// Follows the first sub-disk of the first plex, so a volume spread over several disks yields just
// one of them.
WiseObject<LdmDisk> LdmDgAccess::FindDiskOfVolume(const WiseObject<LdmRecord>& volume) const {
  WiseObject<LdmRecord> plex = volume->GetFirstChild();
  if (!plex) {
    Ldm::Trace("    PARENT PLEX NOT FOUND");
    return {};
  }
  WiseObject<LdmRecord> subDisk = plex->GetFirstChild();
  if (!subDisk) {
    Ldm::Trace("    PARENT SUB DISK NOT FOUND");
    return {};
  }
  WiseObject<LdmDisk> disk = FindDiskById(subDisk->Data().subDisk.diskRid);
  if (!disk) Ldm::Trace("    DISK NOT FOUND");
  return disk;
}

uint64_t LdmDgAccess::GetMaxRecordId() const {
  uint64_t most = 0;
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetRid() > most) most = r->GetRid();
  return most;
}

// Judges by the first plex, whose type is 1 for striped, 2 for concatenated and 3 for RAID-5, and
// by the plex count stored in the volume record, not by the number of children in the tree. With
// more than one plex, type 1 is RAID 0+1 and type 2 a mirror. A stored count of 0 takes that
// branch too, so the count must be up to date.
LdmVolType LdmDgAccess::GetVolumeType(const WiseObject<LdmRecord>& volume) const {
  WiseObject<LdmRecord> plex = volume->GetFirstChild();
  if (!plex) return LdmVolType::kOther;
  uint8_t type = plex->Data().plex.type;
  if (volume->Data().volume.plexCount != 1) {
    if (type == 1) return LdmVolType::kRaid01;
    if (type == 2) return LdmVolType::kMirror;
    return LdmVolType::kOther;
  }
  if (type == 1) return LdmVolType::kStripe;
  // Bit 20 tells the two RAID-5 forms apart; RowOf sets it for the NT4 one, where 0x900013
  // contains 0x100000.
  if (type == 3) return (volume->Data().volume.flags & 0x100000) ? LdmVolType::kRaid5NT4 : LdmVolType::kRaid5;
  if (type != 2) return LdmVolType::kOther;
  // A single plex of type 2 is split by its sub-disks: one gives the restricted simple type, two
  // on disk RIDs 7 and 7 give simple, and two on 7 and 9 give spanned.
  if (plex->Data().plex.subDiskCount == 1) return LdmVolType::kSimpleRestricted;
  WiseObject<LdmRecord> first = plex->GetFirstChild();
  if (!first) return LdmVolType::kOther;
  for (WiseObject<LdmRecord> s = first; s; s = s->GetNextSibling())
    if (s->Data().subDisk.diskRid != first->Data().subDisk.diskRid) return LdmVolType::kSpanned;
  return LdmVolType::kSimple;
}

uint64_t LdmDgAccess::GetVolumeSize(const WiseObject<LdmRecord>& volume) const { return volume->Data().volume.size; }

uint64_t LdmDgAccess::GetVolumeStripeSize(const WiseObject<LdmRecord>& volume) const {
  WiseObject<LdmRecord> plex = volume->GetFirstChild();
  return plex ? plex->Data().plex.stripeSize : 0;
}

void LdmDgAccess::GetVolumeGuid(const WiseObject<LdmRecord>& volume, uint8_t out[16]) const {
  const uint8_t* g = volume->Data().volume.guid;
  // Stored bytes 11 22 33 44 come out as 44 33 22 11, and the last eight keep their places. The
  // turn is its own inverse, which is why NewVolumeRecord uses the same table. The output must not
  // be the record's own field, since bytes would be overwritten before they are read.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = g[order[i]];
}

uint32_t LdmDgAccess::GetVolumeStateCode(const WiseObject<LdmRecord>& volume) const {
  const char* state = volume->Data().volume.state;
  if (std::memcmp(state, "SYNC", 4) == 0) return 1;
  if (std::memcmp(state, "ACTIVE", 6) == 0) return 0;
  return 2;
}

uint32_t LdmDgAccess::GetFreeVolumeNumber() const {
  std::set<uint32_t> used;
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume) used.insert(r->Data().volume.number);
  // Takes the lowest free number from 5 upwards, so gaps are refilled: with 5, 6 and 8 in use the
  // result is 7.
  uint32_t n = 5;
  while (used.count(n) != 0) ++n;
  return n;
}

// Tries numbers from 1 and returns the first name no record of any kind bears. With Volume1 and
// Volume3 on the list, style 1 gives Volume2; the other style turns Disk1 into Disk1-01.
std::string LdmDgAccess::MakeUniqueName(const std::string& base, int style) const {
  std::set<std::string> names;
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) names.insert(r->GetName());
  for (uint32_t n = 1;; ++n) {
    char text[64];
    std::snprintf(text, sizeof text, style == 1 ? "%s%u" : "%s-%02u", base.c_str(), n);
    std::string candidate(text, strnlen(text, 32));
    if (names.count(candidate) == 0) return candidate;
  }
}

namespace {

// Clears the whole field first, because FindRecordByName compares the bytes behind the text as
// well. At most 31 bytes are copied, which leaves a terminating zero.
void SetName(const WiseObject<LdmRecord>& record, const std::string& name) {
  char* field = record->Data().name;
  std::memset(field, 0, sizeof record->Data().name);
  std::memcpy(field, name.data(), name.size() < 31 ? name.size() : 31);
}

}  // namespace

void LdmDgAccess::NameVolume(const WiseObject<LdmRecord>& volume, LdmVolType type) const {
  const char* base = nullptr;
  switch (type) {
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kMirror: base = "Volume"; break;
    case LdmVolType::kStripe:
    case LdmVolType::kRaid01: base = "Stripe"; break;
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: base = "Raid"; break;
    // A type without a base name leaves the record's name as it was.
    default: return;
  }
  SetName(volume, MakeUniqueName(base, 1));
}

void LdmDgAccess::NamePlex(const WiseObject<LdmRecord>& plex) const {
  // The parent must be set before this is called; without one the plex keeps the name it has.
  WiseObject<LdmRecord> volume = plex->GetParent();
  if (volume) SetName(plex, MakeUniqueName(volume->GetName(), 2));
}

// Sub-disks are numbered per disk and not per plex, so the second one on Disk1 becomes Disk1-02
// whichever volume it serves.
void LdmDgAccess::NameSubdisk(const WiseObject<LdmRecord>& subDisk) const {
  WiseObject<LdmRecord> disk = subDisk->GetDisk();
  if (disk) SetName(subDisk, MakeUniqueName(disk->GetName(), 2));
}

WiseObject<LdmRecord> LdmDgAccess::NewDiskGroupRecord(const char* name, const char* guidText) {
  LdmRecordData data;
  data.kind = LdmRecordData::kDiskGroup;
  data.revision = 3;
  data.flags = 0x08;
  data.rid = NextRecordId();
  Ldm::CopyText(data.name, sizeof data.name, name);
  Ldm::CopyText(data.group.guidText, sizeof data.group.guidText, guidText);
  data.group.commitId = NextCommitId();
  data.group.number08a = 0xFFFFFFFF;
  data.group.number08b = 0xFFFFFFFF;
  WiseObject<LdmRecord> record = LdmRecord::MakeShared(data);
  AddRecord(record);
  return record;
}

namespace {

// What a layout dictates for new records: the type text, type code and flags go into the volume
// record, the plex type into the plex record, and the last field decides whether the plex stores a
// stripe size and column count.
struct LayoutRow {
  const char* base;
  const char* typeText;
  uint8_t typeCode;
  uint32_t flags;
  uint8_t plexType;
  bool stripes;
};

// A mirror has the same row as a simple volume, and RAID 0+1 the same as a stripe: those pairs
// differ in the number of plexes, which is how GetVolumeType tells them apart later.
LayoutRow RowOf(LdmVolType type) {
  switch (type) {
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kMirror: return {"Volume", "gen", 3, 0x11, 2, false};
    case LdmVolType::kStripe: return {"Stripe", "gen", 3, 0x11, 1, true};
    case LdmVolType::kRaid5: return {"Raid", "raid5", 4, 0x13, 3, true};
    case LdmVolType::kRaid5NT4: return {"Raid", "raid5", 4, 0x900013, 3, true};
    case LdmVolType::kRaid01: return {"Stripe", "gen", 3, 0x11, 1, true};
    default: return {"", "gen", 3, 0x11, 3, false};
  }
}

LdmRecordData NewData(uint32_t kind, uint8_t revision, uint64_t rid) {
  LdmRecordData d;
  d.kind = kind;
  d.revision = revision;
  d.rid = rid;
  return d;
}

}  // namespace

// Makes the record alone. No disk's diskRecordId is set here, so FindDiskById does not find a disk
// under the new RID until that is done.
WiseObject<LdmRecord> LdmDgAccess::NewDiskRecord(const char* guidText) {
  LdmRecordData d = NewData(LdmRecordData::kDisk, 3, NextRecordId());
  Ldm::CopyText(d.disk.guidText, sizeof d.disk.guidText, guidText);
  d.disk.commitId = NextCommitId();
  WiseObject<LdmRecord> record = LdmRecord::MakeShared(d);
  SetName(record, MakeUniqueName("Disk", 1));
  AddRecord(record);
  return record;
}

WiseObject<LdmRecord> LdmDgAccess::NewVolumeRecord(LdmVolType type, uint64_t size, uint32_t partitionType,
                                                   const uint8_t guid[16]) {
  const LayoutRow row = RowOf(type);
  LdmRecordData d = NewData(LdmRecordData::kVolume, 5, NextRecordId());
  LdmRecordData::Volume& v = d.volume;
  Ldm::CopyText(v.typeText, sizeof v.typeText, row.typeText);
  v.typeCode = row.typeCode;
  v.flags = row.flags;
  std::memcpy(v.state, "ACTIVE", 6);
  v.number = GetFreeVolumeNumber();
  v.commitId = NextCommitId();
  // The two commit ids are drawn separately and therefore differ by 2.
  v.commitId2 = NextCommitId();
  v.size = size;
  if (type == LdmVolType::kRaid01) v.number80 = size;
  v.partitionType = partitionType;
  // An all-zero GUID means the caller has none to keep. The one drawn in its place is stored as it
  // comes, without the byte turn.
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && guid[i] == 0;
  if (zero) {
    Ldm::NewGuid(v.guid);
  } else {
    // Stored big-endian: the first three fields turned round.
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) v.guid[i] = guid[order[i]];
  }
  WiseObject<LdmRecord> record = LdmRecord::MakeShared(d);
  NameVolume(record, type);
  AddRecord(record);
  return record;
}

WiseObject<LdmRecord> LdmDgAccess::NewPlexRecord(const WiseObject<LdmRecord>& volume, LdmVolType type,
                                                 uint64_t stripeSize, uint32_t columns) {
  const LayoutRow row = RowOf(type);
  LdmRecordData d = NewData(LdmRecordData::kPlex, 3, NextRecordId());
  LdmRecordData::Plex& p = d.plex;
  std::memcpy(p.state, "ACTIVE", 6);
  p.type = row.plexType;
  // For a layout without stripes both arguments are ignored, whatever the caller passed.
  if (row.stripes) {
    p.stripeSize = stripeSize;
    p.columnCount = columns;
  }
  p.parentRid = volume->GetRid();
  p.commitId = NextCommitId();
  WiseObject<LdmRecord> record = LdmRecord::MakeShared(d);
  // Has to come before NamePlex, which builds the name from the parent volume.
  record->SetParent(volume);
  NamePlex(record);
  AddRecord(record);
  LdmRecord::AddChild(volume, record);
  return record;
}

WiseObject<LdmRecord> LdmDgAccess::NewSubDiskRecord(const WiseObject<LdmRecord>& disk, const WiseObject<LdmRecord>& plex,
                                                    uint64_t diskStart, uint64_t size, uint64_t volumeOffset,
                                                    uint32_t column) {
  LdmRecordData d = NewData(LdmRecordData::kSubDisk, 3, NextRecordId());
  LdmRecordData::SubDisk& s = d.subDisk;
  s.commitId = NextCommitId();
  s.diskStart = diskStart;
  s.size = size;
  s.volumeOffset = volumeOffset;
  s.parentRid = plex->GetRid();
  s.diskRid = disk->GetRid();
  s.column = column;
  WiseObject<LdmRecord> record = LdmRecord::MakeShared(d);
  // NameSubdisk reads the disk through this link, so it is set first.
  record->SetDisk(disk);
  NameSubdisk(record);
  // A sub-disk belongs to three chains: the record list, its plex and its disk. RemoveRecord
  // undoes all three, and the parent and disk RIDs stored above let RelinkAll rebuild the last
  // two.
  AddRecord(record);
  LdmRecord::AddChild(plex, record);
  LdmRecord::AddSubDiskToDisk(disk, record);
  return record;
}

// Shortens the given sub-disk in place and makes a new record for the rest, in the same column. A
// sub-disk with start 1000, size 500 and volume offset 0, split at 200, keeps 1000 and 200, while
// the tail gets start 1200, size 300 and offset 200.
WiseObject<LdmRecord> LdmDgAccess::SplitSubDiskRecord(const WiseObject<LdmRecord>& subDisk, uint64_t firstSize) {
  if (subDisk->GetKind() != LdmRecordData::kSubDisk) Ldm::ThrowInternal(COMMON_LINE_TAG);
  LdmRecordData::SubDisk& s = subDisk->Data().subDisk;
  // Either part would be empty, or the subtraction below would wrap. Getting the same record back
  // tells the caller that nothing was split.
  if (firstSize == 0 || firstSize >= s.size) return subDisk;
  WiseObject<LdmRecord> disk = subDisk->GetDisk();
  WiseObject<LdmRecord> plex = subDisk->GetParent();
  // The tail goes on the same disk and plex; without them there is nowhere
  // to put it.
  if (!disk || !plex) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // Must be worked out before the next line, since the reference writes straight into the record.
  // The checks above are finished by now, so their throws leave the record unchanged.
  const uint64_t tailSize = s.size - firstSize;
  s.size = firstSize;
  s.commitId = NextCommitId();
  return NewSubDiskRecord(disk, plex, s.diskStart + firstSize, tailSize, s.volumeOffset + firstSize, s.column);
}

LdmDgAccess::PlexColumns LdmDgAccess::GetPlexColumns(const WiseObject<LdmRecord>& plex) const {
  if (plex->GetKind() != LdmRecordData::kPlex) Ldm::ThrowInternal(COMMON_LINE_TAG);
  PlexColumns columns;
  // Several sub-disks may share a column, and the set counts them once: columns 0, 1, 1 give 0 and
  // 1.
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling()) columns.insert(s->Data().subDisk.column);
  return columns;
}

// Plexes that share a plex number fall under one outer key, so the size of the result counts
// distinct numbers, not plex records. GetNumberOfPlexes and GetNumberOfMirrors build on that.
LdmDgAccess::PlexLayout LdmDgAccess::GetPlexLayout(const WiseObject<LdmRecord>& volume) const {
  PlexLayout layout;
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
    layout[p->GetPlexNumber()][p] = GetPlexColumns(p);
  return layout;
}

uint32_t LdmDgAccess::GetNumberOfPlexes(const WiseObject<LdmRecord>& volume) const {
  if (volume->GetKind() != LdmRecordData::kVolume) Ldm::ThrowInternal(COMMON_LINE_TAG);
  return static_cast<uint32_t>(GetPlexLayout(volume).size());
}

uint32_t LdmDgAccess::GetNumberOfMirrors(const WiseObject<LdmRecord>& volume) const {
  // Needs a volume with at least one plex: the subtraction is unsigned, and 0 minus 1 would wrap
  // to 0xFFFFFFFF.
  return static_cast<uint32_t>(GetPlexLayout(volume).size()) - 1;
}

// Counts the distinct columns that sub-disks really occupy, looked up through the parent volume,
// and does not read the column count stored in the plex record. A plex that is not linked to a
// volume throws.
uint32_t LdmDgAccess::GetColumnCount(const WiseObject<LdmRecord>& plex) const {
  if (plex->GetKind() != LdmRecordData::kPlex) Ldm::ThrowInternal(COMMON_LINE_TAG);
  WiseObject<LdmRecord> volume = plex->GetParent();
  if (!volume) Ldm::ThrowInternal(COMMON_LINE_TAG);
  for (const auto& number : GetPlexLayout(volume)) {
    auto it = number.second.find(plex);
    if (it != number.second.end()) return static_cast<uint32_t>(it->second.size());
  }
  Ldm::ThrowInternal(COMMON_LINE_TAG);
}

bool LdmDgAccess::HasVolumeFlag23(const WiseObject<LdmRecord>& volume) const {
  return (volume->Data().volume.flags & 0x800000) != 0;
}

bool LdmDgAccess::HasVolumeFlags21And23(const WiseObject<LdmRecord>& volume) const {
  // Both bits must be set, so the result is compared with the mask and not just with zero. Flags
  // of 0x900013 pass the test for bit 23 alone but fail here, as bit 21 is clear.
  return (volume->Data().volume.flags & 0xA00000) == 0xA00000;
}

bool LdmDgAccess::HasVolumeFlags22And23(const WiseObject<LdmRecord>& volume) const {
  return (volume->Data().volume.flags & 0xC00000) == 0xC00000;
}

void LdmDgAccess::ClearChangeMarks() {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) r->SetChangedMark(0);
}

void LdmDgAccess::DropSnapshots() { DropRecordList(snapshots_); }

void LdmDgAccess::SnapshotRecord(const WiseObject<LdmRecord>& record) {
  // The copy holds the record as it is at this moment, so it must be taken before the record is
  // edited.
  WiseObject<LdmRecord> copy = LdmRecord::MakeShared(*record);
  copy->SetNext(snapshots_);
  snapshots_ = copy;
}

void LdmDgAccess::MarkVolumeChanged(const WiseObject<LdmRecord>& volume) {
  volume->SetChangedMark(1);
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    p->SetChangedMark(1);
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) s->SetChangedMark(1);
  }
}

// Opens a change by forgetting marks and copies left from an earlier one, then copying and marking
// the volume's whole subtree. A volume with one plex and two sub-disks gives four copies. With an
// empty reference, as when there is no volume yet, nothing is copied, and a rollback removes just
// what has been marked since.
void LdmDgAccess::BeginChange(const WiseObject<LdmRecord>& volume) {
  ClearChangeMarks();
  DropSnapshots();
  if (!volume) return;
  SnapshotRecord(volume);
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    SnapshotRecord(p);
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) SnapshotRecord(s);
  }
  // The marks go on after the copies are taken, so the copies do not carry them back onto the list
  // at a rollback.
  MarkVolumeChanged(volume);
}

// Gives up the means to undo and no more; the records already hold their new values, and storing
// them is a separate step.
void LdmDgAccess::CommitChanges() {
  ClearChangeMarks();
  DropSnapshots();
}

void LdmDgAccess::RemoveChangedRecords() {
  // Collected first, so that the list is not walked while RemoveRecord is rewriting it.
  std::vector<WiseObject<LdmRecord>> changed;
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext())
    if (r->GetChangedMark() != 0) changed.push_back(r);
  for (const WiseObject<LdmRecord>& r : changed) RemoveRecord(r);
}

// Puts back the records, not the counters, so RIDs drawn during the change are not handed out
// again. The restored records are new objects: a reference held from before the rollback points to
// one that has left the list, and has to be looked up again, for instance by RID.
void LdmDgAccess::RollbackChanges() {
  // Goes first because unmarked records, such as the disk records, may still have marked sub-disks
  // in their chains, and those are about to leave the list.
  UnlinkAll();
  RemoveChangedRecords();
  while (snapshots_) {
    WiseObject<LdmRecord> copy = snapshots_;
    // Read before AddRecord, which overwrites the copy's next link with the record list.
    snapshots_ = copy->GetNext();
    AddRecord(copy);
  }
  RelinkAll();
  // Comes after the relinking, because the free space is worked out from the records as linked.
  RefreshFreeSpace();
  DropSnapshots();
}

// Every disk's list again from the records as they stand.
void LdmDgAccess::RefreshFreeSpace() {
  // A disk whose group link has expired or leads to another group is passed over.
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d->groupLink.Lock().get() == this) d->UpdateFreeSpaces();
}

void LdmDgAccess::UnlinkAll() {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) r->ClearLinks();
}

// Adds links and clears none, so a tree that is already linked needs UnlinkAll first.
void LdmDgAccess::RelinkAll() { LinkByRid(); }

void LdmDgAccess::LinkByRid() {
  // The first record of each RID in list order, as a walk of the list would
  // find it; built once so the pass stays linear.
  std::unordered_map<uint64_t, WiseObject<LdmRecord>> byRid;
  // An emplace does not replace an existing key, so with a duplicate RID the record nearer the
  // front of the list wins.
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) byRid.emplace(r->GetRid(), r);
  auto find = [&byRid](uint64_t rid, uint32_t kind) -> WiseObject<LdmRecord> {
    auto it = byRid.find(rid);
    // A RID that names a record of another kind is no link at all: it could
    // hang a record under itself and make every walk of its chain endless.
    if (it == byRid.end() || it->second->GetKind() != kind) return {};
    return it->second;
  };
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) {
    if (r->GetKind() == LdmRecordData::kPlex) {
      WiseObject<LdmRecord> volume = find(r->Data().plex.parentRid, LdmRecordData::kVolume);
      if (volume)
        LdmRecord::AddChild(volume, r);
      else
        Ldm::Trace("    PARENT VOLUME NOT FOUND");
    } else if (r->GetKind() == LdmRecordData::kSubDisk) {
      WiseObject<LdmRecord> plex = find(r->Data().subDisk.parentRid, LdmRecordData::kPlex);
      if (!plex) {
        Ldm::Trace("    PARENT PLEX NOT FOUND");
        // A sub-disk without a plex is not put on its disk either, so it is missing from both
        // chains though it stays on the record list. The reverse differs: one whose disk record is
        // missing still hangs under its plex.
        continue;
      }
      LdmRecord::AddChild(plex, r);
      WiseObject<LdmRecord> disk = find(r->Data().subDisk.diskRid, LdmRecordData::kDisk);
      if (disk)
        LdmRecord::AddSubDiskToDisk(disk, r);
      else
        Ldm::Trace("    PARENT DISK NOT FOUND");
    }
  }
}

Common::Error LdmDgAccess::ReadPrimaryVblkArea(std::vector<VblkBlock>& blocks) {
  if (!primary_) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  return primary_->ReadVblkArea(blocks);
}

Common::Error LdmDgAccess::WritePrimaryVblkArea(const std::vector<VblkBlock>& blocks) {
  if (!primary_) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  return primary_->WriteVblkArea(blocks, true);
}

WiseObject<LdmVmdb> LdmDgAccess::GetPrimaryVmdb() const {
  if (!primary_ || !primary_->GetVmdbBuffer()) Ldm::ThrowInternal(COMMON_LINE_TAG);
  return primary_->GetVmdbBuffer();
}

// Sorts the blocks by the group number at 0x08, leaving out those with a block count of 0 at 0x0E
// or without the VBLK mark.
LdmGatheredRecords LdmDgAccess::GatherRecords(const std::vector<VblkBlock>& blocks) {
  LdmGatheredRecords gathered;
  for (const VblkBlock& block : blocks) {
    const uint8_t* b = block.data();
    if (Common::GetBE16(b + 0x0E) == 0) continue;
    if (!Ldm::HasMagic(b, "VBLK")) continue;
    // Index 0 at 0x0C is the first block of a record, and its head alone carries the kind, so
    // later blocks are not tested for it. When a first block is rejected here its followers are
    // still gathered, but the group is then one block short and LoadRecords drops it.
    if (Common::GetBE16(b + 0x0C) == 0) {
      uint32_t kind = b[0x13] & 0x0F;
      if (Common::GetBE16(b + 0x10) != 0 || kind < 1 || kind > 5) continue;
    }
    gathered[Common::GetBE32(b + 0x08)].push_back(block);
  }
  return gathered;
}

Common::Error LdmDgAccess::LoadRecords(const LdmGatheredRecords& gathered) {
  LdmRecordCodec codec;
  for (const auto& entry : gathered) {
    const std::vector<VblkBlock>& blocks = entry.second;
    // The count in the block must equal the number gathered: a record of 3 blocks with 2 found is
    // skipped without an error, and so is one with blocks too many.
    if (Common::GetBE16(blocks.front().data() + 0x0E) != blocks.size()) continue;
    // The map is walked by rising group number and AddRecord puts each at the front, so the list
    // ends up in falling order. The records are not linked yet; that takes RelinkAll.
    AddRecord(LdmRecord::MakeShared(codec.Decode(blocks)));
  }
  return Common::Error();
}

Common::Error LdmDgAccess::ReselectPrimaryDisk() {
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk()) {
    // The present primary is passed over even if it is still on the list, so the call moves to a
    // different disk or ends with none.
    if (d == primary_ || d->kind != LdmDisk::kDynamic) continue;
    WiseObject<LdmVmdb> vmdb = MakeWise<LdmVmdb>();
    if (d->ReadBytes(d->vmdbSector, 0, vmdb->bytes, LdmVmdb::kSectorBytes).Failed())
      Ldm::Trace("ReselectPrimaryDisk: Read VMDB failed");
    // GetPrimaryVmdb throws for a primary disk without this buffer, so the new one is given its
    // own.
    d->SetVmdbBuffer(vmdb);
    primary_ = d;
    return Common::Error();
  }
  // With no other dynamic disk the group is left without a primary, and ReadPrimaryVblkArea and
  // WritePrimaryVblkArea return an error from then on.
  primary_.reset();
  return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound, Common::Msg(Fdisk::Messages::kDiskNotFound));
}

void LdmDgAccess::SetPrivheadChecksum(uint8_t* block512) { Ldm::SetBlockChecksum(block512); }

// Uses the first disk group record on the list; without one the block is left unchanged. The same
// 16 bytes go in twice, at 0x167 to 0x176 and right behind at 0x177 to 0x186. A checksum set
// before this no longer fits the block, so SetPrivheadChecksum comes afterwards.
void LdmDgAccess::CopyGroupGuidToPrivhead(uint8_t* block512) const {
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kDiskGroup) continue;
    std::memcpy(block512 + 0x167, r->Data().group.guid, 16);
    std::memcpy(block512 + 0x177, r->Data().group.guid, 16);
    return;
  }
}

}  // namespace Fdisk
