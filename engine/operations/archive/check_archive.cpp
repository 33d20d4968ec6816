// The archive check: the archive named by "ArchiveHandle" validates itself.
// A failed validation is the operation's answer, never raised.
#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/operations/archive_operations.h"
#include "engine/operations/observer.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kCheckArchiveFailed = 0x10301C;
constexpr char16_t kCheckArchiveFailedText[] = u"Failed to check the backup archive.";
// Sent once before the first progress report, with the parameters.
constexpr uint32_t kCheckStartsEvent = 24;

// Puts the general "check failed" code on the outside and keeps the cause as its reason, so the
// caller can test one code and still find out what went wrong.
Common::Error CheckFailed(uint64_t tag, const Common::Error& inner) {
  Common::Error wrapped(tag, kCheckArchiveFailed, kCheckArchiveFailedText);
  wrapped.SetReason(inner);
  return wrapped;
}

}  // namespace

// Holds the check itself in Body, while each subclass's Apply decides what surrounds it on its
// kind of stage.
class CheckArchiveImpl::Strategy {
 public:
  Strategy(const NamedVars::VarContainer& parameters, StageImpl* stage, Observer* observer)
      : parameters_(parameters), stage_(stage), observer_(observer) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() = 0;

 protected:
  // Turns a thrown Common::Error into a returned one, which lets Apply carry on after a failure;
  // exceptions of other types still pass through. A handle with no entry in the map is answered
  // with the archive-not-found code itself, while a failure of the archive's own check comes back
  // wrapped.
  Common::Error Body() {
    try {
      // A copy, so that a close meanwhile cannot change what we walk.
      const StageImpl::ArchiveIdMap archives = stage_->GetArchiveImpls();
      const ObjectHandle handle = parameters_.GetRequired(EngineKeys::ArchiveHandle, COMMON_LINE_TAG);
      const auto found = archives.find(Registry::ToInternalID(handle));
      if (found == archives.end())
        return Common::Error(COMMON_LINE_TAG, Codes::kArchiveNotFound, Common::Msg(Messages::kArchiveNotFound));
      // An entry can be in the map with no control block behind it. That is raised as expired
      // before a reference is made from it, and the catch below handles the error if it is a
      // Common::Error.
      if (found->second.Block() == nullptr) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      const WiseObject<ArchiveImpl> archive(found->second);
      const Common::Error answer = archive->Check(parameters_);
      // Success is judged by the code alone; any other code becomes the reason of the wrapped
      // error.
      if (answer.Code() == Common::NoError.Code()) return Common::NoError;
      return CheckFailed(COMMON_LINE_TAG, answer);
    } catch (const Common::Error& error) {
      return CheckFailed(COMMON_LINE_TAG, error);
    }
  }

  // The strategy's own copy, handed both to the archive's check and to the observer's start event.
  NamedVars::VarContainer parameters_;
  StageImpl* stage_;     // not owned
  Observer* observer_;   // not owned; may be null
};

namespace {

// The observer sees a fixed order: event 24, progress 0 of 100, the check, then 100 of 100. The
// last report is sent for a failed check too, since Body returns its errors, so 100 means finished
// and not passed.
class CheckArchiveStrategyReal : public CheckArchiveImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override {
    // Lives until Apply returns, so refreshing stays disabled during the check and during both
    // progress reports.
    MasterImpl::ScopedRefreshDisableGuard guard;
    if (observer_ != nullptr) {
      NamedVars::VarContainer reply;
      observer_->OnEvent(kCheckStartsEvent, parameters_, reply);
      observer_->OnProgress(0, 100);
    }
    const Common::Error result = Body();
    if (observer_ != nullptr) observer_->OnProgress(100, 100);
    return result;
  }
};

// Runs the bare check: no refresh guard, and the observer gets no event or progress from here even
// when one was given.
class CheckArchiveStrategyVirtual : public CheckArchiveImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override { return Body(); }
};

}  // namespace

CheckArchiveImpl::CheckArchiveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CheckArchiveImpl(stage, parameters, observer, kRealStageKind) {}

CheckArchiveImpl::CheckArchiveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                   Observer* observer)
    : CheckArchiveImpl(stage, parameters, observer, kVirtualStageKind) {}

// Both public constructors end here, and the stage kind they pass picks the strategy. The base
// class is already built when the body runs, so GetParameters() can be used to feed the strategy.
CheckArchiveImpl::CheckArchiveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                   uint32_t stageKind)
    : OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  if (stageKind == kVirtualStageKind)
    strategy_.reset(new CheckArchiveStrategyVirtual(GetParameters(), &stage, observer));
  else
    strategy_.reset(new CheckArchiveStrategyReal(GetParameters(), &stage, observer));
}

// Defined here because Strategy is a complete type only in this file, and destroying strategy_
// needs the complete type.
CheckArchiveImpl::~CheckArchiveImpl() = default;

uint64_t CheckArchiveImpl::GetEstimate() {
  const Common::Error error =
      CheckFailed(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, Codes::kNotImplemented,
                                                 Common::Msg(Messages::kNotImplemented)));
  Log::Out(4, Log::kEngineComponent) << error;
  Error::Throw(error);
}

// done_ is set on success alone; after a failed check it keeps its earlier value and the error is
// returned.
Common::Error CheckArchiveImpl::Run() {
  const Common::Error result = strategy_->Apply();
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

std::u16string CheckArchiveImpl::GetStartedText() { return StartedText(Subjects::kCheckArchive); }
std::u16string CheckArchiveImpl::GetCompletedText() { return CompletedText(Subjects::kCheckArchive); }
std::u16string CheckArchiveImpl::GetFailedText() { return FailedText(Subjects::kCheckArchive); }

}  // namespace Operations
}  // namespace Fdisk
