// Committing a view's queued commands, with progress for the host, its stop
// request, the event after every commit and the power-off a commit may ask.
#include "api/view/command_application.h"
#include "api/view/commit.h"
#include "common/line_tag.h"
#include "common/probes.h"
#include "common/trace.h"
#include "component/diskmanager/commit_progress.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/diskmanager/view_loading.h"
#include "component/facade/error_translation.h"
#include "component/facade/facade_utils.h"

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

}  // namespace

Common::Error PowerOffAfterCommit(const Common::Error& result) {
  // On success the machine goes down and the host hears nothing more; a
  // power-off that could not run is the host's to know.
  const Common::Error failed = Common::PowerOff();
  if (!failed.Failed()) return result;
  return Detail::WithReason(COMMON_LINE_TAG, Detail::RoutineCodes::kPerformFailed,
                            u"Failed to perform the requested operation.", failed);
}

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
  CancelHandler handler(&context);
  const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
  const boost::shared_ptr<Zoapi::ViewObserver> observer(new CommitProgressObserver(&context));
  const size_t queued = copy->GetCommands().size();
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
  try {
    result = CommitView(record, rebootMode);
  } catch (const Common::Error& caught) {
    rebootMode = NOT_NEEDED;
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
  if (rebootMode == NEEDED_SHUTDOWN) result = PowerOffAfterCommit(result);
  Detail::TraceIfError(result);
  return result;
}

}  // namespace DiskManagementEx
