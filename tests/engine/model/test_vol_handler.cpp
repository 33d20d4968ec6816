// The volume handler a system gives out for a portion of an sfdisk image:
// the device, the missing platform volume, the letter and mount points as
// of the last refresh, the portion's write lock, and a portion gone from
// the model.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "engine/model/os_manager.h"
#include "engine/model/vol_handler.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/portion_testing.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"
#include "tests/support/scratch_disk.h"

namespace VolHandlerTests {

using Fdisk::OperatingSystemImpl;
using Fdisk::PortionImpl;
using Fdisk::VolHandler;
using Fdisk::WiseObject;
using PortionTesting::MbrImage;
using PortionTesting::RealLocker;
using TestSupport::CodeOf;

constexpr uint32_t kWindows7 = 20;

Fdisk::OperatingSystemDescription Described() {
  return Fdisk::OperatingSystemDescription(u"system", {Fdisk::InternalID(), u"\\windows"}, Fdisk::InternalID(),
                                           kWindows7, {}, false);
}

class VolHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = StageTests::MakeTestStage();
    computer_ = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage_.get()));
    disk_.reset(new TestSupport::FileSimpleDisk(image_.path, TestSupport::ScratchDisk(512)));
    portion_ = PortionTesting::PortionOver(computer_.get(), disk_, MbrImage::kSecondStart, MbrImage::kSecondCount);
    computer_->AddPortion(portion_);
    storage_ = WiseObject<Fakes::MapStorage>(new Fakes::MapStorage());
    system_ = WiseObject<OperatingSystemImpl>(new OperatingSystemImpl(computer_.get(), Described()));
    system_->SetMountPointStorage(storage_);
  }

  MbrImage image_;
  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fakes::FakeComputer> computer_;
  WiseObject<Fdisk::SimpleDisk> disk_;
  WiseObject<PortionImpl> portion_;
  WiseObject<Fakes::MapStorage> storage_;
  WiseObject<OperatingSystemImpl> system_;
};

TEST_F(VolHandlerTest, AnswersTheDeviceAndTheMountPointsOfTheLastRefreshWithoutAVolume) {
  struct Case {
    const char* what;
    Fakes::MountPoints points;
    char letter;
  };
  const Case cases[] = {
      {"no mount point", {}, 0},
      {"only paths", Fakes::Points({u"C:\\mnt\\data\\", u"D:\\store\\"}), 0},
      {"a letter beside a path", Fakes::Points({u"C:\\mnt\\data\\", u"F:\\"}), 'F'},
      {"two letters: the first in order", Fakes::Points({u"G:\\", u"E:\\"}), 'E'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->points[portion_->GetId()] = c.points;
    const WiseObject<VolHandler> handler = system_->CreateVolHandler(portion_->GetHandle());
    ASSERT_TRUE(handler);
    // No platform volume: no word and no parameter, the system's letter all
    // the same.
    EXPECT_EQ(handler->GetVolumeHandle(), 0u);
    EXPECT_TRUE(handler->GetVolumeParam().empty());
    EXPECT_EQ(handler->GetLetter(), c.letter);
    EXPECT_EQ(handler->GetMountPoints(), c.points);
    EXPECT_EQ(handler->GetPortionHandle(), portion_->GetHandle());
    const VolHandler::Reserved reserved = handler->GetReserved();
    EXPECT_EQ(reserved.words[0] | reserved.words[1] | reserved.words[2], 0u);
    const WiseObject<Fdisk::SimpleDisk> device = handler->GetDisk();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetSectorSize(), 512u);
    EXPECT_EQ(device->GetMaxAbsSector(), MbrImage::kSecondCount - 1);

    // What the storage says later is seen only after a refresh.
    storage_->points[portion_->GetId()] = Fakes::Points({u"Z:\\"});
    EXPECT_EQ(handler->GetMountPoints(), c.points);
    handler->Refresh();
    EXPECT_EQ(handler->GetMountPoints(), Fakes::Points({u"Z:\\"}));
    EXPECT_EQ(handler->GetLetter(), 'Z');
  }
  // A handle of no portion.
  EXPECT_EQ(CodeOf([&] { system_->CreateVolHandler(Fdisk::ObjectHandle()); }), 0x101C09u);
  EXPECT_EQ(CodeOf([&] { system_->CreateVolHandler(computer_->GetHandle()); }), 0x101C09u);
  // A system no strong reference holds has no self to hand to a handler.
  OperatingSystemImpl unheld(computer_.get(), Described());
  EXPECT_EQ(CodeOf([&] { unheld.CreateVolHandler(portion_->GetHandle()); }), 0x100C01u);
  // One whose self reference names another system hands out no handler.
  unheld.AcceptOwner(system_, system_.get());
  EXPECT_EQ(CodeOf([&] { unheld.CreateVolHandler(portion_->GetHandle()); }), 0x10047Fu);
}

// The volume refuses the lock: the handler answers the refusal and keeps
// the hold it had, or none.
TEST_F(VolHandlerTest, ARefusedLockKeepsTheHoldItHad) {
  const WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(portion_->GetSimpleDisk()));
  portion_->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  Fdisk::PortionImpl::Impl::Locker::Real& locker = RealLocker(*portion_);
  using Fdisk::VolumeLockType::ID;
  const WiseObject<VolHandler> handler = system_->CreateVolHandler(portion_->GetHandle());
  volume->lockScript = {0x100C0F};
  EXPECT_EQ(handler->Lock().Code(), 0x100C0Fu);
  EXPECT_EQ(locker.GetExclusiveCount(), 0);
  EXPECT_EQ(volume->Held(ID::Exclusive), 0);
  ASSERT_FALSE(handler->Lock().Failed());
  EXPECT_EQ(volume->Held(ID::Exclusive), 1);
  volume->lockScript = {0x100C0F};
  EXPECT_EQ(handler->Lock().Code(), 0x100C0Fu);
  EXPECT_EQ(locker.GetExclusiveCount(), 1) << "the hold it had stays";
  EXPECT_EQ(volume->Held(ID::Exclusive), 1);
  EXPECT_FALSE(handler->Unlock().Failed());
  EXPECT_EQ(locker.GetExclusiveCount(), 0);
  EXPECT_EQ(volume->Held(ID::Exclusive), 0);
  portion_->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
}

TEST_F(VolHandlerTest, HoldsOneWriteLockAtATimeUntilUnlockOrItsEnd) {
  Fdisk::PortionImpl::Impl::Locker::Real& locker = RealLocker(*portion_);
  {
    const WiseObject<VolHandler> handler = system_->CreateVolHandler(portion_->GetHandle());
    EXPECT_EQ(locker.GetExclusiveCount(), 0);
    ASSERT_FALSE(handler->Lock().Failed());
    EXPECT_EQ(locker.GetExclusiveCount(), 1);
    // The second lock replaces the first: one hold stays.
    ASSERT_FALSE(handler->Lock().Failed());
    EXPECT_EQ(locker.GetExclusiveCount(), 1);
    EXPECT_FALSE(handler->Unlock().Failed());
    EXPECT_EQ(locker.GetExclusiveCount(), 0);
    EXPECT_FALSE(handler->Unlock().Failed());
    EXPECT_EQ(locker.GetExclusiveCount(), 0);
    ASSERT_FALSE(handler->Lock().Failed());
    EXPECT_EQ(locker.GetExclusiveCount(), 1);
  }
  // The handler's end gives its hold back.
  EXPECT_EQ(locker.GetExclusiveCount(), 0);
}

TEST_F(VolHandlerTest, APortionGoneFromTheModelIsNoLongerLockedNorReached) {
  // A computer of its own, whose layout is cleared under the handler.
  const WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage_.get()));
  WiseObject<PortionImpl> portion =
      PortionTesting::PortionOver(computer.get(), disk_, MbrImage::kFirstStart, MbrImage::kFirstCount);
  computer->AddPortion(portion);
  WiseObject<OperatingSystemImpl> system(new OperatingSystemImpl(computer.get(), Described()));
  const WiseObject<VolHandler> handler = system->CreateVolHandler(portion->GetHandle());
  const Fdisk::WeakObject<PortionImpl> watched(portion);
  // The handler keeps neither the portion nor the system alive.
  portion = WiseObject<PortionImpl>();
  computer->ClearLayout();
  ASSERT_TRUE(watched.expired());
  const Common::Error locked = handler->Lock();
  EXPECT_EQ(locked.Code(), 0x100C08u);
  EXPECT_FALSE(handler->GetDisk());
  EXPECT_EQ(CodeOf([&] { handler->GetPortionHandle(); }), 0x100C01u);
  EXPECT_EQ(CodeOf([&] { handler->Refresh(); }), 0x100C01u);
  system = WiseObject<OperatingSystemImpl>();
  EXPECT_EQ(CodeOf([&] { handler->Refresh(); }), 0x100C01u);
  EXPECT_FALSE(handler->Unlock().Failed());
}

}  // namespace VolHandlerTests
