// Copy: a volume is copied into free space or over an existing location,
// with the new location planned first; the real run reports its event,
// hands the resizer's progress on and keeps the model from refreshing.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/change_journal.h"
#include "engine/operations/data-moving/copy_new_params.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/location_info.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/resizer_progress.h"
#include "engine/operations/simple_operation.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

namespace {

using Bag = NamedVars::VarContainer;

constexpr uint32_t kCopyFailed = 0x10300F;
constexpr uint32_t kCopyFailedMessage = 1339;
constexpr uint32_t kCopyEvent = 3;
constexpr uint32_t kFromPortion = 2339;

// Callers pass their own tag, so the outer error still shows which check refused.
Common::Error CopyFailed(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kCopyFailed, kCopyFailedMessage, inner);
}

// The bare parameter error; callers wrap it with CopyFailed before returning it.
Common::Error Invalid(uint64_t lineTag) {
  return Common::Error(lineTag, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
}

// Ends are treated as exclusive: on one disk, 0 to 100 and 100 to 200 do not meet, while 0 to 101
// and 100 to 200 do. Empty ranges and ranges on different disks never meet.
bool RangesMeet(const std::set<Platform::DiskRange>& a, const std::set<Platform::DiskRange>& b) {
  for (const Platform::DiskRange& x : a)
    for (const Platform::DiskRange& y : b)
      if (x.GetDisk() == y.GetDisk() && x.GetSize() != 0 && y.GetSize() != 0 && x.GetBegin() < y.GetEnd() &&
          y.GetBegin() < x.GetEnd())
        return true;
  return false;
}

// A copy whose target shares a sector with its source overwrites what it
// still has to read: the same portion, a container of it, or a volume of
// another layer over the same region. Both the scheme's extents and the
// devices' records are compared.
bool SharesSectors(const WiseObject<ComputerImpl>& sourceComputer, const PortionImpl& source,
                   const WiseObject<ComputerImpl>& targetComputer, const PortionImpl& target,
                   const LocationInfo* predicted) {
  // The same object needs no location lookup, and it counts as shared even if its extents are
  // empty.
  if (&source == &target) return true;
  // With a plan, the planned place alone counts. The free space around it may be larger, and its
  // other sectors are not written.
  if (predicted != nullptr) {
    const LocationInfo from(WeakObject<ComputerImpl>(sourceComputer), source.GetPsPortion().GetLocation());
    return SpacesOverlap(SpacesOf(from), SpacesOf(*predicted));
  }
  // Without a plan the whole target counts. The scheme's extents are compared first; if they do
  // not meet, the locations are still compared, which catches two layers that describe the same
  // sectors differently.
  if (RangesMeet(source.GetExtents(), target.GetExtents())) return true;
  const LocationInfo from(WeakObject<ComputerImpl>(sourceComputer), source.GetPsPortion().GetLocation());
  const LocationInfo to(WeakObject<ComputerImpl>(targetComputer), target.GetPsPortion().GetLocation());
  return SpacesOverlap(SpacesOf(from), SpacesOf(to));
}

// Where the copy goes: the planned place, else the free space itself,
// which a copy without a plan begins at.
std::vector<Platform::DiskRange> TargetExtents(const LocationInfo* predicted, const PortionImpl& space) {
  std::vector<Platform::DiskRange> extents;
  if (predicted != nullptr)
    for (const LocationCommonData& record : predicted->GetRecords()) extents.push_back(record.ToDiskRange());
  // Also covers a plan without records, so a caller gets an empty list only if the space itself
  // has no extents.
  if (extents.empty())
    for (const Platform::DiskRange& extent : space.GetExtents()) extents.push_back(extent);
  return extents;
}

}  // namespace

// Does the copy for both stages. In the operation data, index 1 is the source and index 0 the
// target. It holds its own source and target bags, which CheckParameters completes after
// construction.
class CopyImpl::Strategy : public MovingStrategyBase {
 public:
  using MovingStrategyBase::MovingStrategyBase;
  // Used by Body for the copy and by CheckParameters for an analysis, so both work with the
  // algorithm of the same stage.
  virtual std::unique_ptr<AbstractFactory> CreateFactory() = 0;
  virtual Common::Error Run(AlgorithmResult& result) = 0;
  // For callers that need no handles. The copied pair is still recorded and can be read through
  // GetCopied.
  Common::Error Apply() override {
    AlgorithmResult ignored;
    return Run(ignored);
  }

  // Changes two things in Body: no change journal is kept, and the reference to the new object
  // stays in the result. Body reads the flag while it runs, so it has to be set before.
  void KeepResult() noexcept { keepResult_ = true; }
  const ObjectMap& GetCopied() const noexcept { return copied_; }

 protected:
  // The same text on both stages; the factory decides whether devices are
  // written.
  Common::Error Body(bool real, AlgorithmResult& out) {
    // Cleared first and filled as the last step, so a failed copy does not hand out handles.
    out = AlgorithmResult();
    try {
      StageImpl& stage = *GetStage();
      const Bag& parameters = GetParameters();
      const WiseObject<PortionImpl> source = GetData().GetPortion(1);
      const WiseObject<ComputerImpl> sourceComputer = GetData().GetComputer(1);
      const WiseObject<PortionImpl> target = GetData().GetPortion(0);
      const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
      // An existing target is judged before planning: a plan over another
      // layer's view of the source's sectors means nothing.
      if (!target->IsFree() && SharesSectors(sourceComputer, *source, computer, *target, nullptr))
        return CopyFailed(COMMON_LINE_TAG, Invalid(COMMON_LINE_TAG));
      Bag work;
      // A raw copy gets a small bag with the target's handles, the source and kind 0, and no
      // planned location. The tests below then fall back to the whole free space.
      if (GetSource().GetOr(BackupKeys::kSectorBySector, false)) {
        NamedVars::CopyVar(work, parameters, ObjectKeys::kPortionHandle);
        NamedVars::CopyVar(work, parameters, ObjectKeys::kComputerHandle);
        (void)work.Set(OperationKeys::Source, GetSource());
        (void)work.Set(FsKeys::FSType, fs_type(0));
      } else {
        // Plans from the strategy's own bags; the plan made by CheckParameters is not reused. The
        // source is added before the builder runs, so the builder works on the complete bag.
        work = BuildNewLocation(stage, GetSource(), parameters);
        (void)work.Set(OperationKeys::Source, GetSource());
        AdditionalOperationParametersBuilder(stage, work).Build(work);
      }
      // Plan and flag are taken out now because the planning keys are erased before the algorithm
      // gets the bag, while the overlap test and the journal still need them.
      const bool planned = work.Has(HeaderKeys::kPredictedLocationInfo);
      const LocationInfo predicted =
          work.GetOr(HeaderKeys::kPredictedLocationInfo, LocationInfo());
      // A free target can be judged only now, since the answer depends on where the plan puts the
      // copy within it.
      if (target->IsFree() &&
          SharesSectors(sourceComputer, *source, computer, *target, planned ? &predicted : nullptr))
        return CopyFailed(COMMON_LINE_TAG, Invalid(COMMON_LINE_TAG));
      (void)work.Erase(HeaderKeys::kPredictedLocationInfo.name);
      (void)work.Erase(HeaderKeys::kRemaindSpacePool.name);

      // A copy into free space lists its target only once all of it can
      // be put on the disk whole, and only then do its first and last
      // sectors say there is a volume there; a disk copy orders its own
      // writes.
      std::unique_ptr<ChangeJournal> journal;
      // Needs all three: devices are really written, the target is free space, and this is not
      // part of a disk copy. In the other cases `journal` stays null and the later steps skip it.
      if (real && target->IsFree() && !keepResult_) {
        journal.reset(new ChangeJournal("copy", {{sourceComputer.get(), source.get()}, {computer.get(), target.get()}},
                                        *source));
        // Has to come before the algorithm starts to write. The extents are the planned ones, or
        // the whole free space when there is no plan.
        journal->HoldBackTarget(*computer, TargetExtents(planned ? &predicted : nullptr, *target));
      }
      AlgorithmResult result;
      {
        // The scopes set the lifetimes: the factory is gone before the copy starts, and the
        // algorithm is destroyed before the new portion is looked up, the journal committed and
        // the devices flushed.
        std::unique_ptr<CopyBase> algorithm;
        {
          const std::unique_ptr<AbstractFactory> factory = CreateFactory();
          algorithm = factory->MakeCopyBase(work);
        }
        result = CopyBase::InvokeCopy(*algorithm);
      }
      // Only a disk copy picks the object up later, through TakeResultReference. Otherwise the
      // reference is dropped here and the result carries just the handles.
      if (!keepResult_) result.object = WiseObject<Object>();
      // The algorithm returns a handle, which is looked up on the target computer. If no portion
      // answers to it, the copy counts as failed and the journal is not committed.
      const WiseObject<PortionImpl> made = computer->FindPortion(result.first).Lock();
      if (!made)
        return CopyFailed(COMMON_LINE_TAG,
                          MakeOperationError(COMMON_LINE_TAG, OperationCodes::kPartitionGone, OperationCodes::kPartitionGoneMessage));
      if (journal) {
        // The journal is told where the new volume really lies before it commits. An error or
        // refusal before this point leaves it uncommitted.
        journal->SetNewExtent(*made);
        journal->Commit();
      }
      // Nothing counts as copied while the data may still sit in a write
      // cache; a move deletes the source only after this.
      if (real) FlushDevices(DevicesUnder(*computer, *made));
      // The new volume remembers what it was copied from; the second flag
      // stays 0, so its sectors remain its own.
      Portion::DiskSource origin;
      origin.first = 1;
      origin.computer = sourceComputer->GetHandle();
      origin.portion = source->GetHandle();
      made->SetDiskSource(origin);
      // Recorded only after the flush, so GetCopiedObjects does not list a source whose copy
      // failed on the way. Copying the same source again replaces its entry.
      copied_[WiseObject<Object>(source)] = WiseObject<Object>(made);
      out = result;
      return Common::Error();
    } catch (const Common::Error& error) {
      // Catches what was thrown by planning, copying, journal or flush. `out` is still empty then.
      return CopyFailed(COMMON_LINE_TAG, error);
    }
  }

 private:
  bool keepResult_ = false;
  ObjectMap copied_;
};

namespace {

// The flag picks the factory and is passed on to Body, so devices are flushed, and a journal kept,
// just where the real factory is used.
template <bool Real>
class StrategyImpl : public CopyImpl::Strategy {
 public:
  using CopyImpl::Strategy::Strategy;
  Common::Error Run(AlgorithmResult& result) override { return Body(Real, result); }
  std::unique_ptr<AbstractFactory> CreateFactory() override {
    return Real ? CreateRealFactory(GetStage()) : CreateVirtualFactory(GetStage());
  }
};

// Adds the surroundings of a real run to the shared body: refreshing held off, the resizer's
// progress and the copy event.
class StrategyReal : public StrategyImpl<true> {
 public:
  using StrategyImpl<true>::StrategyImpl;
  Common::Error Run(AlgorithmResult& result) override {
    try {
      // Declared before `progress`, so refreshing is allowed again only after the resizer's
      // progress has been taken down.
      MasterImpl::ScopedRefreshDisableGuard guard;
      SetResizerProgress progress(GetProxy(), GetParameters());
      ReportEvent(kCopyEvent);
      return Body(true, result);
    } catch (const Common::Error& error) {
      // Body returns its own errors already wrapped; this handler is for those thrown while the
      // guard, the progress or the event is set up.
      return CopyFailed(COMMON_LINE_TAG, error);
    }
  }
};

using StrategyVirtual = StrategyImpl<false>;

}  // namespace

// The base class has no result to offer and throws; CopyImpl overrides all three getters.
ObjectHandle Copy::GetNewPortionHandle() {
  Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}
ObjectHandle Copy::GetFirstAdjacentHandle() { return GetNewPortionHandle(); }
ObjectHandle Copy::GetSecondAdjacentHandle() { return GetNewPortionHandle(); }

CopyImpl::CopyImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CopyImpl(stage, parameters, observer, kRealStageKind) {}

CopyImpl::CopyImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CopyImpl(stage, parameters, observer, kVirtualStageKind) {}

// The base keeps the parameters as given, while the strategy gets separate copies that are
// completed here. Whatever the strategy should see has to be in `source` and `bag` before it is
// made.
CopyImpl::CopyImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                   uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), proxy_(ObserverProxy::Create(observer)) {
  Bag source(GetSourceParameters());
  Bag bag(GetParameters());
  if (!IsVirtual()) {
    for (Bag* each : {&source, &bag})
      if (!each->Has(OperationKeys::CancelFlag)) (void)each->Set(OperationKeys::CancelFlag, GetCancelFlag());
  }
  // A free space named by its id or its place gets its handle; the
  // operation's own bag stays as given. One that names none is refused by
  // the check.
  if (!bag.Has(ObjectKeys::kPortionHandle) && bag.Has(ObjectKeys::kComputerHandle)) {
    try {
      bag = ResolveCreateTarget(stage, bag);
    } catch (const Common::Error&) {
    }
  }
  // The strategy gets a plain pointer to the proxy, which the operation holds.
  if (IsVirtual())
    strategy_.reset(new StrategyVirtual(stage, source, bag, proxy_.get()));
  else
    strategy_.reset(new StrategyReal(stage, source, bag, proxy_.get()));
}

CopyImpl::~CopyImpl() = default;

// Returns an empty handle before a successful run, unlike the three getters below, which throw.
ObjectHandle CopyImpl::GetResult() { return taken_ ? result_.first : ObjectHandle(); }

ObjectHandle CopyImpl::GetNewPortionHandle() {
  if (!taken_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return result_.first;
}

ObjectHandle CopyImpl::GetFirstAdjacentHandle() {
  if (!taken_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return result_.second;
}

ObjectHandle CopyImpl::GetSecondAdjacentHandle() {
  if (!taken_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return result_.third;
}

// Has to be called before Run; Body reads the setting when it decides about the journal and the
// object reference.
void CopyImpl::SetCopyDiskMode() { strategy_->KeepResult(); }

// Hands the reference over and gives up its own, so a second call returns an empty one. The
// handles in the result stay valid for the getters.
WiseObject<Object> CopyImpl::TakeResultReference() {
  WiseObject<Object> taken = result_.object;
  result_.object = WiseObject<Object>();
  return taken;
}

// Adds the transfer time at the source's speed to that at the target's, for the same amount of
// data.
uint64_t CopyImpl::GetEstimate() {
  const WiseObject<PortionImpl> source = strategy_->GetData().GetPortion(1);
  const WiseObject<PortionImpl> target = strategy_->GetData().GetPortion(0);
  uint64_t amount = LocationInfo(source->GetPsPortion().GetLocation()).GetSize();
  const resizer::PartitionInformation info = source->GetFsHolder().GetInfo();
  // Without a recognised file system the full length counts. Otherwise the free blocks are taken
  // off: 1000 blocks of size 8 reduce the amount by 8000.
  if (info.FSType != 0) {
    const uint64_t free = uint64_t(info.BlockSize) * info.FreeBlockCount;
    // More free space than length is a miscount, not a negative copy.
    amount = free < amount ? amount - free : 0;
  }
  // Starting at 1 and adding each time less 1 counts the extra one once: 1001 and 501 give 1 +
  // 1000 + 500 = 1501.
  uint64_t total = 1;
  for (const WiseObject<PortionImpl>& portion : {source, target}) {
    const WiseObject<SimpleDisk> disk = portion->GetSimpleDisk().Lock();
    if (!disk)
      TraceAndThrow(CopyFailed(COMMON_LINE_TAG, MakeOperationError(COMMON_LINE_TAG, OperationCodes::kSimpleDiskGone,
                                                                   OperationCodes::kSimpleDiskGoneMessage)));
    total += TransferMilliseconds(amount, disk->GetSectorSize(), portion->GetReadSpeed(false), COMMON_LINE_TAG,
                                  kCopyFailed, kCopyFailedMessage) -
             1;
  }
  return total;
}

ObjectMap CopyImpl::GetCopiedObjects() { return strategy_->GetCopied(); }

// Resolves target and source, then either answers an analysis or plans the copy. It also completes
// the strategy's bags, which Body plans from later, so a run relies on more than the bag passed in
// here.
Common::Error CopyImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  try {
    ParameterReader reader(parameters);
    WiseObject<ComputerImpl> computer;
    const Common::Error found = reader.GetComputer(GetStage(), computer);
    if (found.Code() != 0) return CopyFailed(COMMON_LINE_TAG, found);
    WiseObject<OperatingSystemImpl> system;
    const Common::Error online = reader.GetOperatingSystem(computer, system);
    if (online.Code() != 0) return CopyFailed(COMMON_LINE_TAG, online);
    WiseObject<PortionImpl> target;
    const Common::Error space = reader.GetPortion(computer, target);
    if (space.Code() != 0) return CopyFailed(COMMON_LINE_TAG, space);
    // Covers a free space the constructor could not resolve: both the checked bag and the
    // strategy's bag then name the same target.
    for (Bag* bag : {&parameters, &strategy_->GetParameters()})
      if (!bag->Has(ObjectKeys::kPortionHandle)) SetPortionVars(*bag, *target);

    Bag source = parameters.GetOr(OperationKeys::Source, Bag());
    // A source that names no computer is taken to be on the target's computer. There is no such
    // default for the portion, so a missing one is refused next.
    if (!source.Has(ObjectKeys::kComputerHandle)) {
      NamedVars::CopyVar(source, parameters, ObjectKeys::kComputerHandle);
      NamedVars::CopyVar(source, parameters, ObjectKeys::kComputerID);
    }
    if (!source.Has(ObjectKeys::kPortionHandle)) return CopyFailed(COMMON_LINE_TAG, Invalid(COMMON_LINE_TAG));
    const WiseObject<StageImpl> stage = GetStage();
    const OperationData data(stage, parameters, source, nullptr);
    const WiseObject<PortionImpl> volume = data.GetPortion(1);
    const WiseObject<ComputerImpl> sourceComputer = data.GetComputer(1);
    if (!volume) ThrowInternalError(COMMON_LINE_TAG);
    // Free space holds no volume to copy.
    if (volume->IsFree())
      return CopyFailed(COMMON_LINE_TAG, MakeOperationError(COMMON_LINE_TAG, OperationCodes::kNotSupported, OperationCodes::kNotSupportedMessage));
    const resizer::PartitionInformation read = volume->GetFsHolder().GetInfo();
    const Common::Error& recorded = read.Error;
    const Common::Error lifted = LiftCommitRequired(recorded);
    // The converted error is tested first and returned in its converted form; the recorded one is
    // judged separately below.
    if (lifted.Failed()) return CopyFailed(COMMON_LINE_TAG, lifted);
    // Contents that no file-system driver reads (an ext4 with today's
    // features in a Linux entry, an XFS v5, random bytes) travel as raw
    // sectors, whole: the driver's refusal is no reason to refuse them. A
    // kind a driver reads but finds damaged is refused: copying it would
    // carry the damage, and its checker should see it first.
    if (recorded.Failed() && !ReadByNoDriver(read.FSType, recorded)) return CopyFailed(COMMON_LINE_TAG, recorded);
    (void)parameters.Set(OperationKeys::Source, source);
    // The strategy copied its bags before the source was completed and the
    // systems were read.
    if (!strategy_->GetSource().Has(ObjectKeys::kComputerHandle)) {
      NamedVars::CopyVar(strategy_->GetSource(), source, ObjectKeys::kComputerHandle);
      NamedVars::CopyVar(strategy_->GetSource(), source, ObjectKeys::kComputerID);
    }
    // Fills missing keys only, so factories given by the caller stay. Body plans from these bags
    // and thus aligns with the same factories as this check.
    for (Bag* bag : {&strategy_->GetSource(), &strategy_->GetParameters()})
      for (const auto* key :
           {&AlignmentKeys::kOSRecommendedAlignmentFactory, &AlignmentKeys::kOnlineOSRecommendedAlignmentFactory})
        if (!bag->Has(*key) && parameters.Has(*key)) (void)bag->Set(*key, parameters.Get(*key));

    // An analysis ends the check: it returns without planning, and the bag does not receive a
    // planned location.
    if (parameters.Has(OperationKeys::AnalyzeRequestList.name)) {
      const std::set<AnalyzeRequest> requests = parameters.Get(OperationKeys::AnalyzeRequestList);
      std::map<std::string, std::string> asked;
      // Each request starts with an empty answer under its name; the algorithm is given the names,
      // not the request objects.
      for (const AnalyzeRequest& request : requests) asked[request.name] = std::string();
      // The algorithm works on a copy, from which only "AnalyzeResult" is taken back.
      Bag work(parameters);
      SetPortionVars(work, *target);
      std::unique_ptr<CopyBase> algorithm;
      {
        const std::unique_ptr<AbstractFactory> factory = strategy_->CreateFactory();
        algorithm = factory->MakeCopyBase(work);
      }
      const Common::Error answered = algorithm->Analyze(asked, work);
      // Done before the error is looked at, so the answers reach the caller even if the analysis
      // failed. Without new answers the old entry is erased, so a stale one cannot be mistaken for
      // the result.
      if (work.Has(OperationKeys::AnalyzeResult.name))
        (void)parameters.Set(OperationKeys::AnalyzeResult, work.Get(OperationKeys::AnalyzeResult));
      else
        (void)parameters.Erase(OperationKeys::AnalyzeResult.name);
      if (answered.Code() != 0) return CopyFailed(COMMON_LINE_TAG, answered);
      return Common::Error();
    }

    // The same order as in Body: an existing target is judged before planning, a free one by the
    // plan.
    if (!target->IsFree() && SharesSectors(sourceComputer, *volume, computer, *target, nullptr))
      return CopyFailed(COMMON_LINE_TAG, Invalid(COMMON_LINE_TAG));
    // The target is resolved on a temporary copy, so a throw from the search or the planner leaves
    // the caller's bag without a half-made plan.
    Bag planned = BuildNewLocation(*stage, source, ResolveCreateTarget(*stage, parameters));
    const LocationInfo predicted = planned.GetOr(HeaderKeys::kPredictedLocationInfo, LocationInfo());
    if (target->IsFree() && SharesSectors(sourceComputer, *volume, computer, *target, &predicted))
      return CopyFailed(COMMON_LINE_TAG, Invalid(COMMON_LINE_TAG));
    AdditionalOperationParametersBuilder(*stage, planned).Build(planned);
    (void)planned.Erase(HeaderKeys::kPredictedLocationInfo.name);
    (void)planned.Erase(HeaderKeys::kRemaindSpacePool.name);
    // Replaces the caller's bag as a whole, and only when planning has succeeded. The two planning
    // keys are left out, as they are for the algorithm in Body.
    parameters = planned;
    return Common::Error();
  } catch (const Common::Error& error) {
    return CopyFailed(COMMON_LINE_TAG, error);
  }
}

// The result is stored on success alone, so a failed run does not overwrite the handles of an
// earlier successful one.
Common::Error CopyImpl::Run() {
  AlgorithmResult result;
  const Common::Error error = strategy_->Run(result);
  if (error.Code() == 0) {
    result_ = result;
    taken_ = true;
  }
  return error;
}

// Describes the volume being copied, so it reads the strategy's source bag, including the computer
// that CheckParameters may have added.
std::u16string CopyImpl::Text(uint32_t ending) const {
  return PortionOperationText(Subjects::kCopy, kFromPortion, strategy_->GetSource(), ending, u"---");
}

std::u16string CopyImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string CopyImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string CopyImpl::GetFailedText() { return Text(TextEndings::kFailed); }

// Gives out the plan a run would start from, with the planning keys that Body erases still in it.
// `bag` is assigned only if planning succeeds; a Common::Error comes back wrapped instead of being
// thrown.
Common::Error BuildCopyNewParams(CopyImpl& copy, NamedVars::VarContainer& bag) {
  try {
    CopyImpl::Strategy& strategy = copy.GetStrategy();
    bag = BuildNewLocation(*strategy.GetStage(), strategy.GetSource(), strategy.GetParameters());
    return Common::Error();
  } catch (const Common::Error& error) {
    return CopyFailed(COMMON_LINE_TAG, error);
  }
}

}  // namespace Operations
}  // namespace Fdisk
