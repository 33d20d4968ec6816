// Growing a volume: how much each requested disk can give, new sub-disks
// behind each plex or column, or, for a retained volume, each plex's one
// sub-disk made longer where it ends.
#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_change_guard.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_merge_policy.h"

namespace Fdisk {

namespace {

constexpr uint32_t kFreeSpaceNotFound = 0x10900F;
constexpr uint32_t kMsgFreeSpaceNotFound = 2522;

uint64_t Extra(uint64_t wanted, uint64_t current) { return wanted > current ? wanted - current : 0; }

}  // namespace

LdmVolType LdmDgAccess::GetGrowVolumeType(const WiseObject<LdmRecord>& volume, const Requests& requests) const {
  if (requests.empty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const LdmVolType layout = GetVolumeType(volume);
  if (layout != LdmVolType::kSimpleRestricted && layout != LdmVolType::kSimple) return layout;
  // A request on a disk the volume does not lie on spans it as well.
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  const WiseObject<LdmRecord> sub = plex ? plex->GetFirstChild() : plex;
  const uint64_t disk = sub ? sub->Data().subDisk.diskRid : requests.front().diskRid;
  for (const LdmDiskRequest& r : requests)
    if (r.diskRid != requests.front().diskRid || r.diskRid != disk) return LdmVolType::kSpanned;
  return LdmVolType::kSimple;
}

Common::Error LdmDgAccess::CheckGrowVolume(const WiseObject<LdmRecord>& volume, uint64_t& size, uint64_t granularity,
                                           Requests& requests, const WiseObject<AlignerFactory>& factory) {
  if (requests.empty()) Ldm::ThrowInternal(COMMON_LINE_TAG);
  if (HasVolumeFlag23(volume)) return CheckGrowInPlace(volume, size, granularity, requests, factory);
  LdmVolType layout = GetGrowVolumeType(volume, requests);
  const uint32_t mirrors = GetNumberOfMirrors(volume);
  uint64_t extra = Extra(size, GetVolumeSize(volume));
  Common::Error error = PlanVolumeSpace(layout, extra, mirrors, granularity, requests, factory);
  if (error.Failed()) return error;
  size = GetVolumeSize(volume) + extra;
  return Common::Error();
}

Common::Error LdmDgAccess::CheckGrowInPlace(const WiseObject<LdmRecord>& volume, uint64_t& size, uint64_t,
                                            Requests& requests, const WiseObject<AlignerFactory>& factory) {
  if (!HasVolumeFlag23(volume)) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const size_t wantedCount = GetVolumeType(volume) == LdmVolType::kMirror ? GetNumberOfPlexes(volume) : 1;
  if (requests.size() != wantedCount) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const uint64_t extra = Extra(size, GetVolumeSize(volume));
  uint64_t smallest = 0;
  for (LdmDiskRequest& r : requests) {
    const WiseObject<LdmRecord> plex = FindPlexByNumber(volume, r.plexIndex);
    const WiseObject<LdmRecord> sub = plex ? plex->GetFirstChild() : plex;
    const WiseObject<LdmDisk> disk = sub ? FindDiskById(sub->Data().subDisk.diskRid) : WiseObject<LdmDisk>();
    if (!disk) Ldm::ThrowInternal(COMMON_LINE_TAG);
    const LdmRecordData::SubDisk& sd = sub->Data().subDisk;
    const LdmExtent piece = disk->FindFreeExtentAtOfSize(disk->logicalStart + sd.diskStart + sd.size, extra, factory);
    if (piece.IsEmpty()) return Ldm::MakeError(COMMON_LINE_TAG, kFreeSpaceNotFound, kMsgFreeSpaceNotFound);
    r.size = piece.Length();
    smallest = &r == &requests.front() ? r.size : std::min(smallest, r.size);
  }
  // Every plex grows by the same sectors, or one would end before the
  // volume does.
  for (LdmDiskRequest& r : requests) r.size = smallest;
  size = GetVolumeSize(volume) + smallest;
  return Common::Error();
}

Common::Error LdmDgAccess::ExtendPlexInPlace(const WiseObject<LdmRecord>& plex, uint32_t plexNumber,
                                             const Requests& requests, const WiseObject<AlignerFactory>& factory) {
  for (const LdmDiskRequest& r : requests) {
    if (r.plexIndex != plexNumber) continue;
    const WiseObject<LdmDisk> disk = FindDiskById(r.diskRid);
    const WiseObject<LdmRecord> sub = plex->GetFirstChild();
    if (!disk || !sub) Ldm::ThrowInternal(COMMON_LINE_TAG);
    LdmRecordData::SubDisk& sd = sub->Data().subDisk;
    const LdmExtent piece = disk->FindFreeExtentAtOfSize(disk->logicalStart + sd.diskStart + sd.size, r.size, factory);
    if (piece.IsEmpty()) return Ldm::MakeError(COMMON_LINE_TAG, kFreeSpaceNotFound, kMsgFreeSpaceNotFound);
    sd.size += piece.Length();
    sd.commitId = NextCommitId();
    disk->UpdateFreeSpaces();
  }
  return Common::Error();
}

Common::Error LdmDgAccess::GrowVolume(const WiseObject<LdmRecord>& volume, uint64_t size, Requests requests,
                                      const WiseObject<VolumeSubdisksMerger>& merger,
                                      const WiseObject<AlignerFactory>& factory) {
  Common::Error error = CheckDisksForAllocation(requests);
  if (error.Failed()) return error;
  BeginChange(volume);
  return Ldm::RollingBack(*this, [&]() -> Common::Error {
    const bool inPlace = HasVolumeFlag23(volume);
    const uint64_t before = GetVolumeSize(volume);
    const uint64_t extra = Extra(size, before);
    const uint64_t stripe = GetVolumeStripeSize(volume);
    const PlexLayout layout = GetPlexLayout(volume);
    // Striped columns share the extra size among the data columns of one
    // plex: the requests over the mirrors' count, not over two.
    const uint64_t column =
        GetColumnSize(GetVolumeType(volume), extra, GetNumberOfMirrors(volume), stripe, requests.size());
    auto fail = [this](const Common::Error& e) {
      RollbackChanges();
      return e;
    };
    uint64_t grown = 0;
    bool first = true;
    for (const auto& byNumber : layout) {
      if (byNumber.second.empty()) continue;
      const WiseObject<LdmRecord> plex = byNumber.second.begin()->first;
      const WiseObject<LdmRecord> sub = plex->GetFirstChild();
      const uint64_t was = sub ? sub->Data().subDisk.size : 0;
      error = inPlace ? ExtendPlexInPlace(plex, byNumber.first, requests, factory)
                      : AddSubdisksForPlex(plex, byNumber.first, column, requests, stripe, factory);
      if (error.Failed()) return fail(error);
      if (inPlace) {
        // A plex that grew by other sectors than the first would end
        // before or after the volume.
        const uint64_t by = (sub ? sub->Data().subDisk.size : 0) - was;
        if (!first && by != grown) return fail(Ldm::MakeError(COMMON_LINE_TAG, kFreeSpaceNotFound, kMsgFreeSpaceNotFound));
        grown = by;
        first = false;
      }
      plex->Data().plex.commitId = NextCommitId();
    }
    RecountVolume(volume);
    if (merger) {
      error = merger->Merge(volume);
      if (error.Failed()) return fail(error);
      RecountVolume(volume);
    }
    LdmRecordData::Volume& v = volume->Data().volume;
    v.commitId = NextCommitId();
    v.size = GetVolumeCapacity(volume);
    v.number80 = 0;
    CommitChanges();
    return Common::Error();
  });
}

}  // namespace Fdisk
