// Mirror plexes of a volume: their health, adding one, removing one and
// breaking one off into a volume of its own.
#include <algorithm>
#include <map>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_change_guard.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

using Ldm::MakeError;

// Set on a plex that AddMirror has just made; while it is set the plex counts as stale, and so not
// as healthy.
constexpr uint32_t kResync = 0x2;
// Both bits are required wherever this mask is tested; one of them alone does not count.
constexpr uint32_t kSystemFlags = 0xC00000;

constexpr uint32_t kMsgNoAddMirror = 7800;
constexpr uint32_t kMsgAddMirrorType = 7801;
constexpr uint32_t kMsgOtherScheme = 7802;
constexpr uint32_t kMsgNotMirrored = 7803;
constexpr uint32_t kMsgNoSuchPlex = 7804;
constexpr uint32_t kMsgBreakUnhealthy = 7805;
constexpr uint32_t kMsgSameStart = 979;
constexpr uint32_t kMsgBreakSingle = 980;
// The check and the operation refuse an unhealthy plex with different codes: this one comes from
// CheckBreakMirror, 7805 from BreakMirror.
constexpr uint32_t kMsgCheckBreakUnhealthy = 981;
constexpr uint32_t kMsgRemoveLast = 982;
constexpr uint32_t kMsgBootContiguous = 1005;
constexpr uint32_t kMsgNoFreeOnDisk = 2579;
constexpr uint32_t kMsgNoSuchDisk = 2561;

bool IsRaid5(LdmVolType t) { return t == LdmVolType::kRaid5 || t == LdmVolType::kRaid5NT4; }
bool IsMirrored(LdmVolType t) { return t == LdmVolType::kMirror || t == LdmVolType::kRaid01; }

// Bit 0x200 rules a disk out, except in the exact word 0x214: 0x014 and 0x214 pass, 0x210 and
// 0x215 do not.
bool AcceptableDiskFlags(uint32_t word) { return (word & 0x200) == 0 || word == 0x214; }

}  // namespace

// One sub-disk on a disk that is unknown, missing or corrupted fails the whole plex. A plex
// without sub-disks is not failed.
bool LdmDgAccess::IsPlexFailed(const WiseObject<LdmRecord>& plex) const {
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling()) {
    const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
    if (!disk || disk->kind == LdmDisk::kMissing || disk->kind == LdmDisk::kCorrupted) return true;
  }
  return false;
}

bool LdmDgAccess::IsPlexStale(const WiseObject<LdmRecord>& plex) const {
  // Failed takes precedence, so a plex is never both failed and stale.
  if (IsPlexFailed(plex)) return false;
  if ((plex->Data().plex.flags & kResync) != 0) return true;
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling()) {
    const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
    if (disk && disk->kind == LdmDisk::kStalled) return true;
  }
  return false;
}

// Stricter than being neither failed nor stale: each disk must also have a record with acceptable
// flags and be of the dynamic kind. A plex can therefore be in none of the three states.
bool LdmDgAccess::IsPlexHealthy(const WiseObject<LdmRecord>& plex) const {
  if (IsPlexFailed(plex) || IsPlexStale(plex)) return false;
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling()) {
    const WiseObject<LdmRecord> diskRecord = s->GetDisk();
    if (!diskRecord || !AcceptableDiskFlags(diskRecord->Data().disk.flags)) return false;
    const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
    if (!disk || disk->kind != LdmDisk::kDynamic) return false;
  }
  return true;
}

std::set<WiseObject<LdmRecord>, LdmDgAccess::RecordOrder> LdmDgAccess::GetHealthyPlexes(
    const WiseObject<LdmRecord>& volume) const {
  std::set<WiseObject<LdmRecord>, RecordOrder> out;
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
    if (IsPlexHealthy(p)) out.insert(p);
  return out;
}

bool LdmDgAccess::IsBootOrSystemVolume(const WiseObject<LdmRecord>& volume) const {
  const uint32_t flags = volume->Data().volume.flags;
  // Bit 0x800000 plus at least one of 0x400000 and 0x200000. This is wider than kSystemFlags:
  // 0xA00000 passes here but lacks one of that mask's bits.
  return (flags & 0x800000) != 0 && (flags & 0x600000) != 0;
}

bool LdmDgAccess::VolumeHasGptDisk(const WiseObject<LdmRecord>& volume) const {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
      // One GPT disk is enough; disks that can't be found are passed over.
      if (disk && disk->IsGpt()) return true;
    }
  }
  return false;
}

bool LdmDgAccess::RequestsHaveGptDisk(const Requests& requests) const {
  for (const LdmDiskRequest& r : requests) {
    const WiseObject<LdmDisk> disk = FindDiskById(r.diskRid);
    if (disk && disk->IsGpt()) return true;
  }
  return false;
}

// Looks on another disk for free space at the same sectors as the plex's first sub-disk; further
// sub-disks are not considered. An empty extent means there is no room, while a wrong argument,
// including a plex without sub-disks, throws.
LdmExtent LdmDgAccess::FindSystemMirrorSpace(const WiseObject<LdmRecord>& plex, const WiseObject<LdmDisk>& disk) const {
  const WiseObject<LdmRecord> volume = plex ? plex->GetParent() : plex;
  if (!volume || (volume->Data().volume.flags & kSystemFlags) != kSystemFlags || !disk || !plex->GetFirstChild())
    Ldm::ThrowInternal(COMMON_LINE_TAG);
  const LdmExtent own = GetSubdiskExtent(plex->GetFirstChild());
  const LdmExtent free = disk->FindFreeExtentAt(own.start);
  const LdmExtent both{std::max(own.start, free.start), std::min(own.end, free.end), own.sectorSize};
  // Only full cover counts. For a sub-disk at [2048, 10240), free space [1000, 20000) gives back
  // [2048, 10240), but [1000, 9000) overlaps in 6952 of 8192 sectors and gives nothing.
  if (both.IsEmpty() || both.Length() != own.Length()) return LdmExtent{};
  return both;
}

Common::Error LdmDgAccess::CheckAddMirror(const WiseObject<LdmRecord>& volume, LdmVolType layout,
                                          const Requests& requests, bool sameStart, uint64_t stripeSize,
                                          const WiseObject<AlignerFactory>& factory) {
  if (IsRaid5(GetVolumeType(volume))) return MakeError(COMMON_LINE_TAG, 0x10900E, kMsgNoAddMirror);
  const bool admitted = layout == LdmVolType::kSimpleRestricted || layout == LdmVolType::kSimple ||
                        layout == LdmVolType::kSpanned || layout == LdmVolType::kStripe;
  // The same start can be kept only by one contiguous sub-disk, which rules out stripes.
  if (!admitted || (sameStart && layout == LdmVolType::kStripe))
    return MakeError(COMMON_LINE_TAG, 0x10904C, kMsgAddMirrorType);
  // Planning takes its arguments by reference and may change them, so it works on copies. The size
  // it leaves is then compared with what the volume needs.
  Requests planned = requests;
  LdmVolType plannedLayout = layout;
  uint64_t size = GetVolumeSize(volume);
  Common::Error error = PlanVolumeSpace(plannedLayout, size, 1, stripeSize, planned, factory);
  if (error.Failed()) return error;
  if (size < GetVolumeSize(volume)) return MakeError(COMMON_LINE_TAG, 0x10900B, kMsgNoFreeOnDisk);
  if (IsBootOrSystemVolume(volume)) {
    if (VolumeHasGptDisk(volume) != RequestsHaveGptDisk(requests))
      return MakeError(COMMON_LINE_TAG, 0x1090D6, kMsgOtherScheme);
    // A boot or system volume needs its mirror on one disk and in one piece; a plan with two
    // disks, or two extents on one, is refused.
    if (planned.size() != 1 || AllocateOnDisk(planned[0], GetVolumeSize(volume), 0, factory).size() != 1)
      return MakeError(COMMON_LINE_TAG, 0x1090D7, kMsgBootContiguous);
    const WiseObject<LdmDisk> disk = FindDiskById(planned[0].diskRid);
    if (!disk) return MakeError(COMMON_LINE_TAG, 0x10900C, kMsgNoSuchDisk);
    // The flag test has to come first, because FindSystemMirrorSpace throws for a volume without
    // both kSystemFlags bits.
    if (HasVolumeFlags22And23(volume) && sameStart && FindSystemMirrorSpace(volume->GetFirstChild(), disk).IsEmpty())
      return MakeError(COMMON_LINE_TAG, 0x1090D8, kMsgSameStart);
  }
  return Common::Error();
}

Common::Error LdmDgAccess::AddMirror(const WiseObject<LdmRecord>& volume, Requests requests, LdmVolType layout,
                                     uint64_t stripeSize, bool sameStart, const WiseObject<AlignerFactory>& factory) {
  if (IsRaid5(GetVolumeType(volume))) Ldm::ThrowInternal(COMMON_LINE_TAG);
  // Checked before BeginChange, so a refusal here leaves nothing to roll back.
  Common::Error error = CheckDisksForAllocation(requests);
  if (error.Failed()) return error;
  BeginChange(volume);
  // Whatever throws from here on takes the new plex away again: a plex
  // without sub-disks must not stay in the volume.
  return Ldm::RollingBack(*this, [&]() -> Common::Error {
    // Read before the new plex exists: this is the size the mirror has to reach.
    const uint64_t v = GetVolumeSize(volume);
    const std::map<uint32_t, WiseObject<LdmRecord>> plexes = CreatePlexes(volume, layout, stripeSize, requests);
    if (plexes.size() != 1) Ldm::ThrowInternal(COMMON_LINE_TAG);
    RecountVolume(volume);
    const uint32_t plexIndex = plexes.begin()->first;
    const WiseObject<LdmRecord> plex = plexes.begin()->second;
    if ((volume->Data().volume.flags & kSystemFlags) == kSystemFlags && sameStart) {
      const LdmDiskRequest& r = requests.front();
      const WiseObject<LdmDisk> disk = FindDiskById(r.diskRid);
      const WiseObject<LdmRecord> diskRecord = FindRecordById(r.diskRid);
      if (!disk || !diskRecord) Ldm::ThrowInternal(COMMON_LINE_TAG);
      // The new plex is skipped because FindSystemMirrorSpace needs a plex that already has a
      // sub-disk to copy the position from.
      WiseObject<LdmRecord> firstPlex;
      for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
        if (p != plex) firstPlex = p;
      const LdmExtent e = FindSystemMirrorSpace(firstPlex, disk);
      if (e.IsEmpty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
      // Sub-disk records count from the start of the disk's logical area, extents from the start
      // of the disk: an extent at 2111 with logicalStart 63 is stored as 2048.
      NewSubDiskRecord(diskRecord, plex, e.start - disk->logicalStart, e.Length(), 0, r.columnIndex)->SetChangedMark(1);
      disk->UpdateFreeSpaces();
    } else {
      const uint64_t n = requests.size();
      // The number of columns that hold data: all for a stripe, all but one for RAID-5, half for
      // RAID 0+1. It stays 0 for layouts without stripes.
      uint64_t k = 0;
      switch (layout) {
        case LdmVolType::kStripe: k = n; break;
        case LdmVolType::kRaid5:
        case LdmVolType::kRaid5NT4: k = n > 0 ? n - 1 : 0; break;
        case LdmVolType::kRaid01: k = n / 2; break;
        default: break;
      }
      const uint64_t t = k * stripeSize;
      uint64_t s = 0;
      if (t != 0)
        s = (v + t - 1) / t * t / k;
      else if (layout == LdmVolType::kMirror)
        s = v;
      error = AddSubdisksForPlex(plex, plexIndex, s, requests, stripeSize, factory);
      if (error.Failed()) {
        // RollingBack covers what is thrown; a returned error has to undo the change itself.
        RollbackChanges();
        return error;
      }
    }
    // A plex shorter than the volume, or without a sub-disk, would report
    // a mirror that holds less than the volume.
    RecountVolume(volume);
    std::map<uint32_t, uint64_t> columns;
    for (WiseObject<LdmRecord> sd = plex->GetFirstChild(); sd; sd = sd->GetNextSibling())
      columns[sd->Data().subDisk.column] += sd->Data().subDisk.size;
    // The lowest-numbered column stands for all of them: three columns of 384 hold 1152. In a
    // spanned plex the pieces share a column and are simply added up.
    const uint64_t held = columns.empty() ? 0 : columns.begin()->second * columns.size();
    if (held < v) {
      RollbackChanges();
      return MakeError(COMMON_LINE_TAG, 0x10900B, kMsgNoFreeOnDisk);
    }
    // Replaces the plex's flags as a whole, and only after the size check. From here on the plex
    // is stale, so the check methods don't count it as a healthy copy.
    plex->Data().plex.flags = kResync;
    RecountVolume(volume);
    volume->Data().volume.commitId = NextCommitId();
    CommitChanges();
    return Common::Error();
  });
}

// Refuses only the last healthy plex. With one healthy and one stale plex, the stale one may go
// and the healthy one may not. The plex must not be null.
Common::Error LdmDgAccess::CheckRemoveMirror(const WiseObject<LdmRecord>& volume,
                                             const WiseObject<LdmRecord>& plex) const {
  if (GetHealthyPlexes(volume).size() == 1 && IsPlexHealthy(plex))
    return MakeError(COMMON_LINE_TAG, 0x1090E0, kMsgRemoveLast);
  return Common::Error();
}

// Doesn't look at health, so CheckRemoveMirror has to be asked first. On success the caller's plex
// reference is reset; on a refusal it is left as it was.
Common::Error LdmDgAccess::RemoveMirror(const WiseObject<LdmRecord>& volume, WiseObject<LdmRecord>& plex) {
  if (!IsMirrored(GetVolumeType(volume))) return MakeError(COMMON_LINE_TAG, 0x10900E, kMsgNotMirrored);
  if (!plex || plex->GetParent() != volume) {
    Ldm::Trace("RemoveMirror: Plex is not child of volume");
    return MakeError(COMMON_LINE_TAG, 0x109009, kMsgNoSuchPlex);
  }
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s;) {
    // The sibling and the disk id are read before the record is removed, since the walk and the
    // free-space update still need them afterwards.
    const WiseObject<LdmRecord> next = s->GetNextSibling();
    const uint64_t rid = s->Data().subDisk.diskRid;
    RemoveRecord(s);
    const WiseObject<LdmDisk> disk = FindDiskById(rid);
    // Must follow the removal, so that the sectors just released count as free.
    if (disk) disk->UpdateFreeSpaces();
    s = next;
  }
  RemoveRecord(plex);
  plex.reset();
  RecountVolume(volume);
  volume->Data().volume.commitId = NextCommitId();
  return Common::Error();
}

Common::Error LdmDgAccess::CheckBreakMirror(const WiseObject<LdmRecord>& volume,
                                            const WiseObject<LdmRecord>& plex) const {
  if (!IsPlexHealthy(plex)) return MakeError(COMMON_LINE_TAG, 0x1090E1, kMsgCheckBreakUnhealthy);
  // The plex itself is healthy at this point, so a count of one means that it is the only healthy
  // copy.
  if (GetHealthyPlexes(volume).size() == 1) return MakeError(COMMON_LINE_TAG, 0x1090E2, kMsgBreakSingle);
  return Common::Error();
}

// Moves the plex with its sub-disks under a new volume record; only records change, no sub-disk is
// moved or resized.
Common::Error LdmDgAccess::BreakMirror(const WiseObject<LdmRecord>& volume, const WiseObject<LdmRecord>& plex,
                                       InternalID* newVolumeId) {
  const LdmVolType type = GetVolumeType(volume);
  if (!IsMirrored(type)) return MakeError(COMMON_LINE_TAG, 0x10900E, kMsgNotMirrored);
  if (!plex || plex->GetParent() != volume) return MakeError(COMMON_LINE_TAG, 0x109009, kMsgNoSuchPlex);
  if (!IsPlexHealthy(plex)) return MakeError(COMMON_LINE_TAG, 0x109010, kMsgBreakUnhealthy);
  // Detached before the recount, so that the old volume is counted without the plex.
  LdmRecord::RemoveChild(volume, plex);
  RecountVolume(volume);
  LdmRecordData::Volume& old = volume->Data().volume;
  old.commitId = NextCommitId();
  uint8_t guid[16];
  GetVolumeGuid(volume, guid);
  const WiseObject<LdmRecord> made = NewVolumeRecord(
      type == LdmVolType::kMirror ? LdmVolType::kSpanned : LdmVolType::kStripe, old.size, old.partitionType, guid);
  if (newVolumeId != nullptr) *newVolumeId = made->GetObjectId();
  made->Data().volume.flags = old.flags;
  // The parent id in the record and the link in the record tree, made by AddChild below, must
  // change together, or the plex would name one volume and hang under another.
  plex->Data().plex.parentRid = made->GetRid();
  plex->Data().plex.commitId = NextCommitId();
  LdmRecord::AddChild(made, plex);
  RecountVolume(made);
  return Common::Error();
}

}  // namespace Fdisk
