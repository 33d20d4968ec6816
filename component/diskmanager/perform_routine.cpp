// Committing a view's queued commands, with progress for the host, its stop
// request, the event after every commit and the restart or power-off a
// commit may ask for, which the host hears and decides on.
#include "api/view/command_application.h"
#include "api/view/api_error.h"
#include "api/view/commit.h"
#include "common/line_tag.h"
#include "common/progress.h"
#include "common/trace.h"
#include "component/diskmanager/commit_progress.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/diskmanager/view_loading.h"
#include "component/facade/error_translation.h"
#include "component/facade/facade_utils.h"
#include "engine/platform/disk_locks.h"
#include "engine/platform/resume_folder.h"

namespace DiskManagementEx {

namespace {

constexpr int32_t kWarningLevel = 3;

// Holds the lock exclusively with the busy flag set; both go on every exit.
class CommitGuard {
 public:
  CommitGuard(Common::SharedMutex& lock, std::atomic<bool>& busy) : lock_(lock), busy_(busy) {
    lock_.LockExclusive();
    busy_.store(true);
  }
  ~CommitGuard() {
    busy_.store(false);
    lock_.UnlockExclusive();
  }
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;

 private:
  Common::SharedMutex& lock_;
  std::atomic<bool>& busy_;
};

// Takes the observer off the view on every exit, the commit's own failure
// included.
class ObserverAttachment {
 public:
  ObserverAttachment(Zoapi::View& view, const boost::shared_ptr<Zoapi::ViewObserver>& observer)
      : view_(view), observer_(observer) {
    view_.AddObserver(observer_);
  }
  ~ObserverAttachment() { view_.RemoveObserver(observer_); }
  ObserverAttachment(const ObserverAttachment&) = delete;
  ObserverAttachment& operator=(const ObserverAttachment&) = delete;

 private:
  Zoapi::View& view_;
  boost::shared_ptr<Zoapi::ViewObserver> observer_;
};

// Why the host is asked to restart the machine or switch it off; none when
// the commit asks for neither.
Common::Error RestartReason(uint32_t rebootMode, const Common::Error& caught) {
  switch (rebootMode) {
    case NEEDED_BEFORE: {
      // Only a commit stopped before the real run has written nothing; the
      // engine's own record says why.
      if (Zoapi::ChainHasCode(caught, Zoapi::Codes::kEnvironmentRunFailed)) return Common::Error();
      for (Common::Error e = caught; !e.Empty(); e = e.Reason())
        if (e.Code() == Zoapi::Codes::kRestartRequired) return e;
      return Common::Error();
    }
    case NEEDED_AFTER:
      return Common::Error(COMMON_LINE_TAG, Detail::RoutineCodes::kRestartAfter,
                           u"The changes are written; the system sees them only after the machine restarts.");
    case NEEDED_AFTER_MANDATORY:
      return Common::Error(COMMON_LINE_TAG, Detail::RoutineCodes::kRestartAfterMandatory,
                           u"The changes are written; the machine must restart before its disks are used again.");
    case NEEDED_SHUTDOWN:
      return Common::Error(COMMON_LINE_TAG, Detail::RoutineCodes::kSwitchOff,
                           u"The changes are written; the machine must be switched off before its disks are used "
                           u"again.");
    default:
      return Common::Error();
  }
}

}  // namespace

void DiskManagerLocal::KeepWrittenPart(const boost::shared_ptr<Zoapi::View>& copy, View& record) {
  views_.Store(copy);
  // The record names the copy even when its computers cannot all be
  // listed: a retry must never reach the old queue again.
  record.ID = copy->GetId().GetGuid();
  record.Script.clear();
  try {
    (void)Zoapi::EnsureLocalComputer(*copy);
    SerializeView(copy, record.Script);
    (void)LoadView(copy, record);
  } catch (const Common::Error& error) {
    Common::TraceError(kWarningLevel, error);
  }
}

Common::Error DiskManagerLocal::CommitView(View& record, uint32_t& rebootMode) {
  CommitGuard guard(operationLock_, busy_);
  Core::OperationalContext& context = Detail::RequireOperationalContext();
  // Where the records of the data moves this commit makes go: the host's
  // folder, else the engine's own choice.
  const auto* folder = dynamic_cast<const Core::StateFolderSource*>(&context);
  Fdisk::Resume::SetFolder(folder ? folder->GetStateFolder() : std::string());
  CancelHandler handler(&context);
  const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
  const boost::shared_ptr<Zoapi::ViewObserver> observer(new CommitProgressObserver(&context));
  const size_t queued = copy->GetCommands().size();
  // The disks stay held from the commit until the copy has been read again:
  // let go between the two, another program's hold would fail that read,
  // and a change made whole would be answered as failed.
  const Fdisk::Platform::DiskWriteLocks locks;
  try {
    ObserverAttachment attached(*copy, observer);
    rebootMode = commit_(*copy, handler.Flag());
  } catch (const Common::Error&) {
    // Once a command has reached the disks the record may no longer name
    // it: the copy, rebuilt from the disks, holds only what did not run.
    if (copy->GetCommands().size() < queued) KeepWrittenPart(copy, record);
    throw;
  }
  views_.Store(copy);
  (void)Zoapi::EnsureLocalComputer(*copy);
  Zoapi::RefreshView(*copy);
  const Common::Error loaded = LoadView(copy, record);
  if (!loaded.Failed()) SerializeView(copy, record.Script);
  return loaded;
}

Common::Error DiskManagerLocal::Perform(View& record) {
  Detail::TraceStart(u"Executing operation");
  Common::Error result;
  uint32_t rebootMode = NOT_NEEDED;
  Common::Error restartReason;
  try {
    result = CommitView(record, rebootMode);
    restartReason = RestartReason(rebootMode, Common::Error());
  } catch (const Common::Error& caught) {
    // A commit that needs a restart first has written nothing; the host
    // still hears that a restart would let it run.
    restartReason = RestartReason(NEEDED_BEFORE, caught);
    rebootMode = restartReason.Empty() ? NOT_NEEDED : NEEDED_BEFORE;
    result = Detail::IsCanceled(caught)
                 ? Detail::CanceledError(COMMON_LINE_TAG)
                 : Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kPerformFailed,
                                      u"Failed to perform the requested operation.", caught);
  }
  try {
    OnRefresh();
  } catch (const Common::Error& posting) {
    if (!HasBusyError(posting)) Common::TraceError(kWarningLevel, posting);
  }
  // Never the plug-in's own restart or power-off: the host decides, after
  // it has the reply and with it the committed view.
  if (rebootMode != NOT_NEEDED && !restartReason.Empty()) {
    Core::OperationalContext* context = Core::OperationalContextAccessor::Instance().GetOperationalContext();
    if (auto* sink = dynamic_cast<Core::RestartRequestSink*>(context))
      sink->RequestRestart(rebootMode, restartReason);
    else
      Common::TraceError(kWarningLevel, restartReason);
  }
  Detail::TraceIfError(result);
  return result;
}

}  // namespace DiskManagementEx
