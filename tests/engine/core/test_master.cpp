// The master object: refreshes and the refresh-disable guard, the stage
// registry, observers, the callback redirector and the master's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/platform/platform_computer.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fdisk::MasterImpl;
using Fdisk::Stage;
using Fdisk::StageImpl;
using Fdisk::WiseObject;

// Long enough for a thread that is not blocked to get through.
constexpr std::chrono::milliseconds kSettle(150);

// A platform computer whose disk list is what a refresh of its computer
// reads, so the calls count refreshes that reached the real stage.
class CountingPlatform : public Fakes::FakePlatformComputer {
 public:
  Common::Error EnumerateDisks(std::vector<WiseObject<Fdisk::SimpleDisk>>& out) override {
    const int call = calls.fetch_add(1) + 1;
    if (hook) hook(call);
    return FakePlatformComputer::EnumerateDisks(out);
  }

  std::atomic<int> calls{0};
  std::function<void(int)> hook;
};

class RecordingMasterObserver : public Fdisk::MasterObserver {
 public:
  void OnRefresh() override { ++refreshes; }
  int refreshes = 0;
};

uint32_t MasterCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Fdisk::Error& error) {
    return error.Code();
  }
  return 0;
}

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::DestroyMaster();
    master = static_cast<MasterImpl*>(Fdisk::GetMaster());
    real = Fdisk::DynamicPointerCast<StageImpl>(master->GetRealStage());
    ASSERT_TRUE(real);
  }
  void TearDown() override {
    real.reset();
    Fdisk::DestroyMaster();
  }

  // A foreign computer on the real stage; the master's refresh reaches it.
  WiseObject<CountingPlatform> OpenForeign() {
    WiseObject<CountingPlatform> platform(new CountingPlatform());
    Stage::OpenResult opened = real->OpenForeignComputer(platform);
    EXPECT_EQ(opened.error.Code(), 0u);
    platform->calls = 0;
    return platform;
  }

  // What the stage's proxy does when one of its computers changes.
  void ReportRealStageChange() { real->Notify(&Fdisk::StageObserver::OnChanged, real->GetHandle()); }

  Fakes::ScopedFakeLocalPlatform localPlatform;
  MasterImpl* master = nullptr;
  WiseObject<StageImpl> real;
};

// --- refresh ----------------------------------------------------------------------

TEST_F(MasterTest, ChangeOfTheRealStageNeedsRefreshAndTellsEveryObserverOnce) {
  RecordingMasterObserver first, second;
  master->Attach(&first);
  master->Attach(&second);
  EXPECT_FALSE(master->IsRefreshNeeded());

  ReportRealStageChange();
  EXPECT_TRUE(master->IsRefreshNeeded());
  EXPECT_EQ(first.refreshes, 1);
  EXPECT_EQ(second.refreshes, 1);

  EXPECT_EQ(master->Refresh(nullptr).Code(), 0u);
  EXPECT_FALSE(master->IsRefreshNeeded());
  master->Detach(&first);
  master->Detach(&second);
}

TEST_F(MasterTest, ChangeOfAComputerReachesTheMasterThroughItsStage) {
  WiseObject<CountingPlatform> platform = OpenForeign();
  RecordingMasterObserver observer;
  master->Attach(&observer);
  platform->ReportChange();
  EXPECT_TRUE(master->IsRefreshNeeded());
  EXPECT_EQ(observer.refreshes, 1);
  master->Detach(&observer);
}

TEST_F(MasterTest, RefreshIsSkippedWhileAnotherThreadHoldsTheGuardAndRunsOnceItIsGone) {
  WiseObject<CountingPlatform> platform = OpenForeign();
  ReportRealStageChange();
  ASSERT_TRUE(master->IsRefreshNeeded());

  std::promise<void> held, release;
  std::thread holder([&] {
    MasterImpl::ScopedRefreshDisableGuard guard;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  EXPECT_EQ(master->Refresh(nullptr).Code(), 0u);
  EXPECT_EQ(platform->calls.load(), 0);
  EXPECT_TRUE(master->IsRefreshNeeded());

  release.set_value();
  holder.join();

  EXPECT_EQ(master->Refresh(nullptr).Code(), 0u);
  EXPECT_EQ(platform->calls.load(), 1);
  EXPECT_FALSE(master->IsRefreshNeeded());
}

TEST_F(MasterTest, TheThreadHoldingTheGuardMayRefreshItself) {
  WiseObject<CountingPlatform> platform = OpenForeign();
  ReportRealStageChange();
  MasterImpl::ScopedRefreshDisableGuard guard;
  EXPECT_EQ(master->Refresh(nullptr).Code(), 0u);
  EXPECT_EQ(platform->calls.load(), 1);
  EXPECT_FALSE(master->IsRefreshNeeded());
}

TEST_F(MasterTest, FailedRefreshReturnsItsErrorAndChangesDuringItStayNew) {
  WiseObject<CountingPlatform> platform = OpenForeign();
  const Common::Error failure(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter,
                              Common::Msg(Fdisk::Messages::kInvalidParameter));
  platform->enumerateError = failure;

  ReportRealStageChange();
  Common::Error returned = master->Refresh(nullptr);
  EXPECT_EQ(returned.Code(), Fdisk::Codes::kInvalidParameter);
  EXPECT_EQ(returned.Record(), failure.Record());  // the record itself, not wrapped
  EXPECT_FALSE(master->IsRefreshNeeded());

  // A change reported while the refresh runs counts as a new one.
  platform->enumerateError = Common::Error();
  platform->hook = [this](int) { ReportRealStageChange(); };
  ReportRealStageChange();
  EXPECT_EQ(master->Refresh(nullptr).Code(), 0u);
  EXPECT_TRUE(master->IsRefreshNeeded());
  platform->hook = nullptr;
}

TEST_F(MasterTest, ASecondRefreshWaitsForTheFirstInsteadOfSkipping) {
  WiseObject<CountingPlatform> platform = OpenForeign();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  platform->hook = [&](int call) {
    if (call == 1) {
      entered.set_value();
      released.wait();
    }
  };

  std::thread first([&] { EXPECT_EQ(master->Refresh(nullptr).Code(), 0u); });
  entered.get_future().wait();
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    EXPECT_EQ(master->Refresh(nullptr).Code(), 0u);
    secondDone = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(secondDone.load());

  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(platform->calls.load(), 2);
}

// --- stages ------------------------------------------------------------------------

TEST_F(MasterTest, NewMasterHasOnlyItsRealStage) {
  Fdisk::Master::StageHandleMap stages = master->GetStages();
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages.begin()->first, real->GetHandle());
  EXPECT_EQ(stages.begin()->second.Lock().get(), static_cast<Stage*>(real.get()));
  EXPECT_FALSE(real->IsVirtual());
  EXPECT_EQ(master->GetRealStageWeak().Lock().get(), static_cast<Stage*>(real.get()));
  EXPECT_EQ(MasterImpl::Instance(), master);
  EXPECT_EQ(&master->GetCallbacks(), &master->GetCallbacks());
  EXPECT_NE(master->GetPlatformComputer(), nullptr);
  EXPECT_EQ(master->GetPlatformComputer(), Fakes::ScopedFakeLocalPlatform::LastLocal());
}

TEST_F(MasterTest, VirtualStagesAndClonesAreRegisteredByHandle) {
  WiseObject<Stage> planning = master->CreateVirtualStage(1);
  WiseObject<Stage> checking = master->CreateVirtualStage(0);
  WiseObject<Stage> clone = planning->Clone();
  ASSERT_TRUE(planning && checking && clone);
  EXPECT_EQ(planning->GetMode(), 1u);
  EXPECT_EQ(checking->GetMode(), 0u);
  EXPECT_EQ(clone->GetMode(), 1u);

  Fdisk::Master::StageHandleMap stages = master->GetStages();
  EXPECT_EQ(stages.size(), 4u);
  for (const WiseObject<Stage>& stage : {WiseObject<Stage>(real), planning, checking, clone}) {
    auto it = stages.find(stage->GetHandle());
    ASSERT_NE(it, stages.end());
    EXPECT_EQ(it->second.Lock().get(), stage.get());
  }
  const auto id = Fdisk::DynamicPointerCast<StageImpl>(clone)->GetId();
  EXPECT_EQ(MasterImpl::FindStage(id).Lock().get(), clone.get());
  EXPECT_EQ(Fdisk::FindStageByHandle(clone->GetHandle()).Lock().get(), clone.get());
}

TEST_F(MasterTest, ExpiredStageIsFoundEmptyUntilTheNextRegistrationPurgesIt) {
  WiseObject<Stage> stage = master->CreateVirtualStage(1);
  const Fdisk::InternalID id = Fdisk::DynamicPointerCast<StageImpl>(stage)->GetId();
  stage.reset();

  Fdisk::WeakObject<Stage> found = MasterImpl::FindStage(id);
  EXPECT_NE(found.Block(), nullptr);
  EXPECT_EQ(found.UnsafeGet(), nullptr);
  EXPECT_FALSE(found.Lock());

  // Listing the stages locks every entry; the expired one fails it.
  try {
    master->GetStages();
    ADD_FAILURE() << "GetStages succeeded over an expired stage";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::Codes::kWeakPtrExpired);
  }

  WiseObject<Stage> next = master->CreateVirtualStage(1);
  EXPECT_EQ(MasterCode([&] { MasterImpl::FindStage(id); }), Fdisk::Codes::kStageNotFound);
  EXPECT_EQ(master->GetStages().size(), 2u);
}

TEST_F(MasterTest, UnknownStagesAreNotFound) {
  EXPECT_EQ(MasterCode([] { MasterImpl::FindStage(Fdisk::InternalID(0xFFFFFFF0u)); }),
            Fdisk::Codes::kStageNotFound);
  EXPECT_EQ(MasterCode([] { Fdisk::FindStageByHandle(Fdisk::ObjectHandle()); }),
            Fdisk::Codes::kStageNotFound);
}

TEST_F(MasterTest, CreatingAStageWaitsWhileAnotherThreadHoldsTheGuard) {
  std::promise<void> held, release;
  std::thread holder([&] {
    MasterImpl::ScopedRefreshDisableGuard guard;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  std::atomic<bool> created{false};
  WiseObject<Stage> stage;
  std::thread creator([&] {
    stage = master->CreateVirtualStage(1);
    created = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(created.load());

  release.set_value();
  holder.join();
  creator.join();
  EXPECT_TRUE(created.load());
  EXPECT_TRUE(stage);
}

// --- lifetime ------------------------------------------------------------------------

TEST_F(MasterTest, LookupsWithoutAMaster) {
  real.reset();
  Fdisk::DestroyMaster();
  ASSERT_EQ(MasterImpl::Instance(), nullptr);

  EXPECT_EQ(MasterCode([] { MasterImpl::FindStage(Fdisk::InternalID(1)); }), Fdisk::Codes::kStageNotFound);
  EXPECT_EQ(MasterImpl::Instance(), nullptr);

  {
    MasterImpl::ScopedRefreshDisableGuard guard;
    EXPECT_EQ(guard.GetTarget(), nullptr);
  }

  // Looking a stage up by handle makes the master first.
  EXPECT_EQ(MasterCode([] { Fdisk::FindStageByHandle(Fdisk::ObjectHandle()); }), Fdisk::Codes::kStageNotFound);
  EXPECT_NE(MasterImpl::Instance(), nullptr);
}

TEST_F(MasterTest, DestroyWaitsForOtherThreadsGuardsAndANewMasterFollows) {
  const Fdisk::InternalID oldRealId = real->GetId();
  real.reset();

  std::promise<void> held, release;
  std::thread holder([&] {
    MasterImpl::ScopedRefreshDisableGuard guard;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    Fdisk::DestroyMaster();
    destroyed = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(destroyed.load());
  EXPECT_NE(MasterImpl::Instance(), nullptr);

  release.set_value();
  holder.join();
  destroyer.join();
  EXPECT_EQ(MasterImpl::Instance(), nullptr);

  Fdisk::Master* fresh = Fdisk::GetMaster();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(MasterImpl::Instance(), fresh);
  EXPECT_NE(Fdisk::DynamicPointerCast<StageImpl>(fresh->GetRealStage())->GetId(), oldRealId);
  EXPECT_FALSE(fresh->IsRefreshNeeded());
}

TEST_F(MasterTest, ConcurrentFirstCallsMakeOneMaster) {
  real.reset();
  Fdisk::DestroyMaster();
  std::vector<Fdisk::Master*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = Fdisk::GetMaster(); });
  for (std::thread& thread : threads) thread.join();
  for (Fdisk::Master* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(MasterImpl::Instance(), seen[0]);
}

TEST_F(MasterTest, GuardOfTheDestroyingThreadOutlivesTheMasterSafely) {
  real.reset();
  MasterImpl::ScopedRefreshDisableGuard guard;
  ASSERT_NE(guard.GetTarget(), nullptr);
  // The thread's own shared hold does not keep it from destroying.
  Fdisk::DestroyMaster();
  EXPECT_EQ(MasterImpl::Instance(), nullptr);
}

TEST_F(MasterTest, RealStageKeptBeyondTheMasterNoLongerNamesItsObserver) {
  WiseObject<StageImpl> kept = real;
  real.reset();
  EXPECT_EQ(kept->Size(), 1u);
  Fdisk::DestroyMaster();
  EXPECT_EQ(kept->Size(), 0u);
  // Would reach the deleted observer without the detach.
  kept->Notify(&Fdisk::StageObserver::OnChanged, kept->GetHandle());
  kept.reset();
}

// --- interaction callbacks ---------------------------------------------------------------

// The question records belong to the device layer; the redirector only
// passes them on, so a stand-in address serves.
alignas(16) unsigned char gRecord[64];
const auto& kDeviceLock = *reinterpret_cast<const Fdisk::Callback::DeviceLockErrorInfo*>(gRecord);
const auto& kVolumeLock = *reinterpret_cast<const Fdisk::Callback::VolumeLockErrorInfo*>(gRecord);
const auto& kDeviceIO = *reinterpret_cast<const Fdisk::Callback::DeviceIOErrorInfo*>(gRecord);

class RecordingBundle : public Fdisk::CallbacksBundle {
 public:
  explicit RecordingBundle(bool answer) : answer(answer) {}
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    return Ask(&info);
  }
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo& info) override {
    return Ask(&info);
  }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo& info) override { return Ask(&info); }

  bool Ask(const void* info) {
    ++asked;
    sameRecord = sameRecord && info == gRecord;
    if (during) during();
    return answer;
  }

  bool answer;
  int asked = 0;
  bool sameRecord = true;
  std::function<void()> during;
};

TEST_F(MasterTest, RedirectorAsksTheThreadsHandlersInOrderUntilOneAnswers) {
  Fdisk::CallbacksBundle& redirector = master->GetCallbacks();
  EXPECT_FALSE(redirector.OnDeviceLockError(kDeviceLock));

  RecordingBundle x(false), y(true), z(true);
  master->AddCallbacks(&x);
  master->AddCallbacks(&y);
  master->AddCallbacks(&z);
  EXPECT_TRUE(redirector.OnDeviceLockError(kDeviceLock));
  EXPECT_TRUE(redirector.OnVolumeLockError(kVolumeLock));
  EXPECT_TRUE(redirector.OnDeviceIOError(kDeviceIO));
  EXPECT_EQ(x.asked, 3);
  EXPECT_EQ(y.asked, 3);
  EXPECT_EQ(z.asked, 0);
  EXPECT_TRUE(x.sameRecord && y.sameRecord);

  master->RemoveCallbacks(&y);
  master->RemoveCallbacks(&z);
  EXPECT_FALSE(redirector.OnDeviceIOError(kDeviceIO));
  EXPECT_EQ(x.asked, 4);
  master->RemoveCallbacks(&x);
}

TEST_F(MasterTest, BundleAddedTwiceIsRemovedWhollyAndNullEntriesAreSkipped) {
  RecordingBundle x(false);
  master->AddCallbacks(&x);
  master->AddCallbacks(&x);
  master->AddCallbacks(nullptr);
  EXPECT_FALSE(master->GetCallbacks().OnVolumeLockError(kVolumeLock));
  EXPECT_EQ(x.asked, 2);

  master->RemoveCallbacks(&x);
  master->RemoveCallbacks(nullptr);
  EXPECT_FALSE(master->GetCallbacks().OnVolumeLockError(kVolumeLock));
  EXPECT_EQ(x.asked, 2);
}

TEST_F(MasterTest, AThreadSeesOnlyItsOwnHandlers) {
  RecordingBundle other(true);
  std::promise<void> added, asked, release;
  bool otherAnswer = false;
  std::thread thread([&] {
    master->AddCallbacks(&other);
    added.set_value();
    asked.get_future().wait();
    otherAnswer = master->GetCallbacks().OnDeviceLockError(kDeviceLock);
    master->RemoveCallbacks(&other);
  });
  added.get_future().wait();
  EXPECT_FALSE(master->GetCallbacks().OnDeviceLockError(kDeviceLock));
  EXPECT_EQ(other.asked, 0);
  asked.set_value();
  thread.join();
  EXPECT_TRUE(otherAnswer);
  EXPECT_EQ(other.asked, 1);
}

TEST_F(MasterTest, HandlersMayChangeTheRegistrationsWhileAsked) {
  RecordingBundle x(false), y(true);
  x.during = [&] { master->RemoveCallbacks(&x); };
  master->AddCallbacks(&x);
  master->AddCallbacks(&y);
  // The walk runs on a copy: y is still asked after x left.
  EXPECT_TRUE(master->GetCallbacks().OnDeviceIOError(kDeviceIO));
  EXPECT_EQ(y.asked, 1);
  EXPECT_TRUE(master->GetCallbacks().OnDeviceIOError(kDeviceIO));
  EXPECT_EQ(x.asked, 1);
  EXPECT_EQ(y.asked, 2);
  master->RemoveCallbacks(&y);
}

}  // namespace
