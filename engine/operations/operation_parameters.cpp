#include "engine/operations/operation_parameters.h"

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/operations/scheme_portion_lookups.h"

namespace Fdisk {
namespace Operations {

namespace {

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
  return InternalID(GetRawPortionId(stage, disk.GetNumber()));
}

}  // namespace Operations
}  // namespace Fdisk
