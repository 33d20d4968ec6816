// The plex planner: where a new mirror plex goes when the caller names no
// disks. The plex copies the shape of the volume's first plex.
#include <algorithm>
#include <set>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_plan.h"

namespace Fdisk {

namespace {

using Record = WiseObject<LdmRecord>;

// Even spread from the smallest disk up; each step's remainder stays with
// the disk of that step.
void SpreadEvenly(LdmCandidateList& list, uint64_t size) {
  // A zero size returns before any candidate is selected.
  if (size == 0) return;
  uint64_t k = list.size(), remaining = size;
  for (;;) {
    auto c = FindSmallestFreeCandidate(list);
    if (c == list.end()) return;
    c->Selected = true;
    // The share is the even part plus the whole remainder, so what is left divides evenly: a size
    // of 10 over 3 disks gives 10 / 3 + 10 % 3 = 4, then 3 and 3. A disk smaller than its share
    // gives all it has, and the shortfall passes to the disks still to come.
    const uint64_t share = remaining / k + remaining % k;
    if (c->Size >= share) c->Size = share;
    remaining -= c->Size;
    if (k == 1) return;
    --k;
    // The size can run out before the disks do: 4 over 5 disks gives the first a share of 0 + 4 if
    // it has the room, and the rest stay unselected.
    if (remaining == 0) return;
  }
}

// Takes whole disks, largest first, until one left can hold the rest alone. That piece goes to the
// first such disk in list order, or with bestFit to the smallest. For disks of 50, 40 and 30 and a
// size of 70, the 50 goes whole and the last 20 lands on the 40, or with bestFit on the 30.
void FillLargestFirst(LdmCandidateList& list, uint64_t size, bool bestFit) {
  uint64_t remaining = size;
  auto c = FindLargestFreeCandidate(list);
  while (c != list.end() && c->Size < remaining) {
    c->Selected = true;
    remaining -= c->Size;
    c = FindLargestFreeCandidate(list);
  }
  if (c == list.end()) return;
  auto last = c;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Selected || it->Size < remaining) continue;
    if (!bestFit) {
      last = it;
      break;
    }
    if (it->Size < last->Size) last = it;
  }
  last->Selected = true;
  last->Size = remaining;
}

}  // namespace

// `plan` is filled in the last step, so a refusal on the way leaves it as the caller passed it.
Common::Error PlanLdmMirrorPlex(const LdmDgAccess& group, WiseObject<LdmRecord> volume,
                                const std::vector<LdmSpaceRequest>& restriction, uint32_t autoStrategy,
                                std::vector<LdmSpaceRequest>& plan, WiseObject<AlignerFactory> factory) {
  if (!factory || !volume) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const Record first = volume->GetFirstChild();
  if (!first) return LdmPlannerError(COMMON_LINE_TAG);
  // Disks that hold part of the volume and still have free space; the candidate loop skips them,
  // which keeps the new copy off a disk that carries an old one.
  std::set<uint64_t> own;
  std::set<uint32_t> numbers;
  for (Record plex = first; plex; plex = plex->GetNextSibling()) {
    if (!plex->GetFirstChild()) return LdmPlannerError(COMMON_LINE_TAG);
    const uint64_t stripe = plex->Data().plex.stripeSize;
    for (Record p = plex->GetFirstChild(); p; p = p->GetNextSibling()) {
      const WiseObject<LdmDisk> d = LdmDiskOfSubdisk(group, p);
      if (!d || own.count(d->diskRecordId)) continue;
      if (d->GetTotalFreeSpace(stripe, factory) > 0) own.insert(d->diskRecordId);
    }
    numbers.insert(plex->GetPlexNumber());
  }
  // The lowest unused number from 1: plexes 1 and 3 give 2. A name without a dash counts as 0 and
  // blocks nothing.
  uint32_t number = 1;
  while (numbers.count(number)) ++number;

  const uint64_t firstStripe = first->Data().plex.stripeSize;
  LdmCandidateList list;
  uint64_t total = 0;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    if (d->kind != LdmDisk::kDynamic && d->kind != LdmDisk::kStalled) continue;
    const uint64_t f = d->GetTotalFreeSpace(firstStripe, factory);
    if (f == 0 || own.count(d->diskRecordId)) continue;
    if (!restriction.empty() &&
        std::none_of(restriction.begin(), restriction.end(),
                     [&](const LdmSpaceRequest& r) { return r.DiskId == d->diskRecordId; }))
      continue;
    LdmSpaceCandidate c;
    c.DiskId = d->diskRecordId;
    c.Size = f;
    list.push_back(c);
    total += f;
  }

  const LdmVolType kind = group.GetVolumeType(volume);
  switch (kind) {
    case LdmVolType::kStripe:
    case LdmVolType::kRaid01: {
      const uint32_t columns = first->Data().plex.columnCount;
      const uint64_t length = group.GetColumnLength(first);
      // `length` is one column's, so 3 columns of 100 need 300 in total. ChooseColumnDisks must
      // still find room column by column.
      if (firstStripe == 0 || total < columns * length) return LdmPlannerError(COMMON_LINE_TAG);
      uint64_t perColumn = 0;
      uint32_t chosen = 0;
      if (!ChooseColumnDisks(list, columns * length, static_cast<uint32_t>(firstStripe), columns, columns, 0,
                             autoStrategy, perColumn, chosen))
        return LdmPlannerError(COMMON_LINE_TAG);
      AssignPlexNumbers(list, perColumn, kind, number);
      break;
    }
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple:
    case LdmVolType::kSpanned:
    case LdmVolType::kMirror: {
      const uint64_t size = group.GetColumnLength(first);
      if (total < size) return LdmPlannerError(COMMON_LINE_TAG);
      // Bit 2 wins over bit 1, which matters only when filling largest first.
      if ((autoStrategy & 2) != 0)
        SpreadEvenly(list, size);
      else
        FillLargestFirst(list, size, (autoStrategy & 1) != 0);
      uint32_t index = 1;
      for (LdmSpaceCandidate& c : list) {
        if (!c.Selected) continue;
        c.Index = index++;
        c.PlexNumber = number;
      }
      break;
    }
    default:
      return LdmPlannerError(COMMON_LINE_TAG);
  }
  CandidatesToRequests(list, plan);
  return Common::Error();
}

}  // namespace Fdisk
