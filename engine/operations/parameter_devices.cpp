// The devices and portions a request's bag names.
#include "engine/operations/parameter_devices.h"

#include <map>
#include <set>
#include <tuple>
#include <climits>
#include <cstdint>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/computer_hold.h"
#include "engine/operations/disk_locker.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."
constexpr uint32_t kDeviceGone = 0x100C0C;
constexpr uint32_t kDeviceGoneMessage = 2422;  // "Object 'Device' no longer exists."

// Reads "GroupID" without testing for it, so callers check Has first. The strong reference it
// returns keeps the group alive while the caller copies its devices or portions.
WiseObject<PortionGroupImpl> NamedGroup(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  const WiseObject<PortionGroupImpl> group = computer.FindPortionGroupById(parameters.Get(OperationVars::GroupID)).Lock();
  if (!group) Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
  return group;
}

// Copies one entry of `from` into `into`, throwing before `into` is touched when the id is
// unknown. Map insertion ignores a key already there, so an id named twice is taken once.
template <class Map>
void Take(const Map& from, InternalID id, Map& into, uint32_t code, uint32_t message) {
  const auto found = from.find(id);
  if (found == from.end()) Error::Throw(COMMON_LINE_TAG, code, Common::Msg(message));
  into.insert(*found);
}

void TakeDevice(const OperationDeviceSet& from, InternalID id, OperationDeviceSet& into) {
  Take(from, id, into, Codes::kDeviceNotFound, Messages::kDeviceNotFound);
}

void TakePortion(const OperationPortionSet& from, InternalID id, OperationPortionSet& into) {
  Take(from, id, into, Codes::kPartitionNotFound, Messages::kPartitionNotFound);
}

}  // namespace

OperationDeviceSet CollectOperationDevices(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  // The set looked in is fixed first: a named group narrows every later lookup, so a device of the
  // computer outside that group counts as not found.
  OperationDeviceSet working = parameters.Has(OperationVars::GroupID) ? NamedGroup(computer, parameters)->GetDevices()
                                                                      : computer.GetDevices();
  const bool device = parameters.Has(OperationVars::DeviceID);
  const bool disk = parameters.Has(OperationVars::DiskID);
  const bool list = parameters.Has(OperationVars::DeviceIDList);
  // Tests for the presence of the keys, not their content: a "DeviceIDList" that is present but
  // empty passes on and gives an empty result, not every device.
  if (!device && !disk && !list) return working;
  OperationDeviceSet result;
  // "DiskID" is read only without "DeviceID", while the list adds to either. "DeviceID" 5 with the
  // list 5, 7 gives devices 5 and 7.
  if (device) TakeDevice(working, parameters.Get(OperationVars::DeviceID), result);
  else if (disk) TakeDevice(working, parameters.Get(OperationVars::DiskID), result);
  if (list)
    for (InternalID id : parameters.Get(OperationVars::DeviceIDList)) TakeDevice(working, id, result);
  return result;
}

OperationPortionSet CollectOperationPortions(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  // The group is resolved even when the bag names no portion, so an unknown "GroupID" throws here
  // too.
  const OperationPortionSet working = parameters.Has(OperationVars::GroupID)
                                          ? NamedGroup(computer, parameters)->GetPortions()
                                          : computer.GetPortions();
  OperationPortionSet result;
  if (parameters.Has(OperationVars::PortionID)) TakePortion(working, parameters.Get(OperationVars::PortionID), result);
  if (parameters.Has(OperationVars::PortionIDList))
    for (InternalID id : parameters.Get(OperationVars::PortionIDList)) TakePortion(working, id, result);
  return result;
}

std::list<ObjectHandle> CollectOperationDeviceHandles(const ComputerImpl& computer,
                                                      const NamedVars::VarContainer& parameters) {
  // Taken before the devices are collected, so the lookup and the reading of the handles happen
  // under one hold.
  SharedComputerHold hold(computer);
  std::list<ObjectHandle> handles;
  for (const auto& entry : CollectOperationDevices(computer, parameters))
    handles.push_back(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle());
  return handles;
}

Common::Error ApplyOperationDeviceChanges(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  SharedComputerHold hold(computer);
  std::list<InternalID> ids;
  for (const auto& entry : CollectOperationDevices(computer, parameters)) ids.push_back(entry.first);
  // Runs while `hold` is still in scope, so the ids just collected are applied under the same
  // shared lock.
  return ApplyDeviceChangesById(computer, ids);
}

std::list<ObjectHandle> OrderGroupPortions(const ComputerImpl& computer, const std::list<ObjectHandle>& groups) {
  // Devices in their order number, those without one after them by id;
  // on each device the portions by start. A portion of several groups
  // comes once.
  using Place = std::tuple<int64_t, uint32_t, uint64_t, uint32_t>;
  // The disk id in second place keeps devices of equal order number apart, so the portions of a
  // device stay adjacent. The portion's id comes last because emplace would drop a second portion
  // with an otherwise equal key.
  std::map<Place, ObjectHandle> ordered;
  std::set<uint32_t> seen;
  for (const ObjectHandle& handle : groups) {
    const WiseObject<PortionGroupImpl> group = computer.FindPortionGroup(handle).Lock();
    if (!group) Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    for (const auto& entry : group->GetPortions()) {
      const WiseObject<PortionImpl> portion = entry.second.Lock();
      // A portion that has expired is skipped without an error. The id is recorded only for a live
      // one, since the test for null comes first.
      if (!portion || !seen.insert(entry.first.GetNumber()).second) continue;
      const std::set<Platform::DiskRange> extents = portion->GetExtents();
      uint32_t disk = 0;
      uint64_t start = 0;
      // Only the lowest extent places the portion, so one spanning several disks is listed once,
      // under the disk of that extent. Without extents, disk and start stay 0 and no device is
      // looked up.
      if (!extents.empty()) {
        disk = extents.begin()->GetDisk();
        start = extents.begin()->GetBegin();
      }
      // The largest value sorts behind the numbered devices. With disk 3 numbered 0 and disk 2
      // unnumbered, the keys start (0, 3) and (INT64_MAX, 2), so disk 3 comes first; portions
      // without extents, at (INT64_MAX, 0), fall between them.
      int64_t order = INT64_MAX;
      if (disk != 0) {
        const WiseObject<DeviceImpl> device = computer.FindDeviceById(InternalID(disk)).Lock();
        if (!device) Error::Throw(COMMON_LINE_TAG, kDeviceGone, Common::Msg(kDeviceGoneMessage));
        if (device->GetProperties().Has(ComputerOpenKeys::kDeviceOrderNumber))
          order = device->GetProperties().Get(ComputerOpenKeys::kDeviceOrderNumber);
      }
      ordered.emplace(Place(order, disk, start, entry.first.GetNumber()), portion->GetHandle());
    }
  }
  std::list<ObjectHandle> layout;
  // Keeps an empty handle from leading the list: `device` starts at 0, which would differ from the
  // first portion's disk, say 3.
  bool first = true;
  uint32_t device = 0;
  for (const auto& entry : ordered) {
    if (!first && std::get<1>(entry.first) != device) layout.push_back(ObjectHandle());
    first = false;
    device = std::get<1>(entry.first);
    layout.push_back(entry.second);
  }
  return layout;
}

std::list<ObjectHandle> GetParameterDevices(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  // The union of what each key names on its own; unlike the operation's
  // device set, a bag naming nothing names no device.
  std::list<NamedVars::VarContainer> parts;
  // Device keys and groups go into separate bags because CollectOperationDevices would otherwise
  // look the devices up inside the group. "DeviceID" 4 with a group holding 6 and 7 gives 4, 6 and
  // 7 here, where a single bag would throw.
  if (parameters.Has(OperationVars::DeviceID) || parameters.Has(OperationVars::DeviceIDList)) {
    NamedVars::VarContainer devices;
    NamedVars::CopyIfPresent(devices, parameters, OperationVars::DeviceID);
    NamedVars::CopyIfPresent(devices, parameters, OperationVars::DeviceIDList);
    parts.push_back(devices);
  }
  std::list<InternalID> groups;
  if (parameters.Has(OperationVars::GroupID)) groups.push_back(parameters.Get(OperationVars::GroupID));
  if (parameters.Has(OperationVars::GroupIDList))
    for (InternalID id : parameters.Get(OperationVars::GroupIDList)) groups.push_back(id);
  // Each group gets a bag with "GroupID" alone, which makes CollectOperationDevices return all its
  // devices. A group named by both keys is merely collected twice.
  for (InternalID id : groups) {
    NamedVars::VarContainer group;
    (void)group.Set(OperationVars::GroupID, id);
    parts.push_back(group);
  }
  SharedComputerHold hold(computer);
  OperationDeviceSet devices;
  for (const NamedVars::VarContainer& part : parts) {
    const OperationDeviceSet found = CollectOperationDevices(computer, part);
    // Merging by id drops repeats: groups with devices 1, 2 and 2, 3 give 1, 2, 3. Handles are
    // read only from the finished union, so each device yields one.
    devices.insert(found.begin(), found.end());
  }
  std::list<ObjectHandle> handles;
  for (const auto& entry : devices) handles.push_back(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle());
  return handles;
}

}  // namespace Operations
}  // namespace Fdisk
