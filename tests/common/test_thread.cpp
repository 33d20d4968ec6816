/*
 * Exercises Common's locks, semaphore, sleep and thread class with real threads. To show that a
 * call blocks, a Contender runs it on a second thread and must still be unfinished after a pause;
 * the test then releases the lock and Finish joins. Questions that depend on who is asking go
 * through OnOtherThread, because the locks distinguish their holders by thread. Entry functions
 * for Common::Thread receive a pointer to state shared with the test, such as Gate, whose
 * semaphores fix the order of steps. That state has to outlive the thread that uses it.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 249.9 ms counts as 249. A lower bound such as "at least 250"
// therefore cannot pass through rounding.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `body` on another thread and tells whether it has finished after
// `ms` milliseconds; the caller then releases it and joins.
class Contender {
 public:
  // The thread starts during construction. The lambda keeps its own copy of `body`, since the
  // parameter is gone once the constructor returns while the thread may still be running.
  explicit Contender(std::function<void()> body)
      : thread_([this, body] {
          body();
          done_.store(true);
        }) {}
  // Joins when the test has not called Finish. A body that is still blocked holds up this join as
  // well, so whatever it waits for must be released before the scope ends.
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  // Always sleeps the full time. A body that is properly blocked cannot finish however slow the
  // machine is, so a false answer expected by a test does not depend on speed.
  bool DoneAfter(int ms) {
    Common::Sleep(static_cast<uint32_t>(ms));
    return done_.load();
  }
  // May be called only once, because joining a std::thread a second time throws. It blocks until
  // the body returns, so a lock that is never released shows up as a hang rather than as false.
  bool Finish() {
    thread_.join();
    return done_.load();
  }

 private:
  // Must be declared before thread_: members are initialised in this order, and the new thread may
  // store to the flag immediately.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Answers a question on a thread of its own (a different thread id).
bool OnOtherThread(const std::function<bool()>& question) {
  // A plain bool is enough, because join orders the thread's write before the read here. The join
  // also keeps the captured references valid for as long as the thread lives.
  bool answer = false;
  std::thread t([&] { answer = question(); });
  t.join();
  return answer;
}

}  // namespace

// ---------------------------------------------------------------------------
// SharedMutex

TEST(SharedMutex, SoleSharedHolderUpgradesAtOnceAndBlocksReadersUntilDepthZero) {
  Common::SharedMutex m;
  // The caller's shared lock stays held beneath the exclusive ones. The try raises the exclusive
  // depth to 1 and LockExclusive raises it to 2, so two UnlockExclusive calls are needed before a
  // reader gets in, and a final UnlockShared after that.
  m.LockShared();
  EXPECT_TRUE(m.TryLockExclusive()) << "all shared holders are the caller";
  m.LockExclusive();  // depth 2

  Contender reader([&] {
    m.LockShared();
    m.UnlockShared();
  });
  EXPECT_FALSE(reader.DoneAfter(100));
  m.UnlockExclusive();
  EXPECT_FALSE(reader.DoneAfter(100)) << "depth is still 1";
  m.UnlockExclusive();
  // The reader enters although this thread still has its shared lock, since shared holders do not
  // exclude each other.
  EXPECT_TRUE(reader.Finish());
  m.UnlockShared();
  // Asked from a different thread, because a sole shared holder could upgrade and would hide a
  // shared lock left behind.
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = m.TryLockExclusive();
    if (got) m.UnlockExclusive();
    return got;
  })) << "everything was released";
}

TEST(SharedMutex, UpgradeWaitsForOtherSharedHolders) {
  Common::SharedMutex m;
  m.LockShared();  // held by this thread
  Common::Semaphore upgraderHolds(0);
  std::atomic<bool> triedAtOnce{true};
  Contender upgrade([&] {
    m.LockShared();
    // The failed try must leave the shared lock just taken in place: the blocking upgrade and the
    // UnlockShared below both rely on it.
    triedAtOnce = m.TryLockExclusive();
    // Posted after the try, so the test thread reads triedAtOnce only once it holds the answer,
    // and keeps its own shared lock until then.
    upgraderHolds.Post();
    m.LockExclusive();
    m.UnlockExclusive();
    m.UnlockShared();
  });
  upgraderHolds.Wait();
  EXPECT_FALSE(triedAtOnce.load()) << "another thread holds a shared lock";
  EXPECT_FALSE(upgrade.DoneAfter(100));
  // Now the upgrader is the only shared holder left, which is the condition it waits for.
  m.UnlockShared();
  EXPECT_TRUE(upgrade.Finish());
  EXPECT_TRUE(m.TryLockExclusive()) << "everything was released";
  m.UnlockExclusive();
}

// Shared locks taken by the exclusive owner are counted separately from its exclusive depth.
// Giving up the exclusive lock first therefore leaves two shared locks behind: other readers get
// in, while a writer has to wait for both UnlockShared calls.
TEST(SharedMutex, ExclusiveOwnerTakesSharedLocksThatNeedUnlockShared) {
  Common::SharedMutex m;
  m.LockExclusive();
  m.LockShared();
  EXPECT_TRUE(m.TryLockShared()) << "the owner's own exclusive lock does not stop it";
  m.UnlockExclusive();

  // Leaves the mutex as it was, whatever the answer, so the question can be repeated after each
  // unlock.
  auto otherGetsExclusive = [&] {
    return OnOtherThread([&] {
      bool got = m.TryLockExclusive();
      if (got) m.UnlockExclusive();
      return got;
    });
  };
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = m.TryLockShared();
    if (got) m.UnlockShared();
    return got;
  })) << "no exclusive owner any more";
  EXPECT_FALSE(otherGetsExclusive()) << "two shared locks are still held";
  m.UnlockShared();
  EXPECT_FALSE(otherGetsExclusive());
  m.UnlockShared();
  EXPECT_TRUE(otherGetsExclusive());
}

TEST(SharedMutex, TryLockSharedAgainstExclusiveOwners) {
  Common::SharedMutex m;
  Common::Semaphore held(0), release(0);
  std::thread owner([&] {
    m.LockExclusive();
    held.Post();
    release.Wait();
    m.UnlockExclusive();
  });
  // Without this wait the tries below could run before the owner has its lock, and would then
  // succeed.
  held.Wait();
  EXPECT_FALSE(m.TryLockShared()) << "another thread holds the exclusive lock";
  EXPECT_FALSE(m.TryLockExclusive());
  release.Post();
  owner.join();

  m.LockExclusive();
  EXPECT_TRUE(m.TryLockShared()) << "the caller itself holds the exclusive lock";
  m.UnlockShared();
  m.UnlockExclusive();
}

// An unlock from a thread without a matching lock is ignored. If it lowered the count, the
// stranger's own try would succeed while the first thread still believes it is protected.
TEST(SharedMutex, UnlocksByThreadsThatHoldNothingChangeNothing) {
  Common::SharedMutex m;
  m.LockShared();
  std::thread stranger([&] {
    m.UnlockShared();
    m.UnlockExclusive();
    EXPECT_FALSE(m.TryLockExclusive()) << "the first thread's shared lock is still counted";
  });
  stranger.join();
  m.UnlockShared();

  m.LockExclusive();
  std::thread stranger2([&] {
    m.UnlockExclusive();
    EXPECT_FALSE(m.TryLockShared()) << "the owner still owns it";
  });
  stranger2.join();
  m.UnlockExclusive();
}

TEST(SharedMutex, ReleaseWakesEveryWaiterAndWritersWaitForReaders) {
  Common::SharedMutex m;
  m.LockExclusive();
  std::atomic<int> readersIn{0};
  Common::Semaphore readersMayLeave(0);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      m.LockShared();
      readersIn.fetch_add(1);
      // Keeps all four readers inside until they are let go, which lets the test count them and
      // then make a writer wait.
      readersMayLeave.Wait();
      m.UnlockShared();
    });
  Common::Sleep(100);
  EXPECT_EQ(readersIn.load(), 0);
  m.UnlockExclusive();
  while (readersIn.load() < 4) Common::Sleep(1);  // one release wakes all of them

  Contender writer([&] {
    m.LockExclusive();
    m.UnlockExclusive();
  });
  EXPECT_FALSE(writer.DoneAfter(100)) << "four readers hold the lock";
  // Three of the four readers may leave. The writer must still be kept out by the last one, so
  // waking it after any single release is not enough.
  readersMayLeave.PostMany(3);
  EXPECT_FALSE(writer.DoneAfter(100)) << "one reader is left";
  readersMayLeave.Post();
  EXPECT_TRUE(writer.Finish());
  for (auto& t : readers) t.join();
}

// Eight threads mix recursive writers, readers and one upgrader. The atomic counters reveal an
// overlap at the moment it happens, while `guarded` is deliberately a plain integer that only the
// exclusive lock protects, so a lost increment shows in the final sum.
TEST(SharedMutex, StressKeepsReadersAndWritersApart) {
  Common::SharedMutex m;
  std::atomic<int> writers{0}, readers{0};
  std::atomic<bool> broken{false};
  int64_t guarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          Common::ExclusiveLockGuard w(m);
          // The lock is already held here, so a writer count other than zero before the increment
          // means a second writer, and a reader count other than zero means a reader inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          {
            Common::ExclusiveLockGuard again(m);  // recursion
            Common::SharedLockGuard inner(m);     // owner's shared lock
            ++guarded;
          }
          writers.fetch_sub(1);
        } else if ((i + t) % 3 == 1) {
          Common::SharedLockGuard r(m);
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          readers.fetch_sub(1);
        } else if (t == 0) {
          // Upgrade from a shared lock; two upgraders at once would wait for
          // each other's shared locks, so only one thread does it.
          m.LockShared();
          m.LockExclusive();
          if (writers.fetch_add(1) != 0) broken = true;
          ++guarded;
          writers.fetch_sub(1);
          m.UnlockExclusive();
          m.UnlockShared();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  // Repeats the choice of branch made by the threads: the kind 0 passes add up to 5333 over the
  // eight threads, and the upgrades of thread 0 add 666, which gives 5999.
  int64_t expected = 0;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 2000; ++i) {
      const int kind = (i + t) % 3;
      expected += (kind == 0 || (kind == 2 && t == 0)) ? 1 : 0;
    }
  EXPECT_EQ(guarded, expected);
}

namespace {

// One shared holder upgrading while writers keep re-testing and sleeping
// again. Heap state, so that a hung run can be left behind safely.
struct UpgradeRace {
  Common::SharedMutex m;
  int64_t guarded = 0;
};

// Has the signature of a Common::Thread entry function so that the test can wait for it with a
// time limit. Each round starts eight threads: one upgrader, six writers and one reader.
uint32_t RunUpgradeRace(void* p) {
  auto* race = static_cast<UpgradeRace*>(p);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> threads;
    // One upgrader per round, and the joins at the end of the round keep it from meeting the next
    // one. Two of them would each wait for the other's shared lock.
    threads.emplace_back([race] {
      race->m.LockShared();
      race->m.LockExclusive();
      ++race->guarded;
      race->m.UnlockExclusive();
      race->m.UnlockShared();
    });
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([race] {
        for (int i = 0; i < 20; ++i) {
          Common::ExclusiveLockGuard w(race->m);
          ++race->guarded;
        }
      });
    threads.emplace_back([race] {
      for (int i = 0; i < 20; ++i) Common::SharedLockGuard r(race->m);
    });
    for (auto& t : threads) t.join();
  }
  return 0;
}

}  // namespace

TEST(SharedMutex, UpgraderWaitingForReadersIsNeverLeftAsleep) {
  auto* race = new UpgradeRace;
  auto* runner = new Common::Thread(&RunUpgradeRace, race);
  const bool finished = runner->WaitFor(60000);
  // A failed ASSERT leaves the test at once and skips the deletes, because the blocked threads
  // would still be using both objects.
  ASSERT_TRUE(finished) << "the upgrading holder missed its wake-up: every thread waits";
  runner->Join();
  // Each round adds 1 for the upgrader and 6 * 20 for the writers, so 200 rounds make 24200.
  EXPECT_EQ(race->guarded, 200 * (1 + 6 * 20));
  delete runner;
  delete race;
}

// ---------------------------------------------------------------------------
// RecursiveMutex

namespace {
// Zero-initialised static storage is an unlocked mutex before any
// constructor runs.
Common::RecursiveMutex gStaticMutex;
}  // namespace

// The same thread may lock again without blocking, and every Lock adds one level. The contender
// must stay out after the first and the second Unlock and get in after the third.
TEST(RecursiveMutex, ThreeLocksNeedThreeUnlocksBeforeAnotherThreadGetsIt) {
  gStaticMutex.Lock();
  gStaticMutex.Lock();
  gStaticMutex.Lock();
  Contender other([&] {
    gStaticMutex.Lock();
    gStaticMutex.Unlock();
  });
  EXPECT_FALSE(other.DoneAfter(100));
  gStaticMutex.Unlock();
  EXPECT_FALSE(other.DoneAfter(50));
  gStaticMutex.Unlock();
  EXPECT_FALSE(other.DoneAfter(50));
  gStaticMutex.Unlock();
  EXPECT_TRUE(other.Finish());
}

TEST(RecursiveMutex, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
  Common::RecursiveMutex m;
  m.Lock();
  // The stranger is joined before the contender starts, so its Unlock has certainly run by then
  // and must not have freed the lock.
  std::thread([&] { m.Unlock(); }).join();
  Contender other([&] {
    m.Lock();
    m.Unlock();
  });
  EXPECT_FALSE(other.DoneAfter(100));
  m.Unlock();
  EXPECT_TRUE(other.Finish());
}

TEST(RecursiveMutex, ContendedCountingIsExact) {
  auto* m = new Common::RecursiveMutex;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Two nested guards per pass: if the inner release already freed the mutex, another thread
        // could enter before the outer one ends. The counter is a plain integer, so lost updates
        // would be visible.
        Common::RecursiveMutexGuard outer(*m);
        Common::RecursiveMutexGuard inner(*m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 5000);
  delete m;  // frees the semaphore made under contention
}

TEST(RecursiveMutex, WaitersQueuedWithTheDestructorStillGetTheLockInTurn) {
  // The storage outlives the object: threads that were already waiting when
  // the destructor ran take the lock afterwards and then free the semaphore.
  alignas(Common::RecursiveMutex) unsigned char storage[sizeof(Common::RecursiveMutex)] = {};
  // Placement new separates the object from its memory: the destructor is called explicitly by
  // another thread, and the local array stays valid until the test returns, after all threads have
  // been joined.
  auto* m = new (storage) Common::RecursiveMutex;
  m->Lock();
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      m->Lock();
      passed.fetch_add(1);
      m->Unlock();
    });
  // The destructor runs while this thread holds the lock and must wait for it. The three lockers
  // started next may queue before or after it, and all six have to get through either way.
  Contender destroyer([&] { m->~RecursiveMutex(); });
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      m->Lock();
      passed.fetch_add(1);
      m->Unlock();
    });
  EXPECT_FALSE(destroyer.DoneAfter(100));
  EXPECT_EQ(passed.load(), 0);
  m->Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(destroyer.Finish());
  EXPECT_EQ(passed.load(), 6);
}

// ---------------------------------------------------------------------------
// Semaphore

TEST(Semaphore, CountsPostsAndReleasesManyWaiters) {
  // The initial count of 2 pays for the two waits below. The count is then zero, and each of the
  // three waiters needs a post of its own.
  Common::Semaphore s(2);
  s.Wait();
  s.Wait();
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      s.Wait();
      through.fetch_add(1);
    });
  Common::Sleep(100);
  EXPECT_EQ(through.load(), 0);
  s.PostMany(3);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 3);
}

TEST(Semaphore, FailuresThrowTheirCodeWithTheErrnoAsReason) {
  struct Case {
    const char* what;
    std::function<void()> act;
    uint32_t code;
    int errnoValue;
  };
  // SEM_VALUE_MAX is converted to unsigned before 1 is added, since the sum could overflow a
  // signed int. The second case starts at the highest permitted count, so that a single Post goes
  // beyond it.
  const Case cases[] = {
      {"initial count above SEM_VALUE_MAX",
       [] { Common::Semaphore s(static_cast<uint32_t>(SEM_VALUE_MAX) + 1u); }, 20, EINVAL},
      {"post beyond SEM_VALUE_MAX",
       [] {
         Common::Semaphore s(static_cast<uint32_t>(SEM_VALUE_MAX));
         s.Post();
       },
       21, EOVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.act();
      // Reached only when the action returns normally; otherwise the catch block examines the
      // error. Its own code names the operation that failed, and the errno travels in the "code"
      // parameter of the reason.
      ADD_FAILURE() << "nothing thrown";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.Reason().Code(), Common::kSystemErrorCode);
      EXPECT_EQ(e.Reason().GetNumberParam("code"), static_cast<uint64_t>(c.errnoValue));
    }
  }
}

TEST(Semaphore, WaitResumesAfterASignal) {
  struct sigaction action = {}, previous = {};
  // The handler does nothing but has to exist, because the default action of SIGUSR1 ends the
  // process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: sem_wait returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  Common::Semaphore s(0);
  std::atomic<bool> through{false};
  std::thread waiter([&] {
    s.Wait();
    through = true;
  });
  // Gives the waiter time to block in Wait, so that the signal interrupts the wait itself. The
  // second pause gives a wrong return time to show.
  Common::Sleep(50);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  Common::Sleep(50);
  EXPECT_FALSE(through.load());
  s.Post();
  waiter.join();
  EXPECT_TRUE(through.load());
  // Signal handlers belong to the whole process, so the previous one is put back for the tests
  // that follow.
  sigaction(SIGUSR1, &previous, nullptr);
}

// ---------------------------------------------------------------------------
// Sleep and thread ids

TEST(Sleep, SleepsTheWholeTimeDespiteSignals) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Taken outside the lambda, where pthread_self would name the interrupting thread instead of the
  // sleeping one.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([&] {
    for (int i = 0; i < 5; ++i) {
      // Uses the standard sleep so that the timing of the signals does not rest on the function
      // being tested. They are sent from about 20 ms to 100 ms, well inside the 250 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  Common::Sleep(250);
  const int64_t slept = MillisecondsSince(start);
  // Joined before the handler is restored; a late SIGUSR1 would otherwise meet the default action
  // and end the process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, 250);
  EXPECT_LT(slept, 2000);

  const auto start2 = Clock::now();
  Common::Sleep(1100);  // whole seconds and the rest
  EXPECT_GE(MillisecondsSince(start2), 1100);
}

TEST(Thread, CurrentThreadIdIsThePosixId) {
  EXPECT_TRUE(pthread_equal(Common::CurrentThreadId(), pthread_self()));
  pthread_t other = 0;
  std::thread t([&] { other = Common::CurrentThreadId(); });
  // Read before the join, because the std::thread no longer refers to a thread afterwards.
  const pthread_t handle = t.native_handle();
  t.join();
  EXPECT_TRUE(pthread_equal(other, handle));
}

// ---------------------------------------------------------------------------
// Thread

namespace {

// Meeting point of a test and its thread: `started` tells that the entry function is running, `go`
// lets it continue, and `afterGo` records that it got past the waiting.
struct Gate {
  Common::Semaphore started{0};
  Common::Semaphore go{0};
  std::atomic<bool> afterGo{false};
};

uint32_t WaitAtGate(void* p) {
  auto* g = static_cast<Gate*>(p);
  g->started.Post();
  g->go.Wait();
  g->afterGo = true;
  return 42;
}

// Ends only when asked to stop. StopRequested takes no argument and answers for the calling
// thread, so the loop has to poll it from inside the entry function.
uint32_t UntilStopped(void* p) {
  auto* g = static_cast<Gate*>(p);
  g->started.Post();
  while (!Common::Thread::StopRequested()) Common::Sleep(1);
  g->afterGo = true;
  return 7;
}

// The thread needs a pointer to its own Common::Thread object, which exists only after
// construction. The test therefore sets `self` first and posts `ready` afterwards.
struct SelfEnd {
  Common::Thread* self = nullptr;
  Common::Semaphore ready{0};
  std::atomic<bool> pastTerminate{false};
  std::atomic<bool> cleanedUp{false};
};

// Its destructor is the evidence that the stack was unwound: the flag stays false if the thread
// ends without running destructors.
struct CleanUp {
  std::atomic<bool>& flag;
  ~CleanUp() { flag = true; }
};

uint32_t EndsItself(void* p) {
  auto* s = static_cast<SelfEnd*>(p);
  s->ready.Wait();
  // Created before Terminate, which does not return here. Only unwinding can then set cleanedUp,
  // and pastTerminate must stay false.
  CleanUp guard{s->cleanedUp};
  s->self->Terminate();
  s->pastTerminate = true;
  return 1;
}

}  // namespace

TEST(Thread, WaitForJoinAndResult) {
  Gate g;
  Common::Thread t(&WaitAtGate, &g);
  EXPECT_TRUE(t.GetError().Empty());
  EXPECT_NE(t.GetHandle(), static_cast<pthread_t>(0));
  g.started.Wait();

  const auto start = Clock::now();
  // A limit of zero asks without waiting, and the time check below confirms it. The next call must
  // use up its full 30 ms before it answers false.
  EXPECT_FALSE(t.WaitFor(0)) << "still running";
  EXPECT_LT(MillisecondsSince(start), 50);
  EXPECT_FALSE(t.WaitFor(30));
  EXPECT_GE(MillisecondsSince(start), 30);
  // Until the entry function returns, the result reads as FFFFFFFF, which differs from the 42
  // expected later.
  EXPECT_EQ(t.GetResult(), 0xFFFFFFFFu) << "the entry function has not returned";
  EXPECT_FALSE(Common::Thread::StopRequested()) << "not a Common::Thread";

  g.go.Post();
  EXPECT_TRUE(t.WaitFor(5000));
  EXPECT_TRUE(t.WaitFor(0)) << "finished answers at once";
  EXPECT_EQ(t.GetResult(), 42u);
  t.Join();
  // Join clears the handle, so the second Join and the Terminate find nothing to do and the stored
  // result survives them.
  EXPECT_EQ(t.GetHandle(), static_cast<pthread_t>(0));
  t.Join();  // nothing left to join
  t.Terminate();  // finished: nothing happens
  EXPECT_EQ(t.GetResult(), 42u);
}

TEST(Thread, TerminateRaisesTheStopFlagAndJoins) {
  Gate g;
  Common::Thread t(&UntilStopped, &g);
  g.started.Wait();
  EXPECT_FALSE(t.WaitFor(20));
  // The thread is asked to stop rather than cut off: the entry function sees the flag, returns
  // normally, and its 7 is kept as the result. Terminate also joins, so no handle is left.
  t.Terminate();
  EXPECT_TRUE(g.afterGo.load()) << "the entry function saw the flag and returned";
  EXPECT_TRUE(t.WaitFor(0));
  EXPECT_EQ(t.GetHandle(), static_cast<pthread_t>(0)) << "joined";
  EXPECT_EQ(t.GetResult(), 7u);
  t.Join();
}

TEST(Thread, TerminateFromTheThreadItselfEndsItAtOnce) {
  SelfEnd s;
  Common::Thread t(&EndsItself, &s);
  s.self = &t;
  s.ready.Post();
  // A thread that ended itself still counts as finished, although its entry function never
  // delivered a result.
  EXPECT_TRUE(t.WaitFor(5000));
  t.Join();
  EXPECT_FALSE(s.pastTerminate.load());
  EXPECT_TRUE(s.cleanedUp.load()) << "the thread's stack was unwound";
  EXPECT_EQ(t.GetResult(), 0xFFFFFFFFu) << "the entry function never returned";
}

TEST(Thread, OwnerMayGoFirstAndTheThreadEndsOnItsOwn) {
  // On the heap because the thread goes on using the gate after its Common::Thread object has been
  // destroyed.
  auto* g = new Gate;
  {
    Common::Thread t(&WaitAtGate, g);
    g->started.Wait();
  }  // detached, still waiting
  g->go.Post();
  // Polls for up to 500 * 10 ms, since a detached thread can no longer be joined or waited for.
  for (int i = 0; i < 500 && !g->afterGo.load(); ++i) Common::Sleep(10);
  EXPECT_TRUE(g->afterGo.load());
  Common::Sleep(20);  // let it leave before the gate goes
  delete g;
}

namespace {
uint32_t ReportMask(void*) {
  sigset_t mask;
  // With a null set the call changes nothing and only reads the mask of the calling thread.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // Each blocked signal sets one bit, 1 for SIGINT, 2 for SIGUSR1 and 4 for SIGTERM, so 7 means
  // that all three are blocked.
  return (sigismember(&mask, SIGINT) == 1 ? 1u : 0u) | (sigismember(&mask, SIGUSR1) == 1 ? 2u : 0u) |
         (sigismember(&mask, SIGTERM) == 1 ? 4u : 0u);
}
}  // namespace

TEST(Thread, StartsWithSignalsBlockedAndLeavesTheCallersMask) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  Common::Thread t(&ReportMask, nullptr);
  t.Join();
  EXPECT_EQ(t.GetResult(), 7u);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // If the caller's mask is altered while the thread is started, it must be back to its earlier
  // state; otherwise the test process would stop reacting to these signals.
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
}

namespace {
struct PolicyGate {
  Gate gate;
  int policy = SCHED_OTHER;
  // Holds -1 until the thread has tried to set the policy. Zero then means success, any other
  // value an error number.
  int setResult = -1;
};
uint32_t WithPolicy(void* p) {
  auto* pg = static_cast<PolicyGate*>(p);
  sched_param param = {};
  param.sched_priority = sched_get_priority_min(pg->policy);
  // Done before WaitAtGate posts `started`, so a test that has waited for `started` finds the
  // policy in force and setResult filled in.
  pg->setResult = pthread_setschedparam(pthread_self(), pg->policy, &param);
  return WaitAtGate(&pg->gate);
}
}  // namespace

TEST(Thread, PriorityUnderTheDefaultPolicyReadsBackAsLowest) {
  PolicyGate pg;
  Common::Thread t(&WithPolicy, &pg);
  pg.gate.started.Wait();
  // Under this policy the lowest and the highest priority coincide, so every level maps to the
  // same value and reads back as 0. The 9 checks that a level outside the range is handled too.
  for (int32_t level : {0, 1, 2, 3, 9}) {
    t.SetPriority(level);
    EXPECT_EQ(t.GetPriority(), 0) << "min = max under the default policy, level " << level;
  }
  pg.gate.go.Post();
  t.Join();
  EXPECT_EQ(t.GetPriority(), 2) << "a finished thread answers normal";
}

TEST(Thread, PriorityLevelsUnderARealTimePolicy) {
  PolicyGate pg;
  pg.policy = SCHED_FIFO;
  Common::Thread t(&WithPolicy, &pg);
  pg.gate.started.Wait();
  if (pg.setResult != 0) {
    // The thread must be released and joined before the skip, because it is waiting on a gate that
    // lives in this function.
    pg.gate.go.Post();
    t.Join();
    GTEST_SKIP() << "no permission for a real-time policy here";
  }
  // The 7 lies outside the levels and reads back as 2. The final 3 leaves the thread at the
  // highest priority, which the check of the raw value below depends on.
  struct {
    int32_t set;
    int32_t read;
  } const cases[] = {{3, 3}, {0, 0}, {1, 1}, {2, 2}, {7, 2}, {3, 3}};
  for (const auto& c : cases) {
    t.SetPriority(c.set);
    EXPECT_EQ(t.GetPriority(), c.read) << "level " << c.set;
  }
  int policy = 0;
  sched_param param;
  ASSERT_EQ(pthread_getschedparam(t.GetHandle(), &policy, &param), 0);
  EXPECT_EQ(policy, SCHED_FIFO) << "the policy is kept";
  EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_FIFO));
  pg.gate.go.Post();
  t.Join();
}

namespace {
uint32_t ReturnsAtOnce(void*) { return 0; }
}  // namespace

namespace {
// Leaves too little address space for a new thread's stack, in a freshly
// started child that has no cached thread stacks to fall back on.
void CreateWithoutAddressSpace() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  // The first field of statm is the total size of the address space in pages; multiplied by the
  // page size it becomes the byte count that RLIMIT_AS uses.
  statm >> pages;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // Leaves 256 KiB of room above the present size, enough for small allocations but less than the
  // usual stack of a new thread.
  rlimit limit = {now + (256u << 10), now + (256u << 10)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
  int code = 0;
  {
    // Every later check has an exit code of its own, so the status of the child tells which one
    // failed. Only 0 means that all of them held.
    Common::Thread t(&ReturnsAtOnce, nullptr);
    const Common::Error& e = t.GetError();
    if (e.Code() != Common::kErrThreadCreate) code = 11;
    else if (e.Reason().Code() != Common::kSystemErrorCode) code = 12;
    else if (e.Reason().GetNumberParam("code") != static_cast<uint64_t>(EAGAIN)) code = 13;
    else if (t.GetHandle() != 0) code = 14;
    else if (t.WaitFor(20)) code = 15;  // behaves as a thread that never finishes
    else if (t.GetPriority() != 2) code = 16;
    else {
      // Both calls must return although there is no thread behind the object. Afterwards WaitFor
      // answers true, whereas before the Join it had to run out its time.
      t.Join();
      t.Terminate();
      if (!t.WaitFor(0)) code = 17;
    }
  }
  // Ends the child without running static destructors or exit handlers, which would otherwise have
  // to work under the tight memory limit.
  std::_Exit(code);
}
}  // namespace

// A failed creation is kept as the thread's error; nothing is thrown.
TEST(Thread, FailedCreationIsReportedThroughItsError) {
  // This style runs the test program anew for the child, so no stacks of threads from earlier
  // tests are there to be reused. The address space limit also stays confined to that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CreateWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}
