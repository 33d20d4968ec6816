#pragma once
// The devices a request's bag names, as the computer's volume services walk
// them.
#include <list>
#include <map>

#include "common/error.h"

#include "engine/core/base/named_vars.h"
#include "engine/core/object_refs.h"

namespace Fdisk {

class ComputerImpl;
class DeviceImpl;
class PortionImpl;

namespace Operations {

using OperationDeviceSet = std::map<InternalID, WeakObject<DeviceImpl>>;
using OperationPortionSet = std::map<InternalID, WeakObject<PortionImpl>>;

// The devices the bag names: those of "DeviceID" (or else "DiskID") and
// "DeviceIDList", looked up among the devices of the "GroupID" group when
// one is named, else among the computer's; without any of the three every
// device of the group, or of the computer. A group that is not there
// throws 0x101C08, a device not among those looked in 0x101C07.
OperationDeviceSet CollectOperationDevices(const ComputerImpl& computer, const NamedVars::VarContainer& parameters);
// The portions of "PortionID" and "PortionIDList", among those of the
// "GroupID" group when one is named; none named gives none. A portion not
// among those looked in throws 0x101C09.
OperationPortionSet CollectOperationPortions(const ComputerImpl& computer, const NamedVars::VarContainer& parameters);
// The handles of CollectOperationDevices in id order, under the computer's
// shared lock; a device gone meanwhile throws 0x100C01.
std::list<ObjectHandle> CollectOperationDeviceHandles(const ComputerImpl& computer,
                                                      const NamedVars::VarContainer& parameters);
// The target devices of the disk and group operations: the handles of
// CollectOperationDevices in id order.
inline std::list<ObjectHandle> GetTargetDeviceHandles(const ComputerImpl& computer,
                                                      const NamedVars::VarContainer& parameters) {
  return CollectOperationDeviceHandles(computer, parameters);
}
// The portions of the groups in layout order: by the "DeviceOrderNumber"
// of their device (devices without one last, by id), then by start, with
// an empty handle between two devices. A group the computer does not hold
// throws 0x101C01, a device gone 0x100C0C.
std::list<ObjectHandle> OrderGroupPortions(const ComputerImpl& computer, const std::list<ObjectHandle>& groups);
// The apply step of every device of CollectOperationDevices, in id order,
// under the computer's shared lock.
Common::Error ApplyOperationDeviceChanges(const ComputerImpl& computer, const NamedVars::VarContainer& parameters);

// The devices of "DeviceID" and "DeviceIDList" and those of the groups of
// "GroupID" and "GroupIDList", once each, in ascending id; read under the
// computer's shared lock. An id that names no device throws 0x101C07, one
// that names no group 0x101C08; a device gone meanwhile throws 0x100C01.
std::list<ObjectHandle> GetParameterDevices(const ComputerImpl& computer, const NamedVars::VarContainer& parameters);

}  // namespace Operations
}  // namespace Fdisk
