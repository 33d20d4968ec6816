#pragma once
// Small lookups that many operations share: a portion's sector device, the
// group that holds a portion, the groups of a device, a dynamic-disk group's
// free regions, and the disk-order ranges of location records.
#include <list>
#include <memory>
#include <set>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/operations/disk_order_range.h"

namespace Fdisk {

class ComputerImpl;
class PortionGroupImpl;
class PortionImpl;
class SimpleDisk;

namespace Operations {

// The portion's sector device, or empty when it has gone; the portion gone
// throws 0x101C09.
WiseObject<SimpleDisk> GetPortionSimpleDisk(const WeakObject<PortionImpl>& portion);
// The lowest-id group of the computer that holds the portion; empty when
// none does.
WiseObject<PortionGroupImpl> FindGroupOfPortion(const ComputerImpl& computer, const PortionImpl& portion);
// The handles of the computer's groups whose members include the device.
std::set<ObjectHandle> CollectDeviceGroups(const ComputerImpl& computer, const ObjectHandle& device);
// The free regions of a dynamic-disk group; empty for a group of any other
// kind and for one that keeps no list.
LdmFreeRegionList GetGroupFreeRegions(const PortionGroupImpl& group);
// One range per record, in order: the "DiskOrderNumber" of the record's
// disk (disk not held: 0x101C01; property absent: 0x101C03) and the
// record's place. Owned by the caller.
std::unique_ptr<DiskOrderRangeSet> MakeDiskOrderRanges(const ComputerImpl& computer,
                                                       const std::list<LocationCommonData>& records);

}  // namespace Operations
}  // namespace Fdisk
