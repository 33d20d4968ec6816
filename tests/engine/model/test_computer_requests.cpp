// Requests to the local computer, its platform notifications and its
// dependence on the master, over the fake platform computer.
#include <gtest/gtest.h>

#include <memory>

#include "engine/core/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/computer_requests.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fdisk::WiseObject;

class CountingObserver : public Fdisk::ComputerObserver {
 public:
  void OnChanged(const Fdisk::ObjectHandle& handle) override {
    ++calls;
    last = handle;
  }
  int calls = 0;
  Fdisk::ObjectHandle last;
};

// A request of a kind no computer knows: it visits nothing.
class UnknownRequest : public Fdisk::ComputerIoctlBase {};

class LocalComputerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::DestroyMaster();
    fakes_.reset(new Fakes::ScopedFakeLocalPlatform());
    master_ = Fdisk::GetMaster();
    platform_ = Fakes::ScopedFakeLocalPlatform::LastLocal();
    ASSERT_NE(platform_, nullptr);
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }
  void TearDown() override {
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  std::unique_ptr<Fakes::ScopedFakeLocalPlatform> fakes_;
  Fdisk::Master* master_ = nullptr;
  Fakes::FakePlatformComputer* platform_ = nullptr;
  WiseObject<Fdisk::StageImpl> real_;
};

TEST_F(LocalComputerRequests, RequestsAnswerWithoutAVolumeToFind) {
  WiseObject<Fdisk::LocalComputerImpl> local(new Fdisk::LocalComputerImpl(*real_));
  UnknownRequest unknown;
  EXPECT_EQ(local->Ioctl(&unknown).Code(), 0x100404u);
  // The fake platform, like Linux, serves no request.
  Fdisk::GetVolumeByParams byParams(1, 2, u"volume");
  EXPECT_EQ(local->Ioctl(&byParams).Code(), 0x100401u);
  EXPECT_FALSE(byParams.GetResult().IsValid());
  Fdisk::Platform::GetVolumeByParams platformRequest(1, 2, u"volume");
  EXPECT_EQ(local->PlatformIoctl(platformRequest).Code(), 0x100401u);
}

TEST_F(LocalComputerRequests, PlatformNotificationsReachTheComputerObservers) {
  WiseObject<Fdisk::LocalComputerImpl> local(new Fdisk::LocalComputerImpl(*real_));
  CountingObserver observer;
  local->Attach(&observer);
  platform_->NotifyDisksChanged();
  EXPECT_EQ(observer.calls, 1);
  EXPECT_EQ(observer.last, local->GetHandle());
  local->Detach(&observer);
}

TEST_F(LocalComputerRequests, WithoutAMasterThereIsNoLocalComputer) {
  real_.reset();
  Fdisk::DestroyMaster();
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Fdisk::LocalComputerImpl local(*stage); }), 0x10047Fu);
}

}  // namespace
