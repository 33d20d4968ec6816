// The disk copy as an operation: its estimate, its check and analysis, the
// case list its strategies run, the real run's bracket and its log texts.
#include <memory>
#include <set>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/analysis_values.h"
#include "engine/core/base/error.h"
#include "engine/core/boot_restore_bracket.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/location_info.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/resizer_progress.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/simple_disk.h"
#include "resizer/clone_transmitter.h"

namespace Fdisk {
namespace Operations {

namespace {

using Bag = NamedVars::VarContainer;

constexpr uint32_t kCopyDiskFailed = 0x103011;
constexpr uint32_t kCopyDiskFailedMessage = 7000;
constexpr uint32_t kCopyDiskEvent = 6;
constexpr uint32_t kFromGroup = 7001;   // " from group "
constexpr uint32_t kToGroup = 7002;     // " to group "
constexpr uint32_t kFromDevice = 2286;  // " from device "
constexpr uint32_t kToDevice = 2336;    // " to device "
constexpr uint32_t kListComma = 2338;   // ","

Common::Error CopyDiskFailed(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kCopyDiskFailed, kCopyDiskFailedMessage, inner);
}

[[noreturn]] void ThrowGone(uint64_t lineTag, uint32_t code, uint32_t message) {
  TraceAndThrow(CopyDiskFailed(lineTag, MakeOperationError(lineTag, code, message)));
}

uint64_t AddHeld(uint64_t total, uint64_t more) { return more > UINT64_MAX - total ? UINT64_MAX : total + more; }

std::u16string Widened(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string Number(const ObjectHandle& handle) { return Widened(std::to_string(handle.GetNumber())); }

// The part of the log text one side's bag gives.
std::u16string SidePart(const Bag& bag, bool source) {
  if (bag.Has(EngineKeys::GroupHandle))
    return std::u16string(Common::Msg(source ? kFromGroup : kToGroup)) + Number(bag.Get(EngineKeys::GroupHandle));
  std::list<ObjectHandle> handles;
  if (bag.Has(EngineKeys::DiskHandle))
    handles.push_back(bag.Get(EngineKeys::DiskHandle));
  else if (bag.Has(EngineKeys::DeviceHandle))
    handles.push_back(bag.Get(EngineKeys::DeviceHandle));
  else if (bag.Has(EngineKeys::DeviceHandleList))
    handles = bag.Get(EngineKeys::DeviceHandleList);
  else if (bag.Has(EngineKeys::DiskHandleList))
    handles = bag.Get(EngineKeys::DiskHandleList);
  else
    return std::u16string();
  std::u16string part(Common::Msg(source ? kFromDevice : kToDevice));
  bool first = true;
  for (const ObjectHandle& handle : handles) {
    if (!first) part += Common::Msg(kListComma);
    first = false;
    part += Number(handle);
  }
  return part;
}

uint64_t DiskSizes(const ComputerImpl& computer, const std::list<ObjectHandle>& disks) {
  uint64_t total = 0;
  for (const ObjectHandle& handle : disks) {
    const WeakObject<DiskImpl> weak = computer.FindDisk(handle);
    if (weak.Block() == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    total = AddHeld(total, weak.LockOrThrow(COMMON_LINE_TAG)->GetSize());
  }
  return total;
}

// Checks only: it runs no case and has no factory.
class DummyStrategy : public CopyDiskImpl::Strategy {
 public:
  using CopyDiskImpl::Strategy::Strategy;
  Common::Error Apply() override { return Common::Error(); }
};

template <bool Real>
class StrategyImpl : public CopyDiskImpl::Strategy {
 public:
  StrategyImpl(StageImpl& stage, const Bag& source, const Bag& parameters, Observer* proxy)
      : CopyDiskImpl::Strategy(stage, source, parameters, proxy) {
    SetFactory(Real ? CreateRealFactory(&stage) : CreateVirtualFactory(&stage));
  }
  Common::Error Apply() override { return RunCases(); }

  Common::Error CopyBootability(const Bag& source, const Bag& parameters) override {
    Bag bag(parameters);
    (void)bag.Set(OperationKeys::Source, source);
    const std::unique_ptr<Operations::CopyBootability> operation = GetStage()->MakeCopyBootability(bag, nullptr);
    return operation->Execute();
  }
};

class StrategyReal : public StrategyImpl<true> {
 public:
  using StrategyImpl<true>::StrategyImpl;

  Common::Error Apply() override {
    try {
      MasterImpl::ScopedRefreshDisableGuard guard;
      // Leaving without Close (an exception of another kind) still
      // restores the systems' boot configuration.
      BootRestoreBracket bracket(*GetStage(), 0);
      ReportEvent(kCopyDiskEvent);
      const Common::Error done = RunCases();
      try {
        bracket.Close();
      } catch (const Common::Error& error) {
        // The copy's own failure is the one to report.
        if (done.Code() == 0) return CopyDiskFailed(COMMON_LINE_TAG, error);
      }
      return done;
    } catch (const Common::Error& error) {
      return CopyDiskFailed(COMMON_LINE_TAG, error);
    }
  }

  Common::Error RunClone(resizer::CloneTransmitter& transmitter, SetResizerProgress& progress) override {
    const bool volatile* cancel = GetSource().GetOr(OperationKeys::CancelFlag, nullptr);
    const Common::Error error =
        transmitter.Commit(cancel, progress.GetCommitCallback(), progress.GetResizerCallback());
    if (error.Code() != 0) return error;
    return Common::Error();
  }
};

using StrategyVirtual = StrategyImpl<false>;

}  // namespace

// ---- the strategy base ----

CopyDiskImpl::Strategy::Strategy(StageImpl& stage, const Bag& source, const Bag& parameters, Observer* proxy)
    : MovingStrategyBase(stage, source, parameters, proxy) {
  (void)GetParameters().Set(HeaderKeys::kIsCopyDiskOperation, true);
  cases_.push_back(std::make_shared<GenericCase>());
}

CopyDiskImpl::Strategy::~Strategy() {
  copied_.clear();
  factory_.reset();
  cases_.clear();
}

Common::Error CopyDiskImpl::Strategy::RunClone(resizer::CloneTransmitter&, SetResizerProgress&) {
  return Common::Error();
}

Common::Error CopyDiskImpl::Strategy::CopyBootability(const Bag&, const Bag&) { return Common::Error(); }

void CopyDiskImpl::Strategy::SetFactory(std::unique_ptr<AbstractFactory> factory) { factory_ = std::move(factory); }

ObjectHandle CopyDiskImpl::Strategy::GetComputerHandle(uint32_t side) const {
  return GetSideBag(side).GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG);
}

const Bag& CopyDiskImpl::Strategy::GetSideBag(uint32_t side) const {
  return side == kSourceSide ? GetSource() : GetParameters();
}

Common::Error CopyDiskImpl::Strategy::RunCases() {
  try {
    for (const std::shared_ptr<Case<Strategy>>& each : cases_) {
      each->Run(*this);
      if (each->IsDone()) break;
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return CopyDiskFailed(COMMON_LINE_TAG, error);
  }
}

// ---- the routines the steps share ----

WiseObject<ComputerImpl> GetTargetComputer(CopyDiskImpl::Strategy& strategy) {
  const ObjectHandle handle = strategy.GetParameters().Get(ObjectKeys::kComputerHandle);
  return FindStageComputer(*strategy.GetStage(), handle).LockOrThrow(COMMON_LINE_TAG);
}

void ClearTargetDisks(CopyDiskImpl::Strategy& strategy) {
  // Clearing a source disk would wipe what is still to be copied.
  const Common::Error apart = CheckSidesApart(strategy);
  if (apart.Code() != 0) Error::Throw(apart);
  const Bag bag(strategy.GetParameters());
  const std::unique_ptr<ClearGroup> clear = strategy.GetStage()->MakeClearGroup(bag, nullptr);
  const Common::Error cleared = clear->Execute();
  if (cleared.Code() != 0) Error::Throw(cleared);
}

void FinishWithBootability(CopyDiskImpl::Strategy& strategy) {
  const Common::Error done = strategy.CopyBootability(strategy.GetSource(), strategy.GetParameters());
  if (done.Code() != 0) Error::Throw(done);
}

// ---- the operation ----

CopyDiskImpl::CopyDiskImpl(StageReal& stage, const Bag& parameters, Observer* observer)
    : CopyDiskImpl(stage, parameters, observer, kRealStageKind) {}

CopyDiskImpl::CopyDiskImpl(StageVirtual& stage, const Bag& parameters, Observer* observer)
    : CopyDiskImpl(stage, parameters, observer, kVirtualStageKind) {}

CopyDiskImpl::CopyDiskImpl(StageImpl& stage, const Bag& parameters, Observer* observer, uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      SimpleOperation(stage, parameters.GetOr(OperationKeys::Source, Bag()), observer),
      target_(stage, parameters, observer) {
  if (IsVirtual()) {
    strategy_.reset(new StrategyVirtual(stage, GetSourceParameters(), GetParameters(), GetObserver()));
  } else {
    Bag source(GetSourceParameters());
    if (!source.Has(OperationKeys::CancelFlag)) (void)source.Set(OperationKeys::CancelFlag, GetCancelFlag());
    strategy_.reset(new StrategyReal(stage, source, GetParameters(), GetObserver()));
  }
  strategy_->SetOperation(this);
}

CopyDiskImpl::~CopyDiskImpl() {
  copyList_.clear();
  strategy_.reset();
}

uint64_t CopyDiskImpl::GetEstimate() {
  const ObjectHandle handle = strategy_->GetSource().GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = FindStageComputer(*strategy_->GetStage(), handle).Lock();
  if (!computer) ThrowGone(COMMON_LINE_TAG, OperationCodes::kComputerGone, OperationCodes::kComputerGoneMessage);
  const EntryList entries = ListSideEntries(*strategy_, kSourceSide);
  if (entries.empty()) return 2;
  uint64_t total = 1;
  for (const PortionEntry& entry : entries) {
    const WiseObject<PortionImpl> portion = computer->FindPortion(entry.portion).Lock();
    if (!portion) ThrowGone(COMMON_LINE_TAG, OperationCodes::kPartitionGone, OperationCodes::kPartitionGoneMessage);
    uint64_t amount = LocationInfo(portion->GetPsPortion().GetLocation()).GetSize();
    const resizer::PartitionInformation info = portion->GetFsHolder().GetInfo();
    if (info.FSType != 0) {
      const uint64_t free = uint64_t(info.BlockSize) * info.FreeBlockCount;
      // More free space than length is a miscount, not a negative copy.
      amount = free < amount ? amount - free : 0;
    }
    const WiseObject<SimpleDisk> disk = portion->GetSimpleDisk().Lock();
    if (!disk) ThrowGone(COMMON_LINE_TAG, OperationCodes::kSimpleDiskGone, OperationCodes::kSimpleDiskGoneMessage);
    total = AddHeld(total, TransferMilliseconds(amount, disk->GetSectorSize(), portion->GetReadSpeed(false),
                                                COMMON_LINE_TAG, kCopyDiskFailed, kCopyDiskFailedMessage) -
                               1);
  }
  return AddHeld(total, total);
}

ObjectMap CopyDiskImpl::GetCopiedObjects() { return strategy_->GetCopied(); }

CopyList CopyDiskImpl::GetCopyList() { return copyList_; }

Common::Error CopyDiskImpl::CheckParameters(Bag& parameters) {
  const WiseObject<StageImpl> stage = GetStage();
  if (!stage) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const DummyStrategy dummy(*stage, strategy_->GetSource(), parameters, GetObserver());

  const EntryList entries = ListSideEntries(dummy, kSourceSide);
  const WiseObject<ComputerImpl> source =
      GetStageComputer(stage, dummy.GetComputerHandle(kSourceSide)).LockOrThrow(COMMON_LINE_TAG);
  uint64_t needed = 0;
  for (const PortionEntry& entry : entries) {
    const WeakObject<PortionImpl> weak = source->FindPortion(entry.portion);
    if (weak.Block() == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    needed = AddHeld(needed, weak.LockOrThrow(COMMON_LINE_TAG)->GetUsedSize());
  }
  const uint64_t sourceTotal = DiskSizes(*source, ListSideDisks(dummy, kSourceSide));
  const WiseObject<ComputerImpl> target =
      GetStageComputer(stage, dummy.GetComputerHandle(kTargetSide)).LockOrThrow(COMMON_LINE_TAG);
  const uint64_t targetTotal = DiskSizes(*target, ListSideDisks(dummy, kTargetSide));

  const bool exact = dummy.GetParameters().GetOr(OperationKeys::ForceExactlyCopy, false);
  const bool proportional = dummy.GetParameters().GetOr(OperationKeys::ProportionalCopy, false);
  if (exact && proportional)
    return Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  const Common::Error apart = CheckSidesApart(dummy);
  if (apart.Code() != 0) return apart;
  if (exact) needed = sourceTotal;

  if (parameters.Has(OperationKeys::AnalyzeRequestList.name)) {
    const std::set<AnalyzeRequest> requests = parameters.Get(OperationKeys::AnalyzeRequestList);
    std::set<std::string> asked;
    for (const AnalyzeRequest& request : requests) asked.insert(request.name);
    Bag answer;
    if (asked.count(AnalyzeParameterKeys::AnalysisSize.name) != 0)
      (void)answer.Set(AnalyzeParameterKeys::AnalysisSize, AnalyzeParameters::SizeRange(needed, UINT64_MAX));
    if (asked.count(AnalyzeParameterKeys::AnalysisDiskCopyMethodAsIs.name) != 0)
      (void)answer.Set(AnalyzeParameterKeys::AnalysisDiskCopyMethodAsIs, sourceTotal <= targetTotal);
    (void)parameters.Set(OperationKeys::AnalyzeResult, answer);
    return Common::Error();
  }
  if (needed > targetTotal) return Common::Error(COMMON_LINE_TAG, kNotEnoughSpace, Common::Msg(kNotEnoughSpaceMessage));
  return Common::Error();
}

Common::Error CopyDiskImpl::Run() { return strategy_->Apply(); }

std::u16string CopyDiskImpl::Text(uint32_t ending) const {
  std::u16string text(Common::Msg(Subjects::kCopyDisk));
  text += SidePart(strategy_->GetSource(), true);
  text += SidePart(strategy_->GetParameters(), false);
  text += Common::Msg(ending);
  return text;
}

std::u16string CopyDiskImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string CopyDiskImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string CopyDiskImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
