#pragma once
// What a backup tells its image builder of a disk: the disk record filled
// from the disk's properties, and the extents that cover the sectors of its
// metadata. The records' layout is common/backup_records.h.
#include <cstdint>
#include <deque>
#include <vector>

#include "common/backup_records.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {
namespace Operations {

// Every field of the disk record but "partial", read from the disk's
// properties in this order: "BIOS_NUMBER", "SectorSize", "AdvancedLocus",
// "HDInterfaceHost", "HDInterfaceBus", "HDInterfaceTarget", "Model",
// "PhysicalName", "DiskOrderNumber", "HDInterfaceType". An absent one is
// Fdisk::Error 0x101C03 (but "Model" and "PhysicalName", empty then), one
// of another type 0x100802; the first failing read ends the filling.
Common::DiskRecord FillBackupDiskRecord(const NamedVars::VarContainer& properties);

// The extents covering exactly the sectors (sorted in place, repeats
// dropped). The list is a disk's metadata sectors, never empty.
std::vector<Common::SectorExtent> BuildBackupExtents(std::deque<uint64_t> sectors);

}  // namespace Operations
}  // namespace Fdisk
