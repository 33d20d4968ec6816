// What a virtual copy keeps of a real computer and what a copy of a copy
// keeps: the running system's place, the volume creator and the source's
// identity, over a scripted platform.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/model/computer.h"
#include "engine/model/computer_real.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/portion.h"
#include "engine/platform/volume.h"
#include "engine/platform/volume_virtual.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_volume.h"

namespace {

using Fdisk::WiseObject;

// Runs its system from `online` and plans volumes with the Linux creator.
class RunningPlatform : public Fakes::FakePlatformComputer {
 public:
  // Hands out a copy of the field at each call, so a test can fill the field in after the computer
  // over this platform is built.
  Fdisk::Platform::OnlineOSInfo GetOnlineOSInfo() const override { return online; }
  WiseObject<Fdisk::VirtualVolumeCreator> CreateVirtualVolumeCreator() override {
    return WiseObject<Fdisk::VirtualVolumeCreator>(new Fdisk::Platform::LinuxVirtualVolumeCreator());
  }
  Fdisk::Platform::OnlineOSInfo online;
};

class RealOverPlatform : public Fdisk::ComputerImplReal {
 public:
  RealOverPlatform(Fdisk::StageImpl* stage, RunningPlatform& platform) : ComputerImplReal(stage), platform_(platform) {}
  Fdisk::Platform::Computer* GetPlatformComputer() const override { return &platform_; }
  std::unique_ptr<Fdisk::ComputerImpl> CreateVirtual(Fdisk::StageImpl& target) const override {
    // The copy is built first and equipped second: EquipVirtualCopy works on a finished virtual
    // computer. The test expects the creator and the running system's place on the result.
    std::unique_ptr<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*this, target));
    EquipVirtualCopy(*copy);
    return copy;
  }

 private:
  // Held by reference and not owned, so the platform has to outlive the computer.
  RunningPlatform& platform_;
};

TEST(VirtualCopies, TheFirstCopyKeepsTheRunningSystemsPlaceAndACopyOfTheCopySharesOnlyTheCreator) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  const WiseObject<StageTests::TestStage> planning = StageTests::MakeTestStage(1);
  RunningPlatform platform;
  const WiseObject<Fdisk::SimpleDisk> device(new Fakes::FakeSimpleDisk());
  // The portion gets a weak reference, so this strong one keeps the volume alive for the whole
  // test.
  const WiseObject<Fdisk::Volume> volume(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(device)));
  {
    // The inner block ends the computers' lives before those of the platform, the volume and the
    // stages they refer to.
    const WiseObject<RealOverPlatform> real(new RealOverPlatform(stage.get(), platform));
    const WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(real.get(), false));
    real->AddPortion(portion);
    portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    // Set once the volume is bound to the portion: the place is found by matching this volume with
    // a portion's volume.
    platform.online.present = true;
    platform.online.volume = volume;
    platform.online.systemRoot = u"\\windows";
    const std::optional<Fdisk::OSLocation> running = real->GetOnlineOSLocation();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, Fdisk::OSLocation(real->GetHandle(), portion->GetHandle(), u"\\windows"));

    const WiseObject<Fdisk::ComputerImpl> copy(real->CreateVirtual(*planning).release());
    auto* first = dynamic_cast<Fdisk::ComputerImplVirtual*>(copy.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(copy->GetId(), real->GetId());
    EXPECT_EQ(copy->GetName(), real->GetName());
    ASSERT_TRUE(copy->GetOnlineOSLocation());
    // Compares with the location taken from the real computer, so the copy has to answer with
    // equal handles and an equal system root.
    EXPECT_EQ(*copy->GetOnlineOSLocation(), *running);
    ASSERT_TRUE(first->GetVolumeCreator());
    // The copy's portion has a volume of its own.
    const WiseObject<Fdisk::PortionImpl> copied = copy->FindPortionById(portion->GetId()).Lock();
    ASSERT_TRUE(copied);
    ASSERT_TRUE(copied->GetVolume().Lock());
    EXPECT_NE(copied->GetVolume().Lock(), volume);

    // This call goes to the virtual computer's own CreateVirtual, not to the override above, so
    // EquipVirtualCopy of the real computer has no part in it.
    const WiseObject<Fdisk::ComputerImpl> further(copy->CreateVirtual(*planning).release());
    auto* second = dynamic_cast<Fdisk::ComputerImplVirtual*>(further.get());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(further->GetId(), real->GetId());
    EXPECT_FALSE(further->GetOnlineOSLocation());
    // Compares addresses: both copies use one creator object, not two equal ones.
    EXPECT_EQ(second->GetVolumeCreator().get(), first->GetVolumeCreator().get());
    // Nothing of either copy is the platform's: the source keeps its place.
    EXPECT_EQ(*real->GetOnlineOSLocation(), *running);
  }
}

}  // namespace
