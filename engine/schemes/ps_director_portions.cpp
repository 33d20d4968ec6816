// The director's operations on one portion, their previews, the explicit
// re-process and the copy a virtual computer starts from.
#include <mutex>
#include <set>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/engine_keys.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/computer.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver_codes.h"

namespace Fdisk {
namespace PS {
namespace {

const NamedVars::VarKey<InternalID>& kStageIdVar = EngineKeys::StageID;

// What a preview or a change answers when it produced no portion.
Portion Placeholder() { return Portion(1); }

[[noreturn]] void ThrowInternalError(uint64_t tag) {
  Error::Throw(tag, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

}  // namespace

void DirectorImpl::Process(bool reread) {
  Common::ExclusiveLockGuard guard(mutex_);
  processed_ = 1;
  RebuildLayers(reread);
}

std::unique_ptr<DirectorImpl> DirectorImpl::CloneFor(ComputerImpl& computer) const { return CopyFor(&computer); }

std::unique_ptr<DirectorImpl> DirectorImpl::CopyFor(ComputerImpl* computer) const {
  Common::ExclusiveLockGuard guard(mutex_);
  std::unique_ptr<DirectorImpl> copy;
  if (computer != nullptr) {
    const NamedVars::VarContainer& properties = computer->GetProperties();
    copy.reset(new DirectorImpl(computer, properties, 1, factory_->GetTypeMask(), factory_->GetMakers()));
    const InternalID stage = properties.GetRequired(kStageIdVar, COMMON_LINE_TAG);
    copy->factory_ = DriversFactory::MakeCopy(*factory_, stage, computer->GetId());
  } else {
    copy.reset(new DirectorImpl(*this));
  }
  CopyStateInto(*copy);
  const WeakObject<ComputerImpl> self = copy->WeakComputer();
  for (const auto& entry : copy->factory_->GetProxies()) entry.second->GetDriver().SetComputer(self);
  return copy;
}

const Portion& DirectorImpl::FindPortion(const NamedVars::VarContainer& parameters) const {
  const uint32_t id = parameters.GetRequired(OperationVars::PortionID, COMMON_LINE_TAG).GetNumber();
  for (const auto& layer : Layers()) {
    const auto found = layer.second.find(id);
    if (found != layer.second.end()) return found->second;
  }
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

template <class Call>
auto DirectorImpl::Commit(NamedVars::VarContainer& parameters, bool oneDisk, Call&& call)
    -> decltype(call(std::declval<Driver&>())) {
  Common::ExclusiveLockGuard guard(mutex_);
  const Portion& target = FindPortion(parameters);
  Driver* driver = factory_->GetDriver(target.GetDriverId());
  // A table request changes the table of the disk its portion lies on and
  // nothing else; any other may reach every disk.
  std::set<uint32_t> disks;
  oneDisk = oneDisk && (driver->GetType() & (Type::kMbr | Type::kGpt)) != 0 && rereadRequested_ == 0;
  if (oneDisk)
    for (const Platform::DiskRange& extent : target.GetLocation().GetExtents()) disks.insert(extent.GetDisk());
  bool before = true;
  {
    const std::lock_guard<std::mutex> changed(changedMutex_);
    before = anyDiskChanged_;
  }
  const uint32_t driverId = driver->GetId().GetNumber();
  auto result = call(*driver);
  // Whatever the driver answered: the layers show its state. A table
  // request on one disk changes the top layer on that disk alone when its
  // driver stands on top.
  if (!oneDisk || disks.empty() || !RebuildTopLayer(driverId, disks)) RebuildLayers(false);
  if (oneDisk && !before && !disks.empty()) {
    const std::lock_guard<std::mutex> changed(changedMutex_);
    anyDiskChanged_ = false;
    changedDisks_.insert(disks.begin(), disks.end());
  }
  return result;
}

bool DirectorImpl::TakeChangedDisks(std::set<uint32_t>& disks) {
  const std::lock_guard<std::mutex> changed(changedMutex_);
  const bool some = !anyDiskChanged_;
  if (some) disks.insert(changedDisks_.begin(), changedDisks_.end());
  changedDisks_.clear();
  anyDiskChanged_ = false;
  return some;
}

void DirectorImpl::MarkAllDisksChanged() {
  const std::lock_guard<std::mutex> changed(changedMutex_);
  anyDiskChanged_ = true;
  changedDisks_.clear();
}

PortionResult DirectorImpl::CreatePortion(NamedVars::VarContainer& parameters) {
  return Commit(parameters, true, [&](Driver& driver) { return driver.Create(parameters); });
}

DeleteResult DirectorImpl::DeletePortion(NamedVars::VarContainer& parameters) {
  return Commit(parameters, true, [&](Driver& driver) { return driver.Delete(parameters); });
}

Common::Error DirectorImpl::ChangePortion(NamedVars::VarContainer& parameters) {
  return Commit(parameters, true, [&](Driver& driver) { return driver.Change(*this, parameters); });
}

Common::Error DirectorImpl::ConvertPortion(NamedVars::VarContainer& parameters) {
  return Commit(parameters, false, [&](Driver& driver) { return driver.ConvertPortion(*this, parameters); });
}

Common::Error DirectorImpl::RetainPortion(NamedVars::VarContainer& parameters) {
  return Commit(parameters, false, [&](Driver& driver) { return driver.Retain(*this, parameters); });
}

NamedVars::VarContainer DirectorImpl::PreviewParameters(const NamedVars::VarContainer& parameters) const {
  NamedVars::VarContainer copy(parameters);
  if (copy.Has(OperationVars::PortionHandle)) {
    const ObjectHandle handle = copy.Get(OperationVars::PortionHandle);
    // A read-only "PortionID" keeps its value.
    (void)copy.Set(OperationVars::PortionID, Registry::ToInternalID(handle));
  }
  return copy;
}

WiseObject<Driver> DirectorImpl::PreviewDriver(const NamedVars::VarContainer& parameters, Driver* given) const {
  // A given driver is the caller's: held without owning it.
  if (given != nullptr) return WiseObject<Driver>(WiseObject<Driver>(), given);
  Driver* driver = factory_->GetDriver(FindPortion(parameters).GetDriverId());
  WiseObject<Driver> holder;
  MakeSoftDriverPtr(holder, driver->Clone().release());
  holder->SetComputer(WeakComputer());
  return holder;
}

PortionResult DirectorImpl::PreviewCreatePortion(const NamedVars::VarContainer& parameters, Driver* driver) const {
  Common::SharedLockGuard guard(mutex_);
  NamedVars::VarContainer copy = PreviewParameters(parameters);
  return PreviewDriver(copy, driver)->Create(copy);
}

PortionResult DirectorImpl::PreviewDeletePortion(const NamedVars::VarContainer& parameters, Driver* given) const {
  Common::SharedLockGuard guard(mutex_);
  NamedVars::VarContainer copy = PreviewParameters(parameters);
  const WiseObject<Driver> driver = PreviewDriver(copy, given);
  const DeleteResult deleted = driver->Delete(copy);
  if (deleted.error.Failed() || deleted.replacement == 0) return PortionResult{deleted.error, Placeholder()};
  // Read in place: a copy of every portion of the scheme to find one.
  const PortionMap& portions = driver->GetPortions();
  const auto found = portions.find(deleted.replacement);
  if (found == portions.end()) ThrowInternalError(COMMON_LINE_TAG);
  return PortionResult{deleted.error, found->second};
}

PortionResult DirectorImpl::PreviewChangePortion(const NamedVars::VarContainer& parameters, uint32_t driverId) const {
  // Exclusive from the start: the copy below takes the mutex exclusively,
  // and two previews that each held it shared would wait for each other.
  Common::ExclusiveLockGuard guard(mutex_);
  NamedVars::VarContainer copy(parameters);
  try {
    const ObjectHandle handle = copy.GetRequired(OperationVars::PortionHandle, COMMON_LINE_TAG);
    const Common::Error set = copy.Set(OperationVars::PortionID, Registry::ToInternalID(handle));
    if (set.Failed()) return PortionResult{set, Placeholder()};
  } catch (const Common::Error& error) {
    return PortionResult{error, Placeholder()};
  }
  if (driverId == 0) driverId = FindPortion(copy).GetDriverId();
  const uint32_t portionId = copy.Get(OperationVars::PortionID).GetNumber();

  std::unique_ptr<DirectorImpl> director = CopyFor(computer_);
  // The change's own failure is the preview's answer too: a preview that
  // looks fine must not hide a change that cannot be made.
  const Common::Error changed = director->ChangePortion(copy);
  const PortionMap& portions = director->factory_->GetDriver(driverId)->GetPortions();
  const auto found = portions.find(portionId);
  if (found == portions.end()) {
    if (changed.Failed()) return PortionResult{changed, Placeholder()};
    ThrowInternalError(COMMON_LINE_TAG);
  }
  return PortionResult{changed, found->second};
}

}  // namespace PS
}  // namespace Fdisk
