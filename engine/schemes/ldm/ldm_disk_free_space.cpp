// The free-space entry points of a dynamic disk.
#include <algorithm>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

// A disk of another kind keeps the list it had, and the callers below then work on that one. A
// dynamic disk whose group is gone throws before freeSpaces is touched.
void LdmDisk::UpdateFreeSpaces() {
  if (kind != kDynamic) return;
  WiseObject<LdmDgAccess> group = groupLink.LockOrThrow(COMMON_LINE_TAG);
  freeSpaces = ComputeFreeSpaces(*group, diskRecordId, logicalStart, logicalSize);
}

// Starts from the whole public region as one free extent and cuts out each sub-disk, so a disk
// without sub-disks comes out as a single extent.
LdmFreeSpaceList LdmDisk::ComputeFreeSpaces(const LdmDgAccess& group, uint64_t diskRid, uint64_t logicalFirst,
                                            uint64_t logicalLength) {
  LdmFreeSpaceList list;
  uint32_t sectorSize = 0;
  bool found = false;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    if (d->diskRecordId != diskRid) continue;
    sectorSize = static_cast<uint32_t>(d->GetSectorSize());
    found = true;
    break;
  }
  // Without the disk there is no sector size to measure 1 MiB by.
  if (!found || sectorSize == 0) return list;
  list.Init(LdmExtent{logicalFirst, logicalFirst + logicalLength, sectorSize});
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kSubDisk || r->Data().subDisk.diskRid != diskRid) continue;
    // Sub-disk starts count from the public region, list extents from the start of the disk: with
    // logicalFirst 63, a sub-disk at 2048 of size 4096 takes out [2111, 6207).
    const uint64_t first = logicalFirst + r->Data().subDisk.diskStart;
    list.Subtract(LdmExtent{first, first + r->Data().subDisk.size, sectorSize});
  }
  return list;
}

// The aligner is built for the live device, so the aligned searches below throw for a disk that is
// not here.
WiseObject<PSAligner> LdmDisk::CreateAligner(const WiseObject<AlignerFactory>& factory) const {
  WiseObject<SimpleDisk> disk = device.Lock();
  if (!factory || !disk) Ldm::ThrowInternal(COMMON_LINE_TAG);
  return factory->CreateAligner(*disk);
}

LdmFreeSpaceList LdmDisk::GetFreeSpaces() {
  UpdateFreeSpaces();
  return freeSpaces;
}

uint64_t LdmDisk::GetTotalFreeSpace(uint64_t granularity, const WiseObject<AlignerFactory>& factory) {
  UpdateFreeSpaces();
  return freeSpaces.TotalAligned(granularity, CreateAligner(factory));
}

LdmExtent LdmDisk::FindFreeExtentAt(uint64_t sector, const WiseObject<AlignerFactory>& factory) {
  UpdateFreeSpaces();
  return freeSpaces.FindAt(sector, CreateAligner(factory));
}

LdmExtent LdmDisk::FindFreeExtentAt(uint64_t sector) {
  UpdateFreeSpaces();
  // Passing a NoneAligner does away with the factory and the live device that CreateAligner
  // insists on.
  return freeSpaces.FindAt(sector, WiseObject<PSAligner>(new NoneAligner(WiseObject<PSAligner>())));
}

LdmExtent LdmDisk::FindFreeExtentAtOfSize(uint64_t sector, uint64_t size, const WiseObject<AlignerFactory>& factory) {
  UpdateFreeSpaces();
  return freeSpaces.FindAtOfSize(sector, size, CreateAligner(factory));
}

std::vector<LdmExtent> LdmDisk::AllocateFreeSpace(uint64_t size, uint64_t granularity,
                                                  const WiseObject<AlignerFactory>& factory, const LdmExtent& window) {
  UpdateFreeSpaces();
  // Allocate works on the copy, so freeSpaces still shows the space as the group's records give
  // it.
  LdmFreeSpaceList copy = freeSpaces;
  return copy.Allocate(size, granularity, CreateAligner(factory), window);
}

std::map<uint64_t, LdmFreeSpaceList> LdmDisk::ComputeGroupFreeSpaces(const LdmDgAccess& group) {
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> used;
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kSubDisk) continue;
    const LdmRecordData::SubDisk& sd = r->Data().subDisk;
    used[sd.diskRid].emplace_back(sd.diskStart, sd.diskStart + sd.size);
  }
  std::map<uint64_t, LdmFreeSpaceList> out;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    const uint32_t sectorSize = static_cast<uint32_t>(d->GetSectorSize());
    // A disk without a live device gets no entry at all, and a record id that already has a list
    // keeps it.
    if (sectorSize == 0 || out.count(d->diskRecordId)) continue;
    LdmFreeSpaceList& list = out[d->diskRecordId];
    std::vector<std::pair<uint64_t, uint64_t>>& runs = used[d->diskRecordId];
    std::sort(runs.begin(), runs.end());
    // The gaps between the sorted runs, clipped to the public region.
    const uint64_t first = d->logicalStart, end = d->logicalStart + d->logicalSize;
    // With a region of [100, 1100) and runs (0, 200) and (300, 400), the cursor goes from 100 to
    // 300, the gap [300, 400) is added, the cursor moves to 500, and the tail [500, 1100) follows
    // after the loop.
    uint64_t cursor = first;
    for (const auto& run : runs) {
      const uint64_t runFirst = first + run.first, runEnd = first + run.second;
      if (runFirst > cursor) list.AppendExtent(LdmExtent{cursor, std::min(runFirst, end), sectorSize});
      // The maximum keeps the cursor from moving back when a run lies inside an earlier, longer
      // one; moving back would show used sectors as free.
      cursor = std::max(cursor, runEnd);
      if (cursor >= end) break;
    }
    if (cursor < end) list.AppendExtent(LdmExtent{cursor, end, sectorSize});
  }
  return out;
}

}  // namespace Fdisk
