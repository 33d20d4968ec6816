// Lock stress cases run under ThreadSanitizer: data guarded by the locks is
// plain memory, so a lock that lets two writers in, or that publishes without
// ordering, shows up as a reported race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/thread.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 3000;

}  // namespace

TEST(SharedMutexTsan, ReadersWritersRecursionAndOneUpgrader) {
  Common::SharedMutex m;
  int64_t value = 0;       // written under the exclusive lock only
  int64_t readsSeen = 0;   // written under the exclusive lock only
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 4) {
          case 0: {
            Common::ExclusiveLockGuard w(m);
            Common::ExclusiveLockGuard again(m);
            Common::SharedLockGuard inner(m);
            ++value;
            break;
          }
          case 1: {
            Common::SharedLockGuard r(m);
            Common::SharedLockGuard nested(m);
            sum.fetch_add(value);  // a read under the shared lock
            break;
          }
          case 2:
            if (m.TryLockShared()) {
              sum.fetch_add(value);
              m.UnlockShared();
            }
            if (m.TryLockExclusive()) {
              ++readsSeen;
              m.UnlockExclusive();
            }
            break;
          default:
            // Only one thread upgrades: two shared holders that both upgrade
            // wait for each other.
            if (t == 0) {
              m.LockShared();
              const int64_t before = value;
              m.LockExclusive();
              value += 1;
              EXPECT_GE(value, before + 1);
              m.UnlockExclusive();
              m.UnlockShared();
            }
            break;
        }
      }
    });
  for (auto& t : threads) t.join();

  int64_t expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) {
      const int kind = (i + t) % 4;
      expected += (kind == 0 || (kind == 3 && t == 0)) ? 1 : 0;
    }
  EXPECT_EQ(value, expected);
  EXPECT_GE(readsSeen, 0);
}

TEST(SharedMutexTsan, UpgradeWaitingForReadersIsWokenWhenTheyLeave) {
  // Writers that keep re-testing must not swallow the wake-up that the
  // upgrading shared holder needs.
  for (int round = 0; round < 50; ++round) {
    Common::SharedMutex m;
    int64_t guarded = 0;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      m.LockShared();
      m.LockExclusive();
      ++guarded;
      m.UnlockExclusive();
      m.UnlockShared();
    });
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          Common::ExclusiveLockGuard w(m);
          ++guarded;
        }
      });
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          Common::SharedLockGuard r(m);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(guarded, 1 + 4 * 50);
  }
}

namespace {
Common::RecursiveMutex gStaticRecursive;  // zero-initialised static storage
}  // namespace

TEST(RecursiveMutexTsan, NestedLockingUnderContention) {
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Common::RecursiveMutexGuard a(gStaticRecursive);
        Common::RecursiveMutexGuard b(gStaticRecursive);
        Common::RecursiveMutexGuard c(gStaticRecursive);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<int64_t>(kThreads) * kRounds);
}

TEST(RecursiveMutexTsan, DestructionWithWaitersQueued) {
  for (int round = 0; round < 20; ++round) {
    alignas(Common::RecursiveMutex) unsigned char storage[sizeof(Common::RecursiveMutex)] = {};
    auto* m = new (storage) Common::RecursiveMutex;
    int64_t counter = 0;
    m->Lock();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          m->Lock();
          ++counter;
          m->Unlock();
        }
      });
    threads.emplace_back([&] { m->~RecursiveMutex(); });
    m->Unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 400);
  }
}

namespace {
uint32_t CountUntilStopped(void* p) {
  auto* n = static_cast<int64_t*>(p);
  while (!Common::Thread::StopRequested()) {
    ++*n;
    Common::Sleep(1);
  }
  return 1;
}
}  // namespace

TEST(ThreadTsan, TerminateJoinsAndPublishesTheThreadsWrites) {
  for (int round = 0; round < 20; ++round) {
    int64_t n = 0;
    Common::Thread t(&CountUntilStopped, &n);
    Common::Sleep(2);
    t.Terminate();
    EXPECT_TRUE(t.WaitFor(0));
    EXPECT_GE(n, 0);  // read after the join: no race
    EXPECT_EQ(t.GetResult(), 1u);
  }
}
