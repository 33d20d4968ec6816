#include <memory>
#include <set>
#include <string>

#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/extractor.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kHideEvent = 15;

template <bool Virtual>
class StrategyImpl : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;

  Common::Error Apply() override {
    try {
      // A read-only "HideVolume" keeps the caller's value.
      (void)GetParameters().Set(OperationKeys::HideVolume, true);
      std::unique_ptr<AbstractFactory> factory =
          Virtual ? CreateVirtualFactory(GetStage()) : CreateRealFactory(GetStage());
      std::unique_ptr<Base> base = factory->MakeBase(GetParameters());
      const StageParameters pair(SelfOf(*GetStage()), GetParameters());
      WiseObject<PortionImpl> portion;
      if (!ResolvePortion(pair, portion))
        Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      PortionImpl::ScopedLockGuard lock(portion, PortionAccessType::kWriteOffline);
      (void)base->Change();
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kHide, kHideMessage, error);
    }
  }
};

class StrategyReal : public StrategyImpl<false> {
 public:
  using StrategyImpl<false>::StrategyImpl;

  Common::Error Apply() override {
    try {
      Notify(kHideEvent);
      Progress(0);
      {
        MasterImpl::ScopedRefreshDisableGuard guard;
        const Common::Error changed = StrategyImpl<false>::Apply();
        if (changed.Code() != 0) return changed;
        const WiseObject<PortionImpl> portion = GetData().GetPortion(0);
        Progress(25);
        PortionImpl::ScopedLockGuard lock(portion, PortionAccessType::kWrite);
        const WiseObject<Volume> volume = LockPortionVolume(*portion);
        if (volume) {
          std::set<std::u16string> released;
          volume->DeallocateTemporaryMountPoints(released);
        }
        Progress(75);
        const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
        const Common::Error applied = ApplyDeviceChanges(*computer, GetData().GetPortionHandle(0));
        if (applied.Code() != 0)
          return WrapOperationError(
              COMMON_LINE_TAG, kHide, kHideMessage,
              WrapOperationError(COMMON_LINE_TAG, kRestartRequired, kRestartRequiredMessage, applied));
      }
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kHide, kHideMessage, error);
    }
    Progress(100);
    return Common::Error();
  }
};

using StrategyVirtual = StrategyImpl<true>;

std::u16string HideText(const NamedVars::VarContainer& parameters, uint32_t ending) {
  return PortionOperationText(Subjects::kHide, PortionIntros::kForPortion, parameters, ending, u"not found");
}

}  // namespace

HideImpl::HideImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : HideImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

HideImpl::HideImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : HideImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

HideImpl::HideImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                 uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<StrategyReal, StrategyVirtual>(stage);
}

uint64_t HideImpl::GetEstimate() {
  const WiseObject<PortionImpl> portion =
      GetEstimatedPortion(GetStrategy().GetData(), COMMON_LINE_TAG, kHide, kHideMessage, false);
  return OneSectorWriteTime(portion, COMMON_LINE_TAG, kHide, kHideMessage) +
         LetterAndHostEstimate(*GetStage(), GetStrategy().GetParameters());
}

std::u16string HideImpl::GetStartedText() { return HideText(GetStrategy().GetParameters(), TextEndings::kStarted); }
std::u16string HideImpl::GetCompletedText() {
  return HideText(GetStrategy().GetParameters(), TextEndings::kCompleted);
}
std::u16string HideImpl::GetFailedText() { return HideText(GetStrategy().GetParameters(), TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
