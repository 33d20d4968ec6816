// Merge: the stage's merge algorithm brings the source volume's content
// into the target and resizes the target over both; the operation takes
// over what the algorithm replaced and names the merged volume from then
// on. The real run keeps the model from refreshing and brackets the change
// with the boot-restore record of the computers' systems.
#include <list>
#include <memory>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/boot_restore_bracket.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kMergeFailed = 0x103017;
constexpr uint32_t kMergeFailedMessage = 1359;
// Where a failed boot restore after a failed merge is traced.
constexpr int32_t kRestoreTraceLevel = 4;
constexpr uint32_t kPortions = 2281;  // ", portions "
constexpr uint32_t kComma = 2280;     // ", "

Common::Error MergeFailed(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kMergeFailed, kMergeFailedMessage, inner);
}

NamedVars::VarContainer SourceOf(const NamedVars::VarContainer& parameters) {
  return parameters.GetOr(OperationKeys::Source, NamedVars::VarContainer());
}

std::u16string PortionId(const NamedVars::VarContainer& bag) {
  if (!bag.Has(ObjectKeys::kPortionHandle)) return u"-";
  return HandleNumber(bag, ObjectKeys::kPortionHandle, COMMON_LINE_TAG);
}

}  // namespace

class MergeImpl::Strategy : public MovingStrategyBase {
 public:
  using MovingStrategyBase::MovingStrategyBase;

  const ObjectMap& GetReplaced() const noexcept { return replaced_; }

 protected:
  // The same text on both stages; the factory decides whether devices are
  // written.
  Common::Error Body(bool real) {
    try {
      const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
      const WiseObject<PortionImpl> target = GetData().GetPortion(0);
      const WiseObject<PortionImpl> source = GetData().GetPortion(1);
      const HeldPortions held = HoldPortions(*computer);
      std::list<WiseObject<SimpleDisk>> written = DevicesUnder(*computer, *source);
      written.splice(written.end(), DevicesUnder(*computer, *target));
      // Both stages lay the tables out by one policy, so the real run lands
      // where the plan did.
      StoreSystemAlignment(GetSource(), computer);
      StoreSystemAlignment(GetParameters(), computer);
      std::unique_ptr<MergeBase> algorithm;
      {
        const std::unique_ptr<AbstractFactory> factory =
            real ? CreateRealFactory(GetStage()) : CreateVirtualFactory(GetStage());
        algorithm = factory->MakeMergeBase(GetSource(), GetParameters(), 0);
      }
      if (!algorithm) ThrowInternalError(COMMON_LINE_TAG);
      algorithm->Execute(static_cast<ProgressObserver*>(GetProxy()));
      const HandleMap handles = algorithm->GetReplacedObjects();
      replaced_.clear();
      AddReplacedPortions(replaced_, handles, held, *computer);
      // From here on the bags name the merged volume.
      RemapHandles(GetParameters(), handles);
      const WiseObject<PortionImpl> merged = GetData().GetPortion(0);
      if (real) {
        // Nothing counts as done while moved files or the resized file
        // system may still sit in a write cache.
        written.splice(written.end(), DevicesUnder(*computer, *merged));
        FlushDevices(written);
      }
      // A device that went meanwhile does not undo the merge.
      (void)ApplyDeviceChanges(*computer, merged->GetHandle());
      return Common::Error();
    } catch (const Common::Error& error) {
      return MergeFailed(COMMON_LINE_TAG, error);
    }
  }

 private:
  ObjectMap replaced_;
};

namespace {

class StrategyReal : public BodyStrategy<MergeImpl::Strategy, true> {
 public:
  using BodyStrategy<MergeImpl::Strategy, true>::BodyStrategy;
  // What goes wrong around the body travels on as it is.
  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    // Leaving without Close (an exception of another kind) still restores
    // the systems' boot configuration.
    BootRestoreBracket bracket(*GetStage(), 0);
    const Common::Error done = Body(true);
    try {
      bracket.Close();
    } catch (const Common::Error& error) {
      // The merge's own failure is the one to report; the restore's is traced.
      if (!done.Failed()) throw;
      Common::TraceError(kRestoreTraceLevel, error);
    }
    return done;
  }
};

// The virtual run refuses what the real run's boot repair would refuse,
// before anything is written.
class StrategyVirtual : public BodyStrategy<MergeImpl::Strategy, false> {
 public:
  using BodyStrategy<MergeImpl::Strategy, false>::BodyStrategy;
  Common::Error Apply() override {
    BootRestoreBracket bracket(*GetStage(), 0);
    const Common::Error done = Body(false);
    if (done.Failed()) return done;
    bracket.Close();
    return done;
  }
};

}  // namespace

MergeImpl::MergeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : MergeImpl(stage, parameters, observer, kRealStageKind) {}

MergeImpl::MergeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : MergeImpl(stage, parameters, observer, kVirtualStageKind) {}

MergeImpl::MergeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                     uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      SimpleOperation(stage, SourceOf(parameters), observer),
      target_(stage, parameters, observer) {
  if (IsVirtual())
    strategy_.reset(new StrategyVirtual(stage, GetSourceParameters(), GetParameters(), GetObserver()));
  else
    strategy_.reset(new StrategyReal(stage, GetSourceParameters(), GetParameters(), GetObserver()));
}

MergeImpl::~MergeImpl() = default;

uint64_t MergeImpl::GetEstimate() {
  TraceAndThrow(MergeFailed(COMMON_LINE_TAG,
                            MakeOperationError(COMMON_LINE_TAG, Codes::kNotImplemented, Messages::kNotImplemented)));
}

ObjectMap MergeImpl::GetReplacedObjects() { return strategy_->GetReplaced(); }

Common::Error MergeImpl::Run() { return strategy_->Apply(); }

std::u16string MergeImpl::Text(uint32_t ending) const {
  std::u16string text(Common::Msg(Subjects::kMerge));
  text += Common::Msg(ending);
  text += Common::Msg(kPortions);
  text += PortionId(strategy_->GetSource());
  text += Common::Msg(kComma);
  text += PortionId(strategy_->GetParameters());
  return text;
}

std::u16string MergeImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string MergeImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string MergeImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
