// The move of a dynamic volume's subdisk over a fake computer whose
// dynamic-disk group answers scripted free regions and whose dynamic-disk
// driver refuses every change: the checks of the range, the target's group
// and its free space, and a refused move that gives the volume back. Over
// sfdisk images, a move the driver carries out: the systems' records follow
// the moved volume and a virtual move writes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/os/os_objects.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/operations/framework_operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/fakes/fake_volume.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Bag = Fdisk::NamedVars::VarContainer;
using Fakes::Points;
using OperationsTesting::Chain;
using OperationsTesting::RecordingObserver;

const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");

// A system that lets go of a portion's mount points when the computer
// takes the portion's volume away, as a system's records do.
class ReleasingSystem : public Fakes::FakeMountingSystem {
 public:
  using FakeMountingSystem::FakeMountingSystem;
  void ReleasePortion(Fdisk::PortionImpl& portion) override { points.erase(portion.GetHandle()); }
};

// A computer whose platform makes a volume with the mount points it is
// given, and counts the volumes it lets go of.
class VolumeComputer : public Fakes::FakeComputer {
 public:
  using FakeComputer::FakeComputer;
  Common::Error CreatePortionVolume(Fdisk::PortionImpl& portion, const Bag& parameters) override {
    const WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(portion.GetSimpleDisk()));
    volume->AssignMountPoints(parameters.GetOr(Fdisk::OperationKeys::SetMountPoints, Fakes::MountPoints()));
    made.push_back(volume);
    portion.SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    return Common::Error();
  }
  Common::Error ReleaseVolume(const Fdisk::WeakObject<Fdisk::Volume>&) override {
    ++released;
    return releaseError;
  }
  std::vector<WiseObject<Fakes::ScriptedVolume>> made;
  int released = 0;
  Common::Error releaseError;
};

// The running system, which gives the moved volume its mount points.
class MountingActiveOs : public Fakes::RecordingActiveOs {
 public:
  using RecordingActiveOs::RecordingActiveOs;
  Fakes::MountPoints GetMountPoints(const Fdisk::PortionImpl& portion) const override {
    const auto found = points.find(portion.GetId());
    return found == points.end() ? Fakes::MountPoints() : found->second;
  }
  std::map<Fdisk::InternalID, Fakes::MountPoints> points;
};

class Evacuate : public ::testing::Test {
 protected:
  void SetUp() override {
    stage = StageTests::MakeTestStage();
    computer = WiseObject<VolumeComputer>(new VolumeComputer(stage.get()));
    stage->local = computer;
    Fakes::LayoutBuilder layout(*computer);
    source = layout.Disk();
    target = layout.Disk();
    elsewhere = layout.Disk();

    // One volume of one run [2048, 10240) on the source disk.
    const uint32_t id = driver.AddVolume(source->GetId().GetNumber(), 2048, 8192, Common::Guid());
    const Fdisk::PS::Portion scheme = driver.GetPortions().at(id);
    volume = WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(
        computer.get(),
        std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeLdmLocation(
            Fakes::Extents{Fakes::Extent(source->GetHandle(), 2048, 8192)}, Common::Guid())),
        scheme));
    computer->AddPortion(volume);
    Fdisk::GetDirector(*computer).AddDriver(
        driver.GetId().GetNumber(), std::unique_ptr<Fdisk::PS::Driver>(driver.Clone().release()));

    group = new Fakes::FakeLdmGroup(Fakes::GuidOf("11111111-2222-3333-4444-555555555555"));
    group->keepsFreeRegions = true;
    // On the target 8192 sectors: [1000, 4000) and [5000, 10192); the
    // region on the source disk never counts.
    group->freeRegions = {{target->GetHandle(), 1000, 3000},
                          {target->GetHandle(), 5000, 5192},
                          {source->GetHandle(), 20000, 50000}};
    layout.Group(group, layout.DevicesOf({source->GetId(), target->GetId()}), Fakes::PortionsOf(volume));
    layout.Group(new Fakes::FakeLdmGroup(Fakes::GuidOf("66666666-2222-3333-4444-555555555555")),
                 layout.DevicesOf({elsewhere->GetId()}));

    system = WiseObject<MountingActiveOs>(new MountingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
  }

  Bag BagFor(const Fdisk::DiskImpl& from, uint64_t start, uint64_t size, const Fdisk::DiskImpl& to) {
    Bag bag;
    (void)bag.Set(Vars::ComputerID, computer->GetId());
    (void)bag.Set(Vars::OperatingSystemID, system->GetId());
    (void)bag.Set(Vars::PortionID, volume->GetId());
    (void)bag.Set(Vars::DeviceID, to.GetId());
    // The stage's binding gives the source the operation's computer.
    Bag moved;
    (void)moved.Set(Vars::ComputerID, computer->GetId());
    (void)moved.Set(Vars::DeviceID, from.GetId());
    (void)moved.Set(kStart, start);
    (void)moved.Set(Fdisk::OperationKeys::Size, size);
    (void)bag.Set(Fdisk::OperationKeys::Source, moved);
    return bag;
  }

  // A system the move names, which gives the volume G:\ and lets go of it
  // with the platform volume.
  WiseObject<ReleasingSystem> NamedSystem(Bag& bag) {
    const WiseObject<ReleasingSystem> named(new ReleasingSystem(computer.get(), "offline", &calls));
    computer->GetOSManagerImpl().AddOperatingSystem(named);
    named->points[volume->GetHandle()] = Points({u"G:\\"});
    (void)bag.Set(Vars::OperatingSystemID, named->GetId());
    return named;
  }

  WiseObject<StageTests::TestStage> stage;
  WiseObject<VolumeComputer> computer;
  WiseObject<Fdisk::DiskImpl> source;
  WiseObject<Fdisk::DiskImpl> target;
  WiseObject<Fdisk::DiskImpl> elsewhere;
  Fakes::FakeLdmDriver driver;
  WiseObject<Fdisk::PortionImpl> volume;
  Fakes::FakeLdmGroup* group = nullptr;  // held by its group
  WiseObject<MountingActiveOs> system;
  std::vector<std::string> calls;
};

TEST_F(Evacuate, TheCheckWantsTheRangeInTheVolumeTheTargetInItsGroupAndRoomEnough) {
  const std::vector<uint32_t> passes;
  const std::vector<uint32_t> refused{0x103036, 0x103036};
  const std::vector<uint32_t> tooSmall{0x103036, 0x103036, 0x101C12};
  struct Case {
    const char* what;
    Fdisk::DiskImpl* from;
    uint64_t start;
    uint64_t size;
    Fdisk::DiskImpl* to;
    int64_t targetStart;  // -1: none
    std::vector<uint32_t> chain;
  };
  const std::vector<Case> cases{
      {"the whole extent into exactly its room", source.get(), 2048, 8192, target.get(), -1, passes},
      {"one sector past the extent", source.get(), 2048, 8193, target.get(), -1, refused},
      {"one sector before the extent", source.get(), 2047, 100, target.get(), -1, refused},
      {"the extent's last sector", source.get(), 10239, 1, target.get(), -1, passes},
      {"a range on a disk the volume does not use", target.get(), 2048, 100, target.get(), -1, refused},
      {"a target in another group", source.get(), 2048, 100, elsewhere.get(), -1, refused},
      {"free space one sector short", source.get(), 2048, 8192, target.get(), 1001, tooSmall},
      {"a region cut by the start counts from it", source.get(), 2048, 8192, target.get(), 1000, passes},
      {"a start past every region", source.get(), 2048, 1, target.get(), 10192, tooSmall},
  };
  Ops::EvacuateImpl evacuate(*stage, Bag(), nullptr, Ops::kRealStageKind);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag bag = BagFor(*c.from, c.start, c.size, *c.to);
    if (c.targetStart >= 0) (void)bag.Set(kStart, static_cast<uint64_t>(c.targetStart));
    EXPECT_EQ(Chain(evacuate.CheckParameters(bag)), c.chain);
  }

  // A group that keeps no list has no room at all, and neither has a group
  // of another kind over the same disks.
  const WiseObject<Fdisk::PortionGroupImpl> ldm = volume->GetGroup();
  computer->AddPortionGroup(Fdisk::PortionGroupImpl::Make(
      computer.get(), ldm->GetDevices(), ldm->GetPortions(),
      std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fakes::FakeGptGroup())));
  Bag otherKind = BagFor(*source, 2048, 1, *target);
  EXPECT_EQ(Chain(evacuate.CheckParameters(otherKind)), tooSmall);
  ldm->AttachPortions();

  group->keepsFreeRegions = false;
  Bag noList = BagFor(*source, 2048, 1, *target);
  EXPECT_EQ(Chain(evacuate.CheckParameters(noList)), tooSmall);
  group->keepsFreeRegions = true;

  struct Missing {
    const char* what;
    std::string key;
    bool inSource;
    std::vector<uint32_t> chain;
  };
  const std::vector<Missing> missing{
      {"no source", "Source", false, {0x103036, 0x100803}},
      {"no source size", "Size", true, {0x103036, 0x101C03}},
      {"no target", "DeviceID", false, {0x103036, 0x10047F}},
      {"no volume", "PortionID", false, {0x103036, 0x10047F}},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.what);
    Bag bag = BagFor(*source, 2048, 100, *target);
    if (m.inSource) {
      Bag moved = bag.Get(Fdisk::OperationKeys::Source);
      (void)moved.Erase(m.key);
      (void)bag.Set(Fdisk::OperationKeys::Source, moved);
    } else {
      (void)bag.Erase(m.key);
    }
    EXPECT_EQ(Chain(evacuate.CheckParameters(bag)), m.chain);
  }
  // The reader's answer is wrapped where it is met and again by the check.
  Bag noSystem = BagFor(*source, 2048, 100, *target);
  (void)noSystem.Erase(Vars::OperatingSystemID.GetName());
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(WiseObject<Fdisk::OperatingSystemImpl>());
  EXPECT_EQ(Chain(evacuate.CheckParameters(noSystem)), (std::vector<uint32_t>{0x103036, 0x103036, 0x101C0F}));
}

TEST_F(Evacuate, ARefusedMoveGivesTheVolumeBackWithItsMountPoints) {
  const WiseObject<Fakes::ScriptedVolume> before(new Fakes::ScriptedVolume(volume->GetSimpleDisk()));
  before->AssignMountPoints(Points({u"D:\\", u"D:\\Data"}));
  volume->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(before));
  system->points[volume->GetId()] = Points({u"D:\\", u"D:\\Data"});

  Bag bag = BagFor(*source, 2048, 8192, *target);
  const WiseObject<ReleasingSystem> offline = NamedSystem(bag);

  RecordingObserver observer;
  Ops::EvacuateImpl evacuate(*stage, bag, &observer, Ops::kRealStageKind);
  const Common::Error failed = evacuate.Execute();
  // The move itself and the run each wrap the driver's refusal.
  EXPECT_EQ(Chain(failed), (std::vector<uint32_t>{0x103036, 0x103036, 0x100401})) << Fdisk::Log::ErrorToString(failed);
  EXPECT_EQ(computer->released, 1);
  ASSERT_EQ(computer->made.size(), 1u);
  EXPECT_EQ(volume->GetVolume().Lock().get(), computer->made[0].get());
  EXPECT_EQ(computer->made[0]->GetMountPoints(), Points({u"D:\\", u"D:\\Data"}));
  EXPECT_EQ(system->adopted, std::vector<Fdisk::InternalID>{volume->GetId()});
  EXPECT_EQ(offline->points[volume->GetHandle()], Points({u"G:\\"}));
  EXPECT_EQ(calls.size(), 1u);
  // The request the driver got: an evacuation of the source range that
  // names no start, with the operation's observer for its progress.
  ASSERT_FALSE(driver.GetChangeLog()->changes.empty());
  const Bag& request = driver.GetChangeLog()->changes.back();
  EXPECT_TRUE(request.Get(Fdisk::EngineKeys::Evacuate));
  EXPECT_FALSE(request.Has(kStart));
  EXPECT_EQ(request.Get(Fdisk::EngineKeys::ProgressObserver), static_cast<Fdisk::ProgressObserver*>(&observer));
  const Bag& range = request.Get(Fdisk::OperationKeys::Source);
  EXPECT_EQ(range.Get(Vars::DeviceID), source->GetId());
  EXPECT_EQ(range.Get(kStart), 2048u);
  EXPECT_EQ(range.Get(Fdisk::OperationKeys::Size), 8192u);
  EXPECT_FALSE(range.Has(Vars::ComputerID));
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 35u);
  EXPECT_THROW(evacuate.GetEstimate(), Common::Error);
  EXPECT_EQ(evacuate.GetFailedText(), u"The move subdisk operation failed");
  EXPECT_EQ(evacuate.GetStartedText(), u"The move subdisk operation started");
  EXPECT_EQ(evacuate.GetCompletedText(), u"The move subdisk operation completed");
}

TEST_F(Evacuate, APlatformThatKeepsTheVolumeStopsTheMoveWithTheSystemsRecordsInPlace) {
  const WiseObject<Fakes::ScriptedVolume> held(new Fakes::ScriptedVolume(volume->GetSimpleDisk()));
  volume->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(held));
  computer->releaseError = Common::Error(COMMON_LINE_TAG, 0x100C0A, u"scripted release failure");
  Bag bag = BagFor(*source, 2048, 8192, *target);
  const WiseObject<ReleasingSystem> offline = NamedSystem(bag);

  Ops::EvacuateImpl evacuate(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(Chain(evacuate.Execute()), (std::vector<uint32_t>{0x103036, 0x103036, 0x100C0A}));
  EXPECT_TRUE(driver.GetChangeLog()->changes.empty());
  EXPECT_EQ(volume->GetVolume().Lock().get(), held.get());
  EXPECT_EQ(offline->points[volume->GetHandle()], Points({u"G:\\"}));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Evacuate, AVolumeWithoutAPlatformVolumeIsMovedWithoutOne) {
  // The virtual stage runs the same body; nothing is released or made.
  Ops::EvacuateImpl evacuate(*stage, BagFor(*source, 2048, 100, *target), nullptr, Ops::kVirtualStageKind);
  EXPECT_EQ(Chain(evacuate.Execute()), (std::vector<uint32_t>{0x103036, 0x103036, 0x100401}));
  EXPECT_EQ(computer->released, 0);
  EXPECT_TRUE(computer->made.empty());
  EXPECT_FALSE(volume->GetVolume().Lock());
  ASSERT_FALSE(driver.GetChangeLog()->changes.empty());
  EXPECT_EQ(driver.GetChangeLog()->changes.back().Get(Fdisk::EngineKeys::ProgressObserver), nullptr);
}

}  // namespace

namespace {

// Two disks of one dynamic-disk group: the volume that moves, [2048, 10240)
// on the first, and a neighbour on the second that keeps its place. The
// driver carries out an evacuation onto the second disk.
class EvacuateOnImages : public Fakes::StandardLdmDriverLeftOut, public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageComputerTest::SetUp();
    OpenOver({"start=2048, size=16384, type=42\n", "start=2048, size=40960, type=42\n"});
    ASSERT_EQ(local_->GetDevices().size(), 2u);
    sourceDevice = local_->GetDevices().begin()->first.GetNumber();
    targetDevice = std::next(local_->GetDevices().begin())->first.GetNumber();
    std::unique_ptr<Fakes::FakeLdmDriver> driver(new Fakes::FakeLdmDriver());
    const uint32_t sourceHolder = Ops::GetRawPortionId(*local_, sourceDevice);
    const uint32_t targetHolder = Ops::GetRawPortionId(*local_, targetDevice);
    movedId = driver->AddGroupVolume(sourceDevice, sourceHolder, 2048, 8192, Common::Guid(), 1);
    neighbourId = driver->AddGroupVolume(targetDevice, targetHolder, 2048, 4096, Common::Guid(), 1);
    log = driver->GetChangeLog();
    log->answer = Common::Error();
    log->holders[targetDevice] = targetHolder;
    driver->SetComputer(local_->GetWeakSelf());
    const uint32_t id = driver->GetId().GetNumber();
    local_->GetDirector().AddDriver(id, std::move(driver));
    local_->RefreshLocked(nullptr);
  }

  // The group the volumes were collected into, standing in for it with the
  // free regions the driver would report: the target's sectors from 8192 on.
  void GiveGroupFreeRegions(Fdisk::ComputerImpl& on) {
    const WiseObject<Fdisk::PortionImpl> moved = on.FindPortionById(Fdisk::InternalID(movedId)).Lock();
    ASSERT_TRUE(moved);
    const WiseObject<Fdisk::PortionGroupImpl> collected = moved->GetGroup();
    ASSERT_TRUE(collected);
    const WiseObject<Fdisk::DeviceImpl> target = on.FindDeviceById(Fdisk::InternalID(targetDevice)).Lock();
    ASSERT_TRUE(target);
    std::unique_ptr<Fakes::FakeLdmGroup> type(new Fakes::FakeLdmGroup(Common::Guid()));
    type->keepsFreeRegions = true;
    type->freeRegions = {{target->GetHandle(), 8192, 40960}};
    on.AddPortionGroup(Fdisk::PortionGroupImpl::Make(&on, collected->GetDevices(), collected->GetPortions(),
                                                     std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(type.release())));
  }

  // The system gives the moved volume two mount points and its neighbour one.
  WiseObject<ReleasingSystem> AddSystem(Fdisk::ComputerImpl& on) {
    const WiseObject<ReleasingSystem> system(new ReleasingSystem(&on, "offline", &calls));
    on.GetOSManagerImpl().AddOperatingSystem(system);
    system->points[Portion(on, movedId)->GetHandle()] = Points({u"E:\\", u"E:\\Data"});
    system->points[Portion(on, neighbourId)->GetHandle()] = Points({u"F:\\"});
    return system;
  }

  static WiseObject<Fdisk::PortionImpl> Portion(const Fdisk::ComputerImpl& on, uint32_t id) {
    return on.FindPortionById(Fdisk::InternalID(id)).Lock();
  }

  Bag BagFor(const Fdisk::ComputerImpl& on, const Fdisk::OperatingSystemImpl& system) const {
    Bag bag;
    (void)bag.Set(Vars::ComputerID, on.GetId());
    (void)bag.Set(Vars::OperatingSystemID, system.GetId());
    (void)bag.Set(Vars::PortionID, Fdisk::InternalID(movedId));
    (void)bag.Set(Vars::DeviceID, Fdisk::InternalID(targetDevice));
    (void)bag.Set(kStart, uint64_t(8192));
    Bag moved;
    (void)moved.Set(Vars::ComputerID, on.GetId());
    (void)moved.Set(Vars::DeviceID, Fdisk::InternalID(sourceDevice));
    (void)moved.Set(kStart, uint64_t(2048));
    (void)moved.Set(Fdisk::OperationKeys::Size, uint64_t(8192));
    (void)bag.Set(Fdisk::OperationKeys::Source, moved);
    return bag;
  }

  // Where the volume's single extent lies now.
  static std::pair<uint32_t, uint64_t> PlaceOf(const Fdisk::PortionImpl& portion) {
    const auto extents = portion.GetExtents();
    if (extents.size() != 1) return {0, 0};
    return {extents.begin()->GetDisk(), extents.begin()->GetBegin()};
  }

  std::string Hashes() const {
    return OperationsTesting::Sha256(dir_ / "disk0.img") + OperationsTesting::Sha256(dir_ / "disk1.img");
  }

  uint32_t sourceDevice = 0;
  uint32_t targetDevice = 0;
  uint32_t movedId = 0;
  uint32_t neighbourId = 0;
  std::shared_ptr<Fakes::LdmChangeLog> log;
  std::vector<std::string> calls;
};

TEST_F(EvacuateOnImages, AMoveTheDriverCarriesOutLeavesTheSystemsRecordsOnTheMovedVolume) {
  struct Case {
    const char* name;
    bool virtualStage;
  };
  // The virtual move first: the real one moves the local computer's volume.
  for (const Case c : {Case{"virtual stage", true}, Case{"real stage", false}}) {
    SCOPED_TRACE(c.name);
    log->changes.clear();
    calls.clear();
    WiseObject<Fdisk::StageImpl> on = real_;
    if (c.virtualStage) {
      on = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
      ASSERT_TRUE(on);
      ASSERT_EQ(on->OpenLocalComputer(nullptr).Code(), 0u);
    }
    const WiseObject<Fdisk::ComputerImpl> computer = on->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    GiveGroupFreeRegions(*computer);
    const WiseObject<ReleasingSystem> system = AddSystem(*computer);
    // A volume the platform holds no lock on, so that letting it go before
    // the move reaches no device.
    const WiseObject<Fakes::ScriptedVolume> platform(
        new Fakes::ScriptedVolume(Portion(*computer, movedId)->GetSimpleDisk()));
    (void)platform->GetProperties().Set(Fdisk::VolumeKeys::kNoPlatformLock, true);
    Portion(*computer, movedId)->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(platform));
    const std::string before = Hashes();

    RecordingObserver observer;
    const Bag bag = BagFor(*computer, *system);
    std::unique_ptr<Ops::Evacuate> evacuate = on->MakeEvacuate(bag, &observer);
    ASSERT_TRUE(evacuate);
    const Common::Error moved = evacuate->Execute();
    ASSERT_EQ(moved.Code(), 0u) << Fdisk::Log::ErrorToString(moved);

    // The driver saw the evacuation request, trial and change alike.
    ASSERT_FALSE(log->changes.empty());
    for (const Bag& seen : log->changes) {
      EXPECT_TRUE(seen.Get(Fdisk::EngineKeys::Evacuate));
      EXPECT_EQ(seen.Get(Vars::DeviceID), Fdisk::InternalID(targetDevice));
      EXPECT_EQ(seen.Get(kStart), 8192u);
      EXPECT_EQ(seen.Get(Fdisk::EngineKeys::ProgressObserver), static_cast<Fdisk::ProgressObserver*>(&observer));
      const Bag& from = seen.Get(Fdisk::OperationKeys::Source);
      EXPECT_EQ(from.Get(kStart), 2048u);
      EXPECT_EQ(from.Get(Fdisk::OperationKeys::Size), 8192u);
    }
    const WiseObject<Fdisk::PortionImpl> volume = Portion(*computer, movedId);
    ASSERT_TRUE(volume);
    EXPECT_EQ(PlaceOf(*volume), std::make_pair(targetDevice, uint64_t(8192)));
    // The system let go of the volume's points with its platform volume and
    // got them back after the move; the neighbour's stayed and were not
    // written again.
    EXPECT_EQ(system->points[volume->GetHandle()], Points({u"E:\\", u"E:\\Data"}));
    EXPECT_EQ(system->points[Portion(*computer, neighbourId)->GetHandle()], Points({u"F:\\"}));
    EXPECT_EQ(calls, std::vector<std::string>{"offline set " + std::to_string(volume->GetHandle().GetNumber())});
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].first, 35u);
    EXPECT_EQ(observer.events[0].second.Get(Vars::PortionID), Fdisk::InternalID(movedId));
    // The driver is a stand-in that writes nothing, so both stages leave
    // the images alone; the virtual one must in any case.
    EXPECT_EQ(Hashes(), before);
    if (!c.virtualStage) {
      EXPECT_EQ(PlaceOf(*Portion(*local_, movedId)), std::make_pair(targetDevice, uint64_t(8192)));
    } else {
      EXPECT_EQ(PlaceOf(*Portion(*local_, movedId)), std::make_pair(sourceDevice, uint64_t(2048)));
    }
    evacuate.reset();
  }
}

}  // namespace
