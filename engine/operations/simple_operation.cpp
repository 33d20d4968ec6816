#include "engine/operations/simple_operation.h"

#include <algorithm>
#include <list>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/computer_hold.h"
#include "engine/operations/extractor.h"

namespace Fdisk {
namespace Operations {
namespace {

void SortUnique(std::list<ObjectHandle>& handles) {
  std::vector<ObjectHandle> sorted(handles.begin(), handles.end());
  const auto byId = [](const ObjectHandle& a, const ObjectHandle& b) {
    return Registry::ToInternalID(a) < Registry::ToInternalID(b);
  };
  std::sort(sorted.begin(), sorted.end(), byId);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  handles.assign(sorted.begin(), sorted.end());
}

void AppendIds(std::list<ObjectHandle>& handles, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) handles.push_back(Registry::ToObjectHandle(InternalID(id)));
}

}  // namespace

std::unique_ptr<ObserverProxy> ObserverProxy::Create(Observer* target) {
  return std::unique_ptr<ObserverProxy>(new ObserverProxy(target));
}

bool ObserverProxy::OnDeviceLockError(const Callback::DeviceLockErrorInfo& info) {
  return target_ != nullptr && target_->OnDeviceLockError(info);
}

void ObserverProxy::OnProgress(uint64_t done, uint64_t total) {
  if (target_ != nullptr) target_->OnProgress(done, total);
}

uint32_t ObserverProxy::OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) {
  return target_ != nullptr ? target_->OnEvent(event, data, reply) : 0;
}

bool ObserverProxy::OnVolumeLockError(const Callback::VolumeLockErrorInfo& info) {
  return target_ != nullptr && target_->OnVolumeLockError(info);
}

bool ObserverProxy::OnDeviceIOError(const Callback::DeviceIOErrorInfo& info) {
  return target_ != nullptr && target_->OnDeviceIOError(info);
}

SimpleOperation::SimpleOperation(Observer* target) : observer_(ObserverProxy::Create(target)) {}

SimpleOperation::SimpleOperation(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* target) {
  const uint32_t stageNumber = stage.GetId().GetNumber();
  const ObjectHandle computerHandle = parameters.GetRequired(OperationVars::ComputerHandle);
  WiseObject<ComputerImpl> computer;
  try {
    computer = FindStageComputer(stage, computerHandle).Lock();
  } catch (const Fdisk::Error&) {
    computer.reset();
  }
  if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));

  SharedComputerHold hold(*computer);
  Extractor extractor = Extractor::Create(*computer);

  std::list<ObjectHandle> devices;
  if (parameters.Has(OperationVars::DeviceHandle)) devices.push_back(parameters.Get(OperationVars::DeviceHandle));
  if (parameters.Has(OperationVars::DeviceHandleList)) devices = parameters.Get(OperationVars::DeviceHandleList);
  if (parameters.Has(OperationVars::PortionHandle)) {
    extractor.AddPortion(Registry::ToInternalID(parameters.Get(OperationVars::PortionHandle)).GetNumber());
    AppendIds(devices, extractor.GetDevices());
  }
  if (parameters.Has(OperationVars::PortionHandleList)) {
    extractor.Clear();
    for (const ObjectHandle& portion : parameters.Get(OperationVars::PortionHandleList))
      extractor.AddPortion(Registry::ToInternalID(portion).GetNumber());
    AppendIds(devices, extractor.GetDevices());
  }

  std::list<ObjectHandle> groups;
  if (parameters.Has(OperationVars::GroupHandle)) groups.push_back(parameters.Get(OperationVars::GroupHandle));
  if (parameters.Has(OperationVars::GroupHandleList)) groups = parameters.Get(OperationVars::GroupHandleList);

  if (!devices.empty()) AddTouchingGroups(groups, devices, *computer, extractor);
  for (const ObjectHandle& group : groups) {
    extractor.Clear();
    AddGroupDevices(devices, group, *computer, extractor);
  }
  SortUnique(groups);

  groupLocker_.reset(new GroupLockerImpl(stageNumber, computer->GetId().GetNumber(), groups));
  observer_ = ObserverProxy::Create(target);
  if (diskLocker_) {
    const Common::Error locked = diskLocker_->Lock();
    if (locked.Failed()) Error::Throw(locked);
  }
}

SimpleOperation::~SimpleOperation() {
  if (diskLocker_) (void)diskLocker_->Unlock();
  groupLocker_.reset();
  diskLocker_.reset();
  observer_.reset();
}

}  // namespace Operations
}  // namespace Fdisk
