// Disk lockers over disk devices whose locks are fakes that count their
// calls and refuse on demand, with the host's lock question answered from a
// script; their guards and holders; the apply step after a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/device_kinds.h"
#include "engine/operations/disk_locker.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/platform/mock/mock_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WiseObject;
using Fdisk::Operations::DiskLocker;
using MockTest::DebugLines;

// The cases use it only as "not zero": what is compared is whether the lock failed, not the code
// itself.
constexpr uint32_t kRefused = 0x120005;
constexpr uint32_t kStuck = 0x120009;

// Three disk devices of ascending ids, each over its own fake lock.
struct LockRig {
  // Declared first and so destroyed last, after the sector readers that work on files inside it.
  TestSupport::TempDir dir{"corvane-lockers"};
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get(), u"local")};
  // The devices get a plain pointer to this host, so it is declared ahead of them and outlives
  // them.
  Fakes::ScriptedLockHost host;
  // AttachDisk is given weak references only. These two lists are what keeps the locks and sector
  // readers alive while the devices use them.
  std::vector<WiseObject<Fakes::FakeLockableDisk>> locks;
  std::vector<WiseObject<Fdisk::SimpleDisk>> sectors;
  std::vector<WiseObject<Fdisk::DiskDeviceImpl>> devices;

  explicit LockRig(int count = 3) {
    stage->local = computer;
    for (int i = 0; i < count; ++i) AddDisk();
  }
  // The number of devices so far serves as the new disk's index, for the file's name as well as
  // for its BIOS number. It has to be read before the device is added to the list.
  void AddDisk() {
    const std::string path = dir / ("disk" + std::to_string(devices.size()));
    { std::ofstream(path, std::ios::binary); }
    // The file was just created empty; this stretches it to 1 MiB without writing any data.
    std::filesystem::resize_file(path, 1 << 20);
    sectors.emplace_back(new TestSupport::FileSimpleDisk(path));
    locks.emplace_back(new Fakes::FakeLockableDisk());
    WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(computer.get()));
    device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks.back()),
                       Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors.back()), &host,
                       0x80 + static_cast<int>(devices.size()));
    computer->AddDevice(device);
    devices.push_back(device);
  }
  uint32_t Id(size_t i) const { return devices[i]->GetId().GetNumber(); }
  // Hands the ids over out of order on purpose. It needs a rig of at least three disks.
  std::unique_ptr<DiskLocker> All() { return DiskLocker::Create(*computer, std::list<uint32_t>{Id(2), Id(0), Id(1)}); }
};

TEST(DiskLocker, LocksEachDiskOnceInAscendingIdAndUnlocksInTheSameOrder) {
  LockRig rig;
  // Given out of order and twice: each device once, lowest id first.
  std::unique_ptr<DiskLocker> locker =
      DiskLocker::Create(*rig.computer, std::list<uint32_t>{rig.Id(2), rig.Id(0), rig.Id(2), rig.Id(1)});
  // A count of -1 refuses every attempt until it is reset, while a positive count refuses that
  // many times.
  rig.locks[1]->lockFailures = -1;
  EXPECT_EQ(locker->Lock().Code(), Fdisk::Locker::kErrLockFailed);
  // The first was taken and given back, the third never asked.
  EXPECT_EQ(rig.locks[0]->lockCalls, 1);
  EXPECT_EQ(rig.locks[0]->unlockCalls, 1);
  EXPECT_EQ(rig.locks[0]->holds, 0);
  EXPECT_EQ(rig.locks[2]->lockCalls, 0);

  rig.locks[1]->lockFailures = 0;
  ASSERT_EQ(locker->Lock().Code(), 0u);
  for (const auto& lock : rig.locks) EXPECT_EQ(lock->holds, 1);
  // Unlock stops at the first failure: the later devices stay locked.
  rig.locks[0]->unlockError = kStuck;
  // The failure is on the lowest id, which is asked first, so the other two are never reached.
  // Once it is cleared, a second Unlock starts over and frees all three.
  EXPECT_EQ(locker->Unlock().Code(), kStuck);
  EXPECT_EQ(rig.locks[1]->holds, 1);
  EXPECT_EQ(rig.locks[2]->holds, 1);
  rig.locks[0]->unlockError = 0;
  EXPECT_EQ(locker->Unlock().Code(), 0u);
  for (const auto& lock : rig.locks) EXPECT_EQ(lock->holds, 0);
}

TEST(DiskLocker, ARefusalAsksTheHostWhoseAnswerDecides) {
  struct Case {
    const char* what;
    int failures;
    // What the scripted host replies to each question: 3 has the lock tried again, 0 gives up.
    std::vector<int> answers;
    uint32_t code;
    int asked;
  };
  const Case cases[] = {
      {"try again, then the lock holds", 1, {3}, 0, 1},
      {"fail at once", -1, {0}, kRefused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LockRig rig;
    // The last device in id order refuses, so the other two are already locked by then and must be
    // rolled back if the host gives up.
    rig.locks[2]->lockFailures = c.failures;
    rig.host.answers.assign(c.answers.begin(), c.answers.end());
    std::unique_ptr<DiskLocker> locker = rig.All();
    const Common::Error locked = locker->Lock();
    EXPECT_EQ(locked.Failed(), c.code != 0) << locked.Code();
    EXPECT_EQ(static_cast<int>(rig.host.askedCodes.size()), c.asked);
    // The host is told the disk's BIOS number: 0x80 plus index 2 is 0x82.
    if (!rig.host.askedBiosNumbers.empty()) { EXPECT_EQ(rig.host.askedBiosNumbers.front(), 0x82); }
    const int held = c.code == 0 ? 1 : 0;
    for (const auto& lock : rig.locks) EXPECT_EQ(lock->holds, held);
  }
}

TEST(DiskLocker, EveryUnlockFailureOfTheRollbackIsChainedBehindTheRefusal) {
  LockRig rig;
  rig.locks[0]->unlockError = kStuck;
  // A different code from device 0's, so that the two failures can be told apart in the chain.
  rig.locks[1]->unlockError = kStuck + 1;
  rig.locks[2]->lockFailures = -1;
  rig.host.answers = {0};
  const Common::Error locked = rig.All()->Lock();
  ASSERT_TRUE(locked.Failed());
  // Both earlier devices were asked to give their locks back.
  EXPECT_EQ(rig.locks[0]->unlockCalls, 1);
  // Unlike Unlock, the rollback does not stop at the first failure: device 1 is asked although
  // device 0 refused.
  EXPECT_EQ(rig.locks[1]->unlockCalls, 1);
  std::vector<uint32_t> chain;
  for (Common::Error at = locked; !at.Empty(); at = at.Reason()) chain.push_back(at.Code());
  ASSERT_GE(chain.size(), 3u);
  // The refusal itself is in front, device 0's unlock failure comes next and device 1's closes the
  // chain.
  EXPECT_EQ(chain[1], kStuck);
  EXPECT_EQ(chain.back(), kStuck + 1);
}

TEST(DiskLocker, AnEmptySetAndADeviceOfAnotherKind) {
  LockRig rig(1);
  // Nothing to lock counts as success.
  EXPECT_EQ(DiskLocker::Create(*rig.computer, std::list<uint32_t>{})->Lock().Code(), 0u);
  // A missing member has no lock of its own: it is passed over.
  WiseObject<Fdisk::MissingDeviceImpl> missing(new Fdisk::MissingDeviceImpl(rig.computer.get(), 1, 0, Common::Guid()));
  rig.computer->AddDevice(missing);
  std::unique_ptr<DiskLocker> locker =
      DiskLocker::Create(*rig.computer, std::list<uint32_t>{missing->GetId().GetNumber(), rig.Id(0)});
  EXPECT_EQ(locker->Lock().Code(), 0u);
  EXPECT_EQ(rig.locks[0]->holds, 1);
  EXPECT_EQ(locker->Unlock().Code(), 0u);
  EXPECT_EQ(rig.locks[0]->holds, 0);
  // A device the computer does not hold is refused at creation.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] {
              DiskLocker::Create(*rig.computer, std::list<uint32_t>{Fdisk::NewInternalID().GetNumber()});
            }),
            Fdisk::Codes::kObjectNotFound);
}

TEST(DiskLocker, TheGuardThrowsARefusalAndOnlyLogsAFailedUnlock) {
  LockRig rig;
  std::unique_ptr<DiskLocker> locker = rig.All();
  rig.locks[1]->lockFailures = -1;
  rig.host.answers = {0};
  // The constructor throws, so the guard never exists and its destructor does not run. Whatever
  // had been locked is given back by Lock itself.
  EXPECT_NE(StageTests::FdiskErrorCode([&] { DiskLocker::Guard guard(*locker); }), 0u);
  rig.locks[1]->lockFailures = 0;

  DebugLines tap;
  {
    DiskLocker::Guard guard(*locker);
    for (const auto& lock : rig.locks) EXPECT_EQ(lock->holds, 1);
    // Set only after the guard has locked, so that the failure meets the destructor. A destructor
    // can't report it by throwing, which is why it ends up in the log.
    rig.locks[0]->unlockError = kStuck;
  }
  const std::vector<std::string> lines = tap.Starting("can not unlock");
  ASSERT_EQ(lines.size(), 1u);
  // The log prints the code with eight hex digits, so 0x120009 reads 0x00120009.
  EXPECT_NE(lines[0].find("0x00120009"), std::string::npos) << lines[0];
}

TEST(DiskLocker, TheHolderDisposesOfItsLocker) {
  LockRig rig;
  {
    // A holder without a locker is allowed. Its Unlock returns false, having nothing to unlock.
    DiskLocker::Holder empty{std::unique_ptr<DiskLocker>()};
    EXPECT_FALSE(empty.Unlock());
  }
  EXPECT_EQ(rig.locks[0]->lockCalls, 0);

  DebugLines tap;
  {
    // The holder takes over the locker and locks in its constructor.
    DiskLocker::Holder holder(rig.All());
    EXPECT_EQ(rig.locks[0]->holds, 1);
    rig.locks[0]->unlockError = kStuck;
    EXPECT_FALSE(holder.Unlock());
    // Kept: the destructor tries once more, and lets go after that.
  }
  // One line comes from the Unlock call and one from the destructor. Both attempts stop at device
  // 0, which makes the two unlock calls counted below.
  EXPECT_EQ(tap.Starting("can not unlock").size(), 2u);
  EXPECT_EQ(rig.locks[0]->unlockCalls, 2);

  rig.locks[0]->unlockError = 0;
  // Both unlocks failed, so the fake still counts a hold. It is cleared by hand before the next
  // locker is tried.
  rig.locks[0]->holds = 0;
  rig.locks[1]->lockFailures = -1;
  rig.host.answers = {0};
  EXPECT_NE(StageTests::FdiskErrorCode([&] { DiskLocker::Holder refused(rig.All()); }), 0u);
}

TEST(DiskLocker, AFailedApplyStepIsAWarningAndARestartNotAnError) {
  LockRig rig;
  rig.locks[1]->rereadError = 0x120007;
  const std::list<Fdisk::InternalID> ids{rig.devices[0]->GetId(), rig.devices[1]->GetId()};
  EXPECT_FALSE(rig.computer->IsRebootRequired());
  // The second device's reread fails, yet the result is a success. The trace it leaves is the
  // restart flag, which was still clear before the call.
  EXPECT_EQ(Fdisk::Operations::ApplyDeviceChangesById(*rig.computer, ids).Code(), 0u);
  EXPECT_EQ(rig.locks[0]->rereadCalls, 1);
  EXPECT_EQ(rig.locks[1]->rereadCalls, 1);
  EXPECT_TRUE(rig.computer->IsRebootRequired());
  // An id the computer does not hold ends the walk.
  EXPECT_EQ(Fdisk::Operations::ApplyDeviceChangesById(*rig.computer, {Fdisk::NewInternalID()}).Code(),
            Fdisk::Codes::kDeviceNotFound);
  // The same step for a single device, named by its handle and not by an id.
  EXPECT_EQ(Fdisk::Operations::ApplyDeviceChangesByDeviceHandle(*rig.computer, rig.devices[2]->GetHandle()).Code(),
            0u);
  EXPECT_EQ(rig.locks[2]->rereadCalls, 1);
}

}  // namespace
