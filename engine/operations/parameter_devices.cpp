// The devices and portions a request's bag names, for the volume services.
#include "engine/operations/parameter_devices.h"

#include <map>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."

using DeviceMap = std::map<InternalID, WeakObject<DeviceImpl>>;

// The computer's lock, held shared while the ids are looked up, so that no
// refresh replaces the devices between two lookups.
class SharedHold {
 public:
  explicit SharedHold(const ComputerImpl& computer) : held_(computer.LockShared()) {}
  ~SharedHold() { ComputerImpl::UnlockShared(held_); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  ComputerImpl::LockHolder* held_;
};

void AddDevice(const ComputerImpl& computer, InternalID id, DeviceMap& devices) {
  const WeakObject<DeviceImpl> device = computer.FindDeviceById(id);
  if (device.Block() == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
  devices.emplace(id, device);
}

void AddGroupDevices(const ComputerImpl& computer, InternalID id, DeviceMap& devices) {
  const WiseObject<PortionGroupImpl> group = computer.FindPortionGroupById(id).Lock();
  if (!group) Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
  for (const auto& entry : group->GetDevices()) devices.emplace(entry.first, entry.second);
}

}  // namespace

std::list<ObjectHandle> GetParameterDevices(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  SharedHold hold(computer);
  DeviceMap devices;
  if (parameters.Has(OperationVars::DeviceID)) AddDevice(computer, parameters.Get(OperationVars::DeviceID), devices);
  if (parameters.Has(OperationVars::DeviceIDList))
    for (InternalID id : parameters.Get(OperationVars::DeviceIDList)) AddDevice(computer, id, devices);
  if (parameters.Has(OperationVars::GroupID)) AddGroupDevices(computer, parameters.Get(OperationVars::GroupID), devices);
  if (parameters.Has(OperationVars::GroupIDList))
    for (InternalID id : parameters.Get(OperationVars::GroupIDList)) AddGroupDevices(computer, id, devices);
  std::list<ObjectHandle> handles;
  for (const auto& entry : devices) handles.push_back(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle());
  return handles;
}

}  // namespace Operations
}  // namespace Fdisk
