// Check volume: type 0 reads the whole file system through its holder,
// type 1 runs the platform's checker on the volume's device (local computer
// only, ext2/3/4 only) and fails when the checker leaves errors or cannot
// check, any other type does nothing.
#include <memory>
#include <string>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/core/value_text.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operations.h"
#include "engine/platform/fs_check_process.h"
#include "engine/platform/system_info.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {

namespace {

// Wraps one volume check as an operation: the constructors choose a strategy by stage kind, Run
// calls its Apply, and both strategies end in the shared Body. Body finds the portion named in the
// parameter bag, then either reads through the file system holder or asks the volume for its path
// and lets a platform visitor run the checker. Refusals and checker results come back wrapped
// under kCheckFailed with their own cause inside. A lookup or holder check that throws, and a
// failed IOCTL, leave without that wrapping, so callers must expect both forms.
constexpr uint32_t kCheckFailed = 0x10301F;
constexpr uint32_t kCheckFailedMessage = 3160;
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;
constexpr uint32_t kNotLocalComputer = 0x103009;
constexpr uint32_t kNotLocalComputerMessage = 3159;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNoCheckerMessage = 6311;
constexpr uint32_t kCheckerStatusMessage = 6310;
// The checker's exit status from which errors were left or it failed
// itself; 1 and 2 say it corrected what it found.
constexpr int kFirstFailedStatus = 4;

// Builds the two-level failure: the outer code says that the check failed, the inner one carries
// the code and message of the cause.
Common::Error CheckFailed(uint32_t code, uint32_t message) {
  return WrapOperationError(COMMON_LINE_TAG, kCheckFailed, kCheckFailedMessage,
                            Error(COMMON_LINE_TAG, code, Common::Msg(message)));
}

// The checker is the ext2/3/4 one: any other kind would be checked by a
// program that cannot read it, or worse, "repaired" by it.
bool HasChecker(uint32_t kind) { return kind == FsTypes::kExt2 || kind == FsTypes::kExt3 || kind == FsTypes::kExt4; }

// Puts the name of the refused kind into the message. Each byte of the name becomes one UTF-16
// unit, which holds for plain ASCII names.
Common::Error NoChecker(uint32_t kind) {
  FormatMessage text(Common::Msg(kNoCheckerMessage));
  const std::string name = ToStringFsType(kind);
  text << std::u16string(name.begin(), name.end());
  return WrapOperationError(COMMON_LINE_TAG, kCheckFailed, kCheckFailedMessage,
                            Error(COMMON_LINE_TAG, kNotSupported, text.Text().c_str()));
}

// What the checker came to, as the operation's answer.
Common::Error CheckerVerdict(const CheckVolumeProcess::Outcome& outcome) {
  // The exit status is tested before Succeeded() so that the message can quote it. A status of 4
  // becomes an error naming 4, while 1 goes on to Succeeded() below.
  if (outcome.exitStatus >= kFirstFailedStatus) {
    FormatMessage text(Common::Msg(kCheckerStatusMessage));
    text << outcome.exitStatus;
    Common::Error status(COMMON_LINE_TAG, CheckCodes::kCheckFailed, text.Text().c_str());
    // The process's own error becomes the reason, so the status in the text and the detail beneath
    // it are both kept.
    status.SetReason(outcome.error);
    return WrapOperationError(COMMON_LINE_TAG, kCheckFailed, kCheckFailedMessage, status);
  }
  // Not started, not run, or ended by a signal.
  if (!outcome.Succeeded()) return WrapOperationError(COMMON_LINE_TAG, kCheckFailed, kCheckFailedMessage, outcome.error);
  return Common::NoError;
}

// Runs the checker on the path for the systems that have one.
class CheckVolumePlatformVisitor : public SysInfo::PlatformOSVisitor {
 public:
  explicit CheckVolumePlatformVisitor(const std::string& path) : path_(path) {}
  void VisitWindowsX86(const SysInfo::PlatformOS&) override { Run(); }
  void VisitWindowsA64(const SysInfo::PlatformOS&) override { Run(); }
  void VisitLinuxX86(const SysInfo::PlatformOS&) override { Run(); }
  void VisitOther1(const SysInfo::PlatformOS&) override { Run(); }

  // Empty when no visit ran the checker.
  Common::Error GetVerdict() const { return verdict_; }

 private:
  void Run() {
    verdict_ = CheckerVerdict(CheckVolumeProcess::Execute(0, path_, nullptr));
  }
  std::string path_;
  // Starts default-constructed and is replaced only by Run, whichever of the four visits called
  // it.
  Common::Error verdict_;
};

}  // namespace

// Defined in this file, so the rest of the program sees it only by name. It keeps its own copy of
// the parameters but only a plain pointer to the stage, which must therefore outlive it.
class CheckVolumeImpl::Strategy {
 public:
  Strategy(const NamedVars::VarContainer& parameters, StageImpl* stage) : parameters_(parameters), stage_(stage) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() = 0;

 protected:
  Common::Error Body() {
    const ObjectHandle computerHandle = parameters_.GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG);
    const ObjectHandle portionHandle = parameters_.GetRequired(OperationVars::PortionHandle, COMMON_LINE_TAG);
    const WeakObject<ComputerImpl> foundComputer = FindStageComputer(*stage_, computerHandle);
    WiseObject<PortionImpl> portion;
    // A missing computer and a missing portion both leave the reference empty and so end in the
    // same answer below.
    if (foundComputer.Block() != nullptr) {
      const WiseObject<ComputerImpl> computer(foundComputer);
      const WeakObject<PortionImpl> found = computer->FindPortion(portionHandle);
      if (found.Block() != nullptr) portion = WiseObject<PortionImpl>(found);
    }
    if (!portion) return CheckFailed(kPartitionGone, kPartitionGoneMessage);

    const int type = parameters_.GetRequired(OperationKeys::CheckType, COMMON_LINE_TAG);
    if (type == 0) {
      // The result of Check is not looked at: a failure gets out only as an exception, which
      // neither Body nor Run catches, and done_ then stays false.
      portion->GetFsHolder().Check();
      return Common::NoError;
    }
    if (type != 1) return Common::NoError;

    // The checker runs on this machine, so the named computer must be the local one, compared by
    // handle number. With no local computer the check is refused too.
    const WiseObject<ComputerImpl> local = stage_->GetLocalComputerImpl().Lock();
    if (!local || local->GetHandle().GetNumber() != computerHandle.GetNumber())
      return CheckFailed(kNotLocalComputer, kNotLocalComputerMessage);
    // Refused before anything runs; a read that fails leaves kind 0.
    const uint32_t kind = portion->GetFsHolder().GetInfo().FSType;
    if (!HasChecker(kind)) return NoChecker(kind);
    GetVolParams request(true);
    const WeakObject<Volume> weakVolume = portion->GetVolume();
    if (weakVolume.Block() == nullptr) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    const WiseObject<Volume> volume(weakVolume);
    const Common::Error answered = volume->IOCTL(request);
    std::unique_ptr<SysInfo::PlatformOS> os = SysInfo::CreatePlatform()->CreateOS();
    std::string path;
    // One byte is taken from each UTF-16 unit, its low one, so a path of ASCII characters comes
    // through unchanged.
    for (char16_t unit : request.GetVolumePath()) path.push_back(static_cast<char>(unit & 0xFF));
    CheckVolumePlatformVisitor visitor(path);
    os->Accept(visitor);
    if (answered.Failed()) return answered;
    return visitor.GetVerdict();
  }

  NamedVars::VarContainer parameters_;
  StageImpl* stage_;  // not owned
};

namespace {

class CheckStrategyReal : public CheckVolumeImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override {
    // A named object, so it lives until Body has returned and covers the whole check.
    MasterImpl::ScopedRefreshDisableGuard guard;
    return Body();
  }
};

class CheckStrategyVirtual : public CheckVolumeImpl::Strategy {
 public:
  using Strategy::Strategy;
  // The same steps without the refresh guard, which only the real stage takes.
  Common::Error Apply() override { return Body(); }
};

}  // namespace

CheckVolumeImpl::CheckVolumeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CheckVolumeImpl(stage, parameters, observer, kRealStageKind) {}

CheckVolumeImpl::CheckVolumeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                 Observer* observer)
    : CheckVolumeImpl(stage, parameters, observer, kVirtualStageKind) {}

CheckVolumeImpl::CheckVolumeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                 uint32_t stageKind)
    : OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  // Only the virtual kind is tested for, so a stage kind other than that one gets the real
  // strategy.
  if (stageKind == kVirtualStageKind)
    strategy_.reset(new CheckStrategyVirtual(GetParameters(), &stage));
  else
    strategy_.reset(new CheckStrategyReal(GetParameters(), &stage));
}

// Defined here because destroying the owned strategy needs its complete type, which only this file
// has.
CheckVolumeImpl::~CheckVolumeImpl() = default;

// Never returns a number: it logs a not-implemented error and throws it, so a caller that sums
// estimates has to catch.
uint64_t CheckVolumeImpl::GetEstimate() {
  const Common::Error error = CheckFailed(Codes::kNotImplemented, Messages::kNotImplemented);
  Log::Out(4, Log::kEngineComponent) << error;
  Error::Throw(error);
}

Common::Error CheckVolumeImpl::Run() {
  const Common::Error result = strategy_->Apply();
  // Set only when the strategy answered without an error. A check type other than 0 and 1 does no
  // work but returns NoError, so it counts as done as well.
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

std::u16string CheckVolumeImpl::GetStartedText() { return StartedText(Subjects::kCheckVolume); }
std::u16string CheckVolumeImpl::GetCompletedText() { return CompletedText(Subjects::kCheckVolume); }
std::u16string CheckVolumeImpl::GetFailedText() { return FailedText(Subjects::kCheckVolume); }

}  // namespace Operations
}  // namespace Fdisk
