// The disk groups a disk copy concerns on its target computer: every
// portion group holding a target disk, then those groups' portions.
#include <map>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/computer.h"
#include "engine/model/portion_group.h"
#include "engine/operations/collect_portions.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"

namespace Fdisk {
namespace Operations {

std::list<ObjectHandle> CopyDiskImpl::GetTargetGroupObjects() {
  const WiseObject<ComputerImpl> computer = GetTargetComputer(*strategy_);
  const std::list<ObjectHandle> disks = ListSideDisks(*strategy_, kTargetSide);

  std::list<ObjectHandle> groups;
  for (const auto& entry : computer->GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.LockOrThrow(COMMON_LINE_TAG);
    const auto devices = group->GetDevices();
    for (const ObjectHandle& disk : disks)
      if (devices.count(Registry::ToInternalID(disk)) != 0) {
        groups.push_back(group->GetHandle());
        break;
      }
  }

  std::list<ObjectHandle> result;
  std::set<ObjectHandle> listed;
  for (const ObjectHandle& group : groups)
    for (const auto& member : CollectPortions(computer, group)) {
      const ObjectHandle handle = Registry::ToObjectHandle(member.first);
      if (listed.insert(handle).second) result.push_back(handle);
    }

  // Each group under the place of its first portion in the list, counted
  // down from 0, so that the earliest ends up in front.
  std::map<int32_t, ObjectHandle> first;
  for (const ObjectHandle& handle : groups) {
    const WiseObject<PortionGroupImpl> group = computer->FindPortionGroup(handle).LockOrThrow(COMMON_LINE_TAG);
    const auto portions = group->GetPortions();
    int32_t key = 0;
    for (const ObjectHandle& each : result) {
      if (portions.count(Registry::ToInternalID(each)) != 0) {
        first[key] = handle;
        break;
      }
      --key;
    }
  }
  if (first.size() != groups.size())
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  for (const auto& entry : first) result.push_front(entry.second);
  return result;
}

}  // namespace Operations
}  // namespace Fdisk
