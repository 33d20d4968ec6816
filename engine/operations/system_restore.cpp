#include "engine/core/master.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/portion.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kSystemRestoreEvent = 21;
const NamedVars::VarKey<bool> kSystemRestoreEnable("SystemRestoreEnable");

class SystemRestoreStrategy : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;
  bool GetAnswer() const noexcept { return answer_; }

 protected:
  bool answer_ = false;
};

class StrategyReal : public SystemRestoreStrategy {
 public:
  using SystemRestoreStrategy::SystemRestoreStrategy;

  Common::Error Apply() override {
    try {
      Notify(kSystemRestoreEvent);
      Progress(0);
      {
        MasterImpl::ScopedRefreshDisableGuard guard;
        Progress(50);
        const WiseObject<PortionImpl> portion = GetData().GetPortion(0);
        const WiseObject<Volume> volume = LockPortionVolume(*portion);
        if (!volume)
          return WrapOperationError(COMMON_LINE_TAG, kSystemRestore, kSystemRestoreMessage,
                                    MakeOperationError(COMMON_LINE_TAG, kVolumeNotFound, kVolumeNotFoundMessage));
        Common::Error answered;
        bool state = false;
        if (GetParameters().Has(kSystemRestoreEnable)) {
          state = GetParameters().Get(kSystemRestoreEnable);
          EnableSystemRestore request(state);
          answered = volume->IOCTL(request);
        } else {
          CheckSystemRestore request;
          answered = volume->IOCTL(request);
          state = request.IsEnabled();
        }
        // A volume that cannot keep the switch is no failure.
        if (answered.Code() != 0 && answered.Code() != kNotSupported)
          return WrapOperationError(COMMON_LINE_TAG, kSystemRestore, kSystemRestoreMessage, answered);
        answer_ = state;
        Progress(100);
      }
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kSystemRestore, kSystemRestoreMessage, error);
    }
  }
};

// The virtual stage keeps no switch: it answers "off".
class StrategyVirtual : public SystemRestoreStrategy {
 public:
  using SystemRestoreStrategy::SystemRestoreStrategy;
  Common::Error Apply() override { return Common::Error(); }
};

std::u16string SystemRestoreText(const NamedVars::VarContainer& parameters, uint32_t ending) {
  return PortionOperationText(Subjects::kSystemRestore, PortionIntros::kForPortion, parameters, ending, u"---");
}

}  // namespace

SystemRestoreImpl::SystemRestoreImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                     Observer* observer)
    : SystemRestoreImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

SystemRestoreImpl::SystemRestoreImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                     Observer* observer)
    : SystemRestoreImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

SystemRestoreImpl::SystemRestoreImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                     uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<StrategyReal, StrategyVirtual>(stage);
}

Common::Error SystemRestoreImpl::Run() {
  const Common::Error error = StrategyOperation::Run();
  if (error.Code() == 0) enabled_ = static_cast<SystemRestoreStrategy&>(GetStrategy()).GetAnswer();
  return error;
}

std::u16string SystemRestoreImpl::GetStartedText() {
  return SystemRestoreText(GetStrategy().GetParameters(), TextEndings::kStarted);
}
std::u16string SystemRestoreImpl::GetCompletedText() {
  return SystemRestoreText(GetStrategy().GetParameters(), TextEndings::kCompleted);
}
std::u16string SystemRestoreImpl::GetFailedText() {
  return SystemRestoreText(GetStrategy().GetParameters(), TextEndings::kFailed);
}

}  // namespace Operations
}  // namespace Fdisk
