#include "engine/core/base/locking.h"

#include "common/trace.h"

namespace Fdisk {
namespace Locking {

void Mutex<ExclusiveOnly>::Lock(ExclusiveOnly, bool acquire) {
  if (acquire)
    mutex_.Lock();
  else
    mutex_.Unlock();
}

void Mutex<ExclusiveOrShared>::Lock(ExclusiveOrShared mode, bool acquire) {
  switch (mode) {
    case ExclusiveOrShared::Exclusive:
      if (acquire)
        mutex_.LockExclusive();
      else
        mutex_.UnlockExclusive();
      break;
    case ExclusiveOrShared::Shared:
      if (acquire)
        mutex_.LockShared();
      else
        mutex_.UnlockShared();
      break;
    default:
      break;
  }
}

ScopedGuard<ExclusiveOnly>::~ScopedGuard() {
  if (target_) {
    try {
      target_->Lock(ExclusiveOnly::Exclusive, false);
    } catch (...) {
      Detail::ReportReleaseFailure();
    }
  }
}

namespace Detail {

// Must be called from inside a catch handler.
void ReportReleaseFailure() noexcept {
  try {
    throw;
  } catch (const Common::Error& e) {
    try {
      Common::TraceError(4, e);
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace Detail
}  // namespace Locking
}  // namespace Fdisk
