// Initialise disk: the scheme of "PSType" (or, without one, the first
// scheme driver's) goes onto raw disks through the computer's scheme
// request; a dynamic-disk request makes the disks members of a group.
#include <list>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/parameter_devices.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kInitFailed = 0x103020;
constexpr uint32_t kInitFailedMessage = 7643;  // "Failed to initialize the disk."
constexpr uint32_t kForDisk = 2284;            // " for disk "
constexpr uint32_t kInitEvent = 26;

Common::Error Failed(uint64_t tag, const Common::Error& inner) {
  return WrapOperationError(tag, kInitFailed, kInitFailedMessage, inner);
}

// The bag with "PSType" filled in: without one (or with 0) the default
// kind of the computer's director.
NamedVars::VarContainer CompleteParameters(ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer completed(parameters);
  if (completed.GetOr(EngineKeys::PSType, PS::kNone) != PS::kNone) return completed;
  (void)completed.Set(EngineKeys::PSType, GetDefaultSchemeType(computer.GetDirector()));
  return completed;
}

class InitStrategy : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;

 protected:
  Common::Error Body() {
    try {
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      const NamedVars::VarContainer completed = CompleteParameters(*computer, GetParameters());
      const ComputerImpl::GroupsResult made = computer->CreatePartitionScheme(completed);
      if (made.error.Code() != 0) return Failed(COMMON_LINE_TAG, made.error);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

class InitStrategyVirtual : public InitStrategy {
 public:
  using InitStrategy::InitStrategy;
  Common::Error Apply() override { return Body(); }
};

class InitStrategyReal : public InitStrategy {
 public:
  using InitStrategy::InitStrategy;
  Common::Error Apply() override {
    try {
      Notify(kInitEvent);
      Progress(0);
      MasterImpl::ScopedRefreshDisableGuard guard;
      Progress(10);
      const Common::Error body = Body();
      if (body.Code() != 0) return body;
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      Progress(50);
      const Common::Error stored = computer->StoreChanges();
      if (stored.Code() != 0) return Failed(COMMON_LINE_TAG, stored);
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

}  // namespace

InitDiskImpl::InitDiskImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : InitDiskImpl(stage, parameters, observer, kRealStageKind) {}

InitDiskImpl::InitDiskImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : InitDiskImpl(stage, parameters, observer, kVirtualStageKind) {}

InitDiskImpl::InitDiskImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                           uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<InitStrategyReal, InitStrategyVirtual>(stage);
}

uint64_t InitDiskImpl::GetEstimate() {
  ThrowTracedFailure(COMMON_LINE_TAG, kInitFailed, kInitFailedMessage, Codes::kNotImplemented,
                     Messages::kNotImplemented);
}

std::list<ObjectHandle> InitDiskImpl::GetTargetDevices() {
  StrategyBase& strategy = GetStrategy();
  const NamedVars::VarContainer& parameters = strategy.GetParameters();
  const WiseObject<ComputerImpl> computer = GetBagComputer(*strategy.GetStage(), parameters);
  // One key names the disks, in this precedence.
  NamedVars::VarContainer naming;
  if (parameters.Has(OperationVars::GroupID))
    NamedVars::CopyIfPresent(naming, parameters, OperationVars::GroupID);
  else if (parameters.Has(OperationVars::DeviceID))
    NamedVars::CopyIfPresent(naming, parameters, OperationVars::DeviceID);
  else if (parameters.Has(OperationVars::DiskID))
    NamedVars::CopyIfPresent(naming, parameters, OperationVars::DiskID);
  else
    NamedVars::CopyIfPresent(naming, parameters, OperationVars::DeviceIDList);
  return CollectOperationDeviceHandles(*computer, naming);
}

std::u16string InitDiskImpl::Text(uint32_t ending) {
  std::u16string ids;
  for (const ObjectHandle& device : GetTargetDevices()) {
    for (char c : std::to_string(Registry::ToInternalID(device).GetNumber())) ids.push_back(static_cast<char16_t>(c));
    ids.push_back(u',');
  }
  return std::u16string(Common::Msg(Subjects::kInitDisk)) + Common::Msg(kForDisk) + ids + Common::Msg(ending);
}

std::u16string InitDiskImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string InitDiskImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string InitDiskImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
