#pragma once
// Where a grown volume and a new mirror plex take their space when the
// caller names no disks. The planners read the group and change nothing;
// their one failure, 0x109017, comes back as the result.
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_placement.h"

namespace Fdisk {

class AlignerFactory;
class LdmDgAccess;
class LdmDisk;
class LdmRecord;

// The growth of `volume` to `size` sectors; `size` comes back as what the
// plan reaches (left alone for mirrored stripes and without a plan).
// Strategy bit 0: best fit for the last disk of a simple volume.
Common::Error PlanLdmVolumeGrow(const LdmDgAccess& group, WiseObject<LdmRecord> volume, uint64_t& size,
                                bool modifyVolumeType, uint32_t autoStrategy, std::vector<LdmSpaceRequest>& plan,
                                WiseObject<AlignerFactory> factory);

// A new plex shaped like the volume's first one, on disks the volume does
// not use (only those `restriction` names, when it names any). Strategy
// bit 0 best fit, bit 1 even spread over a concatenated plex.
Common::Error PlanLdmMirrorPlex(const LdmDgAccess& group, WiseObject<LdmRecord> volume,
                                const std::vector<LdmSpaceRequest>& restriction, uint32_t autoStrategy,
                                std::vector<LdmSpaceRequest>& plan, WiseObject<AlignerFactory> factory);

// The disk that carries a sub-disk: through its disk record link.
WiseObject<LdmDisk> LdmDiskOfSubdisk(const LdmDgAccess& group, const WiseObject<LdmRecord>& subDisk);

}  // namespace Fdisk
