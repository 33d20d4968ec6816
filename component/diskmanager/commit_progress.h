#pragma once
// What the host's operation context hears while a commit runs: its
// progress, with the answers to the engine's lock and I/O questions, which
// are given without asking the host (the stop request: cancel_handler.h).
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "api/model/interaction_hooks.h"
#include "common/error.h"
#include "component/diskmanager/cancel_handler.h"
#include "hostlibs/dravenel/operational_context.h"

namespace DiskManagementEx {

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
