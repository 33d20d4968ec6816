#include "engine/operations/shared_operation_helpers.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"

namespace Fdisk {
namespace Operations {

WiseObject<SimpleDisk> GetPortionSimpleDisk(const WeakObject<PortionImpl>& weak) {
  const WiseObject<PortionImpl> portion = weak.Lock();
  if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return portion->GetSimpleDisk().Lock();
}

WiseObject<PortionGroupImpl> FindGroupOfPortion(const ComputerImpl& computer, const PortionImpl& portion) {
  const InternalID id = portion.GetId();
  for (const auto& entry : computer.GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group(entry.second);
    if (group->GetPortions().count(id) != 0) return group;
  }
  return WiseObject<PortionGroupImpl>();
}

std::set<ObjectHandle> CollectDeviceGroups(const ComputerImpl& computer, const ObjectHandle& device) {
  const InternalID id = Registry::ToInternalID(device);
  std::set<ObjectHandle> groups;
  for (const auto& entry : computer.GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.LockOrThrow(COMMON_LINE_TAG);
    if (group->GetDevices().count(id) != 0) groups.insert(group->GetHandle());
  }
  return groups;
}

LdmFreeRegionList GetGroupFreeRegions(const PortionGroupImpl& group) {
  Detector::GroupImplDetector<LdmGroupImpl> ldm;
  group.GetTypeImpl().Accept(ldm);
  LdmFreeRegionList regions;
  if (ldm.found == nullptr || !ldm.found->GetFreeRegions(regions)) regions.clear();
  return regions;
}

std::unique_ptr<DiskOrderRangeSet> MakeDiskOrderRanges(const ComputerImpl& computer,
                                                       const std::list<LocationCommonData>& records) {
  std::list<DiskOrderRange> ranges;
  for (const LocationCommonData& record : records) {
    const WeakObject<DiskImpl> found = computer.FindDisk(record.device);
    if (found.Block() == nullptr)
      Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    const WiseObject<DiskImpl> disk(found);
    DiskOrderRange range;
    range.diskOrderNumber = disk->GetProperties().GetRequired(DiskKeys::kDiskOrderNumber, COMMON_LINE_TAG);
    range.start = record.start;
    range.end = record.start + record.size;
    range.wordA = record.ldmWordA;
    range.wordB = record.ldmWordB;
    ranges.push_back(range);
  }
  return std::unique_ptr<DiskOrderRangeSet>(new DiskOrderRangeSet(ranges));
}

}  // namespace Operations
}  // namespace Fdisk
