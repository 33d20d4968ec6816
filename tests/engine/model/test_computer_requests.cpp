// Requests to the local computer, its platform notifications and its
// dependence on the master, over the fake platform computer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/computer_foreign.h"
#include "engine/model/computer_requests.h"
#include "engine/model/portion.h"
#include "engine/platform/volume.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_volume.h"

namespace {

using Fdisk::WiseObject;

// The tests send requests and notifications through a computer whose platform is a fake and check
// the codes, handles and counts that come back. One fixture builds the local computer under a real
// master, which has to be created after the fake platform is in place. The other builds a computer
// directly over a platform that answers with a chosen word, and its portions carry volumes with
// words of their own. A volume request passes through both sides: the platform turns the
// parameters into a word, and the computer looks for the portion whose volume reports that word.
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
    // A master left over from an earlier test would not use the fake platform, so it is removed
    // first. The fakes are then installed before GetMaster builds a new one.
    Fdisk::DestroyMaster();
    fakes_.reset(new Fakes::ScopedFakeLocalPlatform());
    master_ = Fdisk::GetMaster();
    // This is fetched after the master has been made, and the check below stops the test if no
    // local platform exists by then.
    platform_ = Fakes::ScopedFakeLocalPlatform::LastLocal();
    ASSERT_NE(platform_, nullptr);
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
    ASSERT_TRUE(real_);
  }
  // Taken down in the reverse order of SetUp: the stage reference, then the master, and the fakes
  // last, so the master does not outlive the fakes it was built over.
  void TearDown() override {
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  std::unique_ptr<Fakes::ScopedFakeLocalPlatform> fakes_;
  // Not owned: the pointer is dangling once DestroyMaster has run.
  Fdisk::Master* master_ = nullptr;
  Fakes::FakePlatformComputer* platform_ = nullptr;
  WiseObject<Fdisk::StageImpl> real_;
};

TEST_F(LocalComputerRequests, RequestsAnswerWithoutAVolumeToFind) {
  WiseObject<Fdisk::LocalComputerImpl> local(new Fdisk::LocalComputerImpl(*real_));
  UnknownRequest unknown;
  // An unknown kind of request is answered with a returned code and does not throw.
  EXPECT_EQ(local->Ioctl(&unknown).Code(), 0x100404u);
  // The fake platform, like Linux, serves no request.
  Fdisk::GetVolumeByParams byParams(1, 2, u"volume");
  EXPECT_EQ(local->Ioctl(&byParams).Code(), 0x100401u);
  // The platform's refusal is passed on as it is, and the request is left without a valid handle.
  EXPECT_FALSE(byParams.GetResult().IsValid());
  // This is the platform's own request class, which shares its name with the one above. It goes
  // straight to the platform, without a search through the portions.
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
  // The observer lives on the stack and is destroyed before the computer, so it must be detached
  // while it still exists.
  local->Detach(&observer);
}

TEST_F(LocalComputerRequests, EveryPlatformNotificationButTheLastIsPassedOn) {
  WiseObject<Fdisk::LocalComputerImpl> local(new Fdisk::LocalComputerImpl(*real_));
  CountingObserver observer;
  local->Attach(&observer);
  // The passer is called directly, so notifications that the fake platform does not send can be
  // tried as well.
  Fdisk::PlatformChangePasser passer(local.get());
  using Notification = void (Fdisk::Platform::Computer::Observer::*)();
  struct Case {
    Notification notification;
    int calls;
  };
  const Case cases[] = {
      {&Fdisk::Platform::Computer::Observer::OnDisksChanged, 1},
      {&Fdisk::Platform::Computer::Observer::OnNotification3, 1},
      {&Fdisk::Platform::Computer::Observer::OnNotification4, 1},
      {&Fdisk::Platform::Computer::Observer::OnNotification5, 1},
      {&Fdisk::Platform::Computer::Observer::OnNotification6, 1},
      {&Fdisk::Platform::Computer::Observer::OnNotification7, 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // Each case counts from zero, so the expected number is that of a single notification.
    observer.calls = 0;
    // Called through a copy: GCC 12's -fsanitize=undefined miscompiles a
    // call through a member pointer read straight out of an array element
    // (it dispatches to the wrong slot).
    const Notification notification = cases[i].notification;
    (passer.*notification)();
    EXPECT_EQ(observer.calls, cases[i].calls) << "notification " << i + 1;
  }
  // `last` is not reset between the cases. The final notification is not passed on, so the handle
  // seen here comes from one before it.
  EXPECT_EQ(observer.last, local->GetHandle());
  local->Detach(&observer);
}

TEST_F(LocalComputerRequests, WithoutAMasterThereIsNoLocalComputer) {
  // The stage reference goes before the master, as in TearDown, which later repeats both steps
  // without harm.
  real_.reset();
  Fdisk::DestroyMaster();
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  // The constructor itself throws, so no local computer comes into being.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Fdisk::LocalComputerImpl local(*stage); }), 0x10047Fu);
}

// Names the volume whose parameter word is `word`, and records what it was
// asked.
class AnsweringPlatform : public Fakes::FakePlatformComputer {
 public:
  Common::Error Ioctl(Fdisk::Platform::IoctlPlatformBase& request) override {
    auto* byParams = dynamic_cast<Fdisk::Platform::GetVolumeByParams*>(&request);
    if (byParams == nullptr) return FakePlatformComputer::Ioctl(request);
    // The parameters are logged as text, for example 1/2/volume. Each character of the name is
    // narrowed to a char, so only plain ASCII names are logged unchanged.
    asked.push_back(std::to_string(byParams->GetFirst()) + "/" + std::to_string(byParams->GetSecond()) + "/" +
                    std::string(byParams->GetName().begin(), byParams->GetName().end()));
    byParams->SetResult(word);
    return Common::NoError;
  }
  uint32_t word = 0;
  std::vector<std::string> asked;
};

// A volume whose parameter word is `index`; with a `code` it cannot tell,
// as a planned volume cannot.
class IndexedVolume : public Fakes::ScriptedVolume {
 public:
  IndexedVolume(const Fdisk::WeakObject<Fdisk::SimpleDisk>& device, uint32_t index, uint32_t code)
      : ScriptedVolume(device), index_(index), code_(code) {}
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    auto* params = dynamic_cast<Fdisk::GetVolParams*>(&request);
    // Requests other than the one for parameters keep the scripted behaviour of the base class.
    if (params == nullptr) return ScriptedVolume::IOCTL(request);
    // The word is filled in either way: only the answer's code may count.
    params->SetIndex(index_);
    if (code_ != 0) return Common::Error(COMMON_LINE_TAG, code_, "cannot tell");
    return Common::NoError;
  }

 private:
  uint32_t index_;
  uint32_t code_;
};

// A real computer over the answering platform, its portions made by hand.
class VolumeByParams : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so stage_ and platform_ must stay
  // declared ahead of computer_, which is built from them.
  VolumeByParams()
      : computer_(new Fdisk::ForeignComputerImplReal(*stage_, WiseObject<Fdisk::Platform::Computer>(platform_))) {}
  // The computer goes first, then the volumes its portions refer to, then the devices those
  // volumes refer to, so nothing is destroyed while its user still exists.
  ~VolumeByParams() override {
    computer_.reset();
    volumes_.clear();
    devices_.clear();
  }

  WiseObject<Fdisk::PortionImpl> AddPortion() {
    WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(computer_.get(), false));
    computer_->AddPortion(portion);
    return portion;
  }
  // The portion refers to its volume weakly, and the volume is given only a weak reference to its
  // device. The two vectors keep both alive for as long as the fixture lives.
  WiseObject<Fdisk::PortionImpl> AddPortionWith(uint32_t index, uint32_t code = 0) {
    WiseObject<Fdisk::PortionImpl> portion = AddPortion();
    devices_.push_back(WiseObject<Fdisk::SimpleDisk>(new Fakes::FakeSimpleDisk()));
    volumes_.push_back(WiseObject<Fdisk::Volume>(
        new IndexedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(devices_.back()), index, code)));
    portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volumes_.back()));
    return portion;
  }

  WiseObject<StageTests::TestStage> stage_ = StageTests::MakeTestStage();
  WiseObject<AnsweringPlatform> platform_{new AnsweringPlatform()};
  WiseObject<Fdisk::ForeignComputerImplReal> computer_;
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices_;
  std::vector<WiseObject<Fdisk::Volume>> volumes_;
};

TEST_F(VolumeByParams, TheAnswerIsTheFirstPortionInIdOrderWhoseVolumeHasThePlatformsWord) {
  // With the platform's word at 5, the search passes a portion without a volume, one with word 3
  // and one with word 5 whose answer is an error. It stops at the fourth, and the fifth, which
  // would also match, is not the answer.
  AddPortion();
  AddPortionWith(3);
  AddPortionWith(5, 0x100C07);
  const WiseObject<Fdisk::PortionImpl> first = AddPortionWith(5);
  AddPortionWith(5);
  platform_->word = 5;
  Fdisk::GetVolumeByParams request(1, 2, u"volume");
  EXPECT_EQ(computer_->Ioctl(&request).Code(), 0u);
  EXPECT_EQ(request.GetResult(), first->GetHandle());
  // A single entry shows that the platform was asked once for the whole search and got the
  // caller's parameters unchanged.
  EXPECT_EQ(platform_->asked, std::vector<std::string>{"1/2/volume"});
}

TEST_F(VolumeByParams, APlatformWordNoVolumeHasIsAnInvalidParameter) {
  struct Case {
    const char* what;
    bool portions;
  };
  // Both cases share one computer, so the case without portions has to run first.
  for (const Case& k : {Case{"no portions", false}, Case{"other words only", true}}) {
    if (k.portions) {
      AddPortionWith(3);
      // This volume fills in the wanted word 9 but returns an error, so it must not count as a
      // match.
      AddPortionWith(9, 0x100C07);
    }
    platform_->word = 9;
    Fdisk::GetVolumeByParams request(1, 2, u"volume");
    // The platform did answer, but no portion fits its word. The lambda drops the returned error,
    // so the code seen here must have been thrown.
    EXPECT_EQ(StageTests::FdiskErrorCode([&] { computer_->Ioctl(&request); }), 0x100404u) << k.what;
    EXPECT_FALSE(request.GetResult().IsValid()) << k.what;
  }
}

}  // namespace
