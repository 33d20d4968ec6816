// What the disk and disk-group operations share.
#include "engine/operations/disk_operation_support.h"

#include <iterator>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/parameter_devices.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kRestartRequired = 0x100C0E;
constexpr uint32_t kRestartRequiredMessage = 2429;  // "Machine restart is required."
constexpr int32_t kErrorLevel = 4;

}  // namespace

WiseObject<ComputerImpl> GetBagComputer(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  const ObjectHandle handle = parameters.Get(OperationVars::ComputerHandle);
  return FindStageComputer(stage, handle).LockOrThrow(COMMON_LINE_TAG);
}

WiseObject<ComputerImpl> FindBagComputer(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  const ObjectHandle handle = parameters.Get(OperationVars::ComputerHandle);
  return FindStageComputer(stage, handle).Lock();
}

Common::Error MakeRecord(uint64_t tag, uint32_t code, uint32_t message) {
  return Common::Error(tag, code, Common::Msg(message));
}

Common::Error MakeRestartFailure(uint64_t tag, uint32_t code, uint32_t message, const Common::Error& inner) {
  return WrapOperationError(tag, code, message, WrapOperationError(tag, kRestartRequired, kRestartRequiredMessage, inner));
}

void ThrowTracedFailure(uint64_t tag, uint32_t code, uint32_t message, uint32_t innerCode, uint32_t innerMessage) {
  const Common::Error error = WrapOperationError(tag, code, message, MakeRecord(tag, innerCode, innerMessage));
  Common::TraceError(kErrorLevel, error);
  Error::Throw(error);
}

PS::Type GetDefaultSchemeType(const PS::Director& director) {
  const std::list<uint32_t> ids = director.GetDriverOrder();
  if (ids.size() < 2) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const PS::Driver* driver = director.LookupDriver(*std::next(ids.begin()));
  if (driver == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return driver->GetType();
}

ObjectHandle SelectReplacingGroup(const std::map<ObjectHandle, ObjectHandle>& replaced, const ObjectHandle& oldGroup) {
  const auto found = replaced.find(oldGroup);
  return found != replaced.end() ? found->second : oldGroup;
}

void SchemeChangeStrategy::Keep(const ComputerImpl& computer, const std::list<ObjectHandle>& changed) {
  std::list<ObjectHandle> layout = OrderGroupPortions(computer, changed);
  groups_ = changed;
  layout_ = std::move(layout);
}

std::list<ObjectHandle> SchemeChangeStrategy::GetGroups(bool done, uint32_t code, uint32_t message) const {
  if (!done) Error::Throw(COMMON_LINE_TAG, code, Common::Msg(message));
  return groups_;
}

std::list<ObjectHandle> SchemeChangeStrategy::GetLayout(bool done, uint32_t code, uint32_t message) const {
  if (!done) Error::Throw(COMMON_LINE_TAG, code, Common::Msg(message));
  return layout_;
}

std::list<ObjectHandle> DevicesToTell(const ComputerImpl& computer, const std::list<ObjectHandle>& named,
                                      const std::list<ObjectHandle>& changedGroups) {
  std::map<InternalID, ObjectHandle> told;
  for (const ObjectHandle& device : named) told.emplace(Registry::ToInternalID(device), device);
  if (!changedGroups.empty()) {
    NamedVars::VarContainer group;
    (void)group.Set(OperationVars::GroupID, Registry::ToInternalID(changedGroups.front()));
    for (const ObjectHandle& device : GetTargetDeviceHandles(computer, group))
      told.emplace(Registry::ToInternalID(device), device);
  }
  std::list<ObjectHandle> devices;
  for (const auto& entry : told) devices.push_back(entry.second);
  return devices;
}

Common::Error ApplyDeviceHandleChanges(const ComputerImpl& computer, const std::list<ObjectHandle>& devices) {
  std::list<InternalID> ids;
  for (const ObjectHandle& device : devices) ids.push_back(Registry::ToInternalID(device));
  return ApplyDeviceChangesById(computer, ids);
}

}  // namespace Operations
}  // namespace Fdisk
