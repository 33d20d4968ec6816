// Portion access locks: the hold counts per access type, exclusive use and
// its owner thread, the device locker of a portion without a volume, and
// the host's answers to a volume that cannot be locked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/model/portion_lock.h"
#include "tests/engine/model/portion_testing.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"

namespace {

using Fdisk::PortionImpl;
using Fdisk::SimpleDisk;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::VolumeLockType::ID;
using PortionTesting::RealLocker;
using PortionTesting::CountingHolder;
using TestSupport::CodeOf;
namespace Access = Fdisk::PortionAccessType;

// The one lock code in these tests that makes the host get a question. Another code, such as
// 0x120055 in the outcome table, goes straight to the caller of Lock.
constexpr uint32_t kRefused = 0x101801;
// What Lock throws when a thread tries to acquire while another thread owns the portion.
constexpr uint32_t kBusy = 0x100C0F;

// The host's answers to the volume lock question, one per question.
class ScriptedHost : public Fdisk::CallbacksBundle {
 public:
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo&) override { return false; }
  // Records the question before looking for an answer, so a question that gets no answer still
  // shows up in attempts and codes. With answers empty it returns false and leaves *info.answer
  // untouched, which the outcome table expects to end in the lock error.
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo& info) override {
    attempts.push_back(info.attempt);
    codes.push_back(info.error->Code());
    if (answers.empty()) return false;
    *info.answer = answers.front();
    answers.erase(answers.begin());
    return true;
  }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo&) override { return false; }

  // Used up from the front, one per question. With {4, 9, 0} the first refusal gets 4, the second
  // 9, the third 0, and a fourth would get no answer.
  std::vector<uint32_t> answers;
  std::vector<uint32_t> attempts;
  std::vector<uint32_t> codes;
};

// A portion over an image, a scripted volume bound to it, and a master
// whose handlers are the scripted host.
class Rig {
 public:
  // Members are built in declaration order, so image must stay declared before disk, which opens
  // its path. Destroying the master first means GetMaster does not hand back one left by an
  // earlier test with that test's callbacks still added.
  Rig() : image(), disk(new TestSupport::FileSimpleDisk(image.path)) {
    Fdisk::DestroyMaster();
    master = Fdisk::GetMaster();
    if (master != nullptr) master->AddCallbacks(&host);
    portion = PortionTesting::PortionOver(&computer, disk, PortionTesting::MbrImage::kFirstStart,
                                          PortionTesting::MbrImage::kFirstCount);
    holder.reset(new CountingHolder());
    portion->SetFsHolder(holder);
    volume.reset(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(disk)));
  }
  ~Rig() {
    // The master was given a plain pointer to host, so host is taken out before it dies. Instance
    // is checked as well because a test may already have destroyed the master, which would leave
    // the member pointer dangling.
    if (master != nullptr && Fdisk::MasterImpl::Instance() != nullptr) master->RemoveCallbacks(&host);
    // The portion goes while the master still exists. The other members follow after this body, in
    // reverse order of declaration.
    portion.reset();
    Fdisk::DestroyMaster();
  }

  // Kept out of the constructor so that a test can also use the portion without a volume. The
  // portion gets only a weak handle, so the volume member is what keeps the volume alive.
  void Bind() { portion->SetVolume(WeakObject<Fdisk::Volume>(volume)); }
  PortionImpl::Impl::Locker::Real& Locker() { return RealLocker(*portion); }

  // Declared first, so it is in place before any other member is built and goes away after all of
  // them.
  Fakes::ScopedFakeLocalPlatform localPlatform;
  Fdisk::Master* master = nullptr;
  ScriptedHost host;
  PortionTesting::MbrImage image;
  WiseObject<SimpleDisk> disk;
  Fakes::FakeComputer computer{nullptr};
  WiseObject<PortionImpl> portion;
  WiseObject<CountingHolder> holder;
  WiseObject<Fakes::ScriptedVolume> volume;
};

TEST(PortionLock, EachAccessTypeCountsItsKindOfHold) {
  Rig rig;
  rig.Bind();
  struct Case {
    Fdisk::PortionAccessType::ID access;
    int exclusive;
    int shared;
    int volumeShared;
    int volumeExclusive;
  };
  // Row 1 takes one shared hold on both the portion and the volume. Rows 2 and 4 to 7 take one
  // exclusive hold on both. Rows 0 and 3 count nothing anywhere.
  const Case cases[] = {{0, 0, 0, 0, 0}, {1, 0, 1, 1, 0}, {2, 1, 0, 0, 1}, {3, 0, 0, 0, 0},
                        {4, 1, 0, 0, 1}, {5, 1, 0, 0, 1}, {6, 1, 0, 0, 1}, {7, 1, 0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    rig.portion->Lock(c.access, true);
    EXPECT_EQ(rig.Locker().GetExclusiveCount(), c.exclusive);
    EXPECT_EQ(rig.Locker().GetSharedCount(), c.shared);
    EXPECT_EQ(rig.volume->Held(ID::Shared), c.volumeShared);
    EXPECT_EQ(rig.volume->Held(ID::Exclusive), c.volumeExclusive);
    // The second argument tells acquire (true) from release (false). Each row ends with all four
    // counts back at zero, so the next row starts from an unheld portion.
    rig.portion->Lock(c.access, false);
    EXPECT_EQ(rig.Locker().GetExclusiveCount(), 0);
    EXPECT_EQ(rig.Locker().GetSharedCount(), 0);
    EXPECT_EQ(rig.volume->Held(ID::Shared), 0);
    EXPECT_EQ(rig.volume->Held(ID::Exclusive), 0);
  }
  // 8 and -1 lie just outside the valid range 0 to 7. They are refused with an error instead of
  // being taken as a type that holds nothing.
  EXPECT_EQ(CodeOf([&] { rig.portion->Lock(8, true); }), 0x10047Fu);
  EXPECT_EQ(CodeOf([&] { rig.portion->Lock(-1, true); }), 0x10047Fu);
}

TEST(PortionLock, HoldsNestAndAShareAsksTheDeviceToReleaseItsHandles) {
  Rig rig;
  // The downcast is valid because Rig always creates its disk as a FileSimpleDisk.
  auto* file = static_cast<TestSupport::FileSimpleDisk*>(rig.disk.get());
  // Drops the requests made while the rig was set up, so that the count below covers only the four
  // lock steps.
  file->ClearRequests();
  rig.portion->Lock(Access::kShared, true);
  rig.portion->Lock(Access::kShared, true);
  EXPECT_EQ(rig.Locker().GetSharedCount(), 2);
  rig.portion->Lock(Access::kShared, false);
  rig.portion->Lock(Access::kShared, false);
  int releases = 0;
  for (const auto& request : file->Requests())
    if (request.op == Fdisk::DiskOp::Release) ++releases;
  // No exclusive hold at any of the four steps.
  EXPECT_EQ(releases, 4);
  // A release without a hold changes nothing.
  rig.portion->Lock(Access::kShared, false);
  EXPECT_EQ(rig.Locker().GetSharedCount(), 0);
}

TEST(PortionLock, ExclusiveUseDismountsOwnsAndResetsTheFileSystemAtTheEnd) {
  Rig rig;
  rig.Bind();
  // A baseline, since only the change in the reset count matters here and not its absolute value.
  const int resetsBefore = rig.holder->policy->invalidates;
  rig.portion->Lock(Access::kWrite, true);
  EXPECT_EQ(rig.volume->dismounts, 1);
  EXPECT_TRUE(rig.Locker().IsOwned());
  rig.portion->Lock(Access::kWriteOffline, true);
  // The dismount belongs to the start of exclusive use. The nested acquire raises the exclusive
  // count to 2 but does not dismount again.
  EXPECT_EQ(rig.volume->dismounts, 1);

  // Another thread may not lock meanwhile, and its attempt changes nothing.
  uint32_t otherCode = 0;
  // CodeOf has to run inside the thread, because an exception leaving a thread function ends the
  // whole process. The join that follows makes it safe to read otherCode here.
  std::thread other([&] { otherCode = CodeOf([&] { rig.portion->Lock(Access::kShared, true); }); });
  other.join();
  EXPECT_EQ(otherCode, kBusy);
  EXPECT_EQ(rig.Locker().GetExclusiveCount(), 2);
  EXPECT_EQ(rig.Locker().GetSharedCount(), 0);

  rig.portion->Lock(Access::kWriteOffline, false);
  // The inner release takes the exclusive count from 2 to 1, so the file system is not reset yet.
  // The outer one takes it to 0 and resets exactly once.
  EXPECT_EQ(rig.holder->policy->invalidates, resetsBefore);
  rig.portion->Lock(Access::kWrite, false);
  EXPECT_EQ(rig.holder->policy->invalidates, resetsBefore + 1);
  EXPECT_FALSE(rig.Locker().IsOwned());
  EXPECT_EQ(rig.volume->Held(ID::Exclusive), 0);

  // Exclusive use over: the other thread may lock again.
  std::thread again([&] {
    otherCode = CodeOf([&] {
      rig.portion->Lock(Access::kShared, true);
      rig.portion->Lock(Access::kShared, false);
    });
  });
  again.join();
  // otherCode still held kBusy from the first thread, so 0 here shows that both the acquire and
  // the release went through.
  EXPECT_EQ(otherCode, 0u);
}

TEST(PortionLock, AReleaseFromAnotherThreadIsApplied) {
  Rig rig;
  rig.Bind();
  rig.portion->Lock(Access::kWrite, true);
  // Ownership limits who may acquire, not who may release: this thread ends a hold it never took,
  // and the owner is cleared with it.
  std::thread other([&] { rig.portion->Lock(Access::kWrite, false); });
  other.join();
  EXPECT_EQ(rig.Locker().GetExclusiveCount(), 0);
  EXPECT_FALSE(rig.Locker().IsOwned());
  EXPECT_EQ(rig.volume->Held(ID::Exclusive), 0);
  // Nobody owns the portion any more.
  std::thread after([&] {
    // No CodeOf here: if the portion were still owned, the busy error would leave the thread
    // function and end the test process.
    rig.portion->Lock(Access::kShared, true);
    rig.portion->Lock(Access::kShared, false);
  });
  after.join();
}

// A look holds nothing: over any hold of the portion, taking and giving
// back a look leaves every count, volume hold, owner and device request as
// it was, and the look's acquire still meets another thread's exclusive use.
TEST(PortionLock, ALookLeavesEveryHoldAsItWas) {
  struct Base {
    const char* name;
    std::vector<Fdisk::PortionAccessType::ID> holds;
  };
  // The rows differ in whether the portion ends up owned as well as in their counts. The test
  // reads IsOwned after taking the holds and derives the expected result for the other thread from
  // it.
  const Base bases[] = {{"nothing", {}},
                        {"shared", {Access::kShared}},
                        {"exclusive", {Access::kExclusive}},
                        {"exclusive use", {Access::kWrite}},
                        {"nested", {Access::kShared, Access::kWrite, Access::kExclusiveRead}}};
  for (const Base& base : bases) {
    for (const Fdisk::PortionAccessType::ID look : {Access::kNone, Access::kRead}) {
      SCOPED_TRACE(std::string(base.name) + " / look " + std::to_string(look));
      // A new rig for each pair of base and look, ten in all, so no count or recorded call carries
      // over from one pair to the next.
      Rig rig;
      rig.Bind();
      auto* file = static_cast<TestSupport::FileSimpleDisk*>(rig.disk.get());
      for (const auto access : base.holds) rig.portion->Lock(access, true);
      const int exclusive = rig.Locker().GetExclusiveCount();
      const int shared = rig.Locker().GetSharedCount();
      const bool owned = rig.Locker().IsOwned();
      const int resets = rig.holder->policy->invalidates;
      // Cleared after the base holds are taken, so that anything recorded from here on comes from
      // the look.
      rig.volume->calls.clear();
      file->ClearRequests();

      rig.portion->Lock(look, true);
      rig.portion->Lock(look, false);
      EXPECT_EQ(rig.Locker().GetExclusiveCount(), exclusive);
      EXPECT_EQ(rig.Locker().GetSharedCount(), shared);
      EXPECT_EQ(rig.Locker().IsOwned(), owned);
      EXPECT_EQ(rig.holder->policy->invalidates, resets);
      EXPECT_TRUE(rig.volume->calls.empty());
      EXPECT_TRUE(file->Requests().empty());

      uint32_t otherCode = 0;
      std::thread other([&] {
        // The acquire may be refused, yet the release after it runs either way. The counts checked
        // after the join show that this unmatched release takes nothing from the main thread's
        // holds.
        otherCode = CodeOf([&] { rig.portion->Lock(look, true); });
        // Giving back a look from anywhere is always fine.
        rig.portion->Lock(look, false);
      });
      other.join();
      EXPECT_EQ(otherCode, owned ? kBusy : 0u);
      EXPECT_EQ(rig.Locker().GetExclusiveCount(), exclusive);
      EXPECT_EQ(rig.Locker().GetSharedCount(), shared);

      // Gives the holds back in reverse order. Both counts reaching zero shows that the looks
      // neither added a hold nor removed one.
      for (auto it = base.holds.rbegin(); it != base.holds.rend(); ++it) rig.portion->Lock(*it, false);
      EXPECT_EQ(rig.Locker().GetExclusiveCount(), 0);
      EXPECT_EQ(rig.Locker().GetSharedCount(), 0);
    }
  }
}

TEST(PortionLock, AFailedDismountTakesTheHoldBack) {
  Rig rig;
  rig.Bind();
  rig.volume->dismountError = Common::Error(COMMON_LINE_TAG, 0x120077, u"busy volume");
  // The dismount comes after the exclusive hold is taken, so its failure has to undo that hold on
  // both portion and volume before the error reaches the caller. A caller whose acquire threw
  // therefore has nothing to release.
  EXPECT_EQ(CodeOf([&] { rig.portion->Lock(Access::kWrite, true); }), 0x120077u);
  EXPECT_EQ(rig.Locker().GetExclusiveCount(), 0);
  EXPECT_FALSE(rig.Locker().IsOwned());
  EXPECT_EQ(rig.volume->Held(ID::Exclusive), 0);
}

TEST(PortionLock, APortionWithoutVolumeHoldsItsDevicesWhileExclusive) {
  Rig rig;
  rig.portion->Lock(Access::kExclusive, true);
  EXPECT_TRUE(rig.Locker().HoldsDevices());
  rig.portion->Lock(Access::kExclusiveRead, true);
  EXPECT_TRUE(rig.Locker().HoldsDevices());
  // The inner release leaves one exclusive hold, and the devices stay held until that one goes
  // too.
  rig.portion->Lock(Access::kExclusiveRead, false);
  EXPECT_TRUE(rig.Locker().HoldsDevices());
  rig.portion->Lock(Access::kExclusive, false);
  EXPECT_FALSE(rig.Locker().HoldsDevices());
  // A bound volume takes the devices' place.
  rig.Bind();
  rig.portion->Lock(Access::kExclusive, true);
  EXPECT_FALSE(rig.Locker().HoldsDevices());
  rig.portion->Lock(Access::kExclusive, false);
}

TEST(PortionLock, SuspendAndResumeLetGoAndRetakeWithoutForgetting) {
  Rig rig;
  rig.Bind();
  rig.portion->Lock(Access::kShared, true);
  rig.portion->Lock(Access::kExclusive, true);
  // Cleared after both acquires, so the size checked below counts only what Suspend and Resume do.
  rig.volume->calls.clear();
  rig.Locker().Suspend();
  EXPECT_EQ(rig.volume->Held(ID::Shared), 0);
  EXPECT_EQ(rig.volume->Held(ID::Exclusive), 0);
  rig.Locker().Resume();
  EXPECT_EQ(rig.volume->Held(ID::Shared), 1);
  EXPECT_EQ(rig.volume->Held(ID::Exclusive), 1);
  // Suspend gives back one shared and one exclusive hold and Resume takes both again, which makes
  // four calls. The portion's own counts stay at 1 and 1, so the normal releases still match.
  EXPECT_EQ(rig.volume->calls.size(), 4u);
  EXPECT_EQ(rig.Locker().GetExclusiveCount(), 1);
  EXPECT_EQ(rig.Locker().GetSharedCount(), 1);
  rig.portion->Lock(Access::kExclusive, false);
  rig.portion->Lock(Access::kShared, false);
}

TEST(PortionLock, ThePlanningStageCountsNothing) {
  // Rig builds its computer with a null stage, so this test sets up its own objects around a
  // virtual stage. The stage is declared first and thus outlives the computer that points to it.
  WiseObject<Fdisk::StageVirtual> planning(new Fdisk::StageVirtual(nullptr, 1));
  Fakes::FakeComputer computer(planning.get());
  PortionTesting::MbrImage image;
  WiseObject<SimpleDisk> disk(new TestSupport::FileSimpleDisk(image.path));
  WiseObject<PortionImpl> portion = PortionTesting::PortionOver(&computer, disk, 2048, 2048);
  WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(WeakObject<SimpleDisk>(disk)));
  portion->SetVolume(WeakObject<Fdisk::Volume>(volume));
  // All eight types are acquired with no release in between, and none of them reaches the volume
  // or dismounts it.
  for (Fdisk::PortionAccessType::ID access = 0; access <= 7; ++access) portion->Lock(access, true);
  EXPECT_TRUE(volume->calls.empty());
  EXPECT_EQ(volume->dismounts, 0);
  for (Fdisk::PortionAccessType::ID access = 0; access <= 7; ++access) portion->Lock(access, false);
}

// --- the host's answers --------------------------------------------------------------

TEST(VolumeLockAnswers, TheTableOfOutcomes) {
  // script holds the results of successive volume lock calls, where 0 means granted, and answers
  // holds the host's replies. A thrown value of 0 means that Lock succeeds, and empty attempts
  // mean that the host was never asked.
  struct Case {
    const char* name;
    std::vector<uint32_t> script;
    std::vector<uint32_t> answers;
    uint32_t thrown;
    std::vector<uint32_t> attempts;
    bool rebootRequired;
    int volumeCalls;
  };
  // In the row that ends with the host giving up, the volume refuses three times. Answers 4 and 9
  // each lead to a retry, and 0 then throws the lock error: three volume calls, attempts 1, 2 and
  // 3. So 9, which has no row of its own, acts like 4.
  const Case cases[] = {
      {"granted at once", {0}, {}, 0, {}, false, 1},
      {"answer 0 fails with the lock error", {kRefused}, {0}, kRefused, {1}, false, 1},
      {"no answer fails too", {kRefused}, {}, kRefused, {1}, false, 1},
      {"another code fails without asking", {0x120055}, {4}, 0x120055, {}, false, 1},
      {"answer 1 skips and calls the volume again", {kRefused, kRefused, 0}, {1, 4}, 0, {1, 2}, false, 3},
      {"answer 3 succeeds and asks for a restart", {kRefused}, {3}, 0, {1}, true, 1},
      {"answer 4 retries with the next attempt", {kRefused, kRefused, 0}, {4, 4}, 0, {1, 2}, false, 3},
      {"answer 4 until the host gives up", {kRefused, kRefused, kRefused}, {4, 9, 0}, kRefused, {1, 2, 3}, false,
       3},
      {"answer 5 dismounts by force and retries", {kRefused, 0}, {5}, 0, {1}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Bind();
    rig.volume->lockScript.assign(c.script.begin(), c.script.end());
    rig.host.answers = c.answers;
    EXPECT_EQ(CodeOf([&] { rig.portion->Lock(Access::kShared, true); }), c.thrown);
    EXPECT_EQ(rig.host.attempts, c.attempts);
    EXPECT_EQ(rig.computer.IsRebootRequired(), c.rebootRequired);
    EXPECT_EQ(static_cast<int>(rig.volume->calls.size()), c.volumeCalls);
    // The word "force" in a row's name selects this check, so the word has to stay in the name of
    // the forced dismount row.
    if (std::string(c.name).find("force") != std::string::npos) {
      EXPECT_EQ(rig.volume->forcedDismounts, 1);
    }
    // A failed acquire leaves the counts where they were.
    EXPECT_EQ(rig.Locker().GetSharedCount(), c.thrown == 0 ? 1 : 0);
    // Only a successful acquire has a hold to give back. That includes answer 3, where the portion
    // counts the hold although the volume refused it.
    if (c.thrown == 0) rig.portion->Lock(Access::kShared, false);
  }
}

TEST(VolumeLockAnswers, AnswerThreeStopsEveryLaterVolumeStep) {
  Rig rig;
  rig.Bind();
  rig.volume->lockScript = {kRefused};
  rig.host.answers = {3};
  rig.portion->Lock(Access::kExclusive, true);
  EXPECT_EQ(rig.Locker().GetExclusiveCount(), 1);
  EXPECT_TRUE(rig.computer.IsRebootRequired());
  // The portion counts an exclusive hold while the volume has none, so from here the two counts
  // differ on purpose.
  EXPECT_EQ(rig.volume->Held(ID::Exclusive), 0);
  // Neither the matching release nor a later lock calls the volume.
  rig.portion->Lock(Access::kExclusive, false);
  rig.portion->Lock(Access::kShared, true);
  rig.portion->Lock(Access::kShared, false);
  // The single call is the refused one at the start. The release, the shared lock and its release
  // add none.
  EXPECT_EQ(rig.volume->calls.size(), 1u);
}

TEST(VolumeLockAnswers, AFailedReleaseCountsAsDone) {
  Rig rig;
  rig.Bind();
  rig.portion->Lock(Access::kShared, true);
  // Set after the acquire, so that the scripted failure meets the release. The error is swallowed
  // and the count still drops to 0, so a caller need not repeat the release.
  rig.volume->lockScript = {0x120066};
  EXPECT_EQ(CodeOf([&] { rig.portion->Lock(Access::kShared, false); }), 0u);
  EXPECT_EQ(rig.Locker().GetSharedCount(), 0);
}

TEST(VolumeLockAnswers, TheBusyProcessQueryMayFail) {
  Rig rig;
  rig.Bind();
  // Makes the volume's query for the processes that keep it busy fail. The host must still be
  // asked once, and its answer 4 must still lead to the retry that succeeds.
  rig.volume->lockersError = Common::Error(COMMON_LINE_TAG, 0x120044, u"no process list");
  rig.volume->lockScript = {kRefused, 0};
  rig.host.answers = {4};
  EXPECT_EQ(CodeOf([&] { rig.portion->Lock(Access::kShared, true); }), 0u);
  EXPECT_EQ(rig.host.attempts, std::vector<uint32_t>{1});
  rig.portion->Lock(Access::kShared, false);
}

// Answer 2 holds for the rest of the process, so it is heard in a process of
// its own: later tests in this one still see volume lock failures.
int IgnoreAllFromNowOnCode() {
  {
    // This rig and its master are gone before the later rig is built, which shows that the setting
    // is tied to neither of them.
    Rig rig;
    rig.Bind();
    rig.volume->lockScript = {kRefused, kRefused};
    rig.host.answers = {2};
    rig.portion->Lock(Access::kShared, true);
    // Each check has its own return code from 2 to 5, so the exit status of the process tells
    // which one failed.
    if (!Fdisk::VolumeLocking::IgnoresLockErrors()) return 2;
    // The retry after the answer called the volume again, and its failure
    // counted as success.
    if (rig.volume->calls.size() != 2 || rig.host.attempts.size() != 1) return 3;
    if (rig.Locker().GetSharedCount() != 1) return 4;
    rig.portion->Lock(Access::kShared, false);
  }
  // Any later portion's failures are ignored without asking.
  Rig later;
  later.Bind();
  later.volume->lockScript = {kRefused};
  // Answer 0 would turn the refusal into an error if the host were asked, so a lock that succeeds
  // with no recorded attempt shows that the question was skipped.
  later.host.answers = {0};
  later.portion->Lock(Access::kExclusive, true);
  if (later.host.attempts.size() != 0 || later.Locker().GetExclusiveCount() != 1) return 5;
  later.portion->Lock(Access::kExclusive, false);
  return 0;
}

// std::exit skips the destructors of the rigs, and their image folders
// with them, so the checks return their code first.
void IgnoreAllFromNowOn() { std::exit(IgnoreAllFromNowOnCode()); }

TEST(VolumeLockAnswersDeathTest, AnswerTwoIgnoresEveryLaterFailure) {
  // The threadsafe style starts the test program anew for the child instead of only forking it, so
  // the child does not depend on threads or state of the tests run before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IgnoreAllFromNowOn(), ::testing::ExitedWithCode(0), "");
  // The setting was made in the child process, so this one must still report lock failures.
  EXPECT_FALSE(Fdisk::VolumeLocking::IgnoresLockErrors());
}

}  // namespace
