// Create: the pre-check rehearses the new partition on a copy of the
// scheme driver; the run creates through the stage's create algorithm.
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/os_kinds.h"
#include "engine/model/portion.h"
#include "engine/model/portion_ghost.h"
#include "engine/core/analysis_values.h"
#include "engine/fs/fs_holder.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/resizer_progress.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kCreateFailed = 0x10300C;
constexpr uint32_t kCreateFailedMessage = 3171;
constexpr uint32_t kCreateEvent = 1;
// GetEstimate counts this many sectors as written when the bag names no file-system kind, because
// without a kind there is no formatted capacity to subtract from the size.
constexpr uint64_t kUnknownFormatSectors = 137;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;
constexpr uint32_t kVariableNotFound = 0x101C03;
constexpr uint32_t kVariableNotFoundMessage = 2397;
// CheckBreakMirror compares GetSchemeType() with this; a portion of another scheme is refused as
// not supported.
constexpr uint32_t kDynamicScheme = 16;

// The tag is taken here rather than at the call, so refusals wrapped by this helper share one
// outer tag and code. The inner error is what tells them apart.
Common::Error CreateFailed(const Common::Error& inner) {
  return WrapOperationError(COMMON_LINE_TAG, kCreateFailed, kCreateFailedMessage, inner);
}

// The file-system job's progress in the middle of the operation's scale.
class SpectatorDecorated : public ProgressObserver {
 public:
  // The target is borrowed and has to outlive this object; CreateStrategyReal passes the observer
  // it was built with.
  explicit SpectatorDecorated(ProgressObserver* target) : target_(target) {}
  void OnProgress(uint64_t done, uint64_t total) override {
    // Scales the job into the band from 10 to 90, since the strategy itself reports 10 before and
    // 100 after it. With 50 of 200 done this gives 10 + 50 * 80 / 200 = 30. Multiplying before
    // dividing matters in integer arithmetic: 50 / 200 would be 0. A job that does not know its
    // total stays at 10 instead of dividing by zero.
    target_->OnProgress(total == 0 ? 10 : 10 + done * 80 / total, 100);
  }
  // Events are passed through unscaled, and the target's answer and reply go straight back to the
  // job.
  uint32_t OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) override {
    return target_->OnEvent(event, data, reply);
  }

 private:
  ProgressObserver* target_;  // not owned
};

bool Requested(const std::set<AnalyzeRequest>& requests, const std::string& name) {
  return requests.count(AnalyzeRequest(name)) != 0;
}

// Answers the client's analyses under "AnalyzeResult"; the analysis may
// also decide "PrimaryFlag".
void AnswerAnalyzeRequests(const PortionImpl& portion, const std::set<AnalyzeRequest>& requests,
                           NamedVars::VarContainer& parameters) {
  const bool placement = Requested(requests, AnalyzeParameterKeys::AnalysisPlacement.name);
  const bool size = Requested(requests, AnalyzeParameterKeys::AnalysisSize.name);
  const bool kinds = Requested(requests, AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions.name);
  const bool fileSystems = Requested(requests, AnalyzeParameterKeys::AnalysisFileSystemRestrictions.name);
  NamedVars::VarContainer answer;
  // One AnalyzeCreate call serves all four requests. When none of them was asked, the answer stays
  // empty but is still stored below, and TakeAligners goes by the presence of that key.
  if (placement || size || kinds || fileSystems) {
    const NamedVars::VarContainer analysis = AnalyzeCreate(portion, parameters);
    // The analysis carries both results; each is handed to the client only if it was asked for.
    if (kinds) NamedVars::CopyIfPresent(answer, analysis, AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions);
    if (placement) NamedVars::CopyIfPresent(answer, analysis, AnalyzeParameterKeys::AnalysisPlacement);
    // The flag goes into the working bag, not into the answer, and before `planning` is copied
    // from it. The sizes below are therefore calculated for the same kind of partition the
    // placement was planned for.
    NamedVars::CopyVar(parameters, analysis, MbrKeys::PrimaryFlag);
    // Either request fills "AnalysisSize", because the file-system limits are fitted to the same
    // range.
    if (size || fileSystems) {
      const NamedVars::VarContainer planning(parameters);
      // The size is derived from the placement even if the client did not ask to see the
      // placement. Without one nothing can be measured, and CheckCreate turns this throw into a
      // create failure.
      if (!analysis.Has(AnalyzeParameterKeys::AnalysisPlacement.name))
        Error::Throw(COMMON_LINE_TAG, kVariableNotFound, Common::Msg(kVariableNotFoundMessage));
      // A size has to suit both the volume layout and the file system. A layout range of [1,
      // 1000000] and a file-system range of [2048, 5000000] leave [2048, 1000000]. Without
      // "FSType" the second range is unlimited and the layout decides alone; ranges that do not
      // meet give [0, 0].
      const AnalyzeParameters::SizeRange fits = IntersectSizeRanges(
          GetLdmVolumeSizeRange(analysis.Get(AnalyzeParameterKeys::AnalysisPlacement), planning),
          GetFileSystemSizeRange(portion.GetSectorSize(), planning));
      (void)answer.Set(AnalyzeParameterKeys::AnalysisSize,
                       GetCreatedSizeRange(portion, fits.begin, fits.end, planning));
      if (fileSystems) {
        const uint32_t sectorSize = parameters.GetRequired(OperationKeys::DiskSectorSize, COMMON_LINE_TAG);
        std::list<AnalyzeParameters::FileSystemInfo> list = GetFileSystemInfoList(sectorSize);
        // Fitted with the range as intersected, not with the aligned one stored as "AnalysisSize".
        FitFileSystemInfoList(list, portion, fits, planning);
        (void)answer.Set(AnalyzeParameterKeys::AnalysisFileSystemRestrictions, list);
      }
    }
  }
  (void)parameters.Set(OperationKeys::AnalyzeResult, answer);
}

}  // namespace

// Runs the create on one kind of stage. It keeps its own copy of the bag, taken when the operation
// is constructed, so what the check finds later reaches the run through TakeAligners alone.
// Observer and stage are borrowed and have to outlive it.
class CreateImpl::Strategy {
 public:
  Strategy(const NamedVars::VarContainer& parameters, Observer* observer, StageImpl* stage)
      : parameters_(parameters), observer_(observer), stage_(stage) {}
  virtual ~Strategy() = default;
  virtual OperationResult Apply() = 0;
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }
  // The aligner factories the pre-check found for the systems, when the
  // caller handed none on: the scheme drivers lay the partition out with
  // them.
  void TakeAligners(const NamedVars::VarContainer& checked) {
    // A key the strategy already holds wins, so a policy given by the caller is not replaced. The
    // size and format parameters that CheckCreate records are not among the values handed on here.
    for (const auto* key : {&AlignmentKeys::kOSRecommendedAlignmentFactory,
                            &AlignmentKeys::kOnlineOSRecommendedAlignmentFactory})
      if (!parameters_.Has(*key) && checked.Has(*key)) (void)parameters_.Set(*key, checked.Get(*key));
    // The kind an analysis chose for a caller who named none: the run makes
    // what the analysis placed.
    if (checked.Has(OperationKeys::AnalyzeResult.name) && !parameters_.Has(MbrKeys::PrimaryFlag.name) &&
        checked.Has(MbrKeys::PrimaryFlag.name))
      (void)parameters_.Set(MbrKeys::PrimaryFlag, checked.Get(MbrKeys::PrimaryFlag));
  }

 protected:
  // Shared by both strategies; the chosen factory makes the difference between them. A thrown
  // Common::Error becomes a failed result, so Apply can finish its progress report and Run needs
  // no handler of its own.
  OperationResult Body(bool virtualStage) {
    try {
      std::unique_ptr<AbstractFactory> factory =
          virtualStage ? CreateVirtualFactory(stage_) : CreateRealFactory(stage_);
      // Declared after the factory and so destroyed before it.
      std::unique_ptr<CreateBase> algorithm = factory->MakeCreateBase(parameters_);
      return OperationResult(algorithm->Create());
    } catch (const Common::Error& error) {
      return OperationResult(CreateFailed(error));
    }
  }

  NamedVars::VarContainer parameters_;
  Observer* observer_;  // not owned
  StageImpl* stage_;    // not owned
};

namespace {

// The real run adds what the virtual one does without: refreshing held off, the start event and
// progress.
class CreateStrategyReal : public CreateImpl::Strategy {
 public:
  using Strategy::Strategy;
  OperationResult Apply() override {
    // Declared first so that it is released last: the model stays protected from refreshing until
    // the resizer's progress has been taken down.
    MasterImpl::ScopedRefreshDisableGuard guard;
    SpectatorDecorated spectator(observer_);
    // Holds a pointer to `spectator`, which is declared before it and so outlives it.
    SetResizerProgress progress(&spectator, parameters_);
    NamedVars::VarContainer reply;
    // Sent before any work starts. The reply is not looked at, so an observer cannot change the
    // run through it.
    observer_->OnEvent(kCreateEvent, parameters_, reply);
    observer_->OnProgress(10, 100);
    const OperationResult result = Body(false);
    // Reported after a failure too, since Body returns errors instead of throwing them; success is
    // told by the result, not by the progress.
    observer_->OnProgress(100, 100);
    return result;
  }
};

class CreateStrategyVirtual : public CreateImpl::Strategy {
 public:
  using Strategy::Strategy;
  OperationResult Apply() override { return Body(true); }
};

}  // namespace

namespace {

// The API names a new volume's place by group and range: the free space
// that holds the range becomes the target portion.
NamedVars::VarContainer WithTarget(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  // Breaking a mirror works on an allocated portion, as CheckBreakMirror demands, so no free space
  // is searched for.
  if (parameters.GetOr(LdmKeys::BreakMirror, false)) return parameters;
  // The search by range needs both a group and a computer and is skipped when a portion is already
  // named. In the other cases handles are merely converted.
  if (parameters.Has(OperationVars::PortionHandle) || !parameters.Has(OperationVars::GroupHandle) ||
      !parameters.Has(OperationVars::ComputerHandle))
    return ConvertHandleParameters(stage, parameters);
  return ResolveCreateTarget(stage, parameters);
}

}  // namespace

CreateImpl::CreateImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CreateImpl(stage, parameters, observer, kRealStageKind) {}

CreateImpl::CreateImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CreateImpl(stage, parameters, observer, kVirtualStageKind) {}

// WithTarget runs while the base's arguments are evaluated, so the operation's bag holds the
// resolved target from the start and the strategy copies it below. Something thrown during that
// search leaves the constructor.
CreateImpl::CreateImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : SimpleOperation(observer),
      OperationImpl(stage.WiseFromThis(),
                    WithTarget(stage, parameters),
                    stageKind, observer) {
  if (stageKind == kVirtualStageKind) {
    strategy_.reset(new CreateStrategyVirtual(GetParameters(), GetObserver(), &stage));
    return;
  }
  // Has to happen before the strategy is made, because the strategy copies the bag and would not
  // see a flag set later. A flag the caller supplied is kept.
  if (!GetParameters().Has(OperationKeys::CancelFlag))
    (void)GetParameters().Set(OperationKeys::CancelFlag, GetCancelFlag());
  strategy_.reset(new CreateStrategyReal(GetParameters(), GetObserver(), &stage));
}

CreateImpl::~CreateImpl() = default;

// Guards the three result getters: until a run has succeeded there is no handle to give, and the
// caller gets an exception rather than an empty handle.
ObjectHandle CreateImpl::Result(const ObjectHandle& handle) const {
  if (!done_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return handle;
}
ObjectHandle CreateImpl::GetCreatedPortion() { return Result(first_); }
ObjectHandle CreateImpl::GetSecondResultHandle() { return Result(second_); }
ObjectHandle CreateImpl::GetThirdResultHandle() { return Result(third_); }

// Estimates the time from the sectors a format writes and the disk's read speed. It throws when
// the bag has no stage or the portion no disk.
uint64_t CreateImpl::GetEstimate() {
  const NamedVars::VarContainer& bag = strategy_->GetParameters();
  (void)bag.GetRequired(OperationVars::StageID, COMMON_LINE_TAG);
  const WiseObject<StageImpl> stage = GetStage();
  const WiseObject<PortionImpl> portion = OperationData(stage, bag, nullptr).GetPortion(0);
  // The portion refers to its disk weakly, so the disk may be gone. The return value has no room
  // for an error, hence the log entry and the throw.
  const WiseObject<SimpleDisk> disk = portion->GetSimpleDisk().Lock();
  if (!disk) {
    const Common::Error error = CreateFailed(Error(COMMON_LINE_TAG, 0x100C02, Common::Msg(2430)));
    Log::Out(4, Log::kEngineComponent) << error;
    Error::Throw(error);
  }
  const uint32_t kind = static_cast<uint32_t>(bag.GetOr(FsKeys::FSType, fs_type(0)));
  const uint32_t sectorSize = portion->GetSectorSize();
  uint64_t written = kUnknownFormatSectors;
  if (kind != 0) {
    // The new volume fills the space unless the bag gives its size.
    const uint64_t size =
        bag.GetOr(ParameterKeys::Size, LocationInfo(portion->GetPsPortion().GetLocation()).GetSize());
    // What the format writes is taken as the part of the volume that is not left free: 100000
    // sectors with a capacity of 98000 count as 2000. A capacity at or above the size counts as 0,
    // since the unsigned subtraction would wrap around.
    const uint64_t free = GetFormattedCapacity(sectorSize, kind, size);
    written = size > free ? size - free : 0;
  }
  const uint64_t rate = portion->GetReadSpeed(false);
  // For 2048 sectors of 512 bytes at a rate of 1048576 this gives 2048 * 1000 * 512 / 1048576 + 1
  // = 1001. An unknown rate of 0 is replaced by 1 to avoid dividing by zero, and the final 1 keeps
  // the estimate above zero.
  return written * 1000 * sectorSize / (rate == 0 ? 1 : rate) + 1;
}

// Gives the checked bag the target found at construction if it names no portion itself. The id is
// copied only together with the handle, so the two cannot come to describe different portions.
void CreateImpl::NameTarget(NamedVars::VarContainer& parameters) const {
  if (parameters.Has(OperationVars::PortionHandle) || !GetParameters().Has(OperationVars::PortionHandle)) return;
  (void)parameters.Set(OperationVars::PortionHandle, GetParameters().Get(OperationVars::PortionHandle));
  if (GetParameters().Has(OperationVars::PortionID))
    (void)parameters.Set(OperationVars::PortionID, GetParameters().Get(OperationVars::PortionID));
}

Common::Error CreateImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  const Common::Error found = reader.GetComputer(GetStage(), computer);
  if (found.Code() != 0) return found;
  // Also stores the aligner factory the system recommends, which the
  // drivers lay the partition out with.
  WiseObject<OperatingSystemImpl> system;
  // Has to be read before GetOperatingSystem, which stores a factory under the same key;
  // afterwards a caller's policy could not be told from the system's.
  const bool handedOn = parameters.Has(AlignmentKeys::kOSRecommendedAlignmentFactory);
  const Common::Error online = reader.GetOperatingSystem(computer, system);
  if (online.Code() != 0) return online;
  StoreOnlineAlignment(parameters, computer);
  // Handled after the systems are read but before a free target is looked for, which this case
  // does not have.
  if (parameters.GetOr(LdmKeys::BreakMirror, false)) return CheckBreakMirror(parameters);
  NameTarget(parameters);
  // A system that is not Windows asks for no layout of its own: a new
  // partition goes on 1 MiB boundaries, small disks too, where sfdisk,
  // fdisk and parted put it. A room too tight for them keeps the system's
  // steps, and a policy the caller handed on stays its own.
  if (system && !handedOn && !IsWindowsOsKind(system->GetKind())) {
    // The attempt works on a copy, so a refused one leaves no trace in the caller's bag. Its error
    // is dropped as well: the second attempt, with the system's own factory, decides what is
    // reported.
    NamedVars::VarContainer trial(parameters);
    (void)trial.Set(AlignmentKeys::kOSRecommendedAlignmentFactory,
                    AlignmentKeys::FactoryRef(new WholeMiBAlignerFactory()));
    const Common::Error placed = CheckCreate(computer, trial);
    if (placed.Code() == 0) {
      // Takes over everything the attempt recorded, including analysis answers and format
      // parameters, together with the factory they were calculated with.
      parameters = trial;
      return placed;
    }
  }
  return CheckCreate(computer, parameters);
}

// Nothing is rehearsed here; the portion just has to be allocated and of the dynamic scheme. A
// portion that cannot be resolved is thrown as an internal error, not returned.
Common::Error CreateImpl::CheckBreakMirror(NamedVars::VarContainer& parameters) {
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(StageParameters(GetStage(), parameters), portion))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  if (!portion->IsFree() && portion->GetSchemeType() == kDynamicScheme) return Common::NoError;
  return Error(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage));
}

// Checks in rising order of cost: the target, the analyses, the partition on a driver copy, then
// the format. Because the analyses are answered before the rehearsals, the bag may already hold
// "AnalyzeResult" when a later step refuses.
Common::Error CreateImpl::CheckCreate(const WiseObject<ComputerImpl>& computer, NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<PortionImpl> portion;
  const Common::Error target = reader.GetPortion(computer, portion);
  if (target.Code() != 0) return CreateFailed(target);
  if (!portion->IsFree())
    return CreateFailed(Error(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter)));
  if (parameters.Has(OperationKeys::AnalyzeRequestList.name)) {
    const std::set<AnalyzeRequest> requests = parameters.Get(OperationKeys::AnalyzeRequestList);
    // Answering does not end the check. The rehearsal below goes on with the bag the analysis has
    // just changed, including the "PrimaryFlag" it chose.
    try {
      AnswerAnalyzeRequests(*portion, requests, parameters);
    } catch (const Common::Error& error) {
      return CreateFailed(error);
    }
  }

  PS::Director& director = computer->GetDirector();
  PS::Driver* driver = director.LookupDriver(portion->GetPsPortion().GetDriverId());
  if (driver == nullptr) return CreateFailed(Error(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage)));
  // The portion id is needed by the preview alone, so it is set on a copy and does not show up in
  // the caller's bag.
  NamedVars::VarContainer trial(parameters);
  (void)trial.Set(OperationVars::PortionID, portion->GetId());
  // The preview changes the driver it is given; on the clone, the scheme driver of the model keeps
  // its state.
  const std::unique_ptr<PS::Driver> clone = driver->CloneForPortion(portion->GetPsPortion().GetId().GetNumber());
  const PS::PortionResult planned = director.PreviewCreatePortion(trial, clone.get());
  if (planned.error.Code() != 0) return CreateFailed(planned.error);

  // The format is rehearsed on a scratch portion over the planned entry;
  // the virtual holder calculates without writing.
  resizer::PartitionInformation info;
  try {
    const WiseObject<PortionImpl> scratch(new PortionImpl(computer.get(), director, planned.portion));
    const WiseObject<FS::Holder> rehearsal =
        computer->CreateFileSystemHolder(WiseObject<FS::IOProvider>(scratch->GetIOProvider()))->CreateVirtualCopy();
    // A format that is refused throws, so nothing of it is stored in the bag.
    rehearsal->Format(parameters);
    info = rehearsal->GetInfo();
  } catch (const Common::Error& error) {
    return CreateFailed(error);
  }
  // Reached only when partition and format both passed. The size in the bag becomes what the
  // rehearsed file system reports, which can differ from what the caller asked for.
  StoreFormatParameters(parameters, PlannedFormatParameters(info));
  (void)parameters.Set(ParameterKeys::Size, static_cast<uint64_t>(info.Size));
  return Common::NoError;
}

// The aligners have to be handed over before Apply, which makes the algorithm from the strategy's
// bag. Handles are published on success alone; after a failure `done_` is not set and the getters
// go on throwing if no earlier run succeeded.
Common::Error CreateImpl::Run() {
  strategy_->TakeAligners(GetParameters());
  const OperationResult result = strategy_->Apply();
  if (result.error.Code() == Common::NoError.Code()) {
    first_ = result.first;
    second_ = result.second;
    third_ = result.third;
    done_ = true;
  }
  return result.error;
}

// The three texts differ in their ending only and are built from the operation's own bag.
std::u16string CreateImpl::GetStartedText() {
  return PortionOperationText(Subjects::kCreate, PortionIntros::kOnPortion, GetParameters(), TextEndings::kStarted);
}
std::u16string CreateImpl::GetCompletedText() {
  return PortionOperationText(Subjects::kCreate, PortionIntros::kOnPortion, GetParameters(), TextEndings::kCompleted);
}
std::u16string CreateImpl::GetFailedText() {
  return PortionOperationText(Subjects::kCreate, PortionIntros::kOnPortion, GetParameters(), TextEndings::kFailed);
}

}  // namespace Operations
}  // namespace Fdisk
