#pragma once
// A waitable flag, manual or automatic reset, on POSIX primitives: one mutex
// per event and one condition variable per waiting thread, so a set wakes
// exactly the waiters it picks. A manual-reset event, once set, stays set.
#include <pthread.h>

#include <cstdint>
#include <list>

namespace Fdisk {

struct EventWaiter;

struct Event {
  pthread_mutex_t lock;
  // Oldest first; null until the first blocking wait.
  std::list<EventWaiter*>* waiters;
  uint8_t manualReset;
  uint8_t signalled;
};

struct EventWaiter {
  pthread_cond_t condition;
  pthread_mutex_t lock;
  // 0 while waiting, the releasing event's address, or kEventTimedOut.
  uintptr_t result;
};

constexpr uintptr_t kEventTimedOut = ~uintptr_t(0);
constexpr uint32_t kEventInfinite = 0xFFFFFFFF;

namespace EventCodes {
constexpr uint32_t kCondition = 12;
constexpr uint32_t kSet = 14;
constexpr uint32_t kWait = 17;
constexpr uint32_t kMutex = 19;
}  // namespace EventCodes

void EventInit(Event& event, bool manualReset, bool initiallySignalled);
// Common::Error 14 on a failure of the primitives.
void EventSet(Event& event);
// True when the event was (or became) signalled for this caller, false on
// time-out; 0 only tests, kEventInfinite waits without limit. Common::Error
// 17 on a failure of the primitives.
bool EventWait(Event& event, uint32_t timeoutMs);
bool EventWaitForever(Event& event);
// No thread may wait on the event any more. Common::Error 19 when its lock
// cannot be taken.
int EventDestroy(Event& event);

}  // namespace Fdisk
