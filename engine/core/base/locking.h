#pragma once
// One small family of lock classes for the whole engine: a lockable target
// parameterised by its mode type, its mutex implementations and a scoped
// guard. Every lockable object offers the same single operation, so a guard
// can hold the master, a file-system policy or a plain mutex alike, and an
// object may forward its lock to another one.
#include <cstdint>

#include "common/mutex.h"
#include "common/noncopyable.h"
#include "common/thread.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
namespace Locking {

// Mode types. Modes travel as u32 values; a value a target does not know
// locks nothing.
enum class ExclusiveOnly : uint32_t { Exclusive = 0 };
enum class ExclusiveOrShared : uint32_t { Exclusive = 0, Shared = 1 };

template <class M>
class Target {
 public:
  // acquire = true takes the lock in `mode`, waiting as long as needed;
  // acquire = false releases one hold in `mode` taken earlier by this thread.
  virtual void Lock(M mode, bool acquire) = 0;
  virtual ~Target() = default;
};

template <class M>
class Mutex;

// Recursive: the holder may take it again and must release it as often.
template <>
class Mutex<ExclusiveOnly> : public Target<ExclusiveOnly>, Common::NonCopyable {
 public:
  Mutex() = default;
  void Lock(ExclusiveOnly mode, bool acquire) override;

 private:
  Common::Mutex mutex_;
};

// The rules of Common::SharedMutex apply: exclusive holds are recursive, the
// exclusive owner may also take it shared, and a thread whose only other
// holders are its own shared holds upgrades at once.
template <>
class Mutex<ExclusiveOrShared> : public Target<ExclusiveOrShared>, Common::NonCopyable {
 public:
  Mutex() = default;
  void Lock(ExclusiveOrShared mode, bool acquire) override;

  // For the non-blocking guard, which tries the primitive directly.
  Common::SharedMutex& Native() noexcept { return mutex_; }

 private:
  Common::SharedMutex mutex_;
};

class AbstractScopedGuard {
 public:
  virtual ~AbstractScopedGuard() = default;

 protected:
  AbstractScopedGuard() = default;
  AbstractScopedGuard(const AbstractScopedGuard&) = delete;
  AbstractScopedGuard& operator=(const AbstractScopedGuard&) = delete;
};

namespace Detail {
// A release that throws from a guard's destructor is traced, not raised.
void ReportReleaseFailure() noexcept;
}  // namespace Detail

// Holds `target` in `mode` for the guard's lifetime. A null target holds
// nothing. The guard belongs to the thread that made it: shared holds and
// exclusive ownership are recorded per thread, so it must also die there.
template <class M>
class ScopedGuard : public AbstractScopedGuard {
 public:
  ScopedGuard(Target<M>* target, M mode) : target_(target), mode_(mode) {
    if (target_) target_->Lock(mode_, true);
  }
  // Keeps the target alive until it has been released, so a target owned
  // only by the guard is unlocked first and destroyed afterwards.
  ScopedGuard(const WiseObject<Target<M>>& target, M mode)
      : target_(target.get()), keepAlive_(target), mode_(mode) {
    // A throw here destroys keepAlive_ before the exception leaves.
    if (target_) target_->Lock(mode_, true);
  }
  ~ScopedGuard() override {
    if (target_) {
      try {
        target_->Lock(mode_, false);
      } catch (...) {
        Detail::ReportReleaseFailure();
      }
    }
    // keepAlive_ goes after the release.
  }

  Target<M>* GetTarget() const noexcept { return target_; }
  M GetMode() const noexcept { return mode_; }

 private:
  Target<M>* target_;
  WiseObject<Target<M>> keepAlive_;
  M mode_;
};

template <>
class ScopedGuard<ExclusiveOnly> : public AbstractScopedGuard {
 public:
  explicit ScopedGuard(Target<ExclusiveOnly>* target) : target_(target) {
    if (target_) target_->Lock(ExclusiveOnly::Exclusive, true);
  }
  ~ScopedGuard() override;

  Target<ExclusiveOnly>* GetTarget() const noexcept { return target_; }

 private:
  Target<ExclusiveOnly>* target_;
  WiseObject<Target<ExclusiveOnly>> keepAlive_;  // always empty
};

}  // namespace Locking
}  // namespace Fdisk
