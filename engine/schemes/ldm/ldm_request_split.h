#pragma once
// The split and mirror-break requests of the dynamic-disk driver's create
// entry. Both run after the entry's common start (the lower layer bound,
// the request marked in progress) and answer every Fdisk::Error as their
// result with a free placeholder portion.
#include "engine/core/base/named_vars.h"
#include "engine/schemes/ldm/ldm_driver.h"

namespace Fdisk {
namespace PS {

// "Split" true: the volume the bag names keeps "Size" sectors, a new volume
// takes the rest. Without "Size" refused with 0x109009, nothing changed.
PortionResult RunLdmSplitRequest(LdmDriver& driver, const NamedVars::VarContainer& bag);
// "BreakMirror" true: the plex "PlexIndex" names becomes a volume of its own.
PortionResult RunLdmBreakMirrorRequest(LdmDriver& driver, const NamedVars::VarContainer& bag);
// The layer's portion of `luid` after the rebuild, else a free placeholder.
Portion LdmPortionOfVolume(const LdmDriver& driver, uint32_t luid);

}  // namespace PS
}  // namespace Fdisk
