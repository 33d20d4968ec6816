#pragma once
// A scoped guard that tries a reader/writer mutex in one mode without waiting
// and tells whether it got it. The master does a piece of work only when
// nobody else holds it, and skips that work otherwise.
#include <cstdint>

#include "common/noncopyable.h"
#include "engine/core/base/locking.h"

namespace Fdisk {
namespace Locking {

class ScopedTryGuard : Common::NonCopyable {
 public:
  // A null target, a failed try or a mode other than exclusive or shared
  // leaves the guard empty.
  ScopedTryGuard(Mutex<ExclusiveOrShared>* target, ExclusiveOrShared mode);
  ~ScopedTryGuard();

  // True when the lock was not obtained.
  bool IsEmpty() const noexcept { return target_ == nullptr; }
  ExclusiveOrShared GetMode() const noexcept { return mode_; }

 private:
  Mutex<ExclusiveOrShared>* target_;
  ExclusiveOrShared mode_;
};

}  // namespace Locking
}  // namespace Fdisk
