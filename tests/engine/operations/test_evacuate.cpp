// The move of a dynamic volume's subdisk over a fake computer whose
// dynamic-disk group answers scripted free regions and whose dynamic-disk
// driver refuses every change: the checks of the range, the target's group
// and its free space, and a refused move that gives the volume back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/os/os_objects.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/portion.h"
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
    return Common::Error();
  }
  std::vector<WiseObject<Fakes::ScriptedVolume>> made;
  int released = 0;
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

  WiseObject<StageTests::TestStage> stage;
  WiseObject<VolumeComputer> computer;
  WiseObject<Fdisk::DiskImpl> source;
  WiseObject<Fdisk::DiskImpl> target;
  WiseObject<Fdisk::DiskImpl> elsewhere;
  Fakes::FakeLdmDriver driver;
  WiseObject<Fdisk::PortionImpl> volume;
  Fakes::FakeLdmGroup* group = nullptr;  // held by its group
  WiseObject<MountingActiveOs> system;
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

  // A group that keeps no list has no room at all.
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

  RecordingObserver observer;
  Ops::EvacuateImpl evacuate(*stage, BagFor(*source, 2048, 8192, *target), &observer, Ops::kRealStageKind);
  const Common::Error failed = evacuate.Execute();
  // The move itself and the run each wrap the driver's refusal.
  EXPECT_EQ(Chain(failed), (std::vector<uint32_t>{0x103036, 0x103036, 0x100401})) << Fdisk::Log::ErrorToString(failed);
  EXPECT_EQ(computer->released, 1);
  ASSERT_EQ(computer->made.size(), 1u);
  EXPECT_EQ(volume->GetVolume().Lock().get(), computer->made[0].get());
  EXPECT_EQ(computer->made[0]->GetMountPoints(), Points({u"D:\\", u"D:\\Data"}));
  EXPECT_EQ(system->adopted, std::vector<Fdisk::InternalID>{volume->GetId()});
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 35u);
  EXPECT_THROW(evacuate.GetEstimate(), Common::Error);
  EXPECT_EQ(evacuate.GetFailedText(), u"The move subdisk operation failed");
  EXPECT_EQ(evacuate.GetStartedText(), u"The move subdisk operation started");
}

TEST_F(Evacuate, AVolumeWithoutAPlatformVolumeIsMovedWithoutOne) {
  // The virtual stage runs the same body; nothing is released or made.
  Ops::EvacuateImpl evacuate(*stage, BagFor(*source, 2048, 100, *target), nullptr, Ops::kVirtualStageKind);
  EXPECT_EQ(Chain(evacuate.Execute()), (std::vector<uint32_t>{0x103036, 0x103036, 0x100401}));
  EXPECT_EQ(computer->released, 0);
  EXPECT_TRUE(computer->made.empty());
  EXPECT_FALSE(volume->GetVolume().Lock());
}

}  // namespace
