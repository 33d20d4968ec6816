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

// The object that reported to the command observer, the current step
// (from 0) and the number of steps.
struct ProgressRecord {
  boost::shared_ptr<CommandBase> reporter;
  uint32_t step;
  uint32_t steps;
};

class ViewProgressObserver {
 public:
  virtual ~ViewProgressObserver() = default;
  virtual void OnCommandProgress(const boost::shared_ptr<CommandBase>& command, const ProgressRecord& record,
                                 uint32_t percent) {}
  virtual void OnCommandStep(const boost::shared_ptr<CommandBase>& command, const ProgressRecord& record) {}
};

// What a client registers with a view.
class ViewObserver : public ViewProgressObserver, public InteractionHooksBundle {};

// What a running command reports through.
class CommandObserver : public InteractionHooksBundle {
 public:
  virtual void OnProgress(const boost::shared_ptr<CommandBase>& reporter, uint32_t percent) {}
  virtual void OnStepStarted(const boost::shared_ptr<CommandBase>& reporter) {}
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

  void OnCommandProgress(const boost::shared_ptr<CommandBase>& command, const ProgressRecord& record,
                         uint32_t percent) override;
  void OnCommandStep(const boost::shared_ptr<CommandBase>& command, const ProgressRecord& record) override;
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

// Passes a command's reports to the view's observers with the step index
// of the command list.
class CommandNotifyRedirector : public CommandObserver {
 public:
  CommandNotifyRedirector(boost::shared_ptr<CommandBase> command, ViewProgressObserver* progress,
                          InteractionHooksBundle* hooks, uint32_t steps) noexcept
      : command_(std::move(command)), progress_(progress), hooks_(hooks), steps_(steps), counter_(0) {}

  void OnVolumeLockError(const VolumeLockErrorRequest& request) override { hooks_->OnVolumeLockError(request); }
  void OnDeviceLockError(const DeviceLockErrorRequest& request) override { hooks_->OnDeviceLockError(request); }
  void OnVolumeIOError(const IOErrorRequest& request) override { hooks_->OnVolumeIOError(request); }
  void OnDeviceIOError(const IOErrorRequest& request) override { hooks_->OnDeviceIOError(request); }
  void OnProgress(const boost::shared_ptr<CommandBase>& reporter, uint32_t percent) override;
  void OnStepStarted(const boost::shared_ptr<CommandBase>& reporter) override;

 private:
  boost::shared_ptr<CommandBase> command_;
  ViewProgressObserver* progress_;
  InteractionHooksBundle* hooks_;
  uint32_t steps_;
  uint32_t counter_;
};

}  // namespace Zoapi
