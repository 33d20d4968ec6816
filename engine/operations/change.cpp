// The change of one volume: its checks, the primary/logical step through
// the scheme's resize algorithm, the base's change, and what follows it:
// the operating-system records, the volume's platform volume and mount
// points, and on the real stage the devices taking up the new layout.
#include <list>
#include <map>
#include <memory>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/boot_restore_bracket.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/extractor.h"
#include "engine/operations/mount_point_record.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/primary_logical_plan.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

// The event goes out once, before any lookup, so an observer hears of a change that then fails to
// find its stage, computer or portion.
constexpr uint32_t kChangeEvent = 14;

Common::Error ChangeError(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kChange, kChangeMessage, inner);
}

// Builds the error from code and message first, then wraps it like an error that came from below,
// so both overloads give the caller the same outer kChange error.
Common::Error ChangeError(uint64_t lineTag, uint32_t code, uint32_t message) {
  return ChangeError(lineTag, MakeOperationError(lineTag, code, message));
}

// Each flag counts only when present and true. RunChange asks this to decide whether the volume's
// mount points and platform volume are its own business.
bool IsMirrorRequest(const NamedVars::VarContainer& parameters) {
  return parameters.GetOr(LdmKeys::AddMirror, false) || parameters.GetOr(LdmKeys::BreakMirror, false) ||
         parameters.GetOr(LdmKeys::RemoveMirror, false) || parameters.GetOr(LdmKeys::ReplaceColumn, false);
}

// A scheme outside these four is refused as not implemented before any trial is made.
bool IsChangeableScheme(uint32_t type) {
  return type == PS::Type::kMbr || type == PS::Type::kApple || type == PS::Type::kGpt || type == PS::Type::kLdm;
}

}  // namespace

ChangeImpl::ChangeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ChangeImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

ChangeImpl::ChangeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ChangeImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

// realStage_ doubles as the stage-kind test: it is null on a virtual stage, and Run and RunChange
// branch on it. The factory must match the same kind, since it decides whether the base stores to
// disks or only alters the model.
ChangeImpl::ChangeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : SimpleOperation(stage, parameters, observer),
      OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      realStage_(stageKind == kRealStageKind ? &stage : nullptr),
      parameters_(parameters),
      factory_(stageKind == kRealStageKind ? CreateRealFactory(&stage) : CreateVirtualFactory(&stage)) {}

ChangeImpl::~ChangeImpl() = default;

// Resolves the computer and the portion, refuses a portion without a location, then lets the
// scheme director try the change. The online alignment goes into the caller's parameters before
// the trial, so the trial sees it; RunChange works on its own copy and stores it there again.
Common::Error ChangeImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  const ObjectHandle computerHandle = parameters.Get(ObjectKeys::kComputerHandle);
  const WiseObject<ComputerImpl> computer = GetStageComputer(WeakObject<StageImpl>(GetStage()), computerHandle).Lock();
  if (!computer) return MakeOperationError(COMMON_LINE_TAG, kComputerGone, kComputerGoneMessage);
  const WiseObject<PortionImpl> portion = computer->FindPortion(parameters.Get(ObjectKeys::kPortionHandle)).Lock();
  if (!portion) return MakeOperationError(COMMON_LINE_TAG, kPartitionGone, kPartitionGoneMessage);
  if (!portion->HasLocation()) return MakeOperationError(COMMON_LINE_TAG, kNotSupported, kNotSupportedMessage);

  PS::Director& director = computer->GetDirector();
  const uint32_t type = director.GetDriver(portion->GetPsPortion().GetDriverId())->GetType();
  if (!IsChangeableScheme(type)) return ChangeError(COMMON_LINE_TAG, Codes::kNotImplemented, Messages::kNotImplemented);
  StoreOnlineAlignment(parameters, computer);

  // The trial runs on a copy of the director; the model stays as it is.
  const PS::PortionResult trial = director.PreviewChangePortion(parameters, 0);
  if (trial.error.Code() != 0) return ChangeError(COMMON_LINE_TAG, trial.error);
  return Common::Error();
}

Common::Error ChangeImpl::Run() {
  if (realStage_ == nullptr) return RunChange();
  // The guard lives until RunChange has returned, so it spans the conversion, the base's change
  // and the device updates. A virtual stage runs without it.
  MasterImpl::ScopedRefreshDisableGuard guard;
  return RunChange();
}

Common::Error ChangeImpl::RunChange() {
  // A working copy, because ChangePrimaryFlag erases the flag and puts in a new portion handle.
  // parameters_ keeps the request as given, which the operation's texts read later.
  NamedVars::VarContainer run(parameters_);
  Observer* progress = SimpleOperation::GetObserver();
  {
    NamedVars::VarContainer reply;
    (void)progress->OnEvent(kChangeEvent, run, reply);
  }
  progress->OnProgress(0, 100);

  // The stage is found again by its ID, and computer and portion by their handles, so an object
  // that went away since the check ends in an error here, before anything is changed.
  const WiseObject<StageImpl> stage =
      DynamicPointerCast<StageImpl>(MasterImpl::FindStage(run.Get(EngineKeys::StageID)).Lock());
  if (!stage) return ChangeError(COMMON_LINE_TAG, Codes::kStageNotFound, Messages::kStageNotFound);
  const WiseObject<ComputerImpl> computer = FindStageComputer(*stage, run.Get(ObjectKeys::kComputerHandle)).Lock();
  if (!computer) return ChangeError(COMMON_LINE_TAG, Codes::kComputerNotFound, Messages::kComputerNotFound);
  const WiseObject<PortionImpl> portion = computer->FindPortion(run.Get(ObjectKeys::kPortionHandle)).Lock();
  if (!portion) return ChangeError(COMMON_LINE_TAG, Codes::kPartitionNotFound, Messages::kPartitionNotFound);
  if (!portion->HasLocation()) return MakeOperationError(COMMON_LINE_TAG, kNotSupported, kNotSupportedMessage);
  StoreOnlineAlignment(run, computer);

  // Taken while the portion still has its old handle and layout; the loop at the end walks this
  // set after the portion may have been replaced.
  const std::set<ObjectHandle> devices = CollectPortionDevices(*computer, *portion);
  // A change never places or sizes a volume.
  if (run.Has(PS::DefaultKeys::kStart.GetName()) || run.Has(PS::DefaultKeys::kSize.GetName()))
    return MakeOperationError(COMMON_LINE_TAG, Codes::kInvalidParameter, Messages::kInvalidParameter);

  // The real stage's mirror requests leave the volume's records to the
  // dynamic-disk driver.
  const bool keepsRecords = !(realStage_ != nullptr && IsMirrorRequest(run));
  MountPointRecord mountPoints;
  // Must precede the conversion and the base's change: Restore later puts these mount points on
  // the portion that results, which may have another handle.
  if (keepsRecords) mountPoints.Collect(*computer, *portion);
  // Holds the devices only; the drivers lock them while they store.
  std::unique_ptr<DiskLocker> locker = DiskLocker::Create(*computer, WeakObject<PortionImpl>(portion));

  OSManagerImpl::ReplacementMap replaced;
  try {
    // Presence decides, not the value: a flag set to false still runs the conversion. It comes
    // before the base is made, because it rewrites run to name the converted portion.
    if (run.Has(PS::DefaultKeys::kPrimaryFlag)) {
      if (realStage_ != nullptr) {
        // Recorded before the conversion; Close repairs after it and
        // throws a failed repair. When the conversion itself throws, the
        // bracket still repairs on its way out.
        BootRestoreBracket bracket(*stage, 0);
        ChangePrimaryFlag(*portion, run);
        bracket.Close();
      } else {
        ChangePrimaryFlag(*portion, run);
      }
    }
    std::unique_ptr<Base> base = factory_->MakeBase(run);
    result_ = base->Change();
    // The key is the portion found at the start, even after a conversion. If handle 5 is converted
    // to 8 and the base's change returns 9, the map holds 5 to 9, and the intermediate 8 does not
    // appear.
    replaced[portion->GetHandle()] = result_.first;
  } catch (const Common::Error& error) {
    return ChangeError(COMMON_LINE_TAG, error);
  }

  progress->OnProgress(80, 100);
  // The holder is let go before the changed portion is locked offline and before the devices take
  // up the layout; neither step runs under it.
  locker.reset();

  // The operating systems' records move from the old handle to the new one before mount points are
  // restored on the changed portion.
  computer->GetOSManagerImpl().Update(0, replaced);
  progress->OnProgress(90, 100);

  if (keepsRecords) {
    const WiseObject<PortionImpl> changed = computer->FindPortion(result_.first).Lock();
    if (!changed) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    // Held to the end of the block, so creating the volume and restoring its mount points happen
    // under one exclusive lock.
    PortionImpl::ScopedLockGuard access(changed, PortionAccessType::kExclusiveOffline);
    // The empty container keeps the change's own parameters out of the volume's creation. A
    // failure is only logged, because the partition has already changed, and the mount points are
    // restored all the same.
    const Common::Error made = computer->CreateVolume(changed->GetId(), NamedVars::VarContainer());
    if (made.Code() != 0) Log::Dbg::Out() << "can't create volume: " << Log::ErrorToString(made);
    mountPoints.Restore(*computer, *changed);
  }

  if (realStage_ != nullptr) {
    // The set is ordered by handle, which is the ids' order.
    for (const ObjectHandle& device : devices) {
      // The first device that fails ends the operation: later devices in the set are not told, and
      // done_ stays false, so the result getters throw.
      const Common::Error applied = ApplyDeviceChangesByDeviceHandle(*computer, device);
      if (applied.Code() != 0) return applied;
    }
  }

  progress->OnProgress(100, 100);
  done_ = true;
  return Common::Error();
}

// Runs the conversion as a step of its own, then rewrites run for the base's change that follows.
// The flag is erased so that it is not applied twice, and handle and ID are replaced together so
// that both name the converted portion.
void ChangeImpl::ChangePrimaryFlag(const PortionImpl& portion, NamedVars::VarContainer& run) {
  // Only the computer, the portion and the flag are copied by hand; any other parameter of the
  // change reaches the conversion only through this helper.
  NamedVars::VarContainer second = MakeAdditionalOperationParameters(run);
  NamedVars::CopyVar(second, run, ObjectKeys::kComputerHandle);
  NamedVars::CopyVar(second, run, ObjectKeys::kComputerID);
  NamedVars::CopyVar(second, run, ObjectKeys::kPortionHandle);
  NamedVars::CopyVar(second, run, ObjectKeys::kPortionID);
  const bool primary = run.Get(PS::DefaultKeys::kPrimaryFlag);
  (void)second.Set(PS::DefaultKeys::kPrimaryFlag, primary);

  result_ = ConvertPrimaryLogical(*factory_, portion, second);

  (void)run.Erase(PS::DefaultKeys::kPrimaryFlag.GetName());
  (void)run.Set(ObjectKeys::kPortionHandle, result_.first);
  (void)run.Set(ObjectKeys::kPortionID, Registry::ToInternalID(result_.first));
}

namespace {

std::u16string ChangeText(const NamedVars::VarContainer& parameters, uint32_t ending) {
  // The number is required: absent or of another type, the read throws.
  (void)parameters.Get(ObjectKeys::kPortionHandle);
  return PortionOperationText(Subjects::kChange, PortionIntros::kForPortion, parameters, ending);
}

}  // namespace

// The texts read the parameters as first given, so even the completed text names the portion by
// the handle it had before the change.
std::u16string ChangeImpl::GetStartedText() { return ChangeText(parameters_, TextEndings::kStarted); }
std::u16string ChangeImpl::GetCompletedText() { return ChangeText(parameters_, TextEndings::kCompleted); }
std::u16string ChangeImpl::GetFailedText() { return ChangeText(parameters_, TextEndings::kFailed); }

// result_ cannot tell success by itself, because a conversion fills it before the base's change
// has run. done_ is set only after the last step.
void ChangeImpl::RequireDone() const {
  if (!done_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

ObjectHandle ChangeImpl::GetChangedPortion() {
  RequireDone();
  return result_.first;
}

// The bases' Change fills this with the freeBefore handle of the computer's change, and the third
// result with freeAfter.
ObjectHandle ChangeImpl::GetSecondResultHandle() {
  RequireDone();
  return result_.second;
}

ObjectHandle ChangeImpl::GetThirdResultHandle() {
  RequireDone();
  return result_.third;
}

}  // namespace Operations
}  // namespace Fdisk
