#pragma once
// Requests one scheme driver makes of another scheme's table on the same
// disk: an MBR twin of a GPT partition (a hybrid MBR entry) and the MBR and
// GPT sides of turning a partition into dynamic-disk space. They never
// touch the other driver's tables: they find it through the director and
// send it the Create, Delete and Change requests an operation would send.
// Edits made before a failure stay in memory; nothing reaches a disk before
// Store.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/platform/disk_range.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace PS {

class DirectorImpl;

// A creation's answer: the record and the id of the new portion (0 = none).
struct CreatedPortion {
  Common::Error error;
  uint32_t id = 0;
};

// "DiskID", "Start", "Size" as [Start, Start + Size) on that disk; a
// missing key fails with the bag's errors.
Platform::DiskRange RangeFromVars(const NamedVars::VarContainer& vars);
// The director's driver of scheme `type` on the disk "DiskID" names
// (absent 0x101C03; no such driver on the disk 0x10047F).
Driver& FindDriverOfDisk(const NamedVars::VarContainer& vars, const DirectorImpl& director, Type type);
// The driver's portions with an extent on `diskId`, under their own ids.
PortionMap PortionsOnDisk(const Driver& driver, uint32_t diskId);
// Those of PortionsOnDisk that meet `range`; each must have exactly one
// extent (else 0x10047F).
PortionMap PortionsInRange(const Driver& driver, const Platform::DiskRange& range);
// The smallest range on `diskId` that holds every extent of `portions`
// there; none gives the empty range at sector 0.
Platform::DiskRange BoundingRange(const PortionMap& portions, uint32_t diskId);
// The one free portion that meets `range`: none 0x103037, several or a
// used one 0x10047F.
Portion FreePortionCovering(const Driver& driver, const Platform::DiskRange& range);
// Whether the driver of `type` already holds a portion exactly over the
// bag's range (a GPT portion with the bag's "PartitionId", another one
// active when "ActiveFlag" asks for it).
bool IsPortionInPlace(const NamedVars::VarContainer& vars, const DirectorImpl& director, Type type);

// The driver's Delete of `portionId`, with the additional operation
// parameters of `vars`.
DeleteResult DeletePortionThrough(Driver& driver, uint32_t portionId, const NamedVars::VarContainer& vars);
// The driver's Change making `portionId` the active partition.
Common::Error SetActiveThrough(DirectorImpl& director, Driver& driver, uint32_t portionId);
// A primary MBR partition of `type` exactly over `range`, in table slot
// `slot` when it is not -1. A used entry in that slot goes first only when
// it lies inside the range and is no protective (0xEE) entry; any other
// entry stays and the new partition takes the slot the table gives it.
CreatedPortion CreateMbrPartitionForRange(Driver& mbr, const Platform::DiskRange& range, uint32_t type,
                                          const NamedVars::VarContainer& vars, int32_t slot);
// A GPT partition of the LDM data type exactly over `range`; nothing for an
// empty range. A failed Create is thrown as its record.
void CreateGptPartitionForRange(Driver& gpt, const Platform::DiskRange& range, const NamedVars::VarContainer& vars);

// The MBR twin of the GPT partition over the bag's range: the protective
// entry shrinks to end before it, other MBR entries in the range go, and a
// primary entry of the type "FSType" gives takes its place ("SlotIndex" 0
// is refused with 0x100404).
Common::Error MakeHybridMbrEntry(NamedVars::VarContainer vars, DirectorImpl& director);
// The MBR side of a dynamic-disk conversion: the range becomes a 0x42
// partition, and what the deleted partitions held beyond it further 0x42
// partitions where slots and space allow.
Common::Error MakeMbrLdmEntry(NamedVars::VarContainer vars, DirectorImpl& director);
// The GPT side: the range becomes an LDM data partition, LDM data
// partitions of no known dynamic volume go, and the free spaces around
// become LDM data partitions too.
Common::Error MakeGptLdmEntry(NamedVars::VarContainer vars, DirectorImpl& director);

}  // namespace PS
}  // namespace Fdisk
