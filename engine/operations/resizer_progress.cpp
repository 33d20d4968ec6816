/*
 * Two small adapters turn the callbacks of the file-system processors and of the backup image
 * builder into calls on one ProgressObserver. SetResizerProgress owns both adapters and lends them
 * out as raw pointers, directly or through the parameter bag, so whoever holds such a pointer must
 * be finished before the object dies. The adapters share nothing but the observer, and without one
 * they drop progress and events.
 */
#include "engine/operations/resizer_progress.h"

#include "common/trace.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/observer.h"

namespace Fdisk {
namespace Operations {

const NamedVars::VarKey<ResizerCallback*>& kFormatCallbackVar = FsKeys::FormatCallback;
const NamedVars::VarKey<uint32_t> kCallbackIdVar("CallbackID");

class SetResizerProgress::ResizerCallbackImpl : public ResizerCallback {
 public:
  explicit ResizerCallbackImpl(ProgressObserver* observer) : observer_(observer) {}
  // The amount moved and the processor's position are not the observer's.
  void Progress(uint32_t done, uint32_t total, uint64_t, uint64_t) override {
    if (observer_ != nullptr) observer_->OnProgress(done, total);
  }
  // The processor's own failure travels in its result; here it is only traced.
  void Error(const Common::Error& error) override { Common::TraceError(Log::kWarningLevel, error); }

 private:
  ProgressObserver* observer_;
};

class SetResizerProgress::BackupCallbackImpl : public BackupImageBuilder::CommitCallback {
 public:
  explicit BackupCallbackImpl(ProgressObserver* observer) : observer_(observer) {}
  // Phase 0 raises event 9 and phase 1 raises event 8, with the id under "CallbackID"; another
  // phase is ignored. The observer's reply is discarded, so it cannot steer the commit.
  void OnImage(int32_t phase, uint32_t id) override {
    if (observer_ == nullptr) return;
    uint32_t event = 0;
    if (phase == 0) event = kCommitBeginEvent;
    else if (phase == 1) event = kCommitEndEvent;
    else return;
    NamedVars::VarContainer data;
    (void)data.Set(kCallbackIdVar, id);
    NamedVars::VarContainer reply;
    (void)observer_->OnEvent(event, data, reply);
  }

 private:
  ProgressObserver* observer_;
};

SetResizerProgress::SetResizerProgress(ProgressObserver* observer)
    : resizer_(new ResizerCallbackImpl(observer)), commit_(new BackupCallbackImpl(observer)) {}

SetResizerProgress::SetResizerProgress(ProgressObserver* observer, NamedVars::VarContainer& parameters)
    : resizer_(new ResizerCallbackImpl(observer)) {
  if (!parameters.Has(kFormatCallbackVar)) {
    (void)parameters.Set(kFormatCallbackVar, static_cast<ResizerCallback*>(resizer_.get()));
    // Remembered only when this object made the entry, so a callback found in the bag is left
    // alone at the end. The bag must outlive this object.
    parameters_ = &parameters;
  }
  commit_.reset(new BackupCallbackImpl(observer));
}

SetResizerProgress::~SetResizerProgress() {
  if (parameters_ != nullptr) {
    const NamedVars::Var* held = parameters_->Find(kFormatCallbackVar.name);
    // The type is tested before the value is read, because the entry may have been replaced during
    // the run.
    if (held != nullptr && held->Holds<ResizerCallback*>() &&
        held->Get<ResizerCallback*>() == static_cast<ResizerCallback*>(resizer_.get()))
      parameters_->Erase(kFormatCallbackVar.name);
  }
  // Freed only after the bag's entry is gone, so the bag does not point at a deleted callback.
  commit_.reset();
  resizer_.reset();
}

ResizerCallback* SetResizerProgress::GetResizerCallback() const noexcept { return resizer_.get(); }

BackupImageBuilder::CommitCallback* SetResizerProgress::GetCommitCallback() const noexcept { return commit_.get(); }

}  // namespace Operations
}  // namespace Fdisk
