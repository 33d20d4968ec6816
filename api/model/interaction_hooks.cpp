#include "api/model/interaction_hooks.h"

#include <vector>

namespace Zoapi {

void NotifyRedirector::Remove(const ViewObserver* observer) {
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    const boost::shared_ptr<ViewObserver> held = it->lock();
    if (held && held.get() == observer) {
      observers_.erase(it);
      return;
    }
  }
}

template <class Call>
void NotifyRedirector::Notify(Call call) {
  observers_.remove_if([](const boost::weak_ptr<ViewObserver>& observer) { return observer.expired(); });
  // A handler may register or drop observers; walk a copy of the list.
  const std::vector<boost::weak_ptr<ViewObserver>> current(observers_.begin(), observers_.end());
  for (const boost::weak_ptr<ViewObserver>& observer : current) {
    // An observer dropped by an earlier handler of this same request is
    // skipped rather than raised into the running operation.
    const boost::shared_ptr<ViewObserver> held = observer.lock();
    if (held) call(*held);
  }
}

void NotifyRedirector::OnCommandProgress(const boost::shared_ptr<View>& view, const CommandStep& step,
                                         uint32_t progress) {
  Notify([&](ViewObserver& observer) { observer.OnCommandProgress(view, step, progress); });
}

void NotifyRedirector::OnCommandStarted(const boost::shared_ptr<View>& view, const CommandStep& step) {
  Notify([&](ViewObserver& observer) { observer.OnCommandStarted(view, step); });
}

void NotifyRedirector::OnVolumeLockError(const VolumeLockErrorRequest& request) {
  Notify([&](ViewObserver& observer) { observer.OnVolumeLockError(request); });
}

void NotifyRedirector::OnDeviceLockError(const DeviceLockErrorRequest& request) {
  Notify([&](ViewObserver& observer) { observer.OnDeviceLockError(request); });
}

void NotifyRedirector::OnVolumeIOError(const IOErrorRequest& request) {
  Notify([&](ViewObserver& observer) { observer.OnVolumeIOError(request); });
}

void NotifyRedirector::OnDeviceIOError(const IOErrorRequest& request) {
  Notify([&](ViewObserver& observer) { observer.OnDeviceIOError(request); });
}

void DefaultErrorReplyingRedirector::OnVolumeLockError(const VolumeLockErrorRequest& request) {
  *request.answer = volumeLock_;
  target_->OnVolumeLockError(request);
}

void DefaultErrorReplyingRedirector::OnDeviceLockError(const DeviceLockErrorRequest& request) {
  *request.answer = deviceLock_;
  target_->OnDeviceLockError(request);
}

void DefaultErrorReplyingRedirector::OnVolumeIOError(const IOErrorRequest& request) {
  *request.answer = io_;
  target_->OnVolumeIOError(request);
}

void DefaultErrorReplyingRedirector::OnDeviceIOError(const IOErrorRequest& request) {
  *request.answer = io_;
  target_->OnDeviceIOError(request);
}

void CommandNotifyRedirector::OnCommandProgress(const boost::shared_ptr<CommandBase>& command, uint32_t percent) {
  target_->OnCommandProgress(view_, ViewProgressObserver::CommandStep{command, startedCount_ - 1, commandCount_}, percent);
}

void CommandNotifyRedirector::OnCommandStarted(const boost::shared_ptr<CommandBase>& command) {
  ++startedCount_;
  target_->OnCommandStarted(view_, ViewProgressObserver::CommandStep{command, startedCount_ - 1, commandCount_});
}

}  // namespace Zoapi
