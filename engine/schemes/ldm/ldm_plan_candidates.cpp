// The selections over the planners' candidate list.
#include "engine/schemes/ldm/ldm_plan_candidates.h"

namespace Fdisk {

namespace {

// Searches, splits and marks the candidate list, and converts it into requests. The functions
// communicate through the Selected mark: the searches skip marked entries, ChooseColumnDisks sets
// the marks, and AssignPlexNumbers and CandidatesToRequests act on marked entries alone. Size is
// compared as free space while disks are chosen and is overwritten when plexes are numbered, so
// choosing has to come first.
template <class Better>
LdmCandidateList::iterator FindFree(LdmCandidateList& list, Better better) {
  auto found = list.end();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (!it->Selected && (found == list.end() || better(it->Size, found->Size))) found = it;
  return found;
}

}  // namespace

LdmCandidateList::iterator FindLargestFreeCandidate(LdmCandidateList& list) {
  return FindFree(list, [](uint64_t a, uint64_t b) { return a > b; });
}

LdmCandidateList::iterator FindSmallestFreeCandidate(LdmCandidateList& list) {
  return FindFree(list, [](uint64_t a, uint64_t b) { return a < b; });
}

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

// Replaces the plan instead of adding to it; a list without selected entries leaves it empty.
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

bool ChooseColumnDisks(LdmCandidateList& list, uint64_t total, uint32_t stripeSize, uint32_t minColumns,
                       uint32_t maxColumns, uint32_t parityColumns, uint32_t strategy, uint64_t& perColumn,
                       uint32_t& columns) {
  columns = minColumns;
  perColumn = 0;
  if (minColumns == 0) return true;
  // Failure leaves no marks behind, so a later conversion of the list cannot pick up a half-made
  // choice.
  auto clear = [&] {
    for (LdmSpaceCandidate& c : list) c.Selected = false;
    return false;
  };
  if (minColumns > maxColumns) return clear();
  const bool down = (strategy & 2) != 0;
  for (uint64_t step = 0; step <= static_cast<uint64_t>(maxColumns - minColumns); ++step) {
    const uint32_t n = down ? maxColumns - static_cast<uint32_t>(step) : minColumns + static_cast<uint32_t>(step);
    columns = n;
    const uint32_t unit = stripeSize * (n - parityColumns);
    // For total 1024, stripe size 128 and 4 columns without parity, the unit is 512 and each
    // column gets 256. A unit of 0 skips the division.
    perColumn = unit == 0 ? 0 : total / unit * stripeSize;
    uint32_t count = 0;
    for (LdmSpaceCandidate& c : list) {
      c.Selected = c.Size >= perColumn;
      count += c.Selected ? 1 : 0;
    }
    if (count < n) continue;
    if ((strategy & 1) != 0) {
      // Best fit: drop the largest (the last of equal sizes) until n remain.
      while (count > n) {
        auto largest = list.end();
        // `>=` moves on to the later of equal sizes: from 50, 80 and 80 with n = 2 the second 80
        // is dropped. `count` exceeds n here, so a marked entry exists and `largest` is valid
        // after the search.
        for (auto it = list.begin(); it != list.end(); ++it)
          if (it->Selected && (largest == list.end() || it->Size >= largest->Size)) largest = it;
        largest->Selected = false;
        --count;
      }
    } else {
      uint32_t kept = 0;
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
      // Columns of one plex share a number and are told apart by their position among the selected
      // entries.
      c.PlexNumber = plexCounter;
      c.Index = selected;
    }
    ++selected;
  }
  ++plexCounter;
  return selected;
}

}  // namespace Fdisk
