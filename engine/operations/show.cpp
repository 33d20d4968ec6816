#include <memory>

#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/extractor.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kShowEvent = 16;

template <bool Virtual>
class StrategyImpl : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;

  Common::Error Apply() override {
    try {
      (void)GetParameters().Set(OperationKeys::HideVolume, false);
      std::unique_ptr<AbstractFactory> factory = MakeFactory();
      (void)factory->MakeBase(GetParameters())->Change();
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kShow, kShowMessage, error);
    }
  }

 protected:
  std::unique_ptr<AbstractFactory> MakeFactory() const {
    return Virtual ? CreateVirtualFactory(GetStage()) : CreateRealFactory(GetStage());
  }
};

class StrategyReal : public StrategyImpl<false> {
 public:
  using StrategyImpl<false>::StrategyImpl;

  Common::Error Apply() override {
    try {
      Notify(kShowEvent);
      Progress(0);
      MasterImpl::ScopedRefreshDisableGuard guard;
      const Common::Error changed = StrategyImpl<false>::Apply();
      if (changed.Code() != 0) return changed;
      const WiseObject<PortionImpl> portion = GetData().GetPortion(0);
      Progress(33);
      PortionImpl::ScopedLockGuard lock(portion, PortionAccessType::kWrite);
      const WiseObject<Volume> volume = LockPortionVolume(*portion);
      if (volume) {
        Progress(50);
        UnhideVolume request;
        const Common::Error unhidden = volume->IOCTL(request);
        if (unhidden.Code() != 0 && unhidden.Code() != kNotSupported)
          return WrapOperationError(COMMON_LINE_TAG, kShow, kShowMessage, unhidden);
        const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
        const Common::Error applied = ApplyDeviceChanges(*computer, GetData().GetPortionHandle(0));
        if (applied.Code() != 0)
          return WrapOperationError(
              COMMON_LINE_TAG, kShow, kShowMessage,
              WrapOperationError(COMMON_LINE_TAG, kRestartRequired, kRestartRequiredMessage, applied));
      } else {
        std::unique_ptr<Base> base = MakeFactory()->MakeBase(GetParameters());
        Progress(66);
        try {
          base->CreateOSVolume();
        } catch (const Common::Error& error) {
          // A platform that cannot make volumes for its portions leaves the
          // shown entry to be found at its next scan.
          if (error.Code() != kNotSupported) throw;
        }
      }
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kShow, kShowMessage, error);
    }
  }
};

using StrategyVirtual = StrategyImpl<true>;

std::u16string ShowText(const NamedVars::VarContainer& parameters, uint32_t ending) {
  return PortionOperationText(Subjects::kShow, PortionIntros::kForPortion, parameters, ending, u"---");
}

}  // namespace

ShowImpl::ShowImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ShowImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

ShowImpl::ShowImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ShowImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

ShowImpl::ShowImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                 uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<StrategyReal, StrategyVirtual>(stage);
}

uint64_t ShowImpl::GetEstimate() {
  const WiseObject<PortionImpl> portion =
      GetEstimatedPortion(GetStrategy().GetData(), COMMON_LINE_TAG, kShow, kShowMessage, true);
  return OneSectorWriteTime(portion, COMMON_LINE_TAG, kShow, kShowMessage) +
         LetterAndHostEstimate(*GetStage(), GetStrategy().GetParameters());
}

std::u16string ShowImpl::GetStartedText() { return ShowText(GetStrategy().GetParameters(), TextEndings::kStarted); }
std::u16string ShowImpl::GetCompletedText() {
  return ShowText(GetStrategy().GetParameters(), TextEndings::kCompleted);
}
std::u16string ShowImpl::GetFailedText() { return ShowText(GetStrategy().GetParameters(), TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
