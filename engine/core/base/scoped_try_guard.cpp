#include "engine/core/base/scoped_try_guard.h"

namespace Fdisk {
namespace Locking {

ScopedTryGuard::ScopedTryGuard(Mutex<ExclusiveOrShared>* target, ExclusiveOrShared mode)
    : target_(target), mode_(mode) {
  if (target_ == nullptr) return;
  bool taken = false;
  switch (mode_) {
    case ExclusiveOrShared::Exclusive:
      taken = target_->Native().TryLockExclusive();
      break;
    case ExclusiveOrShared::Shared:
      taken = target_->Native().TryLockShared();
      break;
    default:
      // An unknown mode must not pass for a lock that was taken.
      break;
  }
  if (!taken) target_ = nullptr;
}

ScopedTryGuard::~ScopedTryGuard() {
  if (target_ == nullptr) return;
  try {
    if (mode_ == ExclusiveOrShared::Exclusive)
      target_->Native().UnlockExclusive();
    else
      target_->Native().UnlockShared();
  } catch (...) {
    Detail::ReportReleaseFailure();
  }
}

}  // namespace Locking
}  // namespace Fdisk
