#include "engine/core/base/locker.h"

#include <atomic>
#include <list>
#include <new>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/mutex.h"
#include "engine/core/base/log.h"

namespace Fdisk {

namespace {

std::atomic<Detail::LockerLogTap> g_logTap{nullptr};
std::atomic<Detail::LockerPassDyingHook> g_dyingHook{nullptr};

Common::Error LockFailed(uint64_t lineTag) {
  return Common::Error(lineTag, Locker::kErrLockFailed, Common::Msg(Locker::kMsgLockFailed));
}

Common::Error AlreadyLocked(uint64_t lineTag) {
  return Common::Error(lineTag, Locker::kErrAlreadyLocked, Common::Msg(Locker::kMsgAlreadyLocked));
}

}  // namespace

namespace Detail {
void SetLockerLogTap(LockerLogTap tap) noexcept { g_logTap.store(tap); }
void SetLockerPassDyingHook(LockerPassDyingHook hook) noexcept { g_dyingHook.store(hook); }
}  // namespace Detail

class LockerImpl::Impl {
 public:
  class PassImpl;

  explicit Impl(LockerImpl* owner)
      : owner(owner), exclusive(0), state(kUnlocked), lockedPasses(0) {}

  Result Grant(uint32_t mode);
  Common::Error LockPass(PassImpl& pass);
  Common::Error UnlockPass(PassImpl& pass);
  // Whether any pass holds its lock; drops the entries of dead passes.
  bool ScanLocked();
  void DetachAll();

  // Null once the locker has gone: no hook may run then.
  LockerImpl* owner;
  std::list<WeakObject<PassImpl>> passes;
  uint8_t exclusive;
  // Recursive: a pass that dies while the mutex is held re-enters it.
  mutable Common::Mutex mutex;
  uint32_t state;
  // Passes whose locked flag is set, dying ones included.
  uint32_t lockedPasses;
};

// The flags are read without the locker's mutex (IsLocked, and the detached
// test before the mutex is taken), so they are atomics.
class LockerImpl::Impl::PassImpl : public Locker::Pass {
 public:
  PassImpl(std::shared_ptr<Impl> impl, uint32_t mode) noexcept
      : impl(std::move(impl)), mode(mode), attached(1), locked(0), lockedMode(0) {}

  ~PassImpl() override {
    if (!attached.load()) {
      locked.store(0);
      return;
    }
    if (!locked.load()) return;
    if (Detail::LockerPassDyingHook hook = g_dyingHook.load()) hook();
    try {
      Common::Error error;
      {
        Common::MutexGuard guard(impl->mutex);
        // The locker may have detached this pass, or gone, while we waited:
        // a dying pass is out of its reach, so the locker's going is read
        // from the bookkeeping this pass still holds.
        if (impl->owner != nullptr && attached.load() && locked.load()) error = impl->UnlockPass(*this);
      }
      if (error.Failed()) {
        Log::Dbg::Out out(Log::kEngineComponent);
        out << "Can't unlock volume: " << Log::ErrorToString(error);
        if (Detail::LockerLogTap tap = g_logTap.load()) tap(out.GetText());
      }
    } catch (...) {
      // A destructor never throws; a line that cannot be written is lost.
    }
  }

  Common::Error Lock() override {
    if (!attached.load()) {
      locked.store(0);
      return LockFailed(COMMON_LINE_TAG);
    }
    if (locked.load()) return AlreadyLocked(COMMON_LINE_TAG);
    Common::MutexGuard guard(impl->mutex);
    return impl->LockPass(*this);
  }

  Common::Error Unlock() override {
    if (!attached.load()) {
      locked.store(0);
      return AlreadyLocked(COMMON_LINE_TAG);
    }
    Common::MutexGuard guard(impl->mutex);
    return impl->UnlockPass(*this);
  }

  bool IsLocked() const override { return locked.load() != 0; }
  uint32_t GetMode() const override { return mode.load(); }
  void SetMode(uint32_t m) override { mode.store(m); }

  // Shared with the locker, so the mutex outlives whichever goes last.
  std::shared_ptr<Impl> impl;
  std::atomic<uint32_t> mode;
  std::atomic<uint8_t> attached;
  std::atomic<uint8_t> locked;
  // The mode the lock now held was taken in; written under the mutex.
  uint32_t lockedMode;
};

bool LockerImpl::Impl::ScanLocked() {
  for (auto it = passes.begin(); it != passes.end();) {
    if (it->expired())
      it = passes.erase(it);
    else
      ++it;
  }
  // Counted rather than asked of the live passes: a pass whose last owner
  // let go on another thread is dead to a weak lock, yet still holds its
  // lock until its destructor gets the mutex and releases it.
  return lockedPasses != 0;
}

LockerImpl::Result LockerImpl::Impl::Grant(uint32_t mode) {
  try {
    Common::MutexGuard guard(mutex);
    if (exclusive) return Result(LockFailed(COMMON_LINE_TAG), PassPtr());
    if (mode == kExclusive && ScanLocked()) return Result(LockFailed(COMMON_LINE_TAG), PassPtr());

    // Everything that may fail to allocate is made before the hook, so a
    // granted lock always ends up in a pass. The pass is born unlocked: if
    // the hook fails it goes away without calling anything.
    WiseObject<PassImpl> pass(new PassImpl(owner->impl_, mode));
    std::list<WeakObject<PassImpl>> node;
    node.emplace_back(pass);

    Common::Error error = mode == kShared ? owner->DoLockShared() : owner->DoLockExclusive();
    if (error.Failed()) return Result(error, PassPtr());

    pass->lockedMode = mode;
    pass->locked.store(1);
    ++lockedPasses;
    passes.splice(passes.end(), node);
    if (mode == kExclusive) {
      exclusive = 1;
      state = kExclusiveState;
    } else {
      state = kSharedState;
    }
    return Result(Common::NoError, PassPtr(pass));
  } catch (const std::bad_alloc&) {
    return Result(Common::Error::NoMemoryError(), PassPtr());
  }
}

Common::Error LockerImpl::Impl::LockPass(PassImpl& pass) {
  if (owner == nullptr) return LockFailed(COMMON_LINE_TAG);
  if (pass.locked.load()) return AlreadyLocked(COMMON_LINE_TAG);
  if (exclusive) return LockFailed(COMMON_LINE_TAG);
  switch (pass.mode.load()) {
    case kShared: {
      Common::Error error = owner->DoLockShared();
      // Only a lock the hook granted marks the pass locked.
      if (!error.Failed()) {
        pass.lockedMode = kShared;
        pass.locked.store(1);
        ++lockedPasses;
        if (state == kUnlocked) state = kSharedState;
      }
      return error;
    }
    case kExclusive: {
      if (ScanLocked()) return LockFailed(COMMON_LINE_TAG);
      Common::Error error = owner->DoLockExclusive();
      if (error.Failed()) return error;
      state = kExclusiveState;
      pass.lockedMode = kExclusive;
      pass.locked.store(1);
      ++lockedPasses;
      exclusive = 1;
      return Common::NoError;
    }
    default:
      return LockFailed(COMMON_LINE_TAG);
  }
}

Common::Error LockerImpl::Impl::UnlockPass(PassImpl& pass) {
  if (owner == nullptr) return AlreadyLocked(COMMON_LINE_TAG);
  // Releasing a lock the pass does not hold would release someone else's.
  if (!pass.locked.load()) return LockFailed(COMMON_LINE_TAG);
  switch (pass.lockedMode) {
    case kShared: {
      Common::Error error = owner->DoUnlock();
      if (!error.Failed()) {
        pass.locked.store(0);
        --lockedPasses;
        if (!ScanLocked()) state = kUnlocked;
      }
      return error;
    }
    case kExclusive: {
      if (!exclusive) return LockFailed(COMMON_LINE_TAG);
      Common::Error error = owner->DoUnlock();
      if (!error.Failed()) {
        pass.locked.store(0);
        --lockedPasses;
        exclusive = 0;
        state = ScanLocked() ? kSharedState : kUnlocked;
      }
      return error;
    }
    default:
      return LockFailed(COMMON_LINE_TAG);
  }
}

void LockerImpl::Impl::DetachAll() {
  Common::MutexGuard guard(mutex);
  // No hook may run from here on: the concrete locker is already gone. A
  // pass is detached before the reference taken here is dropped, so one
  // that dies with it does nothing; one already dying on another thread
  // finds the owner gone once it gets the mutex.
  owner = nullptr;
  for (auto it = passes.begin(); it != passes.end(); ++it) {
    WiseObject<PassImpl> live = it->Lock();
    if (!live) continue;
    live->attached.store(0);
    live->locked.store(0);
  }
  passes.clear();
}

LockerImpl::LockerImpl() : impl_(std::make_shared<Impl>(this)) {}

LockerImpl::~LockerImpl() { impl_->DetachAll(); }

LockerImpl::Result LockerImpl::LockShared() { return impl_->Grant(kShared); }

LockerImpl::Result LockerImpl::LockExclusive() { return impl_->Grant(kExclusive); }

uint32_t LockerImpl::GetState() const {
  Common::MutexGuard guard(impl_->mutex);
  return impl_->state;
}

}  // namespace Fdisk
