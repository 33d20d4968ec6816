// Resize: the scheme's resize algorithm changes the portion's extent and
// its file system; the real run reports its event, hands the resizer's
// progress on, keeps the model from refreshing and brackets the change
// with the boot-restore record of the computers' systems.
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/boot_restore_bracket.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/location_info.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/plain_resize.h"
#include "engine/operations/resize_base.h"
#include "engine/operations/resizer_progress.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kResizeFailed = 0x103016;
constexpr uint32_t kResizeFailedMessage = 3194;
constexpr uint32_t kResizeEvent = 0;
constexpr int32_t kRestoreTraceLevel = 4;

Common::Error ResizeFailed(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kResizeFailed, kResizeFailedMessage, inner);
}

}  // namespace

class ResizeImpl::Strategy : public MovingStrategyBase {
 public:
  using MovingStrategyBase::MovingStrategyBase;
  virtual std::unique_ptr<AbstractFactory> CreateFactory() = 0;

  const AlgorithmResult& GetResult() const noexcept { return result_; }
  const ObjectMap& GetReplaced() const noexcept { return replaced_; }
  // The caller's stop request, for a real resize whose writes are all held
  // back until its record is complete.
  void SetHeldBackCancel(bool volatile* flag) noexcept { heldBackCancel_ = flag; }

 protected:
  // The same text on both stages; the factory decides whether devices are
  // written.
  Common::Error Body(bool real) {
    try {
      const WiseObject<PortionImpl> before = GetData().GetPortion(1);
      const WiseObject<ComputerImpl> computer = GetData().GetComputer(1);
      // What the map's old handles name must outlive the resize that
      // replaces it, so the map still reaches it afterwards.
      const HeldPortions held = HoldPortions(*computer);
      std::list<WiseObject<SimpleDisk>> written = DevicesUnder(*computer, *before);
      std::unique_ptr<ResizeBase> algorithm;
      {
        const std::unique_ptr<AbstractFactory> factory = CreateFactory();
        algorithm = factory->MakeResizeBase(GetSource(), GetParameters());
      }
      // A plain resize holds back every write over the old layout until
      // its record is complete, and polls nothing after that: a stop before
      // then leaves the old state. Other kinds write as they go and run to
      // their end.
      if (real && heldBackCancel_ != nullptr && dynamic_cast<const PlainResize*>(algorithm.get()) != nullptr)
        if (Base* base = dynamic_cast<Base*>(algorithm.get()))
          (void)base->GetParameters().Set(OperationKeys::CancelFlag, heldBackCancel_);
      algorithm->Resize();
      replaced_.clear();
      for (const auto& entry : algorithm->GetPortionMap())
        replaced_[WiseObject<Object>(entry.first)] = WiseObject<Object>(entry.second);
      if (const auto* plain = dynamic_cast<const PlainResize*>(algorithm.get()))
        AddReplacedPortions(replaced_, plain->GetReplacedPortions(), held, *computer);
      result_ = algorithm->GetResult();
      const WiseObject<PortionImpl> after = computer->FindPortion(result_.first).Lock();
      if (!after) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      if (real) {
        // Nothing counts as done while the moved data may still sit in a
        // write cache: the old place's device and the new one's.
        written.splice(written.end(), DevicesUnder(*computer, *after));
        FlushDevices(written);
      }
      // The systems follow the map when Execute refreshes them. A device that went meanwhile does not undo the resize.
      (void)ApplyDeviceChanges(*computer, after->GetHandle());
      return Common::Error();
    } catch (const Common::Error& error) {
      return ResizeFailed(COMMON_LINE_TAG, error);
    }
  }

 private:
  AlgorithmResult result_;
  ObjectMap replaced_;
  bool volatile* heldBackCancel_ = nullptr;
};

namespace {

template <bool Real>
class StrategyImpl : public ResizeImpl::Strategy {
 public:
  using ResizeImpl::Strategy::Strategy;
  Common::Error Apply() override { return Body(Real); }
  std::unique_ptr<AbstractFactory> CreateFactory() override {
    return Real ? CreateRealFactory(GetStage()) : CreateVirtualFactory(GetStage());
  }
};

class StrategyReal : public StrategyImpl<true> {
 public:
  using StrategyImpl<true>::StrategyImpl;
  Common::Error Apply() override {
    try {
      ReportEvent(kResizeEvent);
      SetResizerProgress progress(GetProxy(), GetSource());
      MasterImpl::ScopedRefreshDisableGuard guard;
      // Leaving without Close (an exception of another kind) still
      // restores the systems' boot configuration.
      BootRestoreBracket bracket(*GetStage(), 0);
      const Common::Error done = Body(true);
      try {
        bracket.Close();
      } catch (const Common::Error& error) {
        // The resize's own failure is the one to report; the restore's is traced.
        if (!done.Failed()) throw;
        Common::TraceError(kRestoreTraceLevel, error);
      }
      return done;
    } catch (const Common::Error& error) {
      return ResizeFailed(COMMON_LINE_TAG, error);
    }
  }
};

// The virtual run refuses what the real run's boot repair would refuse,
// before anything is written.
class StrategyVirtual : public StrategyImpl<false> {
 public:
  using StrategyImpl<false>::StrategyImpl;
  Common::Error Apply() override {
    try {
      BootRestoreBracket bracket(*GetStage(), 0);
      const Common::Error done = Body(false);
      if (done.Failed()) return done;
      bracket.Close();
      return done;
    } catch (const Common::Error& error) {
      return ResizeFailed(COMMON_LINE_TAG, error);
    }
  }
};

}  // namespace

ResizeImpl::ResizeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ResizeImpl(stage, parameters, observer, kRealStageKind) {}

ResizeImpl::ResizeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ResizeImpl(stage, parameters, observer, kVirtualStageKind) {}

ResizeImpl::ResizeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), SimpleOperation(stage, parameters, observer) {
  if (IsVirtual()) {
    strategy_.reset(new StrategyVirtual(stage, GetSourceParameters(), GetParameters(), GetObserver()));
    return;
  }
  // The real run is never cancelled half-way through a table change: only
  // a resize whose writes are held back hears the stop (Body).
  NamedVars::VarContainer source(GetSourceParameters());
  NamedVars::VarContainer bag(GetParameters());
  source.Erase(OperationKeys::CancelFlag.name);
  bag.Erase(OperationKeys::CancelFlag.name);
  strategy_.reset(new StrategyReal(stage, source, bag, GetObserver()));
  strategy_->SetHeldBackCancel(GetCancelFlag());
}

ResizeImpl::~ResizeImpl() = default;

ObjectHandle Resize::GetResultPortionHandle() {
  Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}
ObjectHandle Resize::GetSecondResultHandle() { return GetResultPortionHandle(); }
ObjectHandle Resize::GetThirdResultHandle() { return GetResultPortionHandle(); }

ObjectHandle ResizeImpl::GetResultPortionHandle() {
  if (!applied_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return result_.first;
}

ObjectHandle ResizeImpl::GetSecondResultHandle() {
  if (!applied_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return result_.second;
}

ObjectHandle ResizeImpl::GetThirdResultHandle() {
  if (!applied_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return result_.third;
}

uint64_t ResizeImpl::GetEstimate() {
  const WiseObject<PortionImpl> portion = strategy_->GetData().GetPortion(1);
  const resizer::PartitionInformation info = portion->GetFsHolder().GetInfoAt(FS::Levels::kRead);
  const uint64_t free = info.FreeBlockCount * info.BlockSize;
  const uint64_t size = LocationInfo(portion->GetPsPortion().GetLocation()).GetSize();
  const uint64_t used = size >= free ? size - free : 0;
  const WiseObject<SimpleDisk> disk = portion->GetSimpleDisk().Lock();
  if (!disk)
    TraceAndThrow(ResizeFailed(COMMON_LINE_TAG, MakeOperationError(COMMON_LINE_TAG, OperationCodes::kSimpleDiskGone,
                                                                   OperationCodes::kSimpleDiskGoneMessage)));
  return TransferMilliseconds(used, disk->GetSectorSize(), portion->GetReadSpeed(false), COMMON_LINE_TAG,
                              kResizeFailed, kResizeFailedMessage);
}

ObjectMap ResizeImpl::GetReplacedObjects() { return strategy_->GetReplaced(); }

Common::Error ResizeImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  const Common::Error found = reader.GetComputer(GetStage(), computer);
  if (found.Code() != 0) return ResizeFailed(COMMON_LINE_TAG, found);
  WiseObject<OperatingSystemImpl> system;
  const Common::Error online = reader.GetOperatingSystem(computer, system);
  if (online.Code() != 0) return ResizeFailed(COMMON_LINE_TAG, online);
  StoreOnlineAlignment(parameters, computer);
  if (!parameters.Has(ObjectKeys::kPortionHandle))
    return ResizeFailed(COMMON_LINE_TAG, Error(COMMON_LINE_TAG, Codes::kPartitionNotFound,
                                               Common::Msg(Messages::kPartitionNotFound)));

  NamedVars::VarContainer source = parameters.GetOr(OperationKeys::Source, NamedVars::VarContainer());
  if (!source.Has(ObjectKeys::kComputerHandle)) {
    NamedVars::CopyVar(source, parameters, ObjectKeys::kComputerHandle);
    NamedVars::CopyVar(source, parameters, ObjectKeys::kComputerID);
  }
  if (!source.Has(ObjectKeys::kPortionHandle)) {
    NamedVars::CopyVar(source, parameters, ObjectKeys::kPortionHandle);
    NamedVars::CopyVar(source, parameters, ObjectKeys::kPortionID);
  }
  (void)parameters.Set(OperationKeys::Source, source);
  // The strategy copied its bags before the systems were read: a scheme
  // that aligns by the system's rules (a GPT entry) needs their factories.
  for (NamedVars::VarContainer* bag : {&strategy_->GetSource(), &strategy_->GetParameters()})
    for (const auto* key :
         {&AlignmentKeys::kOSRecommendedAlignmentFactory, &AlignmentKeys::kOnlineOSRecommendedAlignmentFactory})
      if (!bag->Has(*key) && parameters.Has(*key)) (void)bag->Set(*key, parameters.Get(*key));

  const std::set<AnalyzeRequest> requests =
      parameters.GetOr(OperationKeys::AnalyzeRequestList, std::set<AnalyzeRequest>());
  std::map<std::string, std::string> asked;
  for (const AnalyzeRequest& request : requests) asked[request.name] = std::string();
  // Only the analyses ask the algorithm: not every scheme's resize answers
  // them, and a plain run has nothing to ask.
  if (asked.empty()) return Common::Error();
  try {
    std::unique_ptr<ResizeBase> algorithm;
    {
      const std::unique_ptr<AbstractFactory> factory = strategy_->CreateFactory();
      algorithm = factory->MakeResizeBase(parameters.GetRequired(OperationKeys::Source, COMMON_LINE_TAG), parameters);
    }
    const Common::Error checked = algorithm->Analyze(asked, parameters);
    if (checked.Code() != 0) return ResizeFailed(COMMON_LINE_TAG, checked);
  } catch (const Common::Error& error) {
    return ResizeFailed(COMMON_LINE_TAG, error);
  }
  return Common::Error();
}

Common::Error ResizeImpl::Run() {
  const Common::Error error = strategy_->Apply();
  if (error.Code() == 0) {
    result_ = strategy_->GetResult();
    applied_ = true;
  }
  return error;
}

std::u16string ResizeImpl::Text(uint32_t ending) const {
  return PortionOperationText(Subjects::kResize, PortionIntros::kForPortion, strategy_->GetSource(), ending, u"---");
}

std::u16string ResizeImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string ResizeImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string ResizeImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
