#pragma once
// One partition of an archive computer put onto a partition or a free
// space of another computer: the region decided and checked on a copy of
// the owning driver before the first layout change, the layout brought to
// it, the source's identity carried over, then the model (virtual stage) or
// the data through the archive's reader (real stage).
#include <list>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class ComputerArchiveImpl;
class ComputerImpl;
class PortionImpl;
class ProgressObserver;
class StageImpl;

namespace Operations {

class Observer;

struct PortionRestoreRun {
  ComputerArchiveImpl& source;
  ComputerImpl& target;
  // The operation's parameters: "Start", "Size", "NoStretch" and identity
  // keys ("Type", "PartitionType", ...) the client set, which win.
  const NamedVars::VarContainer& parameters;
  Observer* observer;  // may be null
  bool real;
  // The file system is left at its archived size for the caller to grow.
  bool growLater = false;
  // One step of a restore of several partitions: the caller reports the
  // whole restore's 0/100 and 100/100, and the reader's copy reports here
  // (on the caller's scale) instead of to the observer.
  Fdisk::ProgressObserver* stepProgress = nullptr;
  // The layout change is made in the model only, left pending for the
  // caller to store with the rest of its layout; WriteRestoredPortion then
  // writes the data.
  bool layoutOnly = false;
};

// The restored partition `target` is larger than its archived source, whose
// file system the resizer can grow, and "NoStretch" is not asked.
bool WantsGrowth(const PortionRestoreRun& run, PortionImpl& source, PortionImpl& target);

// The file system restored from `from` into `onto` grown to fill its
// partition where WantsGrowth says so (real stage: by the resizer, then a
// barrier; virtual: the plan's size); otherwise nothing. A failure is
// thrown as 0x10301E over the resizer's error.
void GrowRestored(const PortionRestoreRun& run, const ObjectHandle& from, const ObjectHandle& onto);

// Throws on failure: 0x10301E over 0x101C09 for a portion that is not
// there, 0x101C03 for a source without a volume record, 0x10301E over
// 0x103003 for a region or a final partition smaller than the archived
// file system (both before any write), 0x10301E over the model's or the
// reader's error. A partition replaced by one of another region is deleted
// and the new one made in the model, then stored in one step before any
// data; a failed layout step on the real stage leaves the model read from
// the disks again (a layoutOnly caller reads it again itself). Returns the handle of the partition that got the data;
// `freeAfter` (may be null) takes the free space the creation left after
// it, empty when it made none or changed a partition in place.
ObjectHandle RestorePortion(const PortionRestoreRun& run, const ObjectHandle& from, const ObjectHandle& onto,
                            ObjectHandle* freeAfter = nullptr);

// The archived data of `from` into the partition `onto` that a layoutOnly
// RestorePortion made and its caller stored; then grown as RestorePortion
// grows. Throws as RestorePortion's data step.
void WriteRestoredPortion(const PortionRestoreRun& run, const ObjectHandle& from, const ObjectHandle& onto);

// The partitions of an archived disk (`device`) or partition group
// (`group`; one of the two valid) into the free space `onto`, one after
// another at the distances they kept on their disk and at their own sizes,
// the first from "Start" or the space's first MiB boundary. The whole span
// is checked against the space before the first change (0x10301E over
// 0x103003); each partition then goes as RestorePortion puts it. The
// handles of the restored partitions, in disk order.
std::list<ObjectHandle> RestorePortionsInto(const PortionRestoreRun& run, const ObjectHandle& device,
                                            const ObjectHandle& group, const ObjectHandle& onto);

// The archived device's partitions lie in an MBR table, none of them
// logical, or in a GPT.
bool IsBasicArchivedDisk(const PortionRestoreRun& run, const ObjectHandle& device);

// The partitions of the archived basic disk `device` laid out afresh over
// the whole disk `disk` of the target computer: the disk is cleared and
// given the source's scheme, and the group's partitions go into its space
// in disk order from MiB boundaries, each stretched by one factor to fill
// it unless "NoStretch" (the file system keeps its recorded size at the
// start of its partition), each as RestorePortion puts it. The clear, the
// scheme and the creations are made in the model and stored in one step
// before any data is written, so the disk holds the old table or the new
// one. A target with fewer sectors or sectors of
// another size is refused before the first change (0x10301E over 0x103003).
// The handles of the restored partitions, in disk order.
std::list<ObjectHandle> RestoreDiskOnto(const PortionRestoreRun& run, StageImpl& stage, const ObjectHandle& device,
                                        const ObjectHandle& disk);

}  // namespace Operations
}  // namespace Fdisk
