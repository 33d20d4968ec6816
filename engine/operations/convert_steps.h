#pragma once
// The convert operation's steps over a computer of a stage: the records of
// a disk's volumes, their deletion as a set, their binding to the portions
// that replace them and their creation again as partitions.
#include <map>
#include <set>

#include "engine/core/base/named_vars.h"
#include "engine/core/ghost_states.h"
#include "engine/operations/convert_plan.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

// The non-free, non-raw portions of the map as saved volumes keyed by their
// first sector; a portion on more than one device throws 0x10047F.
SavedVolumeMap CollectSavedVolumes(ComputerImpl& computer, const std::map<InternalID, WeakObject<PortionImpl>>& portions,
                                   PortionImplGhostStateFactory& ghosts);
// Deletes them through the stage's delete operation; the region freed on
// the device, all zero when none.
ExtentRange DeleteSavedVolumes(ComputerImpl& computer, const SavedVolumeMap& volumes, const ObjectHandle& device);
// Binds each volume to the portion now at its planned extent (begin and
// end both); a volume without one keeps an invalid planned handle.
void RebindSavedVolumes(ComputerImpl& computer, SavedVolumeMap& volumes, const ObjectHandle& device);
// Creates the volumes again in start order, each in the free space after
// the one before, and answers them keyed by where they landed. With no
// portion over `target`, or no room after a created one while volumes
// remain, 0x10047F is thrown before the next request.
SavedVolumeMap RecreateVolumes(ComputerImpl& computer, SavedVolumeMap& volumes, ExtentRange target,
                               const ObjectHandle& device, uint32_t exactPlacement, bool noCreateVolume,
                               uint32_t stageMode, const std::set<ObjectHandle>& primaryVolumes,
                               const NamedVars::VarContainer& additional);

}  // namespace Operations
}  // namespace Fdisk
