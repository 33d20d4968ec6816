// How healthy a volume is, shrinking it, its sub-disks as extents on their
// disks, and the requests a growth takes column by column.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

constexpr uint32_t kMsgNotHealthy = 7720;
constexpr uint32_t kMsgSyncing = 7721;
constexpr uint32_t kMsgBadVolumeType = 7722;
constexpr uint32_t kMsgShrinkSize = 7723;

bool IsRaid5(LdmVolType t) { return t == LdmVolType::kRaid5 || t == LdmVolType::kRaid5NT4; }

bool IsDynamicOrStalled(uint32_t kind) { return kind == LdmDisk::kDynamic || kind == LdmDisk::kStalled; }

// Plexes whose columns are striped and so shrink stripe by stripe.
bool StripedShrink(LdmVolType t) {
  return t == LdmVolType::kStripe || t == LdmVolType::kRaid01 || IsRaid5(t);
}

}  // namespace

LdmVolumeState LdmDgAccess::GetVolumeState(const WiseObject<LdmRecord>& volume) const {
  const LdmVolType layout = GetVolumeType(volume);
  switch (layout) {
    case LdmVolType::kMirror:
    case LdmVolType::kRaid01: {
      bool intact = false, degraded = false;
      for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
        bool bad = false;
        for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
          const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
          if (!disk) return LdmVolumeState::kUndetermined;
          if (disk->kind != LdmDisk::kDynamic) bad = true;
        }
        if (!bad && p->Data().plex.flags != 0) bad = true;
        (bad ? degraded : intact) = true;
      }
      if (!intact) return LdmVolumeState::kFailed;
      return degraded ? LdmVolumeState::kFailedRedundancy : LdmVolumeState::kHealthy;
    }
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: {
      const size_t failed = GetFailedColumns(volume).size();
      if (failed > 1) return LdmVolumeState::kFailed;
      return failed == 1 ? LdmVolumeState::kFailedRedundancy : LdmVolumeState::kHealthy;
    }
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kStripe: {
      const WiseObject<LdmRecord> plex = volume->GetFirstChild();
      for (WiseObject<LdmRecord> s = plex ? plex->GetFirstChild() : plex; s; s = s->GetNextSibling()) {
        const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
        if (!disk) {
          Ldm::Trace("GetVolumeState: Disk not found");
          return LdmVolumeState::kUndetermined;
        }
        if (!IsDynamicOrStalled(disk->kind)) return LdmVolumeState::kFailed;
      }
      return LdmVolumeState::kHealthy;
    }
    default: return LdmVolumeState::kUndetermined;
  }
}

bool LdmDgAccess::IsColumnMissing(const WiseObject<LdmRecord>& volume, uint32_t column) const {
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  for (WiseObject<LdmRecord> s = plex ? plex->GetFirstChild() : plex; s; s = s->GetNextSibling()) {
    if (s->Data().subDisk.column != column) continue;
    const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
    if (!disk || disk->kind == LdmDisk::kMissing) return true;
  }
  return false;
}

bool LdmDgAccess::IsColumnStale(const WiseObject<LdmRecord>& volume, uint32_t column) const {
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  for (WiseObject<LdmRecord> s = plex ? plex->GetFirstChild() : plex; s; s = s->GetNextSibling()) {
    if (s->Data().subDisk.column != column) continue;
    const WiseObject<LdmDisk> disk = FindDiskById(s->Data().subDisk.diskRid);
    if (!disk) return false;
    if (disk->kind == LdmDisk::kStalled) return true;
    const WiseObject<LdmRecord> diskRecord = s->GetDisk();
    const uint32_t word = diskRecord ? diskRecord->Data().disk.flags : 0;
    if ((word & 0x200) != 0 && (word & 0x214) != 0x214) return true;
    if ((s->Data().subDisk.flags & 0x08) != 0) return true;
  }
  return false;
}

bool LdmDgAccess::IsColumnHealthy(const WiseObject<LdmRecord>& volume, uint32_t column) const {
  return !IsColumnMissing(volume, column) && !IsColumnStale(volume, column);
}

std::set<uint32_t> LdmDgAccess::GetFailedColumns(const WiseObject<LdmRecord>& volume) const {
  if (!IsRaid5(GetVolumeType(volume))) Ldm::ThrowInternal(COMMON_LINE_TAG);
  std::set<uint32_t> failed;
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  if (!plex) return failed;
  for (uint32_t c : GetPlexColumns(plex))
    if (!IsColumnHealthy(volume, c)) failed.insert(c);
  return failed;
}

Common::Error LdmDgAccess::CheckVolumeModifiable(const WiseObject<LdmRecord>& volume) const {
  if (GetVolumeState(volume) != LdmVolumeState::kHealthy) return Ldm::MakeError(COMMON_LINE_TAG, 0x1090E6, kMsgNotHealthy);
  if (GetVolumeStateCode(volume) == 1) return Ldm::MakeError(COMMON_LINE_TAG, 0x1090E3, kMsgSyncing);
  return Common::Error();
}

Common::Error LdmDgAccess::CheckShrinkVolume(const WiseObject<LdmRecord>& volume, uint64_t& newSize) const {
  Common::Error error = CheckVolumeModifiable(volume);
  if (error.Failed()) return error;
  if (newSize == 0 || newSize >= GetVolumeSize(volume))
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
  return Common::Error();
}

Common::Error LdmDgAccess::ShrinkVolume(const WiseObject<LdmRecord>& volume, uint64_t newSize,
                                        const WiseObject<AlignerFactory>& factory) {
  const LdmVolType layout = GetVolumeType(volume);
  if (layout == LdmVolType::kOther) return Ldm::MakeError(COMMON_LINE_TAG, 0x10900E, kMsgBadVolumeType);
  if (GetVolumeSize(volume) <= newSize) {
    Ldm::Trace("ShrinkVolume: New Volume size greater or equal to current volume size");
    return Ldm::MakeError(COMMON_LINE_TAG, 0x109009, kMsgShrinkSize);
  }
  const bool striped = StripedShrink(layout);
  // k x stripe of 0 would cut every sub-disk of the plex away: refused
  // before anything changes.
  auto stripes = [&](const WiseObject<LdmRecord>& plex, uint64_t& k) {
    const uint64_t c = plex->Data().plex.columnCount;
    k = IsRaid5(layout) ? (c > 0 ? c - 1 : 0) : c;
    return k * plex->Data().plex.stripeSize;
  };
  if (striped) {
    for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
      uint64_t k = 0;
      if (stripes(p, k) == 0) return Ldm::MakeError(COMMON_LINE_TAG, 0x10900E, kMsgBadVolumeType);
    }
  }
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    uint64_t s = newSize;
    if (striped) {
      uint64_t k = 0;
      const uint64_t t = stripes(p, k);
      s = (newSize - 1 + t) / t * t / k;
    }
    for (WiseObject<LdmRecord> d = p->GetFirstChild(); d;) {
      const WiseObject<LdmRecord> next = d->GetNextSibling();
      LdmRecordData::SubDisk& sd = d->Data().subDisk;
      const uint64_t o = sd.volumeOffset, z = sd.size;
      const WiseObject<LdmDisk> disk = FindDiskById(sd.diskRid);
      if (o >= s) {
        RemoveRecord(d);
        if (disk) disk->UpdateFreeSpaces();
      } else if (s < o + z && disk) {
        const LdmExtent e = GetSubdiskExtent(d);
        const uint64_t wantedEnd = e.start - o + s;
        const LdmExtent g = disk->FindFreeExtentAt(e.end);
        SectorRange limit(e.start, e.end);
        if (!g.IsEmpty()) limit = SectorRange(std::min(e.start, g.start), std::max(e.end, g.end));
        const SectorRange fitted = disk->CreateAligner(factory)->Align(limit, SectorRange(e.start, wantedEnd));
        // A fit that moves the start or ends short of the new size would
        // cut the volume below what was asked: the plain cut stands then.
        if (fitted.begin != e.start || fitted.end < wantedEnd)
          sd.size = wantedEnd - e.start;
        else
          sd.size = fitted.end - fitted.begin;
        sd.commitId = NextCommitId();
        disk->UpdateFreeSpaces();
      }
      d = next;
    }
    p->Data().plex.commitId = NextCommitId();
  }
  RecountVolume(volume);
  LdmRecordData::Volume& v = volume->Data().volume;
  v.size = GetVolumeCapacity(volume);
  v.commitId = NextCommitId();
  v.number80 = 0;
  return Common::Error();
}

LdmExtent LdmDgAccess::GetSubdiskExtent(const WiseObject<LdmRecord>& subDisk) const {
  if (subDisk->GetKind() != LdmRecordData::kSubDisk) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const WiseObject<LdmRecord> diskRecord = subDisk->GetDisk();
  if (!diskRecord) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const WiseObject<LdmDisk> disk = FindDiskById(diskRecord->GetRid());
  if (!disk) return LdmExtent{};
  const uint64_t begin = disk->logicalStart + subDisk->Data().subDisk.diskStart;
  return LdmExtent{begin, begin + subDisk->Data().subDisk.size, static_cast<uint32_t>(disk->GetSectorSize())};
}

Common::Error LdmDgAccess::GetVolumeLayout(const WiseObject<LdmRecord>& volume, std::vector<LdmLayoutEntry>& list) const {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const LdmRecordData::SubDisk& sd = s->Data().subDisk;
      const WiseObject<LdmDisk> disk = FindDiskById(sd.diskRid);
      if (!disk) {
        Ldm::Trace("GetVolumeLayout: Can't get disk access object for rid = %d", static_cast<int>(sd.diskRid));
        return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted, Ldm::Messages::kCorrupted);
      }
      LdmLayoutEntry e;
      e.disk = disk;
      e.absolute = IsDynamicOrStalled(disk->kind);
      e.start = e.absolute ? disk->logicalStart + sd.diskStart : sd.diskStart;
      e.size = sd.size;
      e.volumeOffset = sd.volumeOffset;
      e.plexNumber = p->GetPlexNumber();
      e.columnIndex = sd.column;
      e.resync = (p->Data().plex.flags & 0x2) != 0 ? 1 : 0;
      e.diskKind = e.absolute ? disk->kind : static_cast<uint32_t>(LdmDisk::kMissing);
      e.regenerate = (sd.flags & 0x08) != 0 ? 1 : 0;
      list.push_back(e);
    }
  }
  std::sort(list.begin(), list.end(), LayoutEntryLess);
  return Common::Error();
}

bool LdmDgAccess::LayoutEntryLess(const LdmLayoutEntry& a, const LdmLayoutEntry& b) {
  const Common::Guid ga = a.disk ? a.disk->GetDiskGuid() : Common::Guid();
  const Common::Guid gb = b.disk ? b.disk->GetDiskGuid() : Common::Guid();
  if (ga != gb) {
    const uint64_t ta = Common::GetBE64(ga.data4), tb = Common::GetBE64(gb.data4);
    return std::tie(ga.data1, ga.data2, ga.data3, ta) < std::tie(gb.data1, gb.data2, gb.data3, tb);
  }
  return a.start < b.start;
}

WiseObject<LdmRecord> LdmDgAccess::FindPlexByNumber(const WiseObject<LdmRecord>& volume, uint32_t number) const {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
    if (p->GetPlexNumber() == number) return p;
  return WiseObject<LdmRecord>();
}

LdmDgAccess::Requests LdmDgAccess::BuildGrowRequests(LdmVolType layout, const PlexLayout& plexLayout,
                                                     const Requests& requests) const {
  Requests pool = requests;
  Requests result;
  auto none = [](const LdmDiskRequest& r) { return r.diskRid == 0 || r.size == 0; };
  const bool concatenated =
      layout == LdmVolType::kSimpleRestricted || layout == LdmVolType::kSimple || layout == LdmVolType::kSpanned;
  for (const auto& byNumber : plexLayout) {
    for (const auto& byPlex : byNumber.second) {
      for (uint32_t column : byPlex.second) {
        const WiseObject<LdmRecord> last = GetLastSubdiskOfColumn(byPlex.first, column);
        const uint64_t diskRid = last ? last->Data().subDisk.diskRid : 0;
        auto append = [&](LdmDiskRequest r) {
          r.plexIndex = byNumber.first;
          r.columnIndex = column;
          result.push_back(r);
        };
        if (concatenated) {
          for (LdmDiskRequest r = TakeRequestForDisk(pool, diskRid); !none(r); r = TakeRequestForDisk(pool, diskRid))
            append(r);
          for (LdmDiskRequest r = TakeFirstRequest(pool); !none(r); r = TakeFirstRequest(pool)) append(r);
          return result;
        }
        LdmDiskRequest r = TakeRequestForDisk(pool, diskRid);
        if (none(r)) r = TakeFirstRequest(pool);
        if (none(r)) Ldm::ThrowInternal(COMMON_LINE_TAG);
        append(r);
      }
    }
  }
  return result;
}

}  // namespace Fdisk
