#include "engine/operations/operation_parameters.h"

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kInvalidPointerMessage = 2419;

// The system of that id on the computer, or empty.
WiseObject<OperatingSystemImpl> FindSystem(ComputerImpl& computer, InternalID id) {
  const OSManagerImpl::SystemMap systems = computer.GetOSManagerImpl().GetOperatingSystemImpls();
  auto it = systems.find(id);
  if (it == systems.end()) return WiseObject<OperatingSystemImpl>();
  return it->second.Lock();
}

// Resolves one system variable pair; false when the system is not there.
bool ResolveSystem(NamedVars::VarContainer& parameters, ComputerImpl& computer,
                   const NamedVars::VarKey<InternalID>& idKey,
                   const NamedVars::VarKey<ObjectHandle>& handleKey,
                   WiseObject<OperatingSystemImpl>& out) {
  const InternalID id = parameters.Get(idKey);
  WiseObject<OperatingSystemImpl> system = FindSystem(computer, id);
  if (!system) return false;
  parameters.Set(idKey, system->GetId());
  parameters.Set(handleKey, system->GetHandle());
  out = system;
  return true;
}

}  // namespace

Common::Error ResolveComputerVars(NamedVars::VarContainer& parameters, const WiseObject<StageImpl>& stage,
                                  ComputerVarObjects& objects) {
  const InternalID computerId = parameters.Get(OperationVars::ComputerID);
  WiseObject<ComputerImpl> computer;
  if (stage) computer = FindStageComputerById(*stage, computerId).Lock();
  if (!computer)
    return Common::Error(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  parameters.Set(OperationVars::ComputerID, computer->GetId());
  parameters.Set(OperationVars::ComputerHandle, computer->GetHandle());
  objects.computer = computer;

  if (parameters.Has(OperationVars::OperatingSystemID) &&
      !ResolveSystem(parameters, *computer, OperationVars::OperatingSystemID,
                     OperationVars::OperatingSystemHandle, objects.operatingSystem))
    return Common::Error(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound,
                         Common::Msg(Messages::kOperatingSystemNotFound));

  if (parameters.Has(OperationVars::OriginalOnlineOperatingSystemID) &&
      !ResolveSystem(parameters, *computer, OperationVars::OriginalOnlineOperatingSystemID,
                     OperationVars::OriginalOnlineOperatingSystemHandle,
                     objects.originalOnlineOperatingSystem))
    return Common::Error(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound,
                         Common::Msg(Messages::kOperatingSystemNotFound));

  return Common::NoError;
}

InternalID FindSchemePortionId(StageImpl& stage, InternalID disk) {
  // Requests address the disks of the machine itself: without its local
  // computer the stage has nothing to look in.
  const WiseObject<ComputerImpl> computer(stage.GetLocalComputerImpl());
  for (const auto& entry : GetDirector(*computer).GetAllPortions()) {
    const PS::RawLocation* raw = PS::FindRawLocation(entry.second.GetLocation());
    if (raw == nullptr) Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
    // The null id names no disk, so the empty handle never finds a portion.
    if (disk.IsValid() && raw->GetDiskId() == disk) return entry.second.GetId();
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

}  // namespace Operations
}  // namespace Fdisk
