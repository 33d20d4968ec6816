#pragma once
// Threads and locks over POSIX threads: a counting semaphore, a recursive lock
// that works in zero-initialised static storage, a shared/exclusive lock with
// recursion and upgrade for a single holder, and a thread object with a timed
// wait, a cooperative stop and a priority in four levels.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "common/error.h"
#include "common/mutex.h"
#include "common/noncopyable.h"

namespace Common {

// Facility-0 codes of this file.
constexpr uint32_t kErrSemaphoreInit = 20;
constexpr uint32_t kErrSemaphorePost = 21;
constexpr uint32_t kErrSemaphoreWait = 22;
// A thread could not be created; the reason carries the pthread_create code.
constexpr uint32_t kErrThreadCreate = 24;

using ThreadId = pthread_t;

ThreadId CurrentThreadId() noexcept;
// Sleeps the whole time, resuming after every interruption.
void Sleep(uint32_t milliseconds) noexcept;

// Unnamed, process-private POSIX semaphore. Failures throw Common::Error with
// the errno value as system reason.
class Semaphore : NonCopyable {
 public:
  explicit Semaphore(uint32_t initial = 0);
  ~Semaphore();
  void Post();
  void PostMany(uint32_t n);
  // Repeats the wait when a signal interrupts it.
  void Wait();

 private:
  sem_t sem_;
};

// Recursive lock that is valid when all its bytes are zero, so static objects
// can use it before any constructor has run. Uncontended locking is a single
// atomic increment; a semaphore is made only on the first contention.
class RecursiveMutex : NonCopyable {
 public:
  constexpr RecursiveMutex() noexcept
      : count_(0), depth_(0), owner_(0), semaphore_(nullptr), destroyed_(0) {}
  ~RecursiveMutex();
  void Lock();
  void Unlock();

 private:
  Semaphore* AcquireSemaphore();
  void FreeSemaphore();
  void TakeOwnership() noexcept;

  std::atomic<int32_t> count_;  // one per Lock not yet matched by Unlock, waiters included
  int32_t depth_;               // touched by the holder only
  std::atomic<ThreadId> owner_;
  std::atomic<Semaphore*> semaphore_;
  std::atomic<uint8_t> destroyed_;
};

class RecursiveMutexGuard : NonCopyable {
 public:
  explicit RecursiveMutexGuard(RecursiveMutex& m) : m_(m) { m_.Lock(); }
  ~RecursiveMutexGuard() { m_.Unlock(); }

 private:
  RecursiveMutex& m_;
};

// Shared/exclusive lock. The exclusive owner may lock again (exclusively or
// shared); a thread whose shared locks are the only ones held may upgrade to
// exclusive at once. Every release wakes all waiters, each re-tests.
// Waiters sleep on a condition variable rather than a counted semaphore: with
// counted wake-ups a waiter that re-tests and sleeps again can consume the
// wake-up meant for a shared holder waiting to upgrade, and then nobody is
// left to release the lock.
class SharedMutex : NonCopyable {
 public:
  SharedMutex();
  ~SharedMutex();
  void LockShared();
  bool TryLockShared();
  void LockExclusive();
  bool TryLockExclusive();
  // A caller that holds no shared lock changes nothing.
  void UnlockShared();
  // A caller that does not own the lock exclusively changes nothing.
  void UnlockExclusive();

 private:
  struct Node {
    Node* next;
    ThreadId thread;
  };
  bool OwnedByOther(ThreadId self) const noexcept;
  bool CanOwn(ThreadId self) const noexcept;
  void AddHolder(ThreadId self);
  void WaitLocked();
  void WakeAllLocked();

  int32_t depth_;
  int32_t waiters_;
  ThreadId owner_;
  Node* holders_;
  Node* free_;
  pthread_cond_t released_;
  Mutex mutex_;
};

class SharedLockGuard : NonCopyable {
 public:
  explicit SharedLockGuard(SharedMutex& m) : m_(m) { m_.LockShared(); }
  ~SharedLockGuard() { m_.UnlockShared(); }

 private:
  SharedMutex& m_;
};

class ExclusiveLockGuard : NonCopyable {
 public:
  explicit ExclusiveLockGuard(SharedMutex& m) : m_(m) { m_.LockExclusive(); }
  ~ExclusiveLockGuard() { m_.UnlockExclusive(); }

 private:
  SharedMutex& m_;
};

// Priority levels of SetPriority/GetPriority.
enum : int32_t {
  kPriorityLowest = 0,
  kPriorityBelowNormal = 1,
  kPriorityNormal = 2,
  kPriorityHighest = 3,
};

class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  virtual void Join() = 0;
  virtual bool WaitFor(uint32_t milliseconds) = 0;
  virtual void Terminate() = 0;
  virtual pthread_t GetHandle() = 0;
  virtual void SetPriority(int32_t level) = 0;
  virtual int32_t GetPriority() = 0;
  virtual uint32_t GetResult() = 0;
};

// The owner's handle on one thread, started by the constructor. The state is
// shared with the running thread and freed by whichever lets go last, so the
// owner may be destroyed while the thread still runs (it is then detached).
//
// Threads are never cancelled asynchronously. Terminate from another thread
// raises the thread's stop flag and joins it: an entry function that may be
// terminated polls Thread::StopRequested() and returns soon after it turns
// true. Terminate from the thread itself ends that thread at once.
class Thread : public ThreadAccessor, NonCopyable {
 public:
  using EntryFunction = uint32_t (*)(void* argument);

  // A failed creation throws nothing: the handle stays 0, GetError tells why,
  // and the thread behaves as one that never finishes.
  Thread(EntryFunction entry, void* argument);
  // Detaches a thread that was not joined; neither waits for nor stops it.
  ~Thread() override;

  void Join() override;
  // True once the entry function has returned (or the thread was terminated).
  bool WaitFor(uint32_t milliseconds) override;
  void Terminate() override;
  pthread_t GetHandle() override;
  void SetPriority(int32_t level) override;
  int32_t GetPriority() override;
  // All ones until the entry function has returned.
  uint32_t GetResult() override;

  // Empty, or code 24 with the pthread_create code as system reason.
  const Error& GetError() const noexcept { return error_; }

  // For code running on a Common::Thread: whether Terminate asked this thread
  // to stop. False on threads that Common::Thread did not start.
  static bool StopRequested() noexcept;

  struct State;

 private:
  State* state_;
  Error error_;
};

}  // namespace Common
