// The automatic placement of a new dynamic volume and the candidate list it
// shares with the other planners.
#include "engine/schemes/ldm/ldm_placement.h"

#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

// Places a new volume by turning the group's dynamic and stalled disks into a list of candidates,
// marking some as selected and copying those into the caller's plan. PlanLdmNewVolume picks a
// planner by volume kind and converts the list once that planner succeeds. Within a planner, Size
// first means what a disk has free and later what it must give, so fitting has to be finished
// before sizes are assigned. The striped planners let ChooseColumnDisks fix the column count and
// mark disks, then AssignPlexNumbers sizes and numbers whatever is marked.
constexpr uint32_t kNoAutoData = 0x109017;
constexpr uint32_t kNoDiskFound = 0x1090C5;
constexpr uint32_t kNoSpace = 0x1090C6;
constexpr uint32_t kNoDisks = 0x1090C7;
constexpr uint32_t kNoAutoDataText = 7730;
constexpr uint32_t kNoDiskFoundText = 7731;
constexpr uint32_t kNoSpaceText = 7732;
constexpr uint32_t kNoDisksText = 7733;

Common::Error NoDiskFound(uint64_t tag) { return Ldm::MakeError(tag, kNoDiskFound, kNoDiskFoundText); }
Common::Error NoSpace(uint64_t tag) { return Ldm::MakeError(tag, kNoSpace, kNoSpaceText); }
Common::Error NoDisks(uint64_t tag) { return Ldm::MakeError(tag, kNoDisks, kNoDisksText); }

bool Qualifies(const LdmDisk& disk) { return disk.kind == LdmDisk::kDynamic || disk.kind == LdmDisk::kStalled; }

LdmSpaceCandidate NewCandidate(const LdmDisk& disk, uint64_t size) {
  LdmSpaceCandidate c;
  c.DiskId = disk.diskRecordId;
  c.Size = size;
  return c;
}

// One candidate per qualifying disk whose usable free space (in units of
// `unit`) is above `atLeast`, or at least `atLeast` when `inclusive`.
LdmCandidateList DiskCandidates(const LdmDgAccess& group, uint64_t unit, const WiseObject<AlignerFactory>& factory,
                                uint64_t atLeast, bool inclusive, uint64_t& total, uint32_t* eligible = nullptr) {
  LdmCandidateList list;
  // `total` is reset here and sums the listed candidates, while `eligible` is added to, so its
  // caller must start it at 0.
  total = 0;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    if (!Qualifies(*d)) continue;
    // Counted before the space test, so PlanMirror can tell a group with too few disks from one
    // where no disk has room.
    if (eligible) ++*eligible;
    const uint64_t free = d->GetTotalFreeSpace(unit, factory);
    if (free == 0 || (inclusive ? free < atLeast : free <= atLeast)) continue;
    list.push_back(NewCandidate(*d, free));
    total += free;
  }
  return list;
}

// The unselected candidates by size, ascending or descending, list order
// kept among equal sizes: the order repeated smallest (largest) searches
// would visit them in, found in one sort.
std::vector<LdmCandidateList::iterator> FreeBySize(LdmCandidateList& list, bool largestFirst) {
  // Iterators are sorted instead of the list itself, because plans are written in list order.
  // std::list iterators stay valid while callers change Selected and Size.
  std::vector<LdmCandidateList::iterator> order;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (!it->Selected) order.push_back(it);
  std::stable_sort(order.begin(), order.end(), [largestFirst](LdmCandidateList::iterator a, LdmCandidateList::iterator b) {
    return largestFirst ? a->Size > b->Size : a->Size < b->Size;
  });
  return order;
}

void Select(LdmCandidateList::iterator c, uint64_t size) {
  c->Selected = true;
  c->Size = size;
}

// The first (best fit: the smallest) unselected candidate that holds `r`,
// starting from `first`, which holds it.
LdmCandidateList::iterator ChooseHolder(LdmCandidateList& list, LdmCandidateList::iterator first, uint64_t r,
                                        bool bestFit) {
  LdmCandidateList::iterator choice = first;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Selected || it->Size < r) continue;
    if (bestFit) {
      // The strict comparison keeps the earlier candidate among equal sizes.
      if (it->Size < choice->Size) choice = it;
    } else {
      return it;
    }
  }
  return choice;
}

Common::Error PlanSimple(const LdmDgAccess& group, bool restricted, uint64_t size, uint32_t strategy,
                         const WiseObject<AlignerFactory>& factory, LdmCandidateList& list) {
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    if (!Qualifies(*d)) continue;
    const uint64_t free = d->GetTotalFreeSpace(0, factory);
    if (free == 0 || free < size) continue;
    // An unrestricted volume may be pieced together from all free space of one disk, while a
    // restricted one needs a single aligned extent. Free extents of 30 and 50 pass for size 60 in
    // the first case (80 in total) and give no candidate in the second.
    if (!restricted) {
      list.push_back(NewCandidate(*d, free));
      continue;
    }
    // The free space list is read directly below, so it is refreshed first. One disk can add
    // several candidates here, one for each extent that is long enough.
    d->UpdateFreeSpaces();
    const LdmFreeSpaceList aligned = d->freeSpaces.Align(d->CreateAligner(factory));
    for (const LdmExtent& e : aligned.Extents())
      if (e.Length() >= size) list.push_back(NewCandidate(*d, e.Length()));
  }
  if (list.empty()) return NoDiskFound(COMMON_LINE_TAG);
  auto chosen = (strategy & 1) != 0 ? FindSmallestFreeCandidate(list) : list.begin();
  Select(chosen, size);
  return Common::Error();
}

Common::Error PlanSpanned(const LdmDgAccess& group, uint64_t size, uint32_t strategy,
                          const WiseObject<AlignerFactory>& factory, LdmCandidateList& list) {
  uint64_t total = 0;
  list = DiskCandidates(group, 0, factory, 0, false, total);
  if (list.empty()) return NoDisks(COMMON_LINE_TAG);
  if (size > total) return NoSpace(COMMON_LINE_TAG);
  if ((strategy & 2) != 0) {
    // Even spread from the smallest disk up; each step's remainder stays
    // with the disk of that step.
    uint64_t n = list.size(), r = size;
    // Smallest first, so that what a small disk cannot take moves on to larger ones. Size 75 over
    // 10, 40 and 50: the share is 25 but the first gives its 10; then 65 / 2 + 1 = 33 from the
    // second and 32 from the last.
    for (LdmCandidateList::iterator c : FreeBySize(list, false)) {
      c->Selected = true;
      const uint64_t share = r / n + r % n;
      if (c->Size >= share) c->Size = share;
      if (n == 1) break;
      r -= c->Size;
      --n;
      // With fewer sectors than disks the first share takes everything: size 2 over 3 disks gives
      // 0 + 2. Stopping here keeps the remaining disks from being selected for no sectors.
      if (r == 0) break;
    }
    return Common::Error();
  }
  uint64_t r = size;
  const std::vector<LdmCandidateList::iterator> largest = FreeBySize(list, true);
  size_t next = 0;
  // Takes the largest disks whole until one can hold the rest. For size 130 over 100, 60 and 40,
  // the 100 is used up and 30 remain; ChooseHolder then places them on the first unselected disk
  // in list order that fits, or on the 40 with best fit.
  while (next < largest.size() && largest[next]->Size < r) {
    largest[next]->Selected = true;
    r -= largest[next]->Size;
    ++next;
  }
  if (next == largest.size()) return NoSpace(COMMON_LINE_TAG);
  Select(ChooseHolder(list, largest[next], r, (strategy & 1) != 0), r);
  return Common::Error();
}

Common::Error PlanMirror(const LdmDgAccess& group, uint64_t size, uint32_t mirrors, uint32_t strategy,
                         const WiseObject<AlignerFactory>& factory, LdmCandidateList& list) {
  // One plex more than the mirrors asked for, widened first so that the addition cannot wrap in 32
  // bits.
  const uint64_t k = static_cast<uint64_t>(mirrors) + 1;
  uint64_t total = 0;
  uint32_t eligible = 0;
  list = DiskCandidates(group, 0, factory, size, true, total, &eligible);
  if (k > eligible) return NoDisks(COMMON_LINE_TAG);
  // Each listed disk already holds `size`, so this is true just when the list is empty and `size`
  // is above 0.
  if (size > total) return NoSpace(COMMON_LINE_TAG);
  // Fewer disks hold the whole size than the volume has plexes: a shorter
  // plan would lose a requested mirror.
  if (list.size() < k) return NoDisks(COMMON_LINE_TAG);
  if ((strategy & 1) != 0) {
    // Indexing up to k is valid because the list was checked to hold at least k entries. Plex
    // numbers still follow list order, not size: with 80, 50 and 60 free and k = 2, the 50 becomes
    // plex 0 and the 60 plex 1.
    const std::vector<LdmCandidateList::iterator> smallest = FreeBySize(list, false);
    for (uint64_t i = 0; i < k; ++i) smallest[i]->Selected = true;
  } else {
    uint64_t i = 0;
    for (auto it = list.begin(); it != list.end() && i < k; ++it, ++i) it->Selected = true;
  }
  uint32_t plex = 0;
  AssignPlexNumbers(list, size, LdmVolType::kMirror, plex);
  return Common::Error();
}

Common::Error PlanStriped(const LdmDgAccess& group, LdmVolType kind, uint64_t size, uint32_t stripeSize,
                          uint32_t strategy, const WiseObject<AlignerFactory>& factory, LdmCandidateList& list) {
  const bool parity = kind != LdmVolType::kStripe;
  const uint32_t least = parity ? 3 : 2;
  uint64_t total = 0;
  list = DiskCandidates(group, stripeSize, factory, 0, false, total);
  if (list.size() < least) return NoDisks(COMMON_LINE_TAG);
  // A first test on raw space. Room for the parity column is judged in ChooseColumnDisks, which
  // derives the column size from one data column fewer.
  if (size > total) return NoSpace(COMMON_LINE_TAG);
  uint64_t perColumn = 0;
  uint32_t columns = 0;
  if (!ChooseColumnDisks(list, size, stripeSize, least, static_cast<uint32_t>(list.size()), parity ? 1 : 0, strategy,
                         perColumn, columns))
    return NoSpace(COMMON_LINE_TAG);
  uint32_t plex = 0;
  AssignPlexNumbers(list, perColumn, kind, plex);
  return Common::Error();
}

// Builds the plexes one after another from a shrinking pool. The first plex settles the column
// count and the others must match it; if one of them cannot, the whole attempt is dropped and
// restarted from `all` with a narrower range of counts.
Common::Error PlanRaid01(const LdmDgAccess& group, uint64_t size, uint32_t mirrors, uint32_t stripeSize,
                         uint32_t strategy, const WiseObject<AlignerFactory>& factory, LdmCandidateList& list) {
  const uint64_t k = static_cast<uint64_t>(mirrors) + 1;
  uint64_t total = 0;
  const LdmCandidateList all = DiskCandidates(group, stripeSize, factory, 0, false, total);
  if (2 * k > all.size()) return NoDisks(COMMON_LINE_TAG);
  if (k * size > total) return NoSpace(COMMON_LINE_TAG);
  // Each plex needs disks of its own, so the count is capped by an equal split: 7 disks for 2
  // plexes allow at most 3 columns. The check for 2 * k disks above keeps this at 2 or more.
  uint32_t maxColumns = static_cast<uint32_t>(all.size() / k);
  uint32_t minColumns = 2;
  for (;;) {
    LdmCandidateList chosen, rest = all;
    uint32_t counter = 0, lower = minColumns, upper = maxColumns;
    uint64_t p = 0;
    while (p < k) {
      uint64_t perColumn = 0;
      uint32_t columns = 0;
      if (!ChooseColumnDisks(rest, size, stripeSize, lower, upper, 0, strategy, perColumn, columns)) break;
      AssignPlexNumbers(rest, perColumn, LdmVolType::kRaid01, counter);
      // The selected entries are copied out before `rest` is reduced to the unselected ones, so no
      // entry serves two plexes.
      chosen.splice(chosen.end(), SelectedCandidates(rest));
      lower = upper = columns;
      rest = UnselectedCandidates(rest);
      ++p;
    }
    if (p == k) {
      list = std::move(chosen);
      return Common::Error();
    }
    // Removes the count that was tried first, from the end where ChooseColumnDisks starts with the
    // same strategy bit. The range shrinks on each failed attempt, so the loop ends.
    if ((strategy & 2) != 0) {
      --maxColumns;
    } else {
      ++minColumns;
    }
    if (minColumns > maxColumns) return NoSpace(COMMON_LINE_TAG);
  }
}

// An unset `found` is tested before `better` runs, so end() is not dereferenced. Callers pass
// strict comparisons, which leaves the first of equal sizes in place.
template <class Better>
LdmCandidateList::iterator FindFree(LdmCandidateList& list, Better better) {
  auto found = list.end();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (!it->Selected && (found == list.end() || better(it->Size, found->Size))) found = it;
  return found;
}

}  // namespace

Common::Error LdmPlannerError(uint64_t lineTag) { return Ldm::MakeError(lineTag, kNoAutoData, kNoAutoDataText); }

LdmCandidateList::iterator FindLargestFreeCandidate(LdmCandidateList& list) {
  return FindFree(list, [](uint64_t a, uint64_t b) { return a > b; });
}

LdmCandidateList::iterator FindSmallestFreeCandidate(LdmCandidateList& list) {
  return FindFree(list, [](uint64_t a, uint64_t b) { return a < b; });
}

// The copies keep their Selected mark, which CandidatesToRequests needs when PlanRaid01 hands over
// a list assembled from them.
LdmCandidateList SelectedCandidates(const LdmCandidateList& list) {
  LdmCandidateList out;
  for (const LdmSpaceCandidate& c : list)
    if (c.Selected) out.push_back(c);
  return out;
}

LdmCandidateList UnselectedCandidates(const LdmCandidateList& list) {
  LdmCandidateList out;
  for (const LdmSpaceCandidate& c : list)
    if (!c.Selected) out.push_back(c);
  return out;
}

void CandidatesToRequests(const LdmCandidateList& list, std::vector<LdmSpaceRequest>& plan) {
  plan.clear();
  for (const LdmSpaceCandidate& c : list) {
    if (!c.Selected) continue;
    LdmSpaceRequest r;
    r.DiskId = c.DiskId;
    r.Size = c.Size;
    r.PlexNumber = c.PlexNumber;
    r.Index = c.Index;
    plan.push_back(r);
  }
}

// For each column count, derives the column size, marks the candidates that can hold it and trims
// the surplus down to that count. `perColumn` and `columns` also change on failed tries, so they
// count as a result only when true is returned.
bool ChooseColumnDisks(LdmCandidateList& list, uint64_t total, uint32_t stripeSize, uint32_t minColumns,
                       uint32_t maxColumns, uint32_t parityColumns, uint32_t strategy, uint64_t& perColumn,
                       uint32_t& columns) {
  columns = minColumns;
  perColumn = 0;
  // Zero columns succeed at once and leave the Selected marks as they were.
  if (minColumns == 0) return true;
  auto clear = [&] {
    for (LdmSpaceCandidate& c : list) c.Selected = false;
    return false;
  };
  if (minColumns > maxColumns) return clear();
  const bool down = (strategy & 2) != 0;
  // A 64-bit step cannot wrap, even over the full 32-bit range of counts.
  for (uint64_t step = 0; step <= static_cast<uint64_t>(maxColumns - minColumns); ++step) {
    const uint32_t n = down ? maxColumns - static_cast<uint32_t>(step) : minColumns + static_cast<uint32_t>(step);
    columns = n;
    const uint32_t unit = stripeSize * (n - parityColumns);
    // Rounds down to whole stripe rows: total 1000, stripe size 128 and 3 columns with one parity
    // give a unit of 256, so 3 rows and 384 per column.
    perColumn = unit == 0 ? 0 : total / unit * stripeSize;
    uint32_t count = 0;
    for (LdmSpaceCandidate& c : list) {
      // Assigns both true and false, which wipes the marks of the previous column count.
      c.Selected = c.Size >= perColumn;
      count += c.Selected ? 1 : 0;
    }
    if (count < n) continue;
    if ((strategy & 1) != 0) {
      // Best fit: the largest go first, the last of equal sizes before the
      // others, until n remain; that keeps the n first by ascending size.
      std::vector<LdmCandidateList::iterator> marked;
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->Selected) marked.push_back(it);
      std::stable_sort(marked.begin(), marked.end(),
                       [](LdmCandidateList::iterator a, LdmCandidateList::iterator b) { return a->Size < b->Size; });
      for (size_t i = n; i < marked.size(); ++i) marked[i]->Selected = false;
    } else {
      uint32_t kept = 0;
      // `kept` advances for selected entries alone, thanks to the short circuit, so the first n in
      // list order stay.
      for (LdmSpaceCandidate& c : list)
        if (c.Selected && ++kept > n) c.Selected = false;
    }
    return true;
  }
  return clear();
}

uint32_t AssignPlexNumbers(LdmCandidateList& list, uint64_t size, LdmVolType kind, uint32_t& plexCounter) {
  uint32_t selected = 0;
  for (LdmSpaceCandidate& c : list) {
    if (!c.Selected) continue;
    c.Size = size;
    if (kind == LdmVolType::kMirror) {
      c.PlexNumber = plexCounter++;
    } else {
      c.PlexNumber = plexCounter;
      c.Index = selected;
    }
    ++selected;
  }
  // PlanRaid01 passes one counter through all its plexes; this step gives the next plex a new
  // number, while the columns of one plex share theirs and differ by Index.
  ++plexCounter;
  return selected;
}

Common::Error PlanLdmNewVolume(const LdmDgAccess& group, LdmVolType kind, uint64_t size, uint32_t numberOfMirrors,
                               uint32_t stripeSize, uint32_t strategy, std::vector<LdmSpaceRequest>& plan,
                               WiseObject<AlignerFactory> factory) {
  LdmCandidateList list;
  Common::Error error;
  switch (kind) {
    case LdmVolType::kSimpleRestricted: error = PlanSimple(group, true, size, strategy, factory, list); break;
    case LdmVolType::kSimple: error = PlanSimple(group, false, size, strategy, factory, list); break;
    case LdmVolType::kSpanned: error = PlanSpanned(group, size, strategy, factory, list); break;
    case LdmVolType::kMirror: error = PlanMirror(group, size, numberOfMirrors, strategy, factory, list); break;
    case LdmVolType::kStripe:
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: error = PlanStriped(group, kind, size, stripeSize, strategy, factory, list); break;
    case LdmVolType::kRaid01:
      error = PlanRaid01(group, size, numberOfMirrors, stripeSize, strategy, factory, list);
      break;
    default: return LdmPlannerError(COMMON_LINE_TAG);
  }
  // A planner can fail after it has filled `list`, so the return has to come before the
  // conversion, which clears the caller's plan.
  if (error.Failed()) return error;
  CandidatesToRequests(list, plan);
  return Common::Error();
}

}  // namespace Fdisk
