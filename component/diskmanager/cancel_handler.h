#pragma once
// The stop request a host may send while a routine runs.
#include "common/cancel_flag.h"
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
  bool IsCanceled() const noexcept { return Common::CancelRequested(&flag_); }

 private:
  Core::OperationalContext* context_;
  // Written by the host's thread, read by the running one: only through
  // atomic accesses (Common::RequestCancel, Common::CancelRequested).
  bool flag_ = false;
};

}  // namespace DiskManagementEx
