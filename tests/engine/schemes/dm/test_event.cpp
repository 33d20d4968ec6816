/*
 * Checks automatic and manual events: who is woken by a set, what a zero or expired timeout
 * returns, and what stays signalled afterwards. The threaded tests first wait until their threads
 * are queued on the event, and only then set it, so that the set meets real waiters. Threads are
 * joined before the event is destroyed, because they use it by reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/schemes/dm/event.h"

namespace {

using Fdisk::Event;

// Counts the queued waiters under the event's own lock, as other threads change the list
// meanwhile. A null list counts as zero.
size_t Waiting(Event& event) {
  pthread_mutex_lock(&event.lock);
  const size_t n = event.waiters == nullptr ? 0 : event.waiters->size();
  pthread_mutex_unlock(&event.lock);
  return n;
}

// Spins without a time limit, so a thread that never queues hangs the test instead of failing it.
void AwaitWaiters(Event& event, size_t n) {
  while (Waiting(event) < n) std::this_thread::yield();
}

TEST(Event, ATestOfAnUnsetEventNeitherBlocksNorQueues) {
  Event event;
  Fdisk::EventInit(event, false, false);
  EXPECT_FALSE(Fdisk::EventWait(event, 0));
  EXPECT_EQ(event.waiters, nullptr);
  Fdisk::EventDestroy(event);
}

// Sets do not add up: in the first case two sets still satisfy one wait, and the second wait
// returns false.
TEST(Event, AnAutomaticSetIsConsumedByOneWaitManualStaysSet) {
  struct Case {
    bool manual;
    bool initially;
    std::vector<bool> waits;
  };
  const Case cases[] = {
      {false, false, {true, false}},       // set before: one wait takes it
      {false, true, {true, false}},        // initially signalled likewise
      {true, false, {true, true, true}},   // manual: every wait after the set
  };
  for (const Case& c : cases) {
    Event event;
    Fdisk::EventInit(event, c.manual, c.initially);
    if (!c.initially) Fdisk::EventSet(event);
    Fdisk::EventSet(event);  // a second set of a set event changes nothing
    for (bool expected : c.waits) EXPECT_EQ(Fdisk::EventWait(event, 0), expected) << c.manual;
    Fdisk::EventDestroy(event);
  }
}

TEST(Event, EachAutomaticSetWakesTheLongestWaiter) {
  Event event;
  Fdisk::EventInit(event, false, false);
  std::vector<int> order;
  std::mutex orderLock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(Fdisk::EventWaitForever(event));
      std::lock_guard<std::mutex> held(orderLock);
      order.push_back(i);
    });
    // Thread i must be queued before thread i + 1 starts; otherwise the scheduler would decide the
    // queue order and 0, 1, 2 could not be expected.
    AwaitWaiters(event, static_cast<size_t>(i) + 1);
  }
  for (int i = 0; i < 3; ++i) {
    Fdisk::EventSet(event);
    // The woken thread leaves the list before the next set.
    while (true) {
      // The lock is dropped at the end of each pass so the woken thread can add its number.
      // Setting again earlier would let two woken threads race for their place in the order.
      std::lock_guard<std::mutex> held(orderLock);
      if (order.size() == static_cast<size_t>(i) + 1) break;
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Waiting(event), 0u);
  // No waiter was left to take a signal.
  EXPECT_FALSE(Fdisk::EventWait(event, 0));
  Fdisk::EventDestroy(event);
}

TEST(Event, AManualSetWakesEveryWaiter) {
  Event event;
  Fdisk::EventInit(event, true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { woken += Fdisk::EventWaitForever(event) ? 1 : 0; });
  // Threads arriving after a manual set would pass without being woken, so all three must be
  // queued first.
  AwaitWaiters(event, 3);
  Fdisk::EventSet(event);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(Fdisk::EventWait(event, 0));
  Fdisk::EventDestroy(event);
}

// 1500 ms is a whole second and a half: from 10.7 s the deadline is 12.2 s, so the fraction
// overflows into the seconds. A start in the first half of a second has no such carry.
TEST(Event, ATimedOutWaiterIsPassedOverAndTheDeadlineCarriesAcrossSeconds) {
  Event event;
  Fdisk::EventInit(event, false, false);
  const auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(Fdisk::EventWait(event, 1500));
  const auto waited = std::chrono::system_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(Waiting(event), 0u);
  // The timed-out waiter is gone: the set stays for the next caller.
  Fdisk::EventSet(event);
  EXPECT_TRUE(Fdisk::EventWait(event, 0));
  Fdisk::EventDestroy(event);
}

// The mark must fill the whole pointer: on a 64-bit platform a 32-bit 0xFFFFFFFF would not equal
// it. The width of the result field is checked when compiling.
TEST(Event, TheTimeOutMarkIsPointerWide) {
  EXPECT_EQ(Fdisk::kEventTimedOut, ~uintptr_t(0));
  static_assert(sizeof(Fdisk::EventWaiter::result) == sizeof(void*), "the identity is an address");
}

}  // namespace
