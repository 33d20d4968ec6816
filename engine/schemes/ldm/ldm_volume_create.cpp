// New volumes of a disk group: the checks of a create request, the space it
// takes on each disk, and the volume, plex and sub-disk records made for it.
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
using Ldm::RollingBack;

// Layouts whose sub-disks are spread over numbered columns. The answer decides whether requests
// get column numbers, whether a granularity reaches the sub-disk allocation and whether the end of
// a plex is measured per column.
bool IsStriped(LdmVolType t) {
  return t == LdmVolType::kStripe || t == LdmVolType::kRaid5 || t == LdmVolType::kRaid5NT4 || t == LdmVolType::kRaid01;
}

// Placement window of a request as the allocator takes it: empty for none.
LdmExtent WindowOf(const LdmDiskRequest& request) {
  // The length alone decides: with length 0 the start is ignored. Start 1000 and length 500 give
  // the extent from 1000 to 1500.
  if (request.windowLength == 0) return LdmExtent{};
  return LdmExtent{request.windowStart, request.windowStart + request.windowLength, 0};
}

uint64_t TotalLength(const std::vector<LdmExtent>& extents) {
  uint64_t total = 0;
  for (const LdmExtent& e : extents) total += e.Length();
  return total;
}

}  // namespace

// Numbers the columns in request order, counting separately for each plex. For kRaid01 with plex
// indexes 0, 0, 1, 1 the columns become 0, 1, 0, 1; layouts that are not striped get column 0
// throughout.
void LdmDgAccess::AssignColumnIndexes(LdmVolType layout, Requests& requests) {
  std::map<uint32_t, uint32_t> next;
  for (LdmDiskRequest& r : requests) {
    r.columnIndex = 0;
    uint32_t& n = next[r.plexIndex];
    if (IsStriped(layout)) r.columnIndex = n++;
  }
}

// Zero from the caller means the default of 128 for a striped layout. It has to be resolved before
// CheckCreateVolume, which refuses any value but 128 for kStripe and kRaid5.
uint64_t LdmDgAccess::GetEffectiveStripeSize(LdmVolType layout, uint64_t stripeSize) {
  if (!IsStriped(layout)) return 0;
  return stripeSize == 0 ? 128 : stripeSize;
}

// Rounds the size up to whole rows of stripes and returns the share of one data column. For kRaid5
// with size 1000, stripe 128 and 3 requests, d is 2 and u is 256, so 1000 becomes 1024 and each
// column 512. kMirror returns the size unrounded, as each copy holds all of it; the concatenated
// layouts return 0, which AddSubdisksForPlex takes as "keep the request's own size".
uint64_t LdmDgAccess::GetColumnSize(LdmVolType layout, uint64_t size, uint32_t mirrors, uint64_t stripeSize,
                                    uint64_t requestCount) {
  uint64_t d = 0;
  switch (layout) {
    case LdmVolType::kStripe: d = requestCount; break;
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: d = requestCount > 0 ? requestCount - 1 : 0; break;
    // Four requests with one mirror give 2 data columns. The cast widens before the addition, so
    // the largest mirrors value cannot wrap to a divisor of zero.
    case LdmVolType::kRaid01: d = requestCount / (static_cast<uint64_t>(mirrors) + 1); break;
    case LdmVolType::kMirror: return size;
    default: return 0;
  }
  const uint64_t u = d * stripeSize;
  // Zero data columns or a zero stripe size ends here, before either could become a divisor below.
  if (u == 0) return 0;
  return (size + u - 1) / u * u / d;
}

// CreatePlexes asks this to decide whether more than one plex is allowed. A layout that is not
// listed throws instead of passing as unmirrored, so a new layout must be added here.
bool LdmDgAccess::IsMirroredType(LdmVolType layout) {
  switch (layout) {
    case LdmVolType::kMirror:
    case LdmVolType::kRaid01: return true;
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kStripe:
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: return false;
    default: Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
  }
}

// Removes the first request for the disk from the caller's list; further requests for the same
// disk stay for later calls. Without a match the list is unchanged and a default request comes
// back.
LdmDiskRequest LdmDgAccess::TakeRequestForDisk(Requests& requests, uint64_t diskRid) {
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (it->diskRid != diskRid) continue;
    // Copied before the erase, which invalidates the iterator and the element behind it.
    const LdmDiskRequest taken = *it;
    requests.erase(it);
    return taken;
  }
  return LdmDiskRequest{};
}

LdmDiskRequest LdmDgAccess::TakeFirstRequest(Requests& requests) {
  if (requests.empty()) return LdmDiskRequest{};
  const LdmDiskRequest taken = requests.front();
  requests.erase(requests.begin());
  return taken;
}

// Counts dynamic disks only. A stalled disk adds nothing, in line with PlanVolumeSpace, which
// refuses to place a volume on one.
uint64_t LdmDgAccess::GetGroupFreeSpace(uint64_t granularity, const WiseObject<AlignerFactory>& factory) const {
  uint64_t total = 0;
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d->kind == LdmDisk::kDynamic) total += d->GetTotalFreeSpace(granularity, factory);
  return total;
}

// The first request that fails decides the error. Each disk must be known both as a disk object
// and as a record, because AddSubdisksForRequest needs the two together.
Common::Error LdmDgAccess::CheckDisksForAllocation(const Requests& requests) const {
  if (requests.empty()) return MakeError(COMMON_LINE_TAG, 0x109009, 2526);
  for (const LdmDiskRequest& r : requests) {
    const WiseObject<LdmDisk> disk = FindDiskById(r.diskRid);
    if (!disk) return MakeError(COMMON_LINE_TAG, 0x10900C, 2561);
    if (!FindRecordById(r.diskRid)) return MakeError(COMMON_LINE_TAG, 0x109007, 2585);
    switch (disk->kind) {
      case LdmDisk::kDynamic:
      // A stalled disk passes this check; it is PlanVolumeSpace that turns it down, with its own
      // message.
      case LdmDisk::kStalled: break;
      case LdmDisk::kMissing: return MakeError(COMMON_LINE_TAG, 0x10900D, 2551);
      case LdmDisk::kIncompatible: return MakeError(COMMON_LINE_TAG, 0x109005, 2683);
      case LdmDisk::kCorrupted: return MakeError(COMMON_LINE_TAG, 0x109002, 2471);
      default: return MakeError(COMMON_LINE_TAG, 0x1090D5, 2525);
    }
  }
  return Common::Error();
}

// Tests the number of requests first, then the rules of the layout, then the disks, and reports
// the first failure. Sizes and free space play no part here; they are the business of
// PlanVolumeSpace.
Common::Error LdmDgAccess::CheckCreateVolume(LdmVolType layout, uint32_t mirrors, uint64_t stripeSize,
                                             const Requests& requests) const {
  const size_t n = requests.size();
  if (n == 0) return MakeError(COMMON_LINE_TAG, 0x109022, 2623);
  if (n > 32) return MakeError(COMMON_LINE_TAG, 0x109023, 2624);
  // The wrong-count failures of the layouts share one code and differ in message and trace text.
  auto count = [](const char* trace, uint32_t message) {
    Ldm::Trace(trace);
    return MakeError(COMMON_LINE_TAG, 0x10900E, message);
  };
  switch (layout) {
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
      if (n != 1) return count("CreateVolume: wrong parameter -  too many disks for SIMPLE volume", 2540);
      break;
    case LdmVolType::kSpanned:
      if (n < 2) return count("CreateVolume: wrong parameter - spanned volume required at least 2 disks", 2543);
      break;
    case LdmVolType::kStripe:
      if (stripeSize != 128) return MakeError(COMMON_LINE_TAG, 0x109026, 2627);
      if (n < 2) return count("CreateVolume: wrong parameter - stripped volume require at least 2 disks", 2544);
      break;
    case LdmVolType::kMirror:
      if (mirrors == 0) return MakeError(COMMON_LINE_TAG, 0x10902A, 2630);
      if (n < 2) return count("CreateVolume: wrong parameter - mirrored volume require at least 2 disks", 2545);
      break;
    case LdmVolType::kRaid5:
      if (stripeSize != 128) return MakeError(COMMON_LINE_TAG, 0x10902E, 2634);
      // Zero requests were refused above, so this catches exactly one disk, while two disks fall
      // to the next check and get message 2546.
      if (n < 2) return MakeError(COMMON_LINE_TAG, 0x10902F, 2635);
      if (n < 3) return count("CreateVolume: wrong parameter - RAID-5 volume require at least 3 disks", 2546);
      break;
    case LdmVolType::kRaid5NT4:
      if (n < 3) return count("CreateVolume: wrong parameter - RAID-5 volume require at least 3 disks", 2546);
      break;
    case LdmVolType::kRaid01:
      if (n < 4) return count("CreateVolume: wrong parameter - RAID0+1 volume require at least 4 disks", 2547);
      if (n % 2 != 0) return count("CreateVolume: wrong parameter - RAID0+1 volume required even number of disks", 2548);
      break;
    default: return count("CreateVolume: wrong parameter - Unknown volume type", 2549);
  }
  Common::Error error = CheckDisksForAllocation(requests);
  if (error.Failed())
    Ldm::Trace("CreateVolume: bad one or more disk types: basis, missing, corrupted DB, unsupported DB version");
  return error;
}

// Asks the disk for extents but makes no records, so planning can use it as a probe. An unknown
// disk throws, since callers are expected to have looked it up already.
std::vector<LdmExtent> LdmDgAccess::AllocateOnDisk(const LdmDiskRequest& request, uint64_t size, uint64_t granularity,
                                                   const WiseObject<AlignerFactory>& factory) const {
  const WiseObject<LdmDisk> disk = FindDiskById(request.diskRid);
  if (!disk) Ldm::ThrowInternal(COMMON_LINE_TAG);
  return disk->AllocateFreeSpace(size, granularity, factory, WindowOf(request));
}

// Returns how much of the wanted size can be had. Wanting 5000 with 3000 free gives 3000 without
// asking the allocator; otherwise the answer is the sum of the extents it returns, which callers
// must use in place of the wanted figure.
uint64_t LdmDgAccess::GetAllocatableSize(const LdmDiskRequest& request, uint64_t wanted, uint64_t free,
                                         uint64_t granularity, const WiseObject<AlignerFactory>& factory) const {
  if (wanted == 0 || free == 0) return 0;
  if (wanted > free) return free;
  return TotalLength(AllocateOnDisk(request, wanted, granularity, factory));
}

// Finds the disk that limits a layout with equal columns. The strict comparison keeps the first of
// equals: free sizes 500, 300, 300 give index 1. An unknown disk counts as having nothing free. An
// empty list also returns 0, so the caller must rule it out before indexing.
size_t LdmDgAccess::FindSmallestFreeDisk(const Requests& requests, uint64_t granularity,
                                         const WiseObject<AlignerFactory>& factory) const {
  size_t best = 0;
  uint64_t least = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const WiseObject<LdmDisk> disk = FindDiskById(requests[i].diskRid);
    const uint64_t free = disk ? disk->GetTotalFreeSpace(granularity, factory) : 0;
    if (i == 0 || free < least) {
      best = i;
      least = free;
    }
  }
  return best;
}

// Turns a wish into a plan without making records: size, layout and the request sizes are
// rewritten to what the disks can give, and the caller must go on with the new values. A spanned
// request can be rewritten even when the result is an error.
Common::Error LdmDgAccess::PlanVolumeSpace(LdmVolType& layout, uint64_t& size, uint32_t mirrors, uint64_t granularity,
                                           Requests& requests, const WiseObject<AlignerFactory>& factory) {
  if (size == 0) return MakeError(COMMON_LINE_TAG, 0x109021, 2622);
  if (requests.empty()) return MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
  std::vector<uint64_t> free(requests.size(), 0);
  for (size_t i = 0; i < requests.size(); ++i) {
    const WiseObject<LdmDisk> disk = FindDiskById(requests[i].diskRid);
    if (!disk) {
      Ldm::Trace("CreateVolume: wrong parameter - can't find disk with specified RID in group");
      return MakeError(COMMON_LINE_TAG, 0x10900C, 2561);
    }
    if (disk->kind == LdmDisk::kMissing) return MakeError(COMMON_LINE_TAG, 0x10900D, 2552);
    if (disk->kind == LdmDisk::kStalled) {
      Ldm::Trace("CreateVolume: group state - can't create volume on stalled disk, reactivate disk first");
      return MakeError(COMMON_LINE_TAG, 0x10900A, 2674);
    }
    free[i] = disk->GetTotalFreeSpace(granularity, factory);
    // A full disk is fatal except for a spanned volume, where its request simply ends up with size
    // 0 and is dropped below.
    if (free[i] == 0 && layout != LdmVolType::kSpanned) {
      Ldm::Trace("CreateVolume: space allocation - free space on one of selected disks is less that selected");
      return MakeError(COMMON_LINE_TAG, 0x10900B, 2578);
    }
  }
  const uint64_t n = requests.size();
  switch (layout) {
    case LdmVolType::kSimpleRestricted: {
      const std::vector<LdmExtent> extents = AllocateOnDisk(requests[0], size, granularity, factory);
      // This layout must lie in one piece, so space split over several extents is refused just
      // like no space at all.
      if (extents.size() != 1) {
        Ldm::Trace("CreateVolume: space allocation - disk have no free space totally");
        return MakeError(COMMON_LINE_TAG, 0x10900B, 2574);
      }
      size = requests[0].size = extents[0].Length();
      return Common::Error();
    }
    case LdmVolType::kSimple:
      size = requests[0].size = GetAllocatableSize(requests[0], size, free[0], granularity, factory);
      return Common::Error();
    case LdmVolType::kSpanned: {
      // Spanned space is handed out greedily in request order, each disk taking what it can of the
      // remainder.
      uint64_t remaining = size, total = 0;
      for (size_t i = 0; i < requests.size(); ++i) {
        LdmDiskRequest& r = requests[i];
        // A request size of 0 means no limit of its own. For size 1000 and requests of 600 and 0,
        // the first disk is asked for 600 and, if it gives them, the second for 400.
        const uint64_t want = r.size == 0 || r.size > remaining ? remaining : r.size;
        r.size = GetAllocatableSize(r, want, free[i], granularity, factory);
        // The min keeps the unsigned remainder from wrapping below zero should the allocator
        // return more than was wanted. Once it reaches 0, later requests get size 0 and are
        // erased.
        remaining -= std::min(r.size, remaining);
        total += r.size;
      }
      size = total;
      requests.erase(std::remove_if(requests.begin(), requests.end(), [](const LdmDiskRequest& r) { return r.size == 0; }),
                     requests.end());
      // With a single disk left there is nothing to span, so the caller's layout changes to
      // kSimple.
      if (requests.size() <= 1) layout = LdmVolType::kSimple;
      if (requests.empty()) return MakeError(COMMON_LINE_TAG, 0x10900B, 2579);
      return Common::Error();
    }
    case LdmVolType::kStripe:
    case LdmVolType::kMirror:
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4:
    case LdmVolType::kRaid01: {
      // The granularity serves as the stripe size here. For kRaid5 with size 1000, granularity 128
      // and 3 disks, c is 512; if the fullest disk has 384 free, every request gets 384 and the
      // volume size becomes 768.
      const uint64_t c = GetColumnSize(layout, size, mirrors, granularity, n);
      const size_t smallest = FindSmallestFreeDisk(requests, granularity, factory);
      const uint64_t a = GetAllocatableSize(requests[smallest], c, free[smallest], granularity, factory);
      for (LdmDiskRequest& r : requests) r.size = a;
      // The reported size is usable space: mirror copies and the parity share are left out. The
      // default branch serves the two RAID-5 layouts.
      switch (layout) {
        case LdmVolType::kStripe: size = a * n; break;
        case LdmVolType::kMirror: size = a; break;
        case LdmVolType::kRaid01: size = a * (n / (static_cast<uint64_t>(mirrors) + 1)); break;
        default: size = a * (n - 1); break;
      }
      return Common::Error();
    }
    default: return Common::Error();
  }
}

// Makes one plex for each distinct plex index and returns them keyed by it, which is how
// AddSubdisksForPlex later finds the matching requests. Indexes 0, 0, 1, 1 give two plexes, each
// told of 2 requests. No requests give an empty map.
std::map<uint32_t, WiseObject<LdmRecord>> LdmDgAccess::CreatePlexes(const WiseObject<LdmRecord>& volume,
                                                                    LdmVolType layout, uint64_t stripeSize,
                                                                    const Requests& requests) {
  std::map<uint32_t, uint32_t> perPlex;
  for (const LdmDiskRequest& r : requests) ++perPlex[r.plexIndex];
  if (!IsMirroredType(layout) && perPlex.size() >= 2)
    Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
  std::map<uint32_t, WiseObject<LdmRecord>> plexes;
  for (const auto& p : perPlex) {
    WiseObject<LdmRecord> plex = NewPlexRecord(volume, layout, stripeSize, p.second);
    plex->Data().plex.commitId = NextCommitId();
    plex->SetChangedMark(1);
    plexes[p.first] = plex;
  }
  return plexes;
}

// A nonzero override replaces the size of each request of this plex; zero keeps the planned sizes.
// On an error the sub-disks already added remain, so the caller has to roll back.
Common::Error LdmDgAccess::AddSubdisksForPlex(const WiseObject<LdmRecord>& plex, uint32_t plexIndex,
                                              uint64_t sizeOverride, Requests& requests, uint64_t granularity,
                                              const WiseObject<AlignerFactory>& factory) {
  const WiseObject<LdmRecord> volume = plex->GetParent();
  // Stripe granularity matters only where columns are striped; other layouts are allocated without
  // it.
  if (!volume || !IsStriped(GetVolumeType(volume))) granularity = 0;
  for (LdmDiskRequest& r : requests) {
    if (r.plexIndex != plexIndex) continue;
    if (sizeOverride != 0) r.size = sizeOverride;
    Common::Error error = AddSubdisksForRequest(plex, r, granularity, factory);
    if (error.Failed()) return error;
  }
  return Common::Error();
}

Common::Error LdmDgAccess::AddSubdisksForRequest(const WiseObject<LdmRecord>& plex, const LdmDiskRequest& request,
                                                 uint64_t granularity, const WiseObject<AlignerFactory>& factory) {
  const WiseObject<LdmDisk> disk = FindDiskById(request.diskRid);
  const WiseObject<LdmRecord> diskRecord = FindRecordById(request.diskRid);
  if (!disk || !diskRecord) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const std::vector<LdmExtent> extents = disk->AllocateFreeSpace(request.size, granularity, factory, WindowOf(request));
  // A shortfall is refused before the first sub-disk record is made, while a surplus is accepted
  // and recorded in full.
  if (TotalLength(extents) < request.size) return MakeError(COMMON_LINE_TAG, 0x10900F, 2522);
  // New extents continue where the plex or column ends now. On an end of 1000, extents of 300 and
  // 200 get offsets 1000 and 1300.
  uint64_t offset = GetPlexEnd(plex, request.columnIndex);
  for (const LdmExtent& e : extents) {
    // Extents count from the start of the physical disk, sub-disk records from the disk's
    // logicalStart, hence the subtraction.
    WiseObject<LdmRecord> sub =
        NewSubDiskRecord(diskRecord, plex, e.start - disk->logicalStart, e.Length(), offset, request.columnIndex);
    sub->SetChangedMark(1);
    offset += e.Length();
  }
  // Refreshed once the records exist, so that the space just taken is accounted for before another
  // request for the same disk.
  disk->UpdateFreeSpaces();
  return Common::Error();
}

// Makes the records for a request that is already settled: neither CheckCreateVolume nor
// PlanVolumeSpace is called here. The requests come by value because their sizes may be
// overwritten on the way.
Common::Error LdmDgAccess::CreateVolume(LdmVolType layout, uint64_t size, uint32_t mirrors, uint64_t stripeSize,
                                        Requests requests, uint32_t partitionType,
                                        const WiseObject<AlignerFactory>& factory, const uint8_t guid[16],
                                        InternalID* objectId) {
  // Opened before the first record is made; the returns below close it with CommitChanges on
  // success or RollbackChanges on error.
  BeginChange(WiseObject<LdmRecord>());
  return RollingBack(*this, [&]() -> Common::Error {
    const WiseObject<LdmRecord> volume = NewVolumeRecord(layout, size, partitionType, guid);
    volume->SetChangedMark(1);
    const std::map<uint32_t, WiseObject<LdmRecord>> plexes = CreatePlexes(volume, layout, stripeSize, requests);
    RecountVolume(volume);
    // A volume record without plexes is no volume: it goes again.
    if (plexes.empty()) {
      RollbackChanges();
      return MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
    }
    // Takes the count over all plexes, since GetColumnSize itself divides by the number of copies
    // for kRaid01.
    const uint64_t c = GetColumnSize(layout, size, mirrors, stripeSize, requests.size());
    for (const auto& p : plexes) {
      Common::Error error = AddSubdisksForPlex(p.second, p.first, c, requests, stripeSize, factory);
      if (error.Failed()) {
        RollbackChanges();
        return error;
      }
    }
    // Counted again because the sub-disks were added after the first count.
    RecountVolume(volume);
    LdmRecordData::Volume& v = volume->Data().volume;
    v.commitId2 = NextCommitId();
    v.commitId = NextCommitId();
    // The final size comes from the sub-disks and replaces the requested one, which rounding to
    // stripes may have raised.
    v.size = GetVolumeCapacity(volume);
    if (objectId != nullptr) *objectId = volume->GetObjectId();
    CommitChanges();
    Ldm::Trace("CreateVolume: success");
    return Common::Error();
  });
}

// The last sub-disk is the one with the highest volume offset, not the last in the list, so the
// whole list is walked. An empty plex gives a null object.
WiseObject<LdmRecord> LdmDgAccess::GetLastSubdisk(const WiseObject<LdmRecord>& plex) const {
  WiseObject<LdmRecord> last;
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling())
    if (!last || s->Data().subDisk.volumeOffset > last->Data().subDisk.volumeOffset) last = s;
  return last;
}

// In a striped plex the offsets of each column start from 0 on their own, so only sub-disks of the
// same column may be compared.
WiseObject<LdmRecord> LdmDgAccess::GetLastSubdiskOfColumn(const WiseObject<LdmRecord>& plex, uint32_t column) const {
  WiseObject<LdmRecord> last;
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling()) {
    if (s->Data().subDisk.column != column) continue;
    if (!last || s->Data().subDisk.volumeOffset > last->Data().subDisk.volumeOffset) last = s;
  }
  return last;
}

// The first sub-disk found on the disk decides. The result is signed so that -1 can mean none;
// test it before casting to a column number.
int32_t LdmDgAccess::GetColumnOfDisk(const WiseObject<LdmRecord>& plex, uint64_t diskRid) const {
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling()) {
    const WiseObject<LdmRecord> disk = s->GetDisk();
    if (disk && disk->GetRid() == diskRid) return static_cast<int32_t>(s->Data().subDisk.column);
  }
  return -1;
}

// Gives the offset at which the next sub-disk has to start. Layouts that are not striped ignore
// the column. An empty plex or column gives 0; a last sub-disk at 1000 with size 500 gives 1500.
uint64_t LdmDgAccess::GetPlexEnd(const WiseObject<LdmRecord>& plex, uint32_t column) const {
  const WiseObject<LdmRecord> volume = plex->GetParent();
  const WiseObject<LdmRecord> last =
      volume && IsStriped(GetVolumeType(volume)) ? GetLastSubdiskOfColumn(plex, column) : GetLastSubdisk(plex);
  return last ? last->Data().subDisk.volumeOffset + last->Data().subDisk.size : 0;
}

// Puts a volume exactly on the given sectors, with one plex and one sub-disk. The allocator is not
// asked and the range is not compared with free space, so the caller answers for it.
Common::Error LdmDgAccess::CreateVolumeStrictlyByPartition(const WiseObject<LdmDisk>& disk, uint64_t firstSector,
                                                           uint64_t size, uint32_t partitionType,
                                                           const uint8_t guid[16], InternalID* objectId,
                                                           uint32_t flags) {
  const WiseObject<LdmRecord> volume = NewVolumeRecord(LdmVolType::kSimpleRestricted, size, partitionType, guid);
  volume->Data().volume.flags = flags;
  volume->SetChangedMark(1);
  // Handed out before the disk record is checked, so the id counts only if the method succeeds.
  if (objectId != nullptr) *objectId = volume->GetObjectId();
  const WiseObject<LdmRecord> plex = NewPlexRecord(volume, LdmVolType::kSimpleRestricted, 0, 0);
  plex->SetChangedMark(1);
  const WiseObject<LdmRecord> diskRecord = FindRecordById(disk->diskRecordId);
  // By now the volume and plex records exist, which is why this failure has to roll back before
  // returning.
  if (!diskRecord || diskRecord->GetKind() != LdmRecordData::kDisk) {
    Ldm::Trace("CreateVolumeStrictlyByPartitition - internal - Can't find Disk Record for Rid = %x",
               static_cast<uint32_t>(disk->diskRecordId));
    RollbackChanges();
    return MakeError(COMMON_LINE_TAG, 0x109007, 2585);
  }
  // The first sector is absolute and the record relative: sector 2111 on a disk with logicalStart
  // 63 is stored as 2048.
  NewSubDiskRecord(diskRecord, plex, firstSector - disk->logicalStart, size, 0, 0)->SetChangedMark(1);
  RecountVolume(volume);
  plex->Data().plex.commitId = NextCommitId();
  disk->UpdateFreeSpaces();
  volume->Data().volume.commitId2 = NextCommitId();
  volume->Data().volume.commitId = NextCommitId();
  Ldm::Trace("CreateVolumeStrictlyByPartition: success");
  CommitChanges();
  return Common::Error();
}

// Goes bottom up: each plex recounts its sub-disks before the volume recounts its plexes.
void LdmDgAccess::RecountVolume(const WiseObject<LdmRecord>& volume) {
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) LdmRecord::RecountChildren(p);
  LdmRecord::RecountChildren(volume);
}

// Looks at the first plex only, as further plexes are copies and add no capacity. Three kRaid5
// columns of 512 give 2 * 512 = 1024.
uint64_t LdmDgAccess::GetVolumeCapacity(const WiseObject<LdmRecord>& volume) const {
  const WiseObject<LdmRecord> plex = volume->GetFirstChild();
  if (!plex) return 0;
  std::map<uint32_t, uint64_t> columns;
  for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling())
    columns[s->Data().subDisk.column] += s->Data().subDisk.size;
  if (columns.empty()) return 0;
  const uint64_t m = columns.size();
  // The lowest column stands for all, which holds as long as columns are equal in size.
  // Concatenated layouts keep everything in column 0, so there it is the whole sum.
  const uint64_t t = columns.begin()->second;
  switch (GetVolumeType(volume)) {
    case LdmVolType::kStripe:
    case LdmVolType::kRaid01: return m * t;
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kMirror: return t;
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: return (m - 1) * t;
    default: return 0;
  }
}

// Widens a range by the free extent found at its end and never shrinks it: 100 to 200 with free
// space from 200 to 300 becomes 100 to 300. The word is passed through unchanged.
LdmWordRange LdmDgAccess::ExtendToFreeExtent(const WiseObject<LdmDisk>& disk, uint64_t first, uint64_t end,
                                             uint32_t word) const {
  const LdmExtent free = disk->FindFreeExtentAt(end);
  if (free.IsEmpty()) return LdmWordRange{first, end, word};
  return LdmWordRange{std::min(first, free.start), std::max(end, free.end), word};
}

}  // namespace Fdisk
