// The grow planner: how many sectors each disk gives to which plex when a
// volume grows without named disks.
#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_plan.h"

namespace Fdisk {

namespace {

using Record = WiseObject<LdmRecord>;
using Factory = WiseObject<AlignerFactory>;

// Works out how far a volume can grow and which disks supply the sectors. PlanLdmVolumeGrow
// computes the missing sectors and hands them to a planner for the volume's kind, which walks
// plexes and sub-disks, finds each disk through LdmDiskOfSubdisk and collects free space as
// candidates. The outcome has three forms: an error, success with a plan, or success with the plan
// and size left alone when the layout offers no room. Except for mirrored stripes, a plan may
// reach less than was asked, and `size` then reports what it reaches.
bool Listed(const LdmCandidateList& list, uint64_t id) {
  for (const LdmSpaceCandidate& c : list)
    if (c.DiskId == id) return true;
  return false;
}

LdmSpaceCandidate Candidate(uint64_t id, uint64_t size, uint32_t plex, bool selected) {
  LdmSpaceCandidate c;
  c.DiskId = id;
  c.Size = size;
  c.PlexNumber = plex;
  c.Selected = selected;
  return c;
}

// The aligned free extent that holds the first sector after the sub-disk.
uint64_t FreeBehind(LdmDisk& disk, const Record& sub, const Factory& factory) {
  const LdmRecordData::SubDisk& sd = sub->Data().subDisk;
  // diskStart counts from the disk's logicalStart, so the two are added: 2048 + 1000 + 500 looks
  // up sector 3548 for a sub-disk of 500 sectors.
  return disk.FindFreeExtentAt(disk.logicalStart + sd.diskStart + sd.size, factory).Length();
}

uint64_t PlannedTotal(const LdmCandidateList& list) {
  uint64_t sum = 0;
  for (const LdmSpaceCandidate& c : list)
    if (c.Selected) sum += c.Size;
  return sum;
}

Common::Error PlanSimple(const LdmDgAccess& group, const Record& volume, LdmVolType kind, uint64_t current,
                         uint64_t delta, uint64_t& size, bool modifyVolumeType, uint32_t strategy,
                         std::vector<LdmSpaceRequest>& plan, const Factory& factory) {
  const Record plex = volume->GetFirstChild();
  const Record p0 = plex ? plex->GetFirstChild() : plex;
  // The disk of the first sub-disk sets the sector size that other disks must match, so the plan
  // cannot go on without it.
  const WiseObject<LdmDisk> d0 = p0 ? LdmDiskOfSubdisk(group, p0) : WiseObject<LdmDisk>();
  if (!d0) return LdmPlannerError(COMMON_LINE_TAG);
  const uint64_t sectorSize = d0->GetSectorSize();
  const bool retained = group.HasVolumeFlag23(volume);
  const uint64_t behind = retained ? FreeBehind(*d0, p0, factory) : 0;
  // With this flag the volume grows in place, directly behind its first sub-disk. No room there is
  // not an error: the plan and `size` stay as they are.
  if (retained && behind == 0) return Common::Error();
  // When the first disk is full, growth would need another disk. A volume that is not spanned yet
  // may take that step only if the caller allows its type to change.
  if (kind != LdmVolType::kSpanned && d0->GetTotalFreeSpace(0, factory) == 0 && !modifyVolumeType)
    return LdmPlannerError(COMMON_LINE_TAG);
  if (retained) {
    LdmSpaceRequest r;
    r.DiskId = d0->diskRecordId;
    r.Size = std::min(delta, behind);
    plan.assign(1, r);
    size = current + r.Size;
    return Common::Error();
  }
  // The volume's own disks first, then the others in the group's order.
  const uint32_t plexNumber = plex->GetPlexNumber();
  LdmCandidateList own;
  for (Record p = p0; p && delta > 0; p = p->GetNextSibling()) {
    const WiseObject<LdmDisk> d = LdmDiskOfSubdisk(group, p);
    // Several sub-disks can lie on one disk, whose free space must be counted once. A disk that
    // cannot be found or has another sector size is passed over, not treated as an error.
    if (!d || d->GetSectorSize() != sectorSize || Listed(own, d->diskRecordId)) continue;
    const uint64_t f = d->GetTotalFreeSpace(0, factory);
    if (f == 0) continue;
    // These entries are final at once: they carry the sectors to take and are already selected,
    // and `delta` keeps what is still missing.
    const uint64_t take = std::min(delta, f);
    delta -= take;
    own.push_back(Candidate(d->diskRecordId, take, plexNumber, true));
  }
  if (delta > 0) {
    LdmCandidateList others;
    uint64_t total = 0;
    for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
      if (d->GetSectorSize() != sectorSize) continue;
      if (d->kind != LdmDisk::kDynamic && d->kind != LdmDisk::kStalled) continue;
      if (Listed(own, d->diskRecordId)) continue;
      const uint64_t f = d->GetTotalFreeSpace(0, factory);
      if (f == 0) continue;
      others.push_back(Candidate(d->diskRecordId, f, 0, false));
      total += f;
    }
    if (total > 0) {
      // Caps the rest at what the other disks have, so a shortage shortens the growth instead of
      // failing. With 70 missing and disks of 50 and 40, the 50 is taken whole and 20 come from
      // the 40.
      uint64_t r = std::min(total, delta);
      auto c = FindLargestFreeCandidate(others);
      while (c != others.end() && c->Size < r) {
        // The mark also drives the loop, since the next search skips selected entries and so
        // returns the next largest.
        c->Selected = true;
        r -= c->Size;
        c = FindLargestFreeCandidate(others);
      }
      if (c != others.end() && r > 0) {
        // `c` already holds the rest and is the starting choice. Without best fit the first
        // unselected disk in group order that fits replaces it; with best fit a strictly smaller
        // one does.
        auto last = c;
        for (auto it = others.begin(); it != others.end(); ++it) {
          if (it->Selected || it->Size < r) continue;
          if ((strategy & 1) == 0) {
            last = it;
            break;
          }
          if (it->Size < last->Size) last = it;
        }
        last->Selected = true;
        last->Size = r;
      }
      own.splice(own.end(), SelectedCandidates(others));
    }
  }
  CandidatesToRequests(own, plan);
  // Summed from the selected entries, so it reports the size actually reached. If no disk had free
  // space, the plan is empty and `size` equals the current size.
  size = current + PlannedTotal(own);
  return Common::Error();
}

Common::Error PlanStriped(const LdmDgAccess& group, const Record& volume, bool parity, uint64_t current,
                          uint64_t delta, uint64_t& size, std::vector<LdmSpaceRequest>& plan, const Factory& factory) {
  const Record plex = volume->GetFirstChild();
  if (!plex || !plex->GetFirstChild()) return LdmPlannerError(COMMON_LINE_TAG);
  const uint64_t stripe = plex->Data().plex.stripeSize;
  LdmCandidateList list;
  for (Record p = plex->GetFirstChild(); p; p = p->GetNextSibling()) {
    const WiseObject<LdmDisk> d = LdmDiskOfSubdisk(group, p);
    if (!d) return LdmPlannerError(COMMON_LINE_TAG);
    if (Listed(list, d->diskRecordId)) continue;
    const uint64_t f = d->GetTotalFreeSpace(stripe, factory);
    if (f > 0) list.push_back(Candidate(d->diskRecordId, f, 0, false));
  }
  const uint64_t n = list.size();
  // Every column has to grow by the same amount on a disk of its own. A full disk, or one that
  // carries two columns, makes the list shorter than the column count, and the call succeeds
  // without a plan.
  if (n == 0 || n != group.GetColumnCount(plex) || (parity && n < 2)) return Common::Error();
  const uint64_t data = parity ? n - 1 : n;
  const uint64_t smallest = FindSmallestFreeCandidate(list)->Size;
  // The disk with the least room limits all columns. RAID-5 on three disks with 100, 80 and 90
  // free and a stripe of 16 has 2 data columns, so at most 160; a delta of 150 is then cut to 128,
  // a multiple of 32, or 64 per disk.
  delta = std::min(delta, data * smallest);
  const uint32_t unit = static_cast<uint32_t>(data) * static_cast<uint32_t>(stripe);
  if (unit != 0) delta -= delta % unit;
  const uint64_t per = delta / data;
  for (LdmSpaceCandidate& c : list) {
    if (c.Size < per) return LdmPlannerError(COMMON_LINE_TAG);
    c.Selected = true;
    c.Size = per;
    c.PlexNumber = plex->GetPlexNumber();
  }
  CandidatesToRequests(list, plan);
  // The parity column takes `per` sectors too, but adds nothing to the volume's size.
  size = current + data * per;
  return Common::Error();
}

Common::Error PlanMirror(const LdmDgAccess& group, const Record& volume, uint64_t current, uint64_t delta,
                         uint64_t& size, std::vector<LdmSpaceRequest>& plan, const Factory& factory) {
  if (!volume->GetFirstChild()) return LdmPlannerError(COMMON_LINE_TAG);
  const bool retained = group.HasVolumeFlag23(volume);
  LdmCandidateList list;
  for (Record plex = volume->GetFirstChild(); plex; plex = plex->GetNextSibling()) {
    if (!plex->GetFirstChild()) return LdmPlannerError(COMMON_LINE_TAG);
    const uint64_t stripe = plex->Data().plex.stripeSize;
    for (Record p = plex->GetFirstChild(); p; p = p->GetNextSibling()) {
      const WiseObject<LdmDisk> d = LdmDiskOfSubdisk(group, p);
      if (!d) return LdmPlannerError(COMMON_LINE_TAG);
      // Here the space behind each sub-disk counts, not the disk's total, so entries are made per
      // sub-disk and the same disk may appear twice.
      if (retained) {
        const uint64_t behind = FreeBehind(*d, p, factory);
        if (behind > 0) list.push_back(Candidate(d->diskRecordId, behind, plex->GetPlexNumber(), false));
        continue;
      }
      if (Listed(list, d->diskRecordId)) continue;
      const uint64_t f = d->GetTotalFreeSpace(stripe, factory);
      if (f > 0) list.push_back(Candidate(d->diskRecordId, f, plex->GetPlexNumber(), false));
    }
  }
  // The plexes must grow alike, so exactly as many candidates as plexes are required. Otherwise
  // the call succeeds without a plan.
  if (list.empty() || list.size() != group.GetNumberOfPlexes(volume)) return Common::Error();
  // The tightest plex decides for all: with 70 and 120 free and a delta of 100, both get 70.
  delta = std::min(delta, FindSmallestFreeCandidate(list)->Size);
  for (LdmSpaceCandidate& c : list) {
    c.Selected = true;
    c.Size = delta;
  }
  CandidatesToRequests(list, plan);
  size = current + delta;
  return Common::Error();
}

// Sizes each plex separately and, unlike the striped planner, does not reduce `delta` to the room
// available: one disk too small for its column refuses the growth. The plan is written after all
// plexes have passed.
Common::Error PlanRaid01(const LdmDgAccess& group, const Record& volume, uint64_t delta,
                         std::vector<LdmSpaceRequest>& plan, const Factory& factory) {
  const Record first = volume->GetFirstChild();
  if (!first || !first->GetNextSibling()) return LdmPlannerError(COMMON_LINE_TAG);
  LdmCandidateList all;
  for (Record plex = first; plex; plex = plex->GetNextSibling()) {
    if (!plex->GetFirstChild()) return LdmPlannerError(COMMON_LINE_TAG);
    const uint64_t stripe = plex->Data().plex.stripeSize;
    LdmCandidateList own;
    for (Record p = plex->GetFirstChild(); p; p = p->GetNextSibling()) {
      const WiseObject<LdmDisk> d = LdmDiskOfSubdisk(group, p);
      if (!d) return LdmPlannerError(COMMON_LINE_TAG);
      if (Listed(own, d->diskRecordId)) continue;
      const uint64_t f = d->GetTotalFreeSpace(stripe, factory);
      if (f > 0) own.push_back(Candidate(d->diskRecordId, f, 0, false));
    }
    if (own.empty()) return Common::Error();
    const uint64_t n = own.size();
    const uint32_t unit = static_cast<uint32_t>(n) * static_cast<uint32_t>(stripe);
    // Cut to whole stripe rows: delta 1000 with 2 columns and a stripe of 128 leaves 768, so 384
    // per column.
    const uint64_t r = unit == 0 ? delta : delta - delta % unit;
    const uint64_t per = r / n;
    for (LdmSpaceCandidate& c : own) {
      if (c.Size < per) return LdmPlannerError(COMMON_LINE_TAG);
      c.Selected = true;
      c.Size = per;
      c.PlexNumber = plex->GetPlexNumber();
    }
    all.splice(all.end(), own);
  }
  CandidatesToRequests(all, plan);
  return Common::Error();
}

}  // namespace

// An empty sub-disk or a missing disk record gives an empty result, which callers must test before
// use.
WiseObject<LdmDisk> LdmDiskOfSubdisk(const LdmDgAccess& group, const WiseObject<LdmRecord>& subDisk) {
  const Record diskRecord = subDisk ? subDisk->GetDisk() : Record();
  return diskRecord ? group.FindDiskById(diskRecord->GetRid()) : WiseObject<LdmDisk>();
}

Common::Error PlanLdmVolumeGrow(const LdmDgAccess& group, WiseObject<LdmRecord> volume, uint64_t& size,
                                bool modifyVolumeType, uint32_t autoStrategy, std::vector<LdmSpaceRequest>& plan,
                                WiseObject<AlignerFactory> factory) {
  if (!factory || !volume) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const uint64_t current = group.GetVolumeSize(volume);
  // Shrinking or keeping the size is refused here, which also keeps the unsigned subtraction below
  // from wrapping and gives the planners a delta above 0.
  if (current >= size) return LdmPlannerError(COMMON_LINE_TAG);
  const uint64_t delta = size - current;
  switch (group.GetVolumeType(volume)) {
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
      return PlanSimple(group, volume, group.GetVolumeType(volume), current, delta, size, modifyVolumeType,
                        autoStrategy, plan, factory);
    case LdmVolType::kStripe:
      return PlanStriped(group, volume, false, current, delta, size, plan, factory);
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4:
      return PlanStriped(group, volume, true, current, delta, size, plan, factory);
    case LdmVolType::kMirror:
      return PlanMirror(group, volume, current, delta, size, plan, factory);
    case LdmVolType::kRaid01:
      // `size` is not passed on, so it keeps the requested value even though the planner rounds
      // each plex down to whole rows.
      return PlanRaid01(group, volume, delta, plan, factory);
    default:
      return LdmPlannerError(COMMON_LINE_TAG);
  }
}

}  // namespace Fdisk
