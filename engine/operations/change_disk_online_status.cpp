/*
 * Switches a disk online or offline as one operating system of a stage sees it. The real and
 * virtual constructors meet in a shared one and differ only in the stage kind. CheckParameters
 * proves that the computer and system can be found but keeps nothing, so Run resolves the system
 * and device anew, reaches the disk behind the device and hands the switch to the system.
 */
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/disk.h"
#include "engine/model/os_manager.h"
#include "engine/operations/framework_operations.h"
#include "engine/operations/observer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operation_support.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kDiskStatusEvent = 34;

}  // namespace

ChangeDiskOnlineStatusImpl::ChangeDiskOnlineStatusImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                                       Observer* observer)
    : ChangeDiskOnlineStatusImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

ChangeDiskOnlineStatusImpl::ChangeDiskOnlineStatusImpl(StageVirtual& stage,
                                                       const NamedVars::VarContainer& parameters, Observer* observer)
    : ChangeDiskOnlineStatusImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

// The observer may be null and is kept here as well; Run tests it before sending its event.
ChangeDiskOnlineStatusImpl::ChangeDiskOnlineStatusImpl(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                                       Observer* observer, uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), observer_(observer) {}

// Covers the computer and the system only. A device that is missing or no disk, or an absent
// online status, comes to light in Run.
Common::Error ChangeDiskOnlineStatusImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  WiseObject<OperatingSystemImpl> system;
  const Common::Error read = reader.GetComputerAndSystem(GetStage(), computer, system);
  if (read.Code() != 0) return WrapOperationError(COMMON_LINE_TAG, kDiskStatus, kDiskStatusMessage, read);
  return Common::Error();
}

Common::Error ChangeDiskOnlineStatusImpl::Run() {
  try {
    if (observer_ != nullptr) {
      // Sent before anything is resolved, so the observer also hears of requests that fail; its
      // reply is dropped.
      NamedVars::VarContainer reply;
      (void)static_cast<ProgressObserver*>(observer_)->OnEvent(kDiskStatusEvent, GetParameters(), reply);
    }
    const StageParameters pair(GetStage(), GetParameters());
    WiseObject<OperatingSystemImpl> system;
    WiseObject<DeviceImpl> device;
    if (!ResolveOperatingSystem(pair, system) || !ResolveDevice(pair, device)) ThrowInternalError(COMMON_LINE_TAG);
    // Read without a default, so a request lacking the status is not taken as a wish for offline.
    const bool online = GetParameters().GetRequired(FacadeKeys::DiskOnlineStatus);
    // The device need not be a disk device: the cast then gives null, reported as disk not found,
    // while a disk device without a disk is an internal error.
    auto* diskDevice = dynamic_cast<DiskDeviceImpl*>(device.get());
    if (diskDevice == nullptr)
      Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
    const WiseObject<DiskImpl> disk = diskDevice->GetDisk();
    if (!disk) ThrowInternalError(COMMON_LINE_TAG);
    // The systems of the real stage also ask the disk to switch.
    const Common::Error changed = system->SetDiskOnline(*disk, online);
    if (changed.Code() != 0) return WrapOperationError(COMMON_LINE_TAG, kDiskStatus, kDiskStatusMessage, changed);
    return Common::Error();
  } catch (const Common::Error& error) {
    // Errors thrown by the lookups and parameter reads get the same wrapping as one returned by
    // SetDiskOnline.
    return WrapOperationError(COMMON_LINE_TAG, kDiskStatus, kDiskStatusMessage, error);
  }
}

std::u16string ChangeDiskOnlineStatusImpl::GetStartedText() { return StartedText(Subjects::kChangeDiskOnlineStatus); }
std::u16string ChangeDiskOnlineStatusImpl::GetCompletedText() {
  return CompletedText(Subjects::kChangeDiskOnlineStatus);
}
std::u16string ChangeDiskOnlineStatusImpl::GetFailedText() { return FailedText(Subjects::kChangeDiskOnlineStatus); }

}  // namespace Operations
}  // namespace Fdisk
