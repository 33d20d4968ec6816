// Portion edits through the director: the director changes its drivers'
// pending layout, the computer stores it and re-collects its model.
#include <list>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/thread.h"
#include "engine/core/base/error.h"
#include "engine/core/object_refs.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/detail/request_ids.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace {

NamedVars::VarContainer WithPortionIds(const NamedVars::VarContainer& parameters) {
  return Detail::WithIds(parameters, Detail::IdNames::kPortions);
}

}  // namespace

ComputerImpl::ChangeResult ComputerImpl::CreatePortion(const NamedVars::VarContainer& parameters) {
  ChangeResult result;
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = WithPortionIds(parameters);
  const PS::PortionResult created = GetDirector().CreatePortion(converted);
  RefreshContents(nullptr);
  result.error = created.error;
  if (created.error.Code() != 0) return result;
  const WiseObject<PortionImpl> portion = FindPortionById(created.portion.GetId()).Lock();
  if (!portion) {
    result.error = Common::Error(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    return result;
  }
  return CollectPortionHandles(portion);
}

ComputerImpl::ChangeResult ComputerImpl::ChangePortion(const NamedVars::VarContainer& parameters) {
  ChangeResult result;
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = WithPortionIds(parameters);
  const Common::Error changed = GetDirector().ChangePortion(converted);
  if (changed.Code() != 0) {
    result.error = changed;
    return result;
  }
  const Common::Error stored = StoreChanges();
  if (stored.Code() != 0) Error::Throw(stored);
  Rescan();
  UpdatePortions(nullptr);
  // The caller's own bag names the portion: a bag that named it by handle
  // only is the caller's fault, found after the model is whole again.
  const InternalID id = parameters.Get(ObjectKeys::kPortionID);
  CollectPortionGroups();
  const WiseObject<PortionImpl> portion = FindPortionById(id).LockOrThrow(COMMON_LINE_TAG);
  return CollectPortionHandles(portion);
}

}  // namespace Fdisk
