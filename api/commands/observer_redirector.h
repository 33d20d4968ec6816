#pragma once
// Stands between an engine operation and a command's observer for one run
// or analysis: the engine's progress becomes whole percentages, each
// engine question becomes the matching hook request, and the hook's reply
// becomes the engine's answer code.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>

#include "engine/operations/observer.h"

namespace Zoapi {

class CommandBase;
class CommandObserver;

class FdiskOperationObserverRedirector : public Fdisk::Operations::Observer {
 public:
  // From this many device-lock questions about one device in one run the
  // answer is "give up", so a lock that never succeeds cannot loop for ever.
  static constexpr uint32_t kDeviceLockQuestionLimit = 10;

  FdiskOperationObserverRedirector(const boost::shared_ptr<CommandBase>& command, CommandObserver* observer)
      : command_(command), observer_(observer) {}
  ~FdiskOperationObserverRedirector() override = default;

  void NotifyStepStarted();
  void NotifyProgress(uint32_t percent);

  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override;
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo& info) override;
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo& info) override;
  void OnProgress(uint64_t done, uint64_t total) override;
  uint32_t OnEvent(uint32_t, const Fdisk::NamedVars::VarContainer&, Fdisk::NamedVars::VarContainer&) override {
    return 0;
  }

  // 100 for an empty total or a finished count, else the truncated share.
  static uint32_t Percent(uint64_t done, uint64_t total) noexcept;

 private:
  boost::shared_ptr<CommandBase> command_;
  CommandObserver* observer_;
  // Keyed by the device's own BIOS-number member, which names one device
  // for as long as the run lasts.
  std::map<const int*, uint32_t> deviceLockQuestions_;
};

// Hold back the host's callbacks and let them go again; the caller pairs
// them like a scoped guard.
void HoldCallbacks();
void ReleaseCallbacks();

}  // namespace Zoapi
