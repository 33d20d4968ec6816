#pragma once
// The observer an outer operation hands each operation it runs: progress
// and events go to one target (a sub-range of the outer progress), the
// lock and I/O questions to another (the outer caller, who answers them as
// its own). Neither target is owned; both outlive the splitter.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/operations/observer.h"

namespace Fdisk {
namespace Operations {

class ObserverSplitter : public Observer {
 public:
  // Either target may be null: progress and events then go nowhere and the
  // questions stay unanswered (false).
  ObserverSplitter(ProgressObserver* progress, Observer* callbacks) noexcept
      : progress_(progress), callbacks_(callbacks) {}
  ~ObserverSplitter() override = default;
  ObserverSplitter(const ObserverSplitter&) = delete;
  ObserverSplitter& operator=(const ObserverSplitter&) = delete;

  bool OnDeviceLockError(const Callback::DeviceLockErrorInfo& info) override;
  void OnProgress(uint64_t done, uint64_t total) override;
  // What the progress target writes into `reply` reaches the caller.
  uint32_t OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) override;
  bool OnVolumeLockError(const Callback::VolumeLockErrorInfo& info) override;
  bool OnDeviceIOError(const Callback::DeviceIOErrorInfo& info) override;

  ProgressObserver* GetProgressTarget() const noexcept { return progress_; }
  Observer* GetCallbackTarget() const noexcept { return callbacks_; }

 private:
  ProgressObserver* progress_;  // not owned
  Observer* callbacks_;         // not owned
};

}  // namespace Operations
}  // namespace Fdisk
