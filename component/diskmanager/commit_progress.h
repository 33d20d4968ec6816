#pragma once
// What the host's operation context hears while a routine runs: the stop
// request it may send, and the progress of a commit with the answers to the
// engine's lock and I/O questions, which are given without asking the host.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "api/model/interaction_hooks.h"
#include "common/error.h"
#include "hostlibs/dravenel/operational_context.h"

namespace DiskManagementEx {

// Installed in the context for the length of one routine; the host may call
// Cancel from any thread.
class CancelHandler : public Core::OperationalHandler {
 public:
  explicit CancelHandler(Core::OperationalContext* context);
  ~CancelHandler() override;
  CancelHandler(const CancelHandler&) = delete;
  CancelHandler& operator=(const CancelHandler&) = delete;

  Common::Error Cancel() override;
  Common::Error Signal() override { return Common::Error(); }

  // The flag as the API reads it while commands run.
  bool volatile* Flag() noexcept { return &flag_; }
  bool IsCanceled() const noexcept { return flag_; }

 private:
  Core::OperationalContext* context_;
  // Written by the host's thread, read by the running one.
  volatile bool flag_ = false;
};

class CommitProgressObserver : public Zoapi::ViewObserver {
 public:
  // Volume lock attempts up to this one keep the proposed answer.
  static constexpr uint32_t kLastPatientAttempt = 9;

  explicit CommitProgressObserver(Core::OperationalContext* context) noexcept : context_(context) {}

  void OnCommandProgress(const boost::shared_ptr<Zoapi::View>& view, const CommandStep& step,
                         uint32_t percent) override;
  // A record with percent 0 and the command's checkpoint.
  void OnCommandStarted(const boost::shared_ptr<Zoapi::View>& view, const CommandStep& step) override;
  void OnVolumeLockError(const Zoapi::VolumeLockErrorRequest& request) override;
  void OnVolumeIOError(const Zoapi::IOErrorRequest& request) override;
  void OnDeviceIOError(const Zoapi::IOErrorRequest& request) override;

 private:
  Core::OperationalContext* context_;
};

}  // namespace DiskManagementEx
