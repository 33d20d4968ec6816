// The locker: passes, states, hook calls, detaching, and its log line.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "engine/core/base/locker.h"
#include "engine/core/base/log.h"

namespace {

using Fdisk::Locker;
using Fdisk::LockerImpl;

constexpr uint32_t kFail = Locker::kErrLockFailed;        // 0x101801
constexpr uint32_t kAlready = Locker::kErrAlreadyLocked;  // 0x101802
constexpr uint32_t kHookCode = 0x123456;

Common::Error HookError() { return Common::Error(7, kHookCode, u"hook failed"); }

// Hooks that count their calls and fail on request. They run under the
// locker's mutex, so the counters need no lock of their own.
class ScriptedLocker : public LockerImpl {
 public:
  int lockShared = 0;
  int lockExclusive = 0;
  int unlock = 0;
  bool failShared = false;
  bool failExclusive = false;
  bool failUnlock = false;
  // What the hooks have granted and not yet released; a grant that breaks
  // the exclusive rule is counted.
  int sharedHeld = 0;
  bool exclusiveHeld = false;
  int violations = 0;

 protected:
  Common::Error DoLockShared() override {
    ++lockShared;
    if (failShared) return HookError();
    if (exclusiveHeld) ++violations;
    ++sharedHeld;
    return Common::Error();
  }
  Common::Error DoLockExclusive() override {
    ++lockExclusive;
    if (failExclusive) return HookError();
    if (exclusiveHeld || sharedHeld != 0) ++violations;
    exclusiveHeld = true;
    return Common::Error();
  }
  Common::Error DoUnlock() override {
    ++unlock;
    if (failUnlock) return HookError();
    if (exclusiveHeld)
      exclusiveHeld = false;
    else if (sharedHeld > 0)
      --sharedHeld;
    else
      ++violations;
    return Common::Error();
  }
};

// Collects the lines the locker writes.
std::vector<std::string>* g_lines = nullptr;
void Tap(const std::string& line) {
  if (g_lines) g_lines->push_back(line);
}

class LockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines;
    Fdisk::Detail::SetLockerLogTap(&Tap);
  }
  void TearDown() override {
    Fdisk::Detail::SetLockerLogTap(nullptr);
    g_lines = nullptr;
  }
  std::vector<std::string> lines;
};

// One step of a scripted run over four pass slots.
struct Step {
  char op;        // S LockShared, X LockExclusive, U Unlock, L Lock, D drop, M SetMode
  int slot;
  uint32_t arg;   // the mode for M
  uint32_t code;  // expected error code (0 = success)
  uint32_t state; // expected locker state afterwards
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  int lockShared, lockExclusive, unlock;  // hook calls at the end
};

void RunScript(const Script& script) {
  SCOPED_TRACE(script.name);
  ScriptedLocker locker;
  Locker::PassPtr slot[4];
  int n = 0;
  for (const Step& s : script.steps) {
    SCOPED_TRACE(testing::Message() << "step " << n++ << " " << s.op << s.slot);
    Common::Error error;
    switch (s.op) {
      case 'S':
      case 'X': {
        Locker::Result r = s.op == 'S' ? locker.LockShared() : locker.LockExclusive();
        error = r.first;
        EXPECT_EQ(static_cast<bool>(r.second), !r.first.Failed());
        if (r.second) {
          EXPECT_TRUE(r.second->IsLocked());
          EXPECT_EQ(r.second->GetMode(), s.op == 'S' ? Locker::kShared : Locker::kExclusive);
        }
        slot[s.slot] = r.second;
        break;
      }
      case 'U':
        error = slot[s.slot]->Unlock();
        break;
      case 'L':
        error = slot[s.slot]->Lock();
        break;
      case 'D':
        slot[s.slot].reset();
        break;
      case 'M':
        slot[s.slot]->SetMode(s.arg);
        EXPECT_EQ(slot[s.slot]->GetMode(), s.arg);
        break;
    }
    EXPECT_EQ(error.Code(), s.code);
    EXPECT_EQ(locker.GetState(), s.state);
  }
  for (auto& p : slot) p.reset();
  EXPECT_EQ(locker.lockShared, script.lockShared);
  EXPECT_EQ(locker.lockExclusive, script.lockExclusive);
  EXPECT_EQ(locker.unlock, script.unlock);
  EXPECT_EQ(locker.GetState(), 0u);
  EXPECT_EQ(locker.violations, 0);
  EXPECT_EQ(locker.sharedHeld, 0);
  EXPECT_FALSE(locker.exclusiveHeld);
}

TEST_F(LockerTest, ScriptedRuns) {
  const Script scripts[] = {
      {"two shared passes, then both dropped",
       {{'S', 0, 0, 0, 1}, {'S', 1, 0, 0, 1}, {'D', 0, 0, 0, 1}, {'D', 1, 0, 0, 0}},
       2, 0, 2},
      {"exclusive refused while a shared pass is locked, granted after it goes",
       {{'S', 0, 0, 0, 1}, {'X', 1, 0, kFail, 1}, {'D', 0, 0, 0, 0}, {'X', 1, 0, 0, 2}},
       1, 1, 2},
      {"shared and exclusive refused while an exclusive pass exists",
       {{'X', 0, 0, 0, 2}, {'S', 1, 0, kFail, 2}, {'X', 2, 0, kFail, 2}},
       0, 1, 1},
      {"exclusive unlock, relock, second lock refused",
       {{'X', 0, 0, 0, 2}, {'U', 0, 0, 0, 0}, {'L', 0, 0, 0, 2}, {'L', 0, 0, kAlready, 2},
        {'S', 1, 0, kFail, 2}},
       0, 2, 2},
      {"an unlocked shared pass does not block an exclusive lock",
       {{'S', 0, 0, 0, 1}, {'U', 0, 0, 0, 0}, {'X', 1, 0, 0, 2}, {'L', 0, 0, kFail, 2},
        {'D', 1, 0, 0, 0}, {'L', 0, 0, 0, 1}},
       2, 1, 3},
      {"shared unlock keeps the state while another shared pass is locked",
       {{'S', 0, 0, 0, 1}, {'S', 1, 0, 0, 1}, {'U', 0, 0, 0, 1}, {'U', 1, 0, 0, 0},
        {'L', 1, 0, 0, 1}},
       3, 0, 3},
      {"an unlocked exclusive pass cannot relock over a shared lock",
       {{'X', 0, 0, 0, 2}, {'U', 0, 0, 0, 0}, {'S', 1, 0, 0, 1}, {'L', 0, 0, kFail, 1}},
       1, 1, 2},
      {"unlocking a pass that is not locked is refused",
       {{'S', 0, 0, 0, 1}, {'U', 0, 0, 0, 0}, {'U', 0, 0, kFail, 0}, {'X', 1, 0, 0, 2},
        {'U', 1, 0, 0, 0}, {'U', 1, 0, kFail, 0}},
       1, 1, 2},
      {"a new mode takes effect at the next Lock",
       {{'S', 0, 0, 0, 1}, {'M', 0, 2, 0, 1}, {'U', 0, 0, 0, 0}, {'L', 0, 0, 0, 2},
        {'S', 1, 0, kFail, 2}, {'M', 0, 1, 0, 2}, {'U', 0, 0, 0, 0}, {'S', 1, 0, 0, 1}},
       2, 1, 3},
      {"a pass of another mode cannot lock",
       {{'S', 0, 0, 0, 1}, {'U', 0, 0, 0, 0}, {'M', 0, 3, 0, 0}, {'L', 0, 0, kFail, 0},
        {'M', 0, 0, 0, 0}, {'L', 0, 0, kFail, 0}},
       1, 0, 1},
  };
  for (const Script& s : scripts) RunScript(s);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LockerTest, ErrorsCarryTheirMessageTexts) {
  ScriptedLocker locker;
  Locker::Result x = locker.LockExclusive();
  Locker::Result refused = locker.LockShared();
  EXPECT_EQ(refused.first.Code(), kFail);
  EXPECT_EQ(refused.first.Text(), u"Failed to lock the object.");
  Common::Error again = x.second->Lock();
  EXPECT_EQ(again.Code(), kAlready);
  EXPECT_EQ(again.Text(), u"The object is already locked.");
  // Each place has its own throw-site tag.
  EXPECT_NE(refused.first.LineTag(), again.LineTag());
}

TEST_F(LockerTest, FailingGrantHooksLeaveTheBookkeepingAlone) {
  ScriptedLocker locker;
  locker.failShared = true;
  Locker::Result s = locker.LockShared();
  EXPECT_EQ(s.first.Code(), kHookCode);
  EXPECT_EQ(s.first.LineTag(), 7u);
  EXPECT_FALSE(s.second);
  EXPECT_EQ(locker.GetState(), 0u);

  locker.failExclusive = true;
  Locker::Result x = locker.LockExclusive();
  EXPECT_EQ(x.first.Code(), kHookCode);
  EXPECT_FALSE(x.second);
  EXPECT_EQ(locker.GetState(), 0u);

  // Nothing was half-granted: both modes work once the hooks do.
  locker.failShared = locker.failExclusive = false;
  x = locker.LockExclusive();
  EXPECT_FALSE(x.first.Failed());
  x.second.reset();
  s = locker.LockShared();
  EXPECT_FALSE(s.first.Failed());
  s.second.reset();
  EXPECT_EQ(locker.unlock, 2);
}

TEST_F(LockerTest, SharedRelockMarksThePassOnlyWhenTheHookGrantsIt) {
  ScriptedLocker locker;
  Locker::Result s = locker.LockShared();
  ASSERT_FALSE(s.second->Unlock().Failed());
  locker.failShared = true;
  EXPECT_EQ(s.second->Lock().Code(), kHookCode);
  EXPECT_FALSE(s.second->IsLocked());
  EXPECT_EQ(locker.GetState(), 0u);
  // So nothing is released for it: neither an explicit unlock nor its death
  // calls the unlock hook.
  EXPECT_EQ(s.second->Unlock().Code(), kFail);
  s.second.reset();
  EXPECT_EQ(locker.unlock, 1);
  // And an exclusive lock is not blocked by a lock that never was.
  Locker::Result x = locker.LockExclusive();
  EXPECT_FALSE(x.first.Failed());
  EXPECT_TRUE(lines.empty());
}

TEST_F(LockerTest, FailingUnlockHookKeepsThePassLocked) {
  ScriptedLocker locker;
  Locker::Result x = locker.LockExclusive();
  locker.failUnlock = true;
  EXPECT_EQ(x.second->Unlock().Code(), kHookCode);
  EXPECT_TRUE(x.second->IsLocked());
  EXPECT_EQ(locker.GetState(), 2u);
  locker.failUnlock = false;
  EXPECT_FALSE(x.second->Unlock().Failed());
  EXPECT_EQ(locker.GetState(), 0u);
}

TEST_F(LockerTest, FailingUnlockOnDestructionWritesOneDebugLine) {
  ScriptedLocker locker;
  Locker::Result s = locker.LockShared();
  locker.failUnlock = true;
  s.second.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Can't unlock volume: " + Fdisk::Log::ErrorToString(HookError()));
  EXPECT_EQ(lines[0].rfind("Can't unlock volume: \nERROR:    0x00123456:0x0000\n", 0), 0u);
  EXPECT_EQ(locker.unlock, 1);
}

TEST_F(LockerTest, DestroyedLockerDetachesItsPasses) {
  Locker::PassPtr locked, unlocked;
  int hooksBefore = 0;
  {
    ScriptedLocker locker;
    locked = locker.LockShared().second;
    unlocked = locker.LockShared().second;
    ASSERT_FALSE(unlocked->Unlock().Failed());
    hooksBefore = locker.lockShared + locker.lockExclusive + locker.unlock;
    EXPECT_EQ(hooksBefore, 3);
  }
  EXPECT_FALSE(locked->IsLocked());
  EXPECT_EQ(locked->Unlock().Code(), kAlready);
  EXPECT_EQ(locked->Lock().Code(), kFail);
  EXPECT_EQ(unlocked->Lock().Code(), kFail);
  EXPECT_EQ(unlocked->Unlock().Code(), kAlready);
  locked.reset();
  unlocked.reset();
  EXPECT_TRUE(lines.empty());
}

// The window: a locked pass whose last reference drops on another thread
// has found itself attached and waits for the locker's mutex while the
// locker goes. The dying pass is held there by the hook until the locker
// is gone; it must then do nothing. The locker lives in storage that stays
// valid, so a hook called on it after its destructor would be a pure
// virtual call and end the test.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool resume = false;
} g_window;

void PauseDyingPass() {
  std::unique_lock<std::mutex> lock(g_window.mutex);
  g_window.reached = true;
  g_window.changed.notify_all();
  g_window.changed.wait(lock, [] { return g_window.resume; });
}

TEST_F(LockerTest, APassDyingWhileItsLockerGoesCallsNothing) {
  alignas(ScriptedLocker) unsigned char storage[sizeof(ScriptedLocker)];
  auto* locker = new (storage) ScriptedLocker();
  Locker::PassPtr pass = locker->LockShared().second;
  ASSERT_TRUE(pass && pass->IsLocked());

  Fdisk::Detail::SetLockerPassDyingHook(&PauseDyingPass);
  std::thread dying([held = std::move(pass)]() mutable { held.reset(); });
  {
    std::unique_lock<std::mutex> lock(g_window.mutex);
    g_window.changed.wait(lock, [] { return g_window.reached; });
  }
  locker->~ScriptedLocker();
  {
    std::lock_guard<std::mutex> lock(g_window.mutex);
    g_window.resume = true;
  }
  g_window.changed.notify_all();
  dying.join();
  Fdisk::Detail::SetLockerPassDyingHook(nullptr);
  EXPECT_TRUE(lines.empty()) << (lines.empty() ? std::string() : lines.front());
}

TEST_F(LockerTest, PassesSharedByOwnersLiveUntilTheLastReference) {
  ScriptedLocker locker;
  Locker::PassPtr a = locker.LockExclusive().second;
  Locker::PassPtr b = a;
  a.reset();
  EXPECT_EQ(locker.GetState(), 2u);
  EXPECT_EQ(locker.unlock, 0);
  b.reset();
  EXPECT_EQ(locker.GetState(), 0u);
  EXPECT_EQ(locker.unlock, 1);
}

// Threads take and drop shared passes while others try exclusive ones; the
// scans then meet passes whose last owner lets go at the same moment.
TEST_F(LockerTest, ConcurrentPassesKeepTheBookkeepingConsistent) {
  ScriptedLocker locker;
  std::atomic<int> exclusiveGranted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0) {
          Locker::Result x = locker.LockExclusive();
          if (x.second) ++exclusiveGranted;
        } else {
          Locker::Result s = locker.LockShared();
          if (s.second && i % 3 == 0) {
            Locker::PassPtr copy = s.second;
            s.second.reset();
            if (!copy->Unlock().Failed()) copy->Lock();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(locker.violations, 0);
  EXPECT_EQ(locker.sharedHeld, 0);
  EXPECT_FALSE(locker.exclusiveHeld);
  EXPECT_EQ(locker.GetState(), 0u);
  // Every granted lock was released once.
  EXPECT_EQ(locker.lockShared + locker.lockExclusive, locker.unlock);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
