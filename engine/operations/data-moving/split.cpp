// Split: the scheme's split shrinks the portion, makes a new one in the
// freed space and moves the chosen files into it. Building the operation
// counts those files; the real run keeps the model from refreshing, hands
// the resizer's progress on and reports its event before any data moves.
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data-moving/split_file_analysis.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/resizer_progress.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kSplitFailed = 0x103012;
constexpr uint32_t kSplitFailedMessage = 1376;
constexpr uint32_t kSplitEvent = 7;
constexpr uint32_t kNewPortionText = 2337;  // " new portion "
constexpr uint32_t kCommaText = 2338;       // ","

// Every failure of the split leaves through this wrapper, so a caller sees one code and message
// with the real cause kept inside; the line tag tells the places apart.
Common::Error SplitFailed(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kSplitFailed, kSplitFailedMessage, inner);
}

// Marked noreturn so that Split::GetNewPortion can consist of this call alone although it has a
// return type.
[[noreturn]] void ThrowNoNewPortion(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

// The count's byte total is the decorator's scale, so it is made first.
uint64_t CountedBytes(const WiseObject<SplitBase::AnalyzeCacheImpl>& cache) {
  return cache->GetValue().statistics.bytes;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here: cache_
// has to stay declared before decorator_, whose scale is read from it. The block is kept by
// address, so it must outlive the strategy; SplitImpl ensures that by declaring block_ ahead of
// strategy_.
SplitImpl::Strategy::Strategy(StageImpl& stage, const NamedVars::VarContainer& source,
                              const NamedVars::VarContainer& parameters, Observer* proxy, const FilterBlock& block)
    : MovingStrategyBase(stage, source, parameters, proxy),
      cache_(BuildSplitAnalysis(stage, parameters, block)),
      decorator_(new SplitCallbackDecorator(proxy, CountedBytes(cache_))),
      block_(&block) {
  // The scheme's split reads its figures from the count instead of
  // walking the tree again.
  SplitBase::AnalyzeCacheImpl::Store(GetParameters(), cache_);
}

SplitImpl::Strategy::~Strategy() = default;

// Uses the strategy's own bags, where the constructor has already stored the count.
// CheckParameters takes the other overload because it works on its caller's bag.
std::unique_ptr<SplitBase> SplitImpl::Strategy::CreateSplitAlgorithm() {
  return CreateSplitAlgorithm(GetSource(), GetParameters());
}

// CreateFactory is pure virtual here, so this can run only once the derived strategy is
// constructed, not from Strategy's constructor.
std::unique_ptr<SplitBase> SplitImpl::Strategy::CreateSplitAlgorithm(const NamedVars::VarContainer& source,
                                                                     const NamedVars::VarContainer& parameters) {
  // Declared outside the inner block so that the algorithm survives the factory, which is released
  // as soon as it has made it.
  std::unique_ptr<SplitBase> algorithm;
  {
    const std::unique_ptr<AbstractFactory> factory = CreateFactory();
    algorithm = factory->MakeSplitBase(source, parameters, 0, SplitTarget());
  }
  if (!algorithm) Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  // A real split is never cancelled half-way through a file: the cancel
  // reaches the count and the virtual moves only.
  const bool real = !GetStage()->IsVirtual();
  // The moves get the very filter object the count asked, so both leave the same files behind. The
  // decorator goes in as a bare pointer and stays owned by the strategy, so the algorithm must not
  // outlive it.
  algorithm->SetFileHandling(decorator_.get(), WiseObject<FileFilter>(block_->filter), real ? nullptr : block_->cancel);
  return algorithm;
}

// Does the whole split for either stage: remember the old portions, run the algorithm, pair old
// objects with new ones and, on the real stage, flush the devices. A Common::Error from any of
// these steps comes back as the first half of the pair, with an empty handle, instead of being
// thrown.
std::pair<Common::Error, ObjectHandle> SplitImpl::Strategy::Body(bool real) {
  try {
    const WiseObject<PortionImpl> before = GetData().GetPortion(1);
    const WiseObject<ComputerImpl> computer = GetData().GetComputer(1);
    // Taken before the run, because the replacement map names old portions by handle only, and
    // after the run those handles need no longer lead to the old objects.
    const std::map<ObjectHandle, WiseObject<PortionImpl>> held = HoldPortions(*computer);
    // The devices are also noted before the run, while the portion still has its old extent. The
    // lists spliced in later are not checked for repeats, so one device can appear more than once.
    std::list<WiseObject<SimpleDisk>> written = real ? DevicesUnder(*computer, *before)
                                                     : std::list<WiseObject<SimpleDisk>>();
    // Both stages lay the tables out by one policy, so the real run lands
    // where the plan did.
    StoreSystemAlignment(GetSource(), computer);
    StoreSystemAlignment(GetParameters(), computer);
    // The alignment has to be in both bags by now, since the algorithm is built from them.
    const std::unique_ptr<SplitBase> algorithm = CreateSplitAlgorithm();
    algorithm->Run();
    const ObjectHandle made = algorithm->GetNewPartHandle();
    // Cleared only after Run has returned: a run that throws leaves the pairs of the previous one
    // in place.
    replaced_.clear();
    for (const auto& entry : algorithm->GetReplacementMap()) {
      const auto old = held.find(entry.first);
      // A pair is kept only if its old handle was held before the run and its new one can be found
      // now; other entries of the map are dropped, so no null object gets into replaced_.
      const WiseObject<PortionImpl> now = computer->FindPortion(entry.second).Lock();
      if (old != held.end() && now) replaced_[WiseObject<Object>(old->second)] = WiseObject<Object>(now);
    }
    if (real) {
      // Nothing counts as done while moved files may still sit in a write
      // cache: the devices under both parts.
      if (const WiseObject<PortionImpl> source = computer->FindPortion(algorithm->GetPortionHandle()).Lock())
        written.splice(written.end(), DevicesUnder(*computer, *source));
      if (const WiseObject<PortionImpl> added = computer->FindPortion(made).Lock())
        written.splice(written.end(), DevicesUnder(*computer, *added));
      // Still inside the try, so a Common::Error thrown by the flush makes the split answer as
      // failed even though the algorithm has finished.
      FlushDevices(written);
    }
    return {Common::Error(), made};
  } catch (const Common::Error& error) {
    return {SplitFailed(COMMON_LINE_TAG, error), ObjectHandle()};
  }
}

namespace {

// The two stages differ here only in the factory and in the flag given to Body. The virtual
// strategy is this template as it stands; the real one overrides ApplySplit again to put its
// guards around Body.
template <bool Real>
class StrategyImpl : public SplitImpl::Strategy {
 public:
  using SplitImpl::Strategy::Strategy;
  std::pair<Common::Error, ObjectHandle> ApplySplit() override { return Body(Real); }
  std::unique_ptr<AbstractFactory> CreateFactory() override {
    return Real ? CreateRealFactory(GetStage()) : CreateVirtualFactory(GetStage());
  }
};

class StrategyReal : public StrategyImpl<true> {
 public:
  using StrategyImpl<true>::StrategyImpl;
  // Body turns its own Common::Errors into a result, so the catch below serves what surrounds it:
  // the guard, the progress hook, the event and the closing report. A failure is therefore not
  // wrapped twice.
  std::pair<Common::Error, ObjectHandle> ApplySplit() override {
    try {
      // Declared first and so destroyed last: the progress hook is gone before the model may
      // refresh again.
      MasterImpl::ScopedRefreshDisableGuard guard;
      // The resizer's plain progress goes to the decorator, which keeps
      // to the files' bytes.
      SetResizerProgress progress(&GetDecorator(), GetSource());
      ReportEvent(kSplitEvent);
      std::pair<Common::Error, ObjectHandle> done = Body(true);
      // Progress is driven to its end on success only; after a failure the observer keeps the last
      // figures it was given.
      if (done.first.Code() == 0) GetDecorator().ReportEnd();
      return done;
    } catch (const Common::Error& error) {
      return {SplitFailed(COMMON_LINE_TAG, error), ObjectHandle()};
    }
  }
};

using StrategyVirtual = StrategyImpl<false>;

}  // namespace

ObjectHandle Split::GetNewPortion() { ThrowNoNewPortion(COMMON_LINE_TAG); }

SplitImpl::SplitImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : SplitImpl(stage, parameters, observer, kRealStageKind) {}

SplitImpl::SplitImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : SplitImpl(stage, parameters, observer, kVirtualStageKind) {}

// The base order matters: SimpleOperation's argument comes from GetSourceParameters, so
// OperationImpl, which is given the parameters, has to be constructed before it.
SplitImpl::SplitImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                     uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      SimpleOperation(stage, GetSourceParameters(), observer),
      filters_(std::make_shared<FileFiltersStorage>()),
      block_(new FilterBlock()) {
  // The block must be complete before either strategy is created, because the strategy's
  // constructor counts the files at once with this cancel flag, filter and mount mode.
  block_->cancel = GetCancelFlag();
  block_->filter = filters_->MakeCompoundFilter();
  block_->mountMode = IsVirtual() ? Mount::Modes::kAutomatic : Mount::Modes::kDrivers;
  if (IsVirtual())
    strategy_.reset(new StrategyVirtual(stage, GetSourceParameters(), GetParameters(), GetObserver(), *block_));
  else
    strategy_.reset(new StrategyReal(stage, GetSourceParameters(), GetParameters(), GetObserver(), *block_));
}

// Defined here because the class's header only declares Strategy and FilterBlock, and unique_ptr
// needs the complete types to delete them.
SplitImpl::~SplitImpl() = default;

// Answers an empty handle before a successful run, where GetNewPortion throws.
ObjectHandle SplitImpl::GetResult() { return hasNewPortion_ ? newPortion_ : ObjectHandle(); }

ObjectHandle SplitImpl::GetNewPortion() {
  if (!hasNewPortion_) ThrowNoNewPortion(COMMON_LINE_TAG);
  return newPortion_;
}

// Resolves the portion first, so that a vanished computer or partition gets an error of its own,
// then builds an algorithm just to ask how many bytes it would move. The result is in
// milliseconds.
uint64_t SplitImpl::GetEstimate() {
  const OperationData& data = strategy_->GetData();
  WiseObject<PortionImpl> portion;
  try {
    portion = data.GetPortion(1);
  } catch (const BadWeakPtr&) {
    TraceAndThrow(SplitFailed(COMMON_LINE_TAG, MakeOperationError(COMMON_LINE_TAG, OperationCodes::kComputerGone,
                                                                  OperationCodes::kComputerGoneMessage)));
  }
  // The portion is dereferenced for its read speed further down, so a null one has to end the call
  // here.
  if (!portion)
    TraceAndThrow(SplitFailed(COMMON_LINE_TAG, MakeOperationError(COMMON_LINE_TAG, OperationCodes::kPartitionGone,
                                                                  OperationCodes::kPartitionGoneMessage)));
  uint64_t bytes = 0;
  {
    const std::unique_ptr<SplitBase> algorithm = strategy_->CreateSplitAlgorithm();
    bytes = algorithm->GetMoveStatistics().bytes;
  }
  // The system's own bookkeeping around the split where one is present:
  // one short and two long pauses.
  const uint64_t allowances = HostHasWindows() ? 52 + 1000 + 1000 : 0;
  return TransferMilliseconds(bytes, 1, portion->GetReadSpeed(false), COMMON_LINE_TAG, kSplitFailed,
                              kSplitFailedMessage) +
         allowances;
}

ObjectMap SplitImpl::GetReplacedObjects() { return strategy_->GetReplaced(); }

// The count is stored in the caller's bag before the algorithm is built from that same bag, so the
// analyses can use it instead of walking the tree.
Common::Error SplitImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  const std::set<AnalyzeRequest> requests =
      parameters.GetOr(OperationKeys::AnalyzeRequestList, std::set<AnalyzeRequest>());
  // The caller hands the count to the next split of the same parameters;
  // a read-only variable keeps what it holds.
  SplitBase::AnalyzeCacheImpl::Store(parameters, strategy_->GetCache());
  // With nothing asked the call succeeds without building an algorithm; the count has been offered
  // to the bag by then.
  if (requests.empty()) return Common::Error();
  std::map<std::string, std::string> asked;
  // Keyed by name, so two requests with the same name become one entry.
  for (const AnalyzeRequest& request : requests) asked[request.name] = std::string();
  try {
    const NamedVars::VarContainer source = parameters.Get(OperationKeys::Source);
    const std::unique_ptr<SplitBase> algorithm = strategy_->CreateSplitAlgorithm(source, parameters);
    const Common::Error checked = algorithm->Analyze(asked, parameters);
    // Analyze can report a failure by its return value as well as by throwing; both ways end in
    // the same wrapped error.
    if (checked.Code() != 0) return SplitFailed(COMMON_LINE_TAG, checked);
  } catch (const Common::Error& error) {
    return SplitFailed(COMMON_LINE_TAG, error);
  }
  return Common::Error();
}

// The handle and its flag are set together and only on success, which is what GetResult,
// GetNewPortion and GetCompletedText rely on.
Common::Error SplitImpl::Run() {
  const std::pair<Common::Error, ObjectHandle> done = strategy_->ApplySplit();
  if (done.first.Code() == 0) {
    hasNewPortion_ = true;
    newPortion_ = done.second;
    // The collectors were fed by the count and again by the moves; they hand out a set, so a path
    // met in both is listed once.
    if (!IsVirtual()) ReportUnprocessedFiles(*filters_);
  }
  return done.first;
}

std::u16string SplitImpl::Text(uint32_t ending) const {
  // A split names its portion: without one the text is refused.
  (void)strategy_->GetSource().GetRequired(ObjectKeys::kPortionHandle, COMMON_LINE_TAG);
  return PortionOperationText(Subjects::kSplit, PortionIntros::kForPortion, strategy_->GetSource(), ending);
}

std::u16string SplitImpl::GetStartedText() { return Text(TextEndings::kStarted); }

// Asks for the new portion first, so without a successful run it throws instead of returning half
// a sentence. For a portion numbered 5 the text ends in ", new portion 5".
std::u16string SplitImpl::GetCompletedText() {
  const ObjectHandle made = GetNewPortion();
  const std::string number = std::to_string(made.GetNumber());
  // Decimal digits have the same values in char and char16_t, so copying them one by one is a full
  // conversion.
  return Text(TextEndings::kCompleted) + Common::Msg(kCommaText) + Common::Msg(kNewPortionText) +
         std::u16string(number.begin(), number.end());
}

std::u16string SplitImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
