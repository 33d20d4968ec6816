#include "engine/operations/stage_vars_pair.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/operations/operation_failures.h"

namespace Fdisk {
namespace Operations {
namespace {

// An object key without a computer it can belong to is the caller's fault,
// not a missing object.
WiseObject<ComputerImpl> RequireComputer(const StageVarsPair& pair) {
  WiseObject<ComputerImpl> computer;
  if (!ResolveComputer(pair, computer)) ThrowInternal(COMMON_LINE_TAG);
  return computer;
}

// The common pattern of the object resolvers: an absent key answers false
// before the computer is looked at; an expired object answers false too.
template <class Object>
bool ResolveOnComputer(const StageVarsPair& pair, const NamedVars::VarKey<InternalID>& key,
                       WeakObject<Object> (*lookup)(const WeakObject<ComputerImpl>&, InternalID),
                       WiseObject<Object>& out) {
  if (!pair.vars.Has(key)) return false;
  const InternalID id = pair.vars.Get(key);
  const WiseObject<ComputerImpl> computer = RequireComputer(pair);
  const WiseObject<Object> found = lookup(WeakObject<ComputerImpl>(computer), id).Lock();
  if (!found) return false;
  out = found;
  return true;
}

}  // namespace

StageVarsPair MakeSourcePair(const StageVarsPair& pair) {
  return StageVarsPair(pair.stage, pair.vars.Get(OperationVars::Source));
}

bool ResolveComputer(const StageVarsPair& pair, WiseObject<ComputerImpl>& computer) {
  if (!pair.vars.Has(OperationVars::ComputerID)) return false;
  const InternalID id = pair.vars.Get(OperationVars::ComputerID);
  const WiseObject<ComputerImpl> found = GetStageComputerById(WeakObject<StageImpl>(pair.stage), id).Lock();
  if (!found) return false;
  computer = found;
  return true;
}

bool ResolveDevice(const StageVarsPair& pair, WiseObject<DeviceImpl>& device) {
  return ResolveOnComputer<DeviceImpl>(pair, OperationVars::DeviceID, &FindDeviceById, device);
}

bool ResolvePortionGroup(const StageVarsPair& pair, WiseObject<PortionGroupImpl>& group) {
  return ResolveOnComputer<PortionGroupImpl>(pair, OperationVars::GroupID, &FindPortionGroupById, group);
}

bool ResolvePortion(const StageVarsPair& pair, WiseObject<PortionImpl>& portion) {
  return ResolveOnComputer<PortionImpl>(pair, OperationVars::PortionID, &FindPortionById, portion);
}

bool ResolveOperatingSystem(const StageVarsPair& pair, WiseObject<OperatingSystemImpl>& system) {
  if (!pair.vars.Has(OperationVars::OperatingSystemID)) return false;
  const InternalID id = pair.vars.Get(OperationVars::OperatingSystemID);
  const WiseObject<ComputerImpl> computer = RequireComputer(pair);
  // Unlike the other lookups the manager throws 0x101C0F for an unknown id.
  system = computer->GetOSManagerImpl().GetOperatingSystemImpl(id);
  return true;
}

}  // namespace Operations
}  // namespace Fdisk
