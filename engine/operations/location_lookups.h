#pragma once
// Lookups by place: the size of a portion, the portion that covers a place
// on a device, and the free space that a create request will fill.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class StageImpl;
struct LdmOpRequest2;

namespace Operations {

// Sectors of a plain location's one record, or of a complex location; a
// portion gone throws 0x101C09, one of another location 0x100C06.
uint64_t GetPortionSize(const WeakObject<PortionImpl>& portion);
// The same for the portion of that handle on the stage's computer
// (0x101C05, 0x101C01 when either is not there).
uint64_t GetPortionSize(const StageImpl& stage, const ObjectHandle& computer, const ObjectHandle& portion);

// The lowest-id portion with a location record on the device that covers
// [start, start + size); none throws 0x101C09. A stage that is not there
// throws 0x101C02, a computer gone 0x100C09.
ObjectHandle FindPortionAt(uint32_t stage, const ObjectHandle& computer, const ObjectHandle& device, uint64_t start,
                           uint64_t size);
// The same on a computer already held.
ObjectHandle FindPortionAt(const ComputerImpl& computer, const ObjectHandle& device, uint64_t start, uint64_t size);

// The free portion of the group of "GroupHandle" that receives a new
// volume: on a plain group the free portion that holds ["Start", "Start" +
// "Size"); on a dynamic-disk group its free portion when the requests of
// "OpRequest2" (or else "Size") fit it. Empty when nothing fits.
WiseObject<PortionImpl> FindFreeSpace(const ComputerImpl& computer, const NamedVars::VarContainer& parameters);

// A copy of the bag that names its target portion: one that has
// "PortionHandle" is returned as it is; otherwise the free space found is
// stored as "PortionHandle" and "PortionID" (none: 0x101C12).
NamedVars::VarContainer ResolveCreateTarget(const StageImpl& stage, const NamedVars::VarContainer& parameters);

// A copy of the bag whose "PortionHandle" names the free space it
// designates, stored again as "PortionHandle" and "PortionID"; a bag
// without one is returned as it is. A computer gone throws 0x101C05, a
// handle that names no free space 0x101C12, a read-only variable 0x100801.
NamedVars::VarContainer ConvertHandleParameters(const StageImpl& stage, const NamedVars::VarContainer& parameters);

// Whether [begin, end) holds [innerBegin, innerEnd); an empty range at the
// begin of an empty one counts.
bool RangeContains(uint64_t begin, uint64_t end, uint64_t innerBegin, uint64_t innerEnd);

// The size a dynamic-disk request asks for: the two words after its disk.
uint64_t GetRequestSize(const LdmOpRequest2& request);

}  // namespace Operations
}  // namespace Fdisk
