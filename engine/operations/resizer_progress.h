#pragma once
// Progress of the file-system processors and of the backup image builder,
// which report through small callback interfaces of their own, forwarded to
// an operation's progress observer.
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "resizer/backup_image_builder.h"
#include "resizer/resizer_callback.h"

namespace Fdisk {
namespace Operations {

class ProgressObserver;

// Where the processors look for their callback in an operation's bag (the
// format parameters' "FormatCallback"); the bag never owns it.
extern const NamedVars::VarKey<ResizerCallback*>& kFormatCallbackVar;
// The id of the commit an event reports.
extern const NamedVars::VarKey<uint32_t> kCallbackIdVar;

// Events the commit callback raises.
constexpr uint32_t kCommitBeginEvent = 9;
constexpr uint32_t kCommitEndEvent = 8;

// Lives on the stack of the strategy that runs the processors or the
// backup, for the whole run; the observer (may be null) outlives it.
class SetResizerProgress {
 public:
  class ResizerCallbackImpl;
  class BackupCallbackImpl;

  explicit SetResizerProgress(ProgressObserver* observer);
  // Also puts the resizer callback under "FormatCallback" unless the bag
  // already has one; the destructor takes it out again while it is still
  // this callback, so the bag never keeps a pointer to a dead one.
  SetResizerProgress(ProgressObserver* observer, NamedVars::VarContainer& parameters);
  ~SetResizerProgress();
  SetResizerProgress(const SetResizerProgress&) = delete;
  SetResizerProgress& operator=(const SetResizerProgress&) = delete;

  ResizerCallback* GetResizerCallback() const noexcept;
  BackupImageBuilder::CommitCallback* GetCommitCallback() const noexcept;

 private:
  std::unique_ptr<ResizerCallbackImpl> resizer_;
  std::unique_ptr<BackupCallbackImpl> commit_;
  NamedVars::VarContainer* parameters_ = nullptr;
};

}  // namespace Operations
}  // namespace Fdisk
