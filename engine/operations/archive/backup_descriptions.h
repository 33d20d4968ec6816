#pragma once
// What a backup tells its image builder of a disk: the disk record filled
// from the disk's properties, and the extents that cover the sectors of its
// metadata. The records' layout is common/backup_records.h.
#include <cstdint>
#include <deque>
#include <vector>

#include "common/backup_records.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/observer.h"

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

// The scheme's fields of a partition's record from its location: the kind
// (MBR 2, GPT 8, Apple 4, LDM 16, raw 1, MD 32; archive and unsupported
// locations 0 and no fields), an MBR entry's primary, active, hidden and
// type, a GPT entry's GUIDs, name and attributes, an Apple entry's name and
// type. The other fields are left as they are.
void ExtractPartitionParameters(const Portion::Location& location, Common::PartitionRecord& record);

// A group's record, but its disks: the scheme kind (MBR 2, GPT 8, LDM 16,
// raw 1, Apple 4, MD 32, 0 for an unsupported scheme) and, for LDM only,
// the group's 16-byte identifier and name.
Common::GroupRecord DescribeBackupGroup(const PortionGroup::Type& type);

// The builder's commit reports through this to the operation's observer
// (not owned, may be null): the first report of 0 done is announced to it
// as event 10 before the report itself.
class BackupProgress : public ProgressObserver {
 public:
  static constexpr uint32_t kCopyStarts = 10;

  explicit BackupProgress(ProgressObserver* wrapped) noexcept : wrapped_(wrapped) {}
  void OnProgress(uint64_t done, uint64_t total) override;
  // Forwards the event with a reply container of its own: what the wrapped
  // observer answers in it is not the caller's; `reply` stays as it was.
  uint32_t OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) override;

 private:
  ProgressObserver* wrapped_;
};

}  // namespace Operations
}  // namespace Fdisk
