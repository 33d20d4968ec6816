#pragma once
// Where a new dynamic volume goes when its caller names no disks: the
// candidate list the planners share (one entry per disk, or per free extent
// for a restricted simple volume) and the placement of each volume kind.
#include <cstdint>
#include <list>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "engine/schemes/ldm/ldm_volume_types.h"

namespace Fdisk {

class AlignerFactory;
class LdmDgAccess;

struct LdmSpaceCandidate {
  uint64_t DiskId = 0;
  bool Selected = false;
  // The disk's usable free space, later the sectors taken.
  uint64_t Size = 0;
  uint32_t PlexNumber = 0;
  uint32_t Index = 0;
};
using LdmCandidateList = std::list<LdmSpaceCandidate>;

// The planners' refusal: "Not enough data to create an LDM auto request."
Common::Error LdmPlannerError(uint64_t lineTag);

// The unselected candidate with the greatest (smallest) size, the first of
// equal sizes; end() when none is left.
LdmCandidateList::iterator FindLargestFreeCandidate(LdmCandidateList& list);
LdmCandidateList::iterator FindSmallestFreeCandidate(LdmCandidateList& list);
// Copies in list order.
LdmCandidateList SelectedCandidates(const LdmCandidateList& list);
LdmCandidateList UnselectedCandidates(const LdmCandidateList& list);
// One plan entry per selected candidate, in list order.
void CandidatesToRequests(const LdmCandidateList& list, std::vector<LdmSpaceRequest>& plan);
// Picks the column count (tried upwards, downwards with strategy bit 1) and
// the candidates that hold a column each; false with nothing selected when
// no count fits. The caller gives a stripe size above 0.
bool ChooseColumnDisks(LdmCandidateList& list, uint64_t total, uint32_t stripeSize, uint32_t minColumns,
                       uint32_t maxColumns, uint32_t parityColumns, uint32_t strategy, uint64_t& perColumn,
                       uint32_t& columns);
// Sizes and numbers the selected candidates: one plex per candidate for a
// mirror, one plex of columns otherwise. Returns how many were selected.
uint32_t AssignPlexNumbers(LdmCandidateList& list, uint64_t size, LdmVolType kind, uint32_t& plexCounter);

// The plan of a new volume of `kind` over the group's Dynamic and Stalled
// disks; strategy bit 0 best fit, bit 1 even spread (spanned) or most
// columns first (striped). The plan is written only on success.
Common::Error PlanLdmNewVolume(const LdmDgAccess& group, LdmVolType kind, uint64_t size, uint32_t numberOfMirrors,
                               uint32_t stripeSize, uint32_t strategy, std::vector<LdmSpaceRequest>& plan,
                               WiseObject<AlignerFactory> factory);

}  // namespace Fdisk
