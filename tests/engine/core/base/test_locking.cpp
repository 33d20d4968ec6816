// Lock targets, their mutexes, the scoped guards and the non-blocking guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/scoped_try_guard.h"
#include "engine/core/base/wise_ptr.h"

namespace {

using Fdisk::WiseObject;
using Fdisk::Locking::ExclusiveOnly;
using Fdisk::Locking::ExclusiveOrShared;
using Fdisk::Locking::ScopedGuard;
using Fdisk::Locking::ScopedTryGuard;
using RwMutex = Fdisk::Locking::Mutex<ExclusiveOrShared>;
using RecMutex = Fdisk::Locking::Mutex<ExclusiveOnly>;

// kBlockedFor is how long a wait must go unanswered before a thread counts as blocked, so each
// such check costs its full 100 ms. kDeadline is just an upper bound for waits that should
// succeed; they return as soon as the future is ready.
constexpr auto kBlockedFor = std::chrono::milliseconds(100);
constexpr auto kDeadline = std::chrono::seconds(10);

// Runs `body` on its own thread, which then waits until Release() before
// returning, so whatever the body took is held by another thread meanwhile.
class Holder {
 public:
  // `body` must call the function it is given exactly once, after taking its lock. The constructor
  // blocks until that call, so the lock is held when it returns. Without the call it would wait
  // forever, and a second call would throw, because a promise can be set once.
  explicit Holder(std::function<void(std::function<void()>)> body) {
    auto ready = started_.get_future();
    thread_ = std::thread([this, body] {
      body([this] {
        started_.set_value();
        release_.get_future().wait();
      });
    });
    ready.wait();
  }
  ~Holder() { Release(); }
  void Release() {
    // After the first join the thread is no longer joinable, so the destructor can follow an
    // explicit Release() without setting the promise twice, which would throw.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
  std::thread thread_;
};

// A holder that keeps `m` in `mode` through a scoped guard.
std::function<void(std::function<void()>)> Hold(RwMutex& m, ExclusiveOrShared mode) {
  // The mutex is captured by reference and must outlive the Holder. The guard ends on the holder's
  // thread once wait() returns, so the lock is already free when Release() has joined.
  return [&m, mode](std::function<void()> wait) {
    ScopedGuard<ExclusiveOrShared> guard(&m, mode);
    wait();
  };
}

// Answers, from another thread, whether `mode` can be had without waiting.
bool FreeForOtherThread(RwMutex& m, ExclusiveOrShared mode) {
  bool got = false;
  // The probe needs a thread of its own because holds of the calling thread would not stand in its
  // own way. The temporary guard dies at the end of the statement, so a successful probe leaves
  // nothing locked, and the join makes `got` ready to read.
  std::thread([&] { got = !ScopedTryGuard(&m, mode).IsEmpty(); }).join();
  return got;
}

TEST(LockingGuard, NullTargetTakesNothing) {
  // The three guards cover the raw pointer form, the owning pointer form and the form without a
  // mode.
  ScopedGuard<ExclusiveOrShared> a(static_cast<Fdisk::Locking::Target<ExclusiveOrShared>*>(nullptr),
                                   ExclusiveOrShared::Exclusive);
  ScopedGuard<ExclusiveOrShared> b(WiseObject<Fdisk::Locking::Target<ExclusiveOrShared>>(),
                                   ExclusiveOrShared::Shared);
  ScopedGuard<ExclusiveOnly> c(nullptr);
  EXPECT_EQ(a.GetTarget(), nullptr);
  EXPECT_EQ(b.GetTarget(), nullptr);
  EXPECT_EQ(c.GetTarget(), nullptr);
}

TEST(LockingGuard, TwoSharedHoldersThenExclusiveWaitsForBoth) {
  RwMutex m;
  Holder a(Hold(m, ExclusiveOrShared::Shared));
  Holder b(Hold(m, ExclusiveOrShared::Shared));

  std::atomic<bool> got{false};
  std::promise<void> done;
  auto doneFuture = done.get_future();
  std::thread c([&] {
    ScopedGuard<ExclusiveOrShared> g(&m, ExclusiveOrShared::Exclusive);
    got = true;
    done.set_value();
  });
  // A timeout here means that c is still waiting inside the guard's constructor. Release() joins
  // the holder's thread, so the second timeout below is measured with exactly one shared hold
  // left.
  EXPECT_EQ(doneFuture.wait_for(kBlockedFor), std::future_status::timeout);
  a.Release();
  EXPECT_EQ(doneFuture.wait_for(kBlockedFor), std::future_status::timeout);
  EXPECT_FALSE(got.load());
  b.Release();
  EXPECT_EQ(doneFuture.wait_for(kDeadline), std::future_status::ready);
  // c's guard outlives set_value(), so the thread must be joined before the mutex is probed;
  // otherwise the exclusive hold could still be there.
  c.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(LockingGuard, SharedHolderUpgradesAtOnceAndKeepsItsSharedHold) {
  RwMutex m;
  ScopedGuard<ExclusiveOrShared> outer(&m, ExclusiveOrShared::Shared);
  {
    // This would hang if the thread's own shared hold counted against its exclusive request.
    ScopedGuard<ExclusiveOrShared> inner(&m, ExclusiveOrShared::Exclusive);
    EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  }
  // The outer shared hold is still there: others may share but not own.
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(LockingGuard, ExclusiveHoldsAreRecursive) {
  RwMutex m;
  {
    ScopedGuard<ExclusiveOrShared> a(&m, ExclusiveOrShared::Exclusive);
    ScopedGuard<ExclusiveOrShared> b(&m, ExclusiveOrShared::Exclusive);
    // A shared request by the exclusive owner is granted as well. Guards end in reverse order, c,
    // b, a, and the probe after the block shows that the three releases balance the three holds.
    ScopedGuard<ExclusiveOrShared> c(&m, ExclusiveOrShared::Shared);
    EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  }
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(LockingMutex, UnknownModeNeitherLocksNorReleases) {
  RwMutex m;
  const auto two = static_cast<ExclusiveOrShared>(2);
  m.Lock(two, true);
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));

  m.Lock(ExclusiveOrShared::Exclusive, true);
  // The second argument of Lock() is true to take and false to release. A release with mode 2 must
  // not undo the exclusive hold, so the shared probe below still fails.
  m.Lock(two, false);
  EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  m.Lock(ExclusiveOrShared::Exclusive, false);
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));

  {
    ScopedGuard<ExclusiveOrShared> g(&m, two);
    EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
  }
}

TEST(LockingMutex, ExclusiveOnlyNestsOnOneThreadAndExcludesOthers) {
  RecMutex m;
  std::promise<void> done;
  auto doneFuture = done.get_future();
  // Owning pointers let the test end each hold at a chosen point instead of at the end of the
  // scope.
  auto outer = std::make_unique<ScopedGuard<ExclusiveOnly>>(&m);
  auto inner = std::make_unique<ScopedGuard<ExclusiveOnly>>(&m);
  std::thread other([&] {
    ScopedGuard<ExclusiveOnly> g(&m);
    done.set_value();
  });
  EXPECT_EQ(doneFuture.wait_for(kBlockedFor), std::future_status::timeout);
  inner.reset();
  // Released as often as taken before anyone else gets in.
  EXPECT_EQ(doneFuture.wait_for(kBlockedFor), std::future_status::timeout);
  outer.reset();
  EXPECT_EQ(doneFuture.wait_for(kDeadline), std::future_status::ready);
  other.join();
}

// A target that records what happens to it.
class RecordingTarget : public Fdisk::Locking::Target<ExclusiveOrShared> {
 public:
  explicit RecordingTarget(std::vector<std::string>& log, bool failAcquire = false,
                           bool failRelease = false)
      : log_(log), failAcquire_(failAcquire), failRelease_(failRelease) {}
  ~RecordingTarget() override { log_.push_back("destroyed"); }
  void Lock(ExclusiveOrShared mode, bool acquire) override {
    // The call is logged before the throw, so failed calls show up too. Modes appear as numbers:
    // "lock 0" is Exclusive, "unlock 1" is Shared. The log is held by reference and must outlive
    // the target, whose destructor still writes to it.
    log_.push_back(std::string(acquire ? "lock " : "unlock ") +
                   std::to_string(static_cast<uint32_t>(mode)));
    if ((acquire && failAcquire_) || (!acquire && failRelease_))
      throw Common::Error(1, 0x10047F, u"boom");
  }

 private:
  std::vector<std::string>& log_;
  bool failAcquire_;
  bool failRelease_;
};

TEST(LockingGuard, OnlyStrongReferenceUnlocksThenDestroys) {
  std::vector<std::string> log;
  {
    WiseObject<Fdisk::Locking::Target<ExclusiveOrShared>> t(new RecordingTarget(log));
    ScopedGuard<ExclusiveOrShared> g(t, ExclusiveOrShared::Shared);
    EXPECT_EQ(t.use_count(), 2);
    // The guard now holds the last reference. Its destructor has to unlock before letting go of
    // it, which gives the order "unlock 1", "destroyed".
    t.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"lock 1"}));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"lock 1", "unlock 1", "destroyed"}));
}

TEST(LockingGuard, FailedAcquireDropsTheKeepAlive) {
  std::vector<std::string> log;
  WiseObject<Fdisk::Locking::Target<ExclusiveOrShared>> t(new RecordingTarget(log, true));
  Fdisk::WeakObject<Fdisk::Locking::Target<ExclusiveOrShared>> weak(t);
  // When Lock() throws, the guard's constructor does not finish, so its destructor never runs and
  // no "unlock 0" is logged. The reference must still be dropped, which the expired weak pointer
  // confirms.
  EXPECT_THROW(
      {
        WiseObject<Fdisk::Locking::Target<ExclusiveOrShared>> only(std::move(t));
        ScopedGuard<ExclusiveOrShared> g(std::move(only), ExclusiveOrShared::Exclusive);
      },
      Common::Error);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(log, (std::vector<std::string>{"lock 0", "destroyed"}));
}

// An exception leaving the destructor would end the process through std::terminate, so reaching
// the log check is itself part of the test. "destroyed" is missing because `t` is still alive
// there.
TEST(LockingGuard, FailedReleaseDoesNotEscapeTheDestructor) {
  std::vector<std::string> log;
  RecordingTarget t(log, false, true);
  {
    ScopedGuard<ExclusiveOrShared> g(&t, ExclusiveOrShared::Exclusive);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"lock 0", "unlock 0"}));
}

// The layout model instantiates the same guard with mode types of its own.
enum class PortionAccess : uint32_t { Read = 0, Write = 1, Exclusive = 7 };

class PortionTarget : public Fdisk::Locking::Target<PortionAccess> {
 public:
  void Lock(PortionAccess mode, bool acquire) override {
    calls.push_back({static_cast<uint32_t>(mode), acquire});
  }
  std::vector<std::pair<uint32_t, bool>> calls;
};

TEST(LockingGuard, OtherModeTypesPassTheirModeThrough) {
  PortionTarget t;
  {
    // Mode 7 has to reach the target unchanged both times: {7, true} when the guard is made and
    // {7, false} when it ends.
    ScopedGuard<PortionAccess> g(&t, PortionAccess::Exclusive);
    EXPECT_EQ(g.GetMode(), PortionAccess::Exclusive);
  }
  EXPECT_EQ(t.calls, (std::vector<std::pair<uint32_t, bool>>{{7, true}, {7, false}}));
}

TEST(LockingGuard, GuardsArePolymorphic) {
  RwMutex m;
  std::unique_ptr<Fdisk::Locking::AbstractScopedGuard> g(
      new ScopedGuard<ExclusiveOrShared>(&m, ExclusiveOrShared::Exclusive));
  EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  // The guard is deleted through its base class, so the unlock depends on a virtual destructor
  // there.
  g.reset();
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(ScopedTryGuard, ExclusiveHolderElsewhereLeavesBothModesEmpty) {
  RwMutex m;
  Holder h(Hold(m, ExclusiveOrShared::Exclusive));
  {
    ScopedTryGuard ex(&m, ExclusiveOrShared::Exclusive);
    ScopedTryGuard sh(&m, ExclusiveOrShared::Shared);
    EXPECT_TRUE(ex.IsEmpty());
    EXPECT_TRUE(sh.IsEmpty());
  }
  // The empty guards released nothing: the holder still owns it.
  EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  h.Release();
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(ScopedTryGuard, SharedHolderElsewhereAllowsOnlyShared) {
  RwMutex m;
  Holder h(Hold(m, ExclusiveOrShared::Shared));
  {
    ScopedTryGuard sh(&m, ExclusiveOrShared::Shared);
    EXPECT_FALSE(sh.IsEmpty());
    // `sh` is still held here, but it is the other thread's shared hold that refuses the exclusive
    // request; a thread's own share does not.
    ScopedTryGuard ex(&m, ExclusiveOrShared::Exclusive);
    EXPECT_TRUE(ex.IsEmpty());
  }
  h.Release();
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(ScopedTryGuard, HoldsUntilDestroyedAndIsRecursiveForItsHolder) {
  RwMutex m;
  {
    ScopedTryGuard ex(&m, ExclusiveOrShared::Exclusive);
    ASSERT_FALSE(ex.IsEmpty());
    ScopedTryGuard again(&m, ExclusiveOrShared::Exclusive);
    EXPECT_FALSE(again.IsEmpty());
    // Waiting and non-blocking guards nest on the same mutex, and each releases its own hold at
    // the end of the block.
    ScopedGuard<ExclusiveOrShared> shared(&m, ExclusiveOrShared::Shared);
    EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Shared));
  }
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(ScopedTryGuard, OwnSharedHoldDoesNotPreventExclusive) {
  RwMutex m;
  ScopedGuard<ExclusiveOrShared> shared(&m, ExclusiveOrShared::Shared);
  {
    ScopedTryGuard ex(&m, ExclusiveOrShared::Exclusive);
    EXPECT_FALSE(ex.IsEmpty());
  }
  // The try guard gave back just its exclusive hold. The outer shared one remains and keeps other
  // threads from owning the mutex.
  EXPECT_FALSE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

TEST(ScopedTryGuard, NullTargetOrUnknownModeIsEmpty) {
  ScopedTryGuard a(nullptr, ExclusiveOrShared::Exclusive);
  EXPECT_TRUE(a.IsEmpty());
  RwMutex m;
  {
    // Besides being empty, a guard with an unknown mode must leave the mutex untouched, which the
    // probe after the block checks.
    ScopedTryGuard b(&m, static_cast<ExclusiveOrShared>(2));
    EXPECT_TRUE(b.IsEmpty());
  }
  EXPECT_TRUE(FreeForOtherThread(m, ExclusiveOrShared::Exclusive));
}

}  // namespace
