#include "engine/operations/operation.h"

#include <memory>

#include "common/cancel_flag.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/observer.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/stage_vars_pair.h"

namespace Fdisk {
namespace Operations {

namespace {

// The resizer's codes, and the engine's codes they become.
constexpr uint32_t kResizerCanceled = 0x70022;
constexpr uint32_t kResizerReadError = 0x70003;
constexpr uint32_t kResizerWriteError = 0x70004;
constexpr uint32_t kCanceled = 0x103030;
constexpr uint32_t kCanceledMessage = 2295;  // "Operation is canceled."
constexpr uint32_t kReadError = 0x10040A;
constexpr uint32_t kReadErrorMessage = 2406;  // "Disk read error."
constexpr uint32_t kWriteError = 0x10040B;
constexpr uint32_t kWriteErrorMessage = 2407;  // "Disk write error."
constexpr uint32_t kProbeFailed = 0x103038;
constexpr uint32_t kProbeFailedMessage = 3189;  // "Probe has failed."

constexpr uint32_t kStartedSuffix = 2332;
constexpr uint32_t kCompletedSuffix = 2303;
constexpr uint32_t kFailedSuffix = 2313;

// Real runs refresh the records from the disks; virtual ones from the model.
constexpr uint32_t kRealUpdateMode = 1;
constexpr uint32_t kVirtualUpdateMode = 0;

bool ChainHolds(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

Common::Error Wrapping(const Common::Error& inner, uint32_t code, uint32_t message) {
  Common::Error outer(COMMON_LINE_TAG, code, Common::Msg(message));
  outer.SetReason(inner);
  return outer;
}

std::u16string Joined(uint32_t subject, uint32_t suffix) {
  std::u16string text(Common::Msg(subject));
  text += Common::Msg(suffix);
  return text;
}

// Read as they were stored, whatever the bag's key objects are called.
const std::string kInternalKeys[] = {
    "StageID",    "StageIDList",  "ComputerID",  "ComputerIDList",  "DiskID",
    "DiskIDList", "GroupID",      "GroupIDList", "DriverID",        "DriverIDList",
    "PortionID",  "PortionIDList", "DeviceID",   "DeviceIDList",    "OperatingSystemID",
    "OriginalOnlineOperatingSystemID", "OpRequest", "OSRecommendedAlignmentFactory",
    "OnlineOSRecommendedAlignmentFactory", "CancelFlag"};

}  // namespace

bool IsCancelRaised(const bool volatile* flag) noexcept { return Common::CancelRequested(flag); }

void RaiseCancel(bool volatile* flag) noexcept { Common::RequestCancel(flag); }

std::u16string StartedText(uint32_t subject) { return Joined(subject, kStartedSuffix); }
std::u16string CompletedText(uint32_t subject) { return Joined(subject, kCompletedSuffix); }
std::u16string FailedText(uint32_t subject) { return Joined(subject, kFailedSuffix); }

OperationImpl::OperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                             uint32_t stageKind, Observer* observer)
    : stageKind_(stageKind), parameters_(parameters), stage_(stage), registered_(nullptr) {
  if (parameters_.Has(OperationVars::Source)) sourceParameters_ = parameters_.Get(OperationVars::Source);
  if (observer == nullptr) {
    parameters_.Erase(kObserverVar.name);
    return;
  }
  parameters_.Set(kObserverVar, observer);  // a read-only "Observer" stays as it is
  MasterImpl* master = MasterImpl::Instance();
  if (master != nullptr) {
    master->AddCallbacks(observer);
    registered_ = observer;
  }
}

OperationImpl::~OperationImpl() {
  if (registered_ == nullptr) return;
  MasterImpl* master = MasterImpl::Instance();
  if (master == nullptr) return;
  try {
    master->RemoveCallbacks(registered_);
  } catch (const Common::Error& error) {
    Common::TraceError(4, error);
  }
}

WiseObject<StageImpl> OperationImpl::GetStage() const {
  if (!stage_.Block()) return WiseObject<StageImpl>();
  return WiseObject<StageImpl>(stage_);
}

bool volatile* OperationImpl::GetCancelFlag() {
  return parameters_.GetOr(PartitionCreationKeys::kCancelFlag, &ownCancel_);
}

void OperationImpl::Cancel() { RaiseCancel(GetCancelFlag()); }

uint64_t OperationImpl::GetEstimate() {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

std::u16string OperationImpl::GetFailedText() { return FailedText(Subjects::kOperation); }

void OperationImpl::LogText(const std::u16string& text) {
  if (text.empty()) return;
  Log::Dbg::Out() << text;
}

Common::Error OperationImpl::Execute() {
  Common::Error result;
  LogText(GetStartedText());
  try {
    // A run that may change the model tells the stage on both ends; an
    // opening run's changes are the stage's own opens, noted there.
    const WiseObject<StageImpl> stage = GetStage();
    if (stage) NoteCheckedState(*stage);
    std::unique_ptr<StageImpl::ModelChangeScope> change;
    if (stage && dynamic_cast<const OpenOperation*>(this) == nullptr) change.reset(new StageImpl::ModelChangeScope(*stage));
    // The scope notes one change as it opens; any other change since the
    // state was taken leaves the check to answer afresh.
    if (stage && stage->GetModelGeneration() != checkedGeneration_ + (change ? 1 : 0)) checkSettled_ = false;
    result = CheckParameters(parameters_);
    checkSettled_ = false;
    if (!result.Failed()) result = Run();
    if (!result.Failed() && !parameters_.GetOr(kIsInternalOperationVar, false)) UpdateOperatingSystems();
  } catch (const Common::Error& error) {
    checkSettled_ = false;
    result = error;
  } catch (...) {
    checkSettled_ = false;
    LogText(GetFailedText());
    throw;
  }
  LogText(result.Failed() ? GetFailedText() : GetCompletedText());
  ReleaseResources();
  return TranslateOperationError(result);
}

void OperationImpl::NoteCheckedState(const StageImpl& stage) noexcept {
  checkedGeneration_ = stage.GetModelGeneration();
  checkSettled_ = !stage.IsModelChanging();
}

void OperationImpl::UpdateOperatingSystems() {
  const WiseObject<StageImpl> stage = GetStage();
  if (!parameters_.Has(OperationVars::ComputerID)) return;
  // Only the computer is looked up; the run's other ids may name what it
  // replaced.
  NamedVars::VarContainer lookup;
  (void)lookup.Set(OperationVars::ComputerID, parameters_.Get(OperationVars::ComputerID));
  ComputerVarObjects objects;
  const Common::Error resolved = ResolveComputerVars(lookup, stage, objects);
  if (resolved.Failed()) throw Fdisk::Error(resolved);
  OSManagerImpl::ReplacementMap replacements;
  for (const auto& entry : GetReplacedObjects())
    if (entry.first && entry.second) replacements[entry.first->GetHandle()] = entry.second->GetHandle();
  objects.computer->GetOSManagerImpl().UpdateNoted(stageKind_ == kRealStageKind ? kRealUpdateMode : kVirtualUpdateMode,
                                          replacements);
}

void OperationImpl::ReleaseResources() {
  try {
    const WiseObject<StageImpl> stage = GetStage();
    if (stage) ReleaseStageResources(*stage);
  } catch (const Common::Error& error) {
    Common::TraceError(Log::kDebugLevel, error);
  }
}

Common::Error OperationImpl::Probe(NamedVars::VarContainer& parameters) {
  const WiseObject<StageImpl> stage = GetStage();
  if (!stage) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  parameters = BindOperationVars(*stage, parameters);
  Common::Error result;
  if (!parameters.Has(PartitionCreationKeys::kCancelFlag))
    NamedVars::CopyVar(parameters, parameters_, PartitionCreationKeys::kCancelFlag);
  NoteCheckedState(*stage);
  try {
    result = CheckParameters(parameters);
  } catch (const Common::Error& error) {
    result = error;
  }
  checkSettled_ = false;
  RemoveInternalParameters(*stage, parameters);
  if (parameters.Has(OperationVars::Source)) {
    NamedVars::VarContainer source = parameters.Get(OperationVars::Source);
    RemoveInternalParameters(*stage, source);
    (void)parameters.Set(OperationVars::Source, source);  // a read-only "Source" stays
  }
  result = TranslateOperationError(result);
  if (result.Failed()) return Wrapping(result, kProbeFailed, kProbeFailedMessage);
  return result;
}

Common::Error TranslateOperationError(const Common::Error& error) {
  if (ChainHolds(error, kResizerCanceled)) return Wrapping(error, kCanceled, kCanceledMessage);
  if (ChainHolds(error, kResizerReadError)) return Wrapping(error, kReadError, kReadErrorMessage);
  if (ChainHolds(error, kResizerWriteError)) return Wrapping(error, kWriteError, kWriteErrorMessage);
  return error;
}

void RemoveInternalParameters(StageImpl& stage, NamedVars::VarContainer& parameters) {
  const WiseObject<StageImpl> self = stage.WiseFromThis();
  WiseObject<PortionImpl> portion;
  if (ResolvePortion(StageVarsPair(self, parameters), portion) && portion->IsFree())
    parameters.Erase(OperationVars::PortionHandle.name);
  for (const std::string& key : kInternalKeys) parameters.Erase(key);
}

}  // namespace Operations
}  // namespace Fdisk
