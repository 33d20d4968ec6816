#pragma once
// What a running command or a commit asks the client when a device or
// volume cannot be locked or a transfer fails (the interaction hooks), the
// progress observers of a view, and the redirectors a view places between
// a command and its observers. Every hook's base does nothing, so an
// unanswered request keeps the answer the caller preset.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "common/error.h"

namespace Zoapi {

class CommandBase;

struct VolumeLockFailure {
  struct Entry {
    std::list<std::u16string> names;
  };
  Common::Error error;
  std::list<Entry> entries;
};

struct VolumeLockErrorRequest {
  uint32_t passed;
  const VolumeLockFailure* failure;
  uint32_t attempts;
  uint32_t* answer;
};

struct DeviceLockErrorRequest {
  uint32_t passed;
  const Common::Error* error;
  uint32_t* answer;
};

// access: 1 read, 2 write, 0 otherwise.
struct IOFailure {
  Common::Error error;
  uint32_t access;
  uint64_t sector;
};

struct IOErrorRequest {
  uint32_t passed;
  const IOFailure* failure;
  uint32_t* answer;
};

class VolumeLockErrorHook {
 public:
  virtual ~VolumeLockErrorHook() = default;
  virtual void OnVolumeLockError(const VolumeLockErrorRequest& request) {}
};

class DeviceLockErrorHook {
 public:
  virtual ~DeviceLockErrorHook() = default;
  virtual void OnDeviceLockError(const DeviceLockErrorRequest& request) {}
};

class VolumeIOErrorHook {
 public:
  virtual ~VolumeIOErrorHook() = default;
  virtual void OnVolumeIOError(const IOErrorRequest& request) {}
};

class DeviceIOErrorHook {
 public:
  virtual ~DeviceIOErrorHook() = default;
  virtual void OnDeviceIOError(const IOErrorRequest& request) {}
};

class LockErrorHooks : public VolumeLockErrorHook, public DeviceLockErrorHook {};
class IOErrorHooks : public VolumeIOErrorHook, public DeviceIOErrorHook {};
class InteractionHooksBundle : public LockErrorHooks, public IOErrorHooks {};

class View;

// What a view's observers hear of a running command list.
class ViewProgressObserver {
 public:
  // The command as its run reported it (a copy the run made), its 0-based
  // index among the commands reported so far and the announced count.
  struct CommandStep {
    boost::shared_ptr<CommandBase> command;
    uint32_t stepIndex;
    uint32_t stepCount;
  };

  virtual ~ViewProgressObserver() = default;
  virtual void OnCommandProgress(const boost::shared_ptr<View>& view, const CommandStep& step, uint32_t progress) {}
  virtual void OnCommandStarted(const boost::shared_ptr<View>& view, const CommandStep& step) {}
};

// What a client registers with a view.
class ViewObserver : public ViewProgressObserver, public InteractionHooksBundle {};

// What a running command reports through: its start just before the
// engine operation runs, then its progress, 100 when the operation
// returned. A failure reports nothing more.
class CommandObserver : public InteractionHooksBundle {
 public:
  virtual void OnCommandProgress(const boost::shared_ptr<CommandBase>& command, uint32_t percent) {}
  virtual void OnCommandStarted(const boost::shared_ptr<CommandBase>& command) {}
};

// Hands every request to each registered observer in registration order.
// Observers are held weakly; one whose client dropped it is skipped, also
// when it goes away while the same request is being delivered.
class NotifyRedirector : public ViewObserver {
 public:
  void Add(const boost::weak_ptr<ViewObserver>& observer) { observers_.push_back(observer); }
  // Removes the first entry naming the observer.
  void Remove(const ViewObserver* observer);
  size_t Size() const noexcept { return observers_.size(); }
  const std::list<boost::weak_ptr<ViewObserver>>& GetObservers() const noexcept { return observers_; }

  void OnCommandProgress(const boost::shared_ptr<View>& view, const CommandStep& step, uint32_t progress) override;
  void OnCommandStarted(const boost::shared_ptr<View>& view, const CommandStep& step) override;
  void OnVolumeLockError(const VolumeLockErrorRequest& request) override;
  void OnDeviceLockError(const DeviceLockErrorRequest& request) override;
  void OnVolumeIOError(const IOErrorRequest& request) override;
  void OnDeviceIOError(const IOErrorRequest& request) override;

 private:
  template <class Call>
  void Notify(Call call);

  std::list<boost::weak_ptr<ViewObserver>> observers_;
};

// Writes its default answer, then lets the target overwrite it.
class DefaultErrorReplyingRedirector : public InteractionHooksBundle {
 public:
  DefaultErrorReplyingRedirector(InteractionHooksBundle* target, uint32_t volumeLock, uint32_t deviceLock,
                                 uint32_t io) noexcept
      : target_(target), volumeLock_(volumeLock), deviceLock_(deviceLock), io_(io) {}

  void OnVolumeLockError(const VolumeLockErrorRequest& request) override;
  void OnDeviceLockError(const DeviceLockErrorRequest& request) override;
  void OnVolumeIOError(const IOErrorRequest& request) override;
  void OnDeviceIOError(const IOErrorRequest& request) override;

 private:
  InteractionHooksBundle* target_;
  uint32_t volumeLock_;
  uint32_t deviceLock_;
  uint32_t io_;
};

// The observer a running command gets: it counts the commands that start
// and passes their reports on as view notifications with a step index and
// the announced count; the questions go to the hooks.
class CommandNotifyRedirector : public CommandObserver {
 public:
  CommandNotifyRedirector(boost::shared_ptr<View> view, ViewProgressObserver* target, InteractionHooksBundle* hooks,
                          uint32_t commandCount) noexcept
      : view_(std::move(view)), target_(target), hooks_(hooks), commandCount_(commandCount), startedCount_(0) {}

  void OnVolumeLockError(const VolumeLockErrorRequest& request) override { hooks_->OnVolumeLockError(request); }
  void OnDeviceLockError(const DeviceLockErrorRequest& request) override { hooks_->OnDeviceLockError(request); }
  void OnVolumeIOError(const IOErrorRequest& request) override { hooks_->OnVolumeIOError(request); }
  void OnDeviceIOError(const IOErrorRequest& request) override { hooks_->OnDeviceIOError(request); }
  void OnCommandProgress(const boost::shared_ptr<CommandBase>& command, uint32_t percent) override;
  void OnCommandStarted(const boost::shared_ptr<CommandBase>& command) override;

 private:
  boost::shared_ptr<View> view_;
  ViewProgressObserver* target_;
  InteractionHooksBundle* hooks_;
  uint32_t commandCount_;
  uint32_t startedCount_;
};

}  // namespace Zoapi
