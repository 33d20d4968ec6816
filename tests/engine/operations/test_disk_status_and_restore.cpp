// The change of a disk's online status over a fake computer with the
// operating-system objects of both stages, and the System Restore switch
// over fake platform volumes: the error chains of both operations.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "boot/os/os_objects.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/device_kinds.h"
#include "engine/model/disk.h"
#include "engine/model/os_manager.h"
#include "engine/operations/framework_operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Bag = Fdisk::NamedVars::VarContainer;
using OperationsTesting::Chain;
using OperationsTesting::RecordingObserver;

constexpr uint32_t kWindows7 = 20;

// A disk whose SetOnline touches no device: it logs the request and answers with the scripted
// code, so a test can tell whether the operation reached the disk at all.
class ScriptedDisk : public Fdisk::DiskImpl {
 public:
  using DiskImpl::DiskImpl;
  Common::Error SetOnline(bool online) override {
    // Logged before the refusal is looked at, so a refused request still counts as asked.
    asked.push_back(online);
    return refusal == 0 ? Common::Error() : Common::Error(COMMON_LINE_TAG, refusal, u"Cannot make online missing disks.");
  }
  std::vector<bool> asked;
  // Zero stands for success. Another value becomes the code of the returned error, which the tests
  // then look for as the inner link of the chain.
  uint32_t refusal = 0;
};

class DiskStatus : public ::testing::Test {
 protected:
  // The order matters: the computer is built on the stage, the disk on the computer, and the
  // device on both. The stage must also hold the computer as its local one, since the operations
  // are given only a stage and a bag of ids.
  void SetUp() override {
    stage = StageTests::MakeTestStage();
    computer = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage.get()));
    stage->local = computer;
    disk = WiseObject<ScriptedDisk>(new ScriptedDisk(computer.get()));
    computer->AddDisk(disk);
    device = WiseObject<Fdisk::DeviceImpl>(
        new Fdisk::DiskDeviceImpl(computer.get(), Fdisk::WeakObject<Fdisk::DiskImpl>(disk), host));
    computer->AddDevice(device);
  }
  // Adds one system to the computer without designating it as the running one, so an operation
  // reaches it through the id in its bag.
  WiseObject<Fdisk::OperatingSystemImpl> AddSystem(bool virtualCopy) {
    const Fdisk::OperatingSystemDescription described(u"system", {Fdisk::InternalID(), u"\\windows"},
                                                      Fdisk::InternalID(), kWindows7, {}, false);
    WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemOfflineOsReal(computer.get(), described));
    // The copy replaces the described system before registration, so the manager and the caller
    // both get the virtual one and the first never enters the list.
    if (virtualCopy) system = system->CreateVirtual(computer.get());
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    return system;
  }
  // Builds a complete, valid request that the failure tests then damage in one place. A null
  // system leaves the system id out, which sends the operation to the designated system instead.
  Bag BagFor(const Fdisk::OperatingSystemImpl* system, bool online) {
    Bag bag;
    (void)bag.Set(Vars::ComputerID, computer->GetId());
    if (system != nullptr) (void)bag.Set(Vars::OperatingSystemID, system->GetId());
    (void)bag.Set(Vars::DeviceID, device->GetId());
    (void)bag.Set(Fdisk::FacadeKeys::DiskOnlineStatus, online);
    return bag;
  }

  // Declared first and therefore destroyed last, after the device that was constructed with it.
  RecordingObserver host;
  WiseObject<StageTests::TestStage> stage;
  WiseObject<Fakes::FakeComputer> computer;
  WiseObject<ScriptedDisk> disk;
  WiseObject<Fdisk::DeviceImpl> device;
};


TEST_F(DiskStatus, TheRealStageRecordsAndAsksTheDiskAndPassesItsRefusalOn) {
  const WiseObject<Fdisk::OperatingSystemImpl> system = AddSystem(false);
  RecordingObserver observer;
  Ops::ChangeDiskOnlineStatusImpl offline(*stage, BagFor(system.get(), false), &observer, Ops::kRealStageKind);
  ASSERT_EQ(offline.Execute().Code(), 0u);
  EXPECT_EQ(disk->asked, std::vector<bool>{false});
  // One run raises exactly one event, whatever it had to change.
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 34u);
  EXPECT_FALSE(system->IsDiskOnline(*disk));
  // The same status again leaves one record.
  Ops::ChangeDiskOnlineStatusImpl again(*stage, BagFor(system.get(), false), nullptr, Ops::kRealStageKind);
  ASSERT_EQ(again.Execute().Code(), 0u);
  // The list holds recorded statuses, not disks that are online: the disk was recorded as offline,
  // and the size is still 1. A second entry would mean that the repeated change was appended
  // instead of replacing the first.
  EXPECT_EQ(system->GetDisksOnline().size(), 1u);

  // Set only now, so the two earlier runs succeed and this one fails in the disk itself. The chain
  // then shows the operation's code outside and the disk's own code inside.
  disk->refusal = 0x10C004;
  Ops::ChangeDiskOnlineStatusImpl online(*stage, BagFor(system.get(), true), nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(online.Execute()), (std::vector<uint32_t>{0x103036, 0x10C004}));
  EXPECT_EQ(online.GetStartedText(), u"The change online/offline disk status operation started");
}

TEST_F(DiskStatus, WithoutANamedSystemTheRunningOneIsTakenAndKeptForTheRun) {
  // A bystander, added before the running system. Its empty list at the end shows that the
  // operation followed the designation and did not take the first system it found.
  const WiseObject<Fdisk::OperatingSystemImpl> offline = AddSystem(false);
  const Fdisk::OperatingSystemDescription described(u"running", {Fdisk::InternalID(), u"\\windows"},
                                                    Fdisk::InternalID(), kWindows7, {}, false);
  const WiseObject<Fdisk::OperatingSystemImpl> running(
      new Fdisk::OperatingSystemActiveOsReal(computer.get(), described));
  computer->GetOSManagerImpl().AddOperatingSystem(running);
  // Adding a system is not enough to make it the default; this designation is what a bag without a
  // system id falls back on.
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(running);

  Ops::ChangeDiskOnlineStatusImpl change(*stage, BagFor(nullptr, false), nullptr, Ops::kRealStageKind);
  ASSERT_EQ(change.Execute().Code(), 0u);
  EXPECT_EQ(disk->asked, std::vector<bool>{false});
  EXPECT_EQ(running->GetDisksOnline().size(), 1u);
  EXPECT_FALSE(running->IsDiskOnline(*disk));
  EXPECT_TRUE(offline->GetDisksOnline().empty());
}

TEST_F(DiskStatus, AVirtualSystemRecordsOnly) {
  const WiseObject<Fdisk::OperatingSystemImpl> system = AddSystem(true);
  // The refusal works as a tripwire: if the virtual run did ask the disk, Execute would fail with
  // this code.
  disk->refusal = 0x10C004;
  Ops::ChangeDiskOnlineStatusImpl online(*stage, BagFor(system.get(), false), nullptr, Ops::kVirtualStageKind);
  ASSERT_EQ(online.Execute().Code(), 0u);
  EXPECT_TRUE(disk->asked.empty());
  EXPECT_FALSE(system->IsDiskOnline(*disk));
}

TEST_F(DiskStatus, TheChecksAndTheRunWrapTheirCauses) {
  // No system at all: the pre-check cannot take the online one.
  Ops::ChangeDiskOnlineStatusImpl none(*stage, BagFor(nullptr, true), nullptr, Ops::kRealStageKind);
  // This has to run before AddSystem below, while the computer still has no system to fall back
  // on.
  EXPECT_EQ(Chain(none.Execute()), (std::vector<uint32_t>{0x103036, 0x101C0F}));

  const WiseObject<Fdisk::OperatingSystemImpl> system = AddSystem(false);
  // Starts from a complete bag and removes one key, so the inner code can only come from the
  // absent status.
  Bag missing = BagFor(system.get(), true);
  (void)missing.Erase(Fdisk::FacadeKeys::DiskOnlineStatus.GetName());
  Ops::ChangeDiskOnlineStatusImpl noStatus(*stage, missing, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(noStatus.Execute()), (std::vector<uint32_t>{0x103036, 0x101C03}));

  Bag noDevice = BagFor(system.get(), true);
  (void)noDevice.Set(Vars::DeviceID, Fdisk::InternalID(999999));
  Ops::ChangeDiskOnlineStatusImpl unknown(*stage, noDevice, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(unknown.Execute()), (std::vector<uint32_t>{0x103036, 0x10047F}));
  EXPECT_TRUE(disk->asked.empty());
}

// An observer whose answer to the event is a thrown error.
class ThrowingObserver : public RecordingObserver {
 public:
  // Throws instead of returning an answer, so the operation has to turn an exception from its
  // caller into an ordinary error chain. The base class records nothing here, as its OnEvent is
  // not called.
  uint32_t OnEvent(uint32_t, const Bag&, Bag&) override {
    throw Common::Error(COMMON_LINE_TAG, 0x100C0A, u"refused by the caller");
  }
};

TEST_F(DiskStatus, EveryFailureOfTheRunComesWrappedOnce) {
  const WiseObject<Fdisk::OperatingSystemImpl> system = AddSystem(false);
  // The raid device is added to the computer, so its id is found. The run then fails because the
  // device is no disk, with a different code from that of an id nobody holds.
  const WiseObject<Fakes::FakeRaidDevice> raid(new Fakes::FakeRaidDevice(computer.get(), Fakes::Extents()));
  computer->AddDevice(raid);
  ThrowingObserver refusing;
  struct Case {
    const char* what;
    std::function<void(Bag&)> edit;
    Ops::Observer* observer;
    std::vector<uint32_t> chain;
  };
  // In the row with the wrong type the key is erased and set again under the same name as an
  // int32_t, so the status is present and only its type is wrong.
  const std::vector<Case> cases{
      {"a computer the stage does not hold", [](Bag& b) { (void)b.Set(Vars::ComputerID, Fdisk::InternalID(987654)); },
       nullptr, {0x103036, 0x101C05}},
      {"a device that is not a disk", [&](Bag& b) { (void)b.Set(Vars::DeviceID, raid->GetId()); }, nullptr,
       {0x103036, 0x101C06}},
      {"a status that is not a bool",
       [](Bag& b) {
         (void)b.Erase("DiskOnlineStatus");
         (void)b.Set(Fdisk::NamedVars::VarKey<int32_t>("DiskOnlineStatus"), 1);
       }, nullptr,
       {0x103036, 0x100802}},
      {"an observer that refuses the event", [](Bag&) {}, &refusing, {0x103036, 0x100C0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bag for each row keeps one row's damage out of the next.
    Bag bag = BagFor(system.get(), true);
    c.edit(bag);
    Ops::ChangeDiskOnlineStatusImpl change(*stage, bag, c.observer, Ops::kRealStageKind);
    EXPECT_EQ(Chain(change.Execute()), c.chain);
  }
  // This covers the refusing observer too: the event is raised before the disk is asked, so a
  // caller's refusal leaves the disk as it was.
  EXPECT_TRUE(disk->asked.empty());
}

}  // namespace
