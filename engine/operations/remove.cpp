// Remove: devices leave the partition schemes that hold them, provided no
// content of the scheme lies on them.
#include <list>
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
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

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kRemoveFailed = 0x103018;
constexpr uint32_t kRemoveFailedMessage = 7642;  // "Failed to remove the volume."
constexpr uint32_t kRemoveEvent = 18;

// Puts the remove operation's own code and message around the inner error.
Common::Error Failed(uint64_t tag, const Common::Error& inner) {
  return WrapOperationError(tag, kRemoveFailed, kRemoveFailedMessage, inner);
}

// The model change shared by both stages. The derived strategies differ only in what Apply does
// around Body.
class RemoveStrategy : public SchemeChangeStrategy {
 public:
  using SchemeChangeStrategy::SchemeChangeStrategy;

 protected:
  // Errors come back as a return value whether the computer returned or threw them, so Apply has
  // one thing to test. Keep gets the groups only after a successful removal.
  Common::Error Body() {
    try {
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      const ComputerImpl::GroupsResult removed = computer->RemovePartitionScheme(GetParameters());
      if (removed.error.Code() != 0) return Failed(COMMON_LINE_TAG, removed.error);
      Keep(*computer, removed.groups);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

class RemoveStrategyVirtual : public RemoveStrategy {
 public:
  using RemoveStrategy::RemoveStrategy;
  // On a virtual stage the model change is the whole job: this path stores nothing and tells no
  // device.
  Common::Error Apply() override { return Body(); }
};

class RemoveStrategyReal : public RemoveStrategy {
 public:
  using RemoveStrategy::RemoveStrategy;
  // The order matters: note the named devices, change the model, store it, refresh the computer,
  // then tell the devices. Each step runs only if the one before succeeded.
  Common::Error Apply() override {
    // A local object, so its destructor runs on early error returns as well as at the end.
    MasterImpl::ScopedRefreshDisableGuard guard;
    try {
      Notify(kRemoveEvent);
      Progress(0);
      // The devices named now: a device that leaves its group is no member
      // of it afterwards, and must be told all the same.
      const std::list<ObjectHandle> named =
          GetTargetDeviceHandles(*GetBagComputer(*GetStage(), GetParameters()), GetParameters());
      const Common::Error body = Body();
      // Body has already wrapped this error; wrapping it again would nest the same code twice.
      if (body.Code() != 0) return body;
      const WiseObject<ComputerImpl> computer = GetBagComputer(*GetStage(), GetParameters());
      // A failed store returns here, before the refresh and before any device is told.
      const Common::Error stored = computer->StoreChanges();
      if (stored.Code() != 0) return stored;
      Progress(40);
      computer->RefreshLocked(nullptr);
      Progress(60);
      // The caller's bag keeps its own "GroupID".
      const std::list<ObjectHandle> devices =
          DevicesToTell(*computer, named, GetGroups(true, kRemoveFailed, kRemoveFailedMessage));
      // Devices are told last, when the layout is stored and refreshed. The list draws on the
      // devices named beforehand and on the changed groups, which are requested with a literal
      // true instead of IsDone() because Apply is still running.
      const Common::Error applied = ApplyDeviceHandleChanges(*computer, devices);
      if (applied.Code() != 0) return Failed(COMMON_LINE_TAG, applied);
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return Failed(COMMON_LINE_TAG, error);
    }
  }
};

// The cast is unchecked. It holds because the constructor installs only strategies derived from
// SchemeChangeStrategy; a strategy of another base would make it undefined behaviour.
const SchemeChangeStrategy& StrategyOf(StrategyBase& strategy) {
  return static_cast<const SchemeChangeStrategy&>(strategy);
}

}  // namespace

RemoveImpl::RemoveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : RemoveImpl(stage, parameters, observer, kRealStageKind) {}

RemoveImpl::RemoveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : RemoveImpl(stage, parameters, observer, kVirtualStageKind) {}

// Both public constructors end here, and the overload chosen by the stage's type supplies the
// kind.
RemoveImpl::RemoveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<RemoveStrategyReal, RemoveStrategyVirtual>(stage);
}

std::list<ObjectHandle> RemoveImpl::GetChangedGroups() {
  // The strategy holds the answer; the operation adds whether it is done, and remove's own code
  // and message.
  return StrategyOf(GetStrategy()).GetGroups(IsDone(), kRemoveFailed, kRemoveFailedMessage);
}

std::list<ObjectHandle> RemoveImpl::GetChangedLayout() {
  return StrategyOf(GetStrategy()).GetLayout(IsDone(), kRemoveFailed, kRemoveFailedMessage);
}

uint64_t RemoveImpl::GetEstimate() {
  StrategyBase& strategy = GetStrategy();
  // The deploy object is built from the bag for each call, asked only for its estimate and
  // destroyed on return.
  const std::unique_ptr<Deploy> deploy = strategy.GetStage()->MakeDeploy(strategy.GetParameters(), nullptr);
  return deploy->GetEstimate();
}

std::u16string RemoveImpl::GetStartedText() { return StartedText(Subjects::kRemove); }
std::u16string RemoveImpl::GetCompletedText() { return CompletedText(Subjects::kRemove); }
std::u16string RemoveImpl::GetFailedText() { return FailedText(Subjects::kRemove); }

}  // namespace Operations
}  // namespace Fdisk
