// CopyZeroTrack: the source disk's first track goes to the target disk
// through the stage's track-copy algorithm; the virtual stage models no
// track and changes nothing.
#include <memory>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kFromDevice = 2286;  // " from device "
constexpr uint32_t kToDevice = 2336;    // " to device "

}  // namespace

// Apply stays abstract here; the two stage strategies below supply it around the shared Body.
class CopyZeroTrackImpl::Strategy : public MovingStrategyBase {
 public:
  using MovingStrategyBase::MovingStrategyBase;

 protected:
  // Turns a Common::Error thrown by the factory or the algorithm into the return value. Exceptions
  // of other types pass through. The flag decides only which factory makes the algorithm.
  Common::Error Body(bool real) {
    try {
      const std::unique_ptr<AbstractFactory> factory =
          real ? CreateRealFactory(GetStage()) : CreateVirtualFactory(GetStage());
      const std::unique_ptr<CopyZeroTrackBase> algorithm = factory->MakeCopyZeroTrackBase(GetSource(), GetParameters());
      algorithm->Copy();
      return Common::Error();
    } catch (const Common::Error& error) {
      return error;
    }
  }
};

namespace {

class StrategyReal : public BodyStrategy<CopyZeroTrackImpl::Strategy, true> {
 public:
  using BodyStrategy<CopyZeroTrackImpl::Strategy, true>::BodyStrategy;
  Common::Error Apply() override {
    // Taken before the copy starts and held until Apply is left, by return or by throw, so that
    // the model doesn't refresh while the track is being written.
    MasterImpl::ScopedRefreshDisableGuard guard;
    const Common::Error copied = Body(true);
    // Body has caught the error, and it is thrown again here. On a real stage a failure therefore
    // leaves Run as an exception, while the virtual strategy returns it as a code; a caller has to
    // handle both.
    if (copied.Code() != 0) Error::Throw(copied);
    return Common::Error();
  }
};

using StrategyVirtual = BodyStrategy<CopyZeroTrackImpl::Strategy, false>;

}  // namespace

CopyZeroTrackImpl::CopyZeroTrackImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CopyZeroTrackImpl(stage, parameters, observer, kRealStageKind) {}

CopyZeroTrackImpl::CopyZeroTrackImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                     Observer* observer)
    : CopyZeroTrackImpl(stage, parameters, observer, kVirtualStageKind) {}

// The nested source bag goes to SimpleOperation and the full parameter bag to `target_`. Without a
// nested source the first gets an empty bag.
CopyZeroTrackImpl::CopyZeroTrackImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                     uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      SimpleOperation(stage, SourceBagOf(parameters), observer),
      target_(stage, parameters, observer) {
  // Built in the body, once the bases that supply the stage kind, the bags and the observer are
  // ready. The strategy keeps its own copies of both bags, so later changes to the operation's
  // bags don't reach it.
  strategy_ = MakeStageStrategy<Strategy, StrategyVirtual, StrategyReal>(IsVirtual(), stage, GetSourceParameters(),
                                                                         GetParameters(), GetObserver());
}

// Defined here because destroying the strategy needs the complete Strategy class, which only this
// source file defines.
CopyZeroTrackImpl::~CopyZeroTrackImpl() = default;

Common::Error CopyZeroTrackImpl::Run() { return strategy_->Apply(); }

// Reads the disk handles from the strategy's bags, and both must be present. With source disk 1
// and target disk 2 the middle part reads " from device 1 to device 2", and the ending follows.
std::u16string CopyZeroTrackImpl::Text(uint32_t ending) const {
  std::u16string text(Common::Msg(Subjects::kCopy));
  text += Common::Msg(kFromDevice);
  text += HandleNumber(strategy_->GetSource(), EngineKeys::DiskHandle, COMMON_LINE_TAG);
  text += Common::Msg(kToDevice);
  text += HandleNumber(strategy_->GetParameters(), EngineKeys::DiskHandle, COMMON_LINE_TAG);
  text += Common::Msg(ending);
  return text;
}

std::u16string CopyZeroTrackImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string CopyZeroTrackImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string CopyZeroTrackImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
