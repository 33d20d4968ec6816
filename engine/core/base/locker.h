#pragma once
// A locker guards one lockable thing (a volume, a portion group) with shared
// and exclusive locks and hands out each lock as a pass: a small
// reference-counted object whose life is the life of the lock. The locker
// keeps only the bookkeeping; a concrete locker does the real work in three
// hooks. Results travel as returned errors; nothing here throws.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/noncopyable.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class Locker : Common::NonCopyable {
 public:
  // Pass modes.
  static constexpr uint32_t kShared = 1;
  static constexpr uint32_t kExclusive = 2;
  // Locker states.
  static constexpr uint32_t kUnlocked = 0;
  static constexpr uint32_t kSharedState = 1;
  static constexpr uint32_t kExclusiveState = 2;
  // Error codes of the locker and their message-table entries.
  static constexpr uint32_t kErrLockFailed = 0x101801;
  static constexpr uint32_t kErrAlreadyLocked = 0x101802;
  static constexpr uint32_t kMsgLockFailed = 3137;
  static constexpr uint32_t kMsgAlreadyLocked = 3136;

  class Pass {
   public:
    virtual ~Pass() = default;
    // Takes the lock again after an Unlock, in the pass's mode.
    virtual Common::Error Lock() = 0;
    // Releases the lock and keeps the pass.
    virtual Common::Error Unlock() = 0;
    virtual bool IsLocked() const = 0;
    virtual uint32_t GetMode() const = 0;
    // Takes effect at the next Lock; the lock held now is released in the
    // mode it was taken in.
    virtual void SetMode(uint32_t mode) = 0;
  };

  using PassPtr = WiseObject<Pass>;
  // The pass is empty whenever the error has a code.
  using Result = std::pair<Common::Error, PassPtr>;

  virtual ~Locker() = default;
  virtual Result LockShared() = 0;
  virtual Result LockExclusive() = 0;
  // 0 unlocked, 1 shared, 2 exclusive.
  virtual uint32_t GetState() const = 0;
};

class LockerImpl : public Locker {
 public:
  class Impl;

  LockerImpl();
  // Detaches the passes still alive, and those dying on other threads;
  // calls no hook. The bookkeeping lives on while a pass holds it, so a
  // pass that outlives its locker finds it detached and does nothing.
  ~LockerImpl() override;

  Result LockShared() override;
  Result LockExclusive() override;
  uint32_t GetState() const override;

 protected:
  // Run with the locker's mutex held. An error whose code is 0 is success.
  virtual Common::Error DoLockShared() = 0;
  virtual Common::Error DoLockExclusive() = 0;
  virtual Common::Error DoUnlock() = 0;

 private:
  friend class Impl;
  std::shared_ptr<Impl> impl_;
};

namespace Detail {
// Receives each line the locker writes to the debug stream, as written; for
// tests, since debug lines are below the trace threshold. Null to stop.
using LockerLogTap = void (*)(const std::string& line);
void SetLockerLogTap(LockerLogTap tap) noexcept;
// Called by a dying locked pass after it has found itself attached and
// before it takes the locker's mutex: where a test holds the pass while the
// locker goes. Null to stop.
using LockerPassDyingHook = void (*)();
void SetLockerPassDyingHook(LockerPassDyingHook hook) noexcept;
}  // namespace Detail

}  // namespace Fdisk
