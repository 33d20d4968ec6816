/*
 * Lets threads block until another thread sets a flag. A waiter lives on the stack of EventWait
 * and is queued in the event's list; EventSet writes the event's address into the waiter's result
 * and signals its condition, and the waiter then takes itself off the list. EventSet takes the
 * event lock first and a waiter lock inside it, so EventWait gives up the event lock before it
 * sleeps and takes it again only after the waiter lock is free.
 */
#include "engine/schemes/dm/event.h"

#include <sys/time.h>

#include <cerrno>

#include "common/error.h"
#include "common/line_tag.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowPrimitive(uint64_t lineTag, uint32_t code, int result) {
  Common::Error error(lineTag, code);
  error.SetSystemReasonAt(lineTag, result);
  throw error;
}

// The pthread calls return their error number instead of setting errno, so the result itself
// becomes the system reason.
void Check(uint64_t lineTag, uint32_t code, int result) {
  if (result != 0) ThrowPrimitive(lineTag, code, result);
}

void InitRecursive(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// A failed lock throws from the constructor, so the destructor does not run and never unlocks a
// mutex that was not taken.
class Held {
 public:
  explicit Held(pthread_mutex_t& mutex) : mutex_(mutex) {
    Check(COMMON_LINE_TAG, EventCodes::kMutex, pthread_mutex_lock(&mutex_));
  }
  ~Held() { pthread_mutex_unlock(&mutex_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

[[noreturn]] void Rethrow(uint64_t lineTag, uint32_t code, const Common::Error& reason) {
  Common::Error error(lineTag, code);
  error.SetReason(reason);
  throw error;
}

uintptr_t Sleep(EventWaiter& waiter, uint32_t timeoutMs) {
  Held held(waiter.lock);
  if (waiter.result != 0) return waiter.result;
  if (timeoutMs == kEventInfinite) {
    while (waiter.result == 0)
      Check(COMMON_LINE_TAG, EventCodes::kCondition, pthread_cond_wait(&waiter.condition, &waiter.lock));
    return waiter.result;
  }
  timeval now;
  gettimeofday(&now, nullptr);
  // Milliseconds and current microseconds are added first so that the carry reaches tv_sec. With a
  // time-out of 1500 and tv_usec at 700000 the sum is 1200000: one second from the division, one
  // from the carry, and 200000000 ns left.
  const uint64_t micro = uint64_t(timeoutMs % 1000) * 1000 + uint64_t(now.tv_usec);
  timespec deadline;
  deadline.tv_sec = now.tv_sec + timeoutMs / 1000 + static_cast<time_t>(micro / 1000000);
  deadline.tv_nsec = static_cast<long>((micro % 1000000) * 1000);
  while (waiter.result == 0) {
    const int result = pthread_cond_timedwait(&waiter.condition, &waiter.lock, &deadline);
    if (result == ETIMEDOUT) break;
    Check(COMMON_LINE_TAG, EventCodes::kCondition, result);
  }
  // Marked under the waiter's own lock: a later set passes this waiter over.
  if (waiter.result == 0) waiter.result = kEventTimedOut;
  return waiter.result;
}

}  // namespace

void EventInit(Event& event, bool manualReset, bool initiallySignalled) {
  InitRecursive(event.lock);
  event.waiters = nullptr;
  event.manualReset = manualReset ? 1 : 0;
  event.signalled = initiallySignalled ? 1 : 0;
}

void EventSet(Event& event) {
  try {
    Held held(event.lock);
    if (event.signalled != 0) return;
    event.signalled = 1;
    if (event.waiters == nullptr) return;
    for (EventWaiter* waiter : *event.waiters) {
      Held waiterHeld(waiter->lock);
      // A waiter that timed out or was already released can still be in the list until it removes
      // itself; it must not use up this set.
      if (waiter->result != 0) continue;
      waiter->result = reinterpret_cast<uintptr_t>(&event);
      Check(COMMON_LINE_TAG, EventCodes::kCondition, pthread_cond_signal(&waiter->condition));
      // An automatic event hands its signal to one waiter and clears the flag. If no waiter takes
      // it, the flag stays set for the next EventWait.
      if (event.manualReset == 0) {
        event.signalled = 0;
        break;
      }
    }
  } catch (const Common::Error& error) {
    Rethrow(COMMON_LINE_TAG, EventCodes::kSet, error);
  }
}

bool EventWait(Event& event, uint32_t timeoutMs) {
  EventWaiter waiter;
  try {
    Check(COMMON_LINE_TAG, EventCodes::kCondition, pthread_cond_init(&waiter.condition, nullptr));
  } catch (const Common::Error& error) {
    Rethrow(COMMON_LINE_TAG, EventCodes::kWait, error);
  }
  InitRecursive(waiter.lock);
  waiter.result = 0;
  struct Cleanup {
    EventWaiter& waiter;
    ~Cleanup() {
      pthread_mutex_destroy(&waiter.lock);
      pthread_cond_destroy(&waiter.condition);
    }
  } cleanup{waiter};

  bool queued = false;
  try {
    {
      Held held(event.lock);
      if (event.signalled != 0) {
        // Automatic reset consumes the signal here, manual reset keeps it, because manualReset is
        // exactly the value the flag must have afterwards.
        event.signalled = event.manualReset;
        return true;
      }
      if (timeoutMs == 0) return false;
      if (event.waiters == nullptr) event.waiters = new std::list<EventWaiter*>();
      event.waiters->push_back(&waiter);
      queued = true;
    }
    const bool released = Sleep(waiter, timeoutMs) == reinterpret_cast<uintptr_t>(&event);
    // EventSet touches waiters only under this lock, so once the entry is removed the stack waiter
    // can be destroyed.
    Held held(event.lock);
    event.waiters->remove(&waiter);
    return released;
  } catch (const Common::Error& error) {
    // No list entry may outlive its waiter.
    if (queued && pthread_mutex_lock(&event.lock) == 0) {
      event.waiters->remove(&waiter);
      pthread_mutex_unlock(&event.lock);
    }
    Rethrow(COMMON_LINE_TAG, EventCodes::kWait, error);
  }
}

bool EventWaitForever(Event& event) { return EventWait(event, kEventInfinite); }

// The inner block ends before the mutex is destroyed, since destroying a locked mutex is
// undefined.
int EventDestroy(Event& event) {
  {
    Held held(event.lock);
    delete event.waiters;
    event.waiters = nullptr;
  }
  return pthread_mutex_destroy(&event.lock);
}

}  // namespace Fdisk
