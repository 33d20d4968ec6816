// Move: a copy of the volume into the target space, the delete of the
// source and, when the source had scheme attributes a copy does not carry
// (an MBR volume's active flag and hidden mode), a change that gives them
// to the copy. The mount points each system gave the volume follow it.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/boot_restore_bracket.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/change_journal.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/data-moving/observer_splitter.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/mount_point_record.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/portion_planning.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/simple_operation.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/seen_location.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

namespace {

using Bag = NamedVars::VarContainer;

constexpr uint32_t kMoveFailed = 0x103039;
constexpr uint32_t kMoveFailedMessage = 1360;

void ThrowFailed(const Common::Error& error) {
  if (error.Code() != 0) Error::Throw(error);
}

WiseObject<PortionImpl> SourceOf(const WiseObject<StageImpl>& stage, const Bag& bag) {
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(StageVarsPair(stage, bag.GetOr(OperationKeys::Source, Bag())), portion) || !portion)
    ThrowInternal(COMMON_LINE_TAG);
  return portion;
}

// The bag the copy runs with: "SetMountPoints" without those the volume
// already has in that system, which the move carries over itself.
Bag CopyParameters(const WiseObject<StageImpl>& stage, const Bag& bag) {
  Bag result(bag);
  if (!bag.Has(OperationKeys::SetMountPoints.name)) return result;
  const std::set<MountPoint> requested = bag.Get(OperationKeys::SetMountPoints);
  WiseObject<OperatingSystemImpl> system;
  if (!bag.Has(ObjectKeys::kOperatingSystemID) || !ResolveOperatingSystem(StageVarsPair(stage, bag), system) ||
      !system)
    ThrowInternal(COMMON_LINE_TAG);
  const WiseObject<PortionImpl> source = SourceOf(stage, bag);
  const std::set<MountPoint> held = system->GetMountPoints(*source);
  std::set<MountPoint> missing;
  for (const MountPoint& point : requested)
    if (held.count(point) == 0) missing.insert(point);
  (void)result.Set(OperationKeys::SetMountPoints, missing);
  return result;
}

bool IsActiveMbrPrimary(const PortionImpl& portion) {
  const PS::MbrLocation* location = PS::Detail::SeenLocation<PS::MbrLocation>(portion.GetPsPortion());
  return location != nullptr && location->IsActive() && location->IsPrimary();
}

// The parameters were derived while the source still stood active beside
// its copy, which kept the copy inactive; once the source is gone the
// moved volume is the table's active one again, unless another entry of
// its group has taken that place.
void ReturnActiveFlag(Bag& extra, const PortionImpl& moved) {
  if (extra.GetOr(PS::DefaultKeys::kActiveFlag, true)) return;
  const WiseObject<PortionGroupImpl> group = moved.GetGroup();
  if (!group) return;
  for (const auto& entry : group->GetPortions()) {
    const WiseObject<PortionImpl> other(entry.second);
    if (other && other.get() != &moved && IsActiveMbrPrimary(*other)) return;
  }
  (void)extra.Set(PS::DefaultKeys::kActiveFlag, true);
}

}  // namespace

class MoveImpl::Executor {
 public:
  Executor(StageImpl& stage, const Bag& parameters, Observer* observer)
      : proxy_(ObserverProxy::Create(observer)), stage_(SelfOf(stage)), bag_(parameters) {
    if (stage_.get() != &stage) ThrowInternal(COMMON_LINE_TAG);
  }

  void Run(bool real) {
    // The virtual run checks the boot configuration as the real one will,
    // so a move its repair cannot follow is refused before any write.
    BootRestoreBracket bracket(*stage_, 0);
    const WiseObject<PortionImpl> source = SourceOf(stage_, bag_);
    const WiseObject<Object> key(source);
    if (replaced_.find(key) == replaced_.end()) replaced_[key] = WiseObject<Object>();
    ComputerImpl* sourceComputer = source->GetComputer();
    if (sourceComputer == nullptr) ThrowInternal(COMMON_LINE_TAG);
    // The copy, the delete and the change are one change on the disks: the
    // table names the copy only once all of it can be put there whole.
    std::unique_ptr<ChangeJournal> journal;
    if (real) journal = StartJournal(*sourceComputer, *source);
    MountPointRecord record;
    record.Collect(*sourceComputer, *source);
    Bag extra;
    AdditionalOperationParametersBuilder(*stage_, bag_).Build(extra);
    const bool wasActive = IsActiveMbrPrimary(*source);

    ProgressObserverBoundedWrapper wrapper(proxy_.get(), 100, ProgressObserverBoundedWrapper::Range{0, 90, 0});
    ProgressObserverAdapter adapter(&wrapper);
    // The inner operations' progress goes into the move's range, their
    // lock and I/O questions to the caller's observer.
    ObserverSplitter inner(&adapter, proxy_.get());

    ObjectHandle made;
    {
      Bag copyBag = CopyParameters(stage_, bag_);
      (void)copyBag.Set(kIsInternalOperationVar, true);
      const std::unique_ptr<Copy> copy = stage_->MakeCopy(copyBag, &inner);
      ThrowFailed(copy->Execute());
      made = copy->GetNewPortionHandle();
    }
    const WiseObject<ComputerImpl> computer = LockStageComputer(*stage_, bag_.GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG));
    const WiseObject<PortionImpl> copied = computer->FindPortion(made).Lock();
    if (!copied) ThrowInternal(COMMON_LINE_TAG);
    replaced_[key] = WiseObject<Object>(copied);
    bracket.PairPortions(copied->GetHandle(), source->GetHandle());

    wrapper.SetBounds(ProgressObserverBoundedWrapper::Range{90, 95, 0});
    {
      Bag deleteBag = bag_.GetOr(OperationKeys::Source, Bag());
      (void)deleteBag.Set(kIsInternalOperationVar, true);
      CopyAdditionalOperationParameters(bag_, deleteBag);
      const std::unique_ptr<Delete> removal = stage_->MakeDelete(deleteBag, &inner);
      ThrowFailed(removal->Execute());
      newPortion_ = made;
      deleteResult_ = removal->GetResult();
    }

    record.Restore(*computer, *copied);
    if (wasActive && extra.Has(PS::DefaultKeys::kActiveFlag)) ReturnActiveFlag(extra, *copied);
    if (!extra.Empty()) {
      wrapper.SetBounds(ProgressObserverBoundedWrapper::Range{95, 100, 0});
      SetPortionVars(extra, *copied);
      SetComputerVars(extra, *computer);
      CopyAdditionalOperationParameters(bag_, extra);
      (void)extra.Set(kIsInternalOperationVar, true);
      const std::unique_ptr<Change> change = stage_->MakeChange(extra, &inner);
      ThrowFailed(change->Execute());
    }
    if (journal) {
      journal->SetNewExtent(*copied);
      journal->Commit();
    }
    adapter.OnProgress(100, 100);
    bracket.Close();
  }

  Common::Error Check(Bag& given) {
    Bag copyBag = CopyParameters(stage_, given);
    {
      const std::unique_ptr<Copy> copy = stage_->MakeCopy(bag_, nullptr);
      const Common::Error probed = copy->Probe(copyBag);
      if (probed.Code() != 0) return probed;
    }
    if (given.Has(OperationKeys::SetMountPoints.name))
      (void)copyBag.Set(OperationKeys::SetMountPoints, given.Get(OperationKeys::SetMountPoints));
    given = copyBag;
    return Common::Error();
  }

  ObjectHandle newPortion_;
  ObjectHandle deleteResult_;
  ObjectMap replaced_;

 private:
  // Over the source's disks and the target space's.
  std::unique_ptr<ChangeJournal> StartJournal(ComputerImpl& sourceComputer, const PortionImpl& source) {
    std::vector<std::pair<ComputerImpl*, const PortionImpl*>> written{{&sourceComputer, &source}};
    Bag target(bag_);
    if (!target.Has(ObjectKeys::kPortionHandle) && target.Has(ObjectKeys::kComputerHandle)) {
      try {
        target = ResolveCreateTarget(*stage_, target);
      } catch (const Common::Error&) {
      }
    }
    WiseObject<ComputerImpl> targetComputer;
    WiseObject<PortionImpl> space;
    if (target.Has(ObjectKeys::kComputerHandle) && target.Has(ObjectKeys::kPortionHandle)) {
      // A target the copy cannot find either is its failure to report.
      try {
        targetComputer = LockStageComputer(*stage_, target.Get(ObjectKeys::kComputerHandle));
        if (targetComputer) space = targetComputer->FindPortion(target.Get(ObjectKeys::kPortionHandle)).Lock();
      } catch (const Common::Error&) {
        space = WiseObject<PortionImpl>();
      }
    }
    if (space) written.emplace_back(targetComputer.get(), space.get());
    return std::unique_ptr<ChangeJournal>(new ChangeJournal("move", written, source));
  }

  std::unique_ptr<Observer> proxy_;
  WiseObject<StageImpl> stage_;
  Bag bag_;
};

MoveImpl::MoveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : MoveImpl(stage, parameters, observer, kRealStageKind) {}

MoveImpl::MoveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : MoveImpl(stage, parameters, observer, kVirtualStageKind) {}

MoveImpl::MoveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                   uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer) {
  // The copy inside polls the move's own flag: a cancel of the move stops
  // it, before the table names the copy.
  Bag bag(GetParameters());
  if (!IsVirtual() && !bag.Has(OperationKeys::CancelFlag)) (void)bag.Set(OperationKeys::CancelFlag, GetCancelFlag());
  executor_.reset(new Executor(stage, bag, observer));
}

MoveImpl::~MoveImpl() = default;

ObjectHandle MoveImpl::GetResult() {
  if (!executor_) ThrowInternal(COMMON_LINE_TAG);
  return executor_->newPortion_;
}

ObjectHandle MoveImpl::GetSecondResult() {
  if (!executor_) ThrowInternal(COMMON_LINE_TAG);
  return executor_->deleteResult_;
}

ObjectMap MoveImpl::GetReplacedObjects() {
  if (!executor_) ThrowInternal(COMMON_LINE_TAG);
  return executor_->replaced_;
}

Common::Error MoveImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  if (!executor_) ThrowInternal(COMMON_LINE_TAG);
  return executor_->Check(parameters);
}

Common::Error MoveImpl::Run() {
  try {
    if (!executor_) ThrowInternal(COMMON_LINE_TAG);
    executor_->Run(!IsVirtual());
    return Common::Error();
  } catch (const Common::Error& error) {
    return WrapOperationError(COMMON_LINE_TAG, kMoveFailed, kMoveFailedMessage, error);
  }
}

std::u16string MoveImpl::GetStartedText() { return StartedText(Subjects::kMove); }
std::u16string MoveImpl::GetCompletedText() { return CompletedText(Subjects::kMove); }
std::u16string MoveImpl::GetFailedText() { return FailedText(Subjects::kMove); }

}  // namespace Operations
}  // namespace Fdisk
