// A RAID-5 column moved onto new space of another disk, and a volume put
// back to active once enough of it is intact: the resync and regeneration
// marks cleared, the states "ACTIVE" again.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_change_guard.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

using Ldm::MakeError;

// Set on a sub-disk whose content must still be rebuilt; ReplaceRAID5Column sets it and
// MarkVolumeActive clears it.
constexpr uint32_t kRegenerate = 0x08;
constexpr uint32_t kPlexMarks = 0x2 | 0x8;
// Seven bytes with the terminator. Comparing and copying all seven means a longer state that
// merely starts with these letters does not match, and a copied state ends properly.
constexpr char kActive[7] = "ACTIVE";

constexpr uint32_t kMsgNoSuchDisk = 2585;
constexpr uint32_t kMsgMissingTarget = 2552;
constexpr uint32_t kMsgStalledTarget = 7806;
constexpr uint32_t kMsgDiskType = 2524;
constexpr uint32_t kMsgFailedVolume = 7807;
constexpr uint32_t kMsgSyncing = 7721;
constexpr uint32_t kMsgNoSuchColumn = 7808;
constexpr uint32_t kMsgHealthyColumn = 7809;
constexpr uint32_t kMsgNoFreeSpace = 2574;
constexpr uint32_t kMsgBadParameter = 2526;
constexpr uint32_t kMsgMissingDisks = 2551;
constexpr uint32_t kMsgColumnsFailed = 7810;
constexpr uint32_t kMsgPlexesUnhealthy = 7811;

uint64_t TotalLength(const std::vector<LdmExtent>& extents) {
  uint64_t total = 0;
  for (const LdmExtent& e : extents) total += e.Length();
  return total;
}

bool IsActiveText(const char* state) { return std::memcmp(state, kActive, sizeof kActive) == 0; }

}  // namespace

// The furthest end of any sub-disk, not a sum, because the chain mixes the sub-disks of all
// columns. Pieces at 0 of size 100 and at 100 of size 50 give 150, however many columns repeat
// that. With no sub-disks the result is 0.
uint64_t LdmDgAccess::GetColumnLength(const WiseObject<LdmRecord>& plex) const {
  uint64_t length = 0;
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling())
    length = std::max(length, s->Data().subDisk.volumeOffset + s->Data().subDisk.size);
  return length;
}

// Looks in the first plex and returns the first match in chain order, as a column may consist of
// several sub-disks. A null volume, a missing plex and an absent column all give a null record.
WiseObject<LdmRecord> LdmDgAccess::FindColumnSubdisk(const WiseObject<LdmRecord>& volume, uint32_t column) const {
  const WiseObject<LdmRecord> plex = volume ? volume->GetFirstChild() : volume;
  for (WiseObject<LdmRecord> s = plex ? plex->GetFirstChild() : plex; s; s = s->GetNextSibling())
    if (s->Data().subDisk.column == column) return s;
  return WiseObject<LdmRecord>();
}

// Changes no record; it holds the preconditions of ReplaceRAID5Column, which does not repeat them.
// The disk is tested for null and kind first because the later steps read its record id and free
// space.
Common::Error LdmDgAccess::CheckReplaceRAID5Column(const WiseObject<LdmRecord>& volume, uint32_t column,
                                                   const WiseObject<LdmDisk>& disk,
                                                   const WiseObject<AlignerFactory>& factory) {
  if (!disk) return MakeError(COMMON_LINE_TAG, 0x109007, kMsgNoSuchDisk);
  if (disk->kind == LdmDisk::kMissing) return MakeError(COMMON_LINE_TAG, 0x10900D, kMsgMissingTarget);
  if (disk->kind == LdmDisk::kStalled) return MakeError(COMMON_LINE_TAG, 0x10900A, kMsgStalledTarget);
  if (disk->kind != LdmDisk::kDynamic) return MakeError(COMMON_LINE_TAG, 0x109008, kMsgDiskType);
  if (GetVolumeState(volume) == LdmVolumeState::kFailed) return MakeError(COMMON_LINE_TAG, 0x109010, kMsgFailedVolume);
  if (GetVolumeStateCode(volume) == 1) return MakeError(COMMON_LINE_TAG, 0x1090E3, kMsgSyncing);
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  if (!plex || GetPlexColumns(plex).count(column) == 0)
    return MakeError(COMMON_LINE_TAG, 0x1090BE, kMsgNoSuchColumn);
  const std::set<uint32_t> failed = GetFailedColumns(volume);
  // With no failed column any column may be moved. Once one has failed, only a failed one may be
  // replaced, since giving up a healthy column as well would cost data the parity cannot restore.
  if (!failed.empty() && failed.count(column) == 0) return MakeError(COMMON_LINE_TAG, 0x1090E5, kMsgHealthyColumn);
  // Two columns on one disk would leave the volume without redundancy
  // while it reports healthy.
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling())
    if (s->Data().subDisk.column != column && s->Data().subDisk.diskRid == disk->diskRecordId)
      return MakeError(COMMON_LINE_TAG, 0x109009, kMsgBadParameter);
  const uint64_t length = GetColumnLength(plex);
  // The same allocation that ReplaceRAID5Column asks for. The extents must add up to exactly the
  // column length: less means the disk lacks room, more is treated as an internal error.
  const uint64_t total = TotalLength(disk->AllocateFreeSpace(length, plex->Data().plex.stripeSize, factory, LdmExtent{}));
  if (total < length) return MakeError(COMMON_LINE_TAG, 0x10900B, kMsgNoFreeSpace);
  if (total > length) return MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
  return Common::Error();
}

Common::Error LdmDgAccess::ReplaceRAID5Column(const WiseObject<LdmRecord>& volume, uint32_t column,
                                              const WiseObject<LdmDisk>& disk,
                                              const WiseObject<AlignerFactory>& factory) {
  BeginChange(volume);
  return Ldm::RollingBack(*this, [&]() -> Common::Error {
    // A column can have several pieces, and each removal alters the chain, so the search starts
    // again from the top until none is left.
    for (WiseObject<LdmRecord> s = FindColumnSubdisk(volume, column); s; s = FindColumnSubdisk(volume, column)) {
      // Read before the removal, because taking a sub-disk off its disk zeroes diskRid. Refreshing
      // the old disk's free space needs the id afterwards.
      const uint64_t rid = s->Data().subDisk.diskRid;
      RemoveRecord(s);
      const WiseObject<LdmDisk> old = FindDiskById(rid);
      if (old) old->UpdateFreeSpaces();
    }
    const WiseObject<LdmRecord> plex = volume->GetFirstChild();
    const WiseObject<LdmRecord> diskRecord = disk ? FindRecordById(disk->diskRecordId) : WiseObject<LdmRecord>();
    if (!plex || !diskRecord || diskRecord->GetKind() != LdmRecordData::kDisk) Ldm::ThrowInternal(COMMON_LINE_TAG);
    // Measured after the old pieces are gone, so the length comes from the remaining columns.
    const uint64_t length = GetColumnLength(plex);
    // Position inside the column, running on over the extents: lengths of 60 and 40 give offsets 0
    // and 60. The start on disk is stored relative to the disk's logical start, hence the
    // subtraction below.
    uint64_t offset = 0;
    for (const LdmExtent& e : disk->AllocateFreeSpace(length, plex->Data().plex.stripeSize, factory, LdmExtent{})) {
      const WiseObject<LdmRecord> sub =
          NewSubDiskRecord(diskRecord, plex, e.start - disk->logicalStart, e.Length(), offset, column);
      sub->Data().subDisk.flags = kRegenerate;
      sub->SetChangedMark(1);
      offset += e.Length();
    }
    disk->UpdateFreeSpaces();
    // The counts are renewed after the last sub-disk is in place and before the commit, so that
    // they match the new chain.
    RecountVolume(volume);
    plex->Data().plex.commitId = NextCommitId();
    volume->Data().volume.commitId = NextCommitId();
    CommitChanges();
    return Common::Error();
  });
}

// Returns the first healthy plex in chain order, or null if there is none.
WiseObject<LdmRecord> LdmDgAccess::FindHealthyPlex(const WiseObject<LdmRecord>& volume) const {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
    if (IsPlexHealthy(p)) return p;
  return WiseObject<LdmRecord>();
}

// True when nothing is left for MarkVolumeActive to do: the states of volume and plexes read
// active and no plex or sub-disk carries a mark.
bool LdmDgAccess::IsVolumeActive(const WiseObject<LdmRecord>& volume) const {
  if (!IsActiveText(volume->Data().volume.state)) return false;
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    if ((p->Data().plex.flags & kPlexMarks) != 0 || !IsActiveText(p->Data().plex.state)) return false;
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling())
      if ((s->Data().subDisk.flags & kRegenerate) != 0) return false;
  }
  return true;
}

// Draws a new commit id only for a record it really alters, so untouched records keep theirs. A
// plex that needs both its marks cleared and its state changed draws two, and the second stays.
void LdmDgAccess::MarkVolumeActive(const WiseObject<LdmRecord>& volume) {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      LdmRecordData::SubDisk& sd = s->Data().subDisk;
      if ((sd.flags & kRegenerate) == 0) continue;
      sd.commitId = NextCommitId();
      sd.flags &= ~kRegenerate;
    }
    LdmRecordData::Plex& pd = p->Data().plex;
    if ((pd.flags & kPlexMarks) != 0) {
      pd.commitId = NextCommitId();
      pd.flags &= ~kPlexMarks;
    }
    if (!IsActiveText(pd.state)) {
      std::memcpy(pd.state, kActive, sizeof kActive);
      pd.commitId = NextCommitId();
    }
  }
  LdmRecordData::Volume& v = volume->Data().volume;
  if (!IsActiveText(v.state)) {
    std::memcpy(v.state, kActive, sizeof kActive);
    v.commitId = NextCommitId();
  }
}

Common::Error LdmDgAccess::ReactivateVolume(const WiseObject<LdmRecord>& volume) {
  if (IsVolumeActive(volume)) return Common::Error();
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      // Every sub-disk must lie on a present disk. This is tested before BeginChange, so a refusal
      // here has no change to end.
      const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
      if (!disk || (disk->kind != LdmDisk::kDynamic && disk->kind != LdmDisk::kStalled)) {
        Ldm::Trace("ReactivateVolume: Disk not found - can't reactivate");
        return MakeError(COMMON_LINE_TAG, 0x10900D, kMsgMissingDisks);
      }
    }
  }
  BeginChange(volume);
  // Nothing has changed when a refusal comes: the begun change only ends.
  auto refuse = [this](uint32_t message) {
    CommitChanges();
    return MakeError(COMMON_LINE_TAG, 0x109010, message);
  };
  switch (GetVolumeType(volume)) {
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: {
      const WiseObject<LdmRecord> plex = volume->GetFirstChild();
      const uint32_t n = plex->Data().plex.columnCount;
      uint32_t healthy = 0;
      for (uint32_t c = 0; c < n; ++c) healthy += IsColumnHealthy(volume, c) ? 1 : 0;
      // RAID-5 can rebuild one column from the others, so one may be unhealthy: of 3 columns, 2
      // healthy pass and 1 is refused. Zero columns need their own test, as 0 + 1 < 0 is false.
      if (n == 0 || healthy + 1 < n) return refuse(kMsgColumnsFailed);
      MarkVolumeActive(volume);
      break;
    }
    case LdmVolType::kMirror:
    case LdmVolType::kRaid01:
      // One healthy plex is enough, since each plex of a mirror holds the full content.
      if (!FindHealthyPlex(volume)) return refuse(kMsgPlexesUnhealthy);
      MarkVolumeActive(volume);
      break;
    default: break;
  }
  CommitChanges();
  return Common::Error();
}

}  // namespace Fdisk
