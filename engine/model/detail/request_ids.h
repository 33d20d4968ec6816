#pragma once
// The director knows objects by id only: a computer's layout requests turn
// the handles of their bag into ids on a copy, never in the caller's bag.
#include "engine/core/base/named_vars.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/object_refs.h"

namespace Fdisk {
namespace Detail {

enum class IdNames { kPortions, kDevices, kGroupAndDevices };

inline NamedVars::VarContainer WithIds(const NamedVars::VarContainer& parameters, IdNames names) {
  NamedVars::VarContainer converted(parameters);
  if (names == IdNames::kGroupAndDevices)
    NamedVars::HandleToId(converted, OperationVars::GroupHandle, OperationVars::GroupID);
  if (names != IdNames::kPortions) {
    NamedVars::HandleToId(converted, OperationVars::DeviceHandle, OperationVars::DeviceID);
    NamedVars::HandleListToIdList(converted, OperationVars::DeviceHandleList, OperationVars::DeviceIDList);
  }
  NamedVars::HandleToId(converted, OperationVars::PortionHandle, OperationVars::PortionID);
  NamedVars::HandleListToIdList(converted, OperationVars::PortionHandleList, OperationVars::PortionIDList);
  return converted;
}

}  // namespace Detail
}  // namespace Fdisk
