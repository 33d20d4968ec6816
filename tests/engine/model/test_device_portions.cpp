// The portions and groups a device answers: those of its computer that lie
// on it.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_extent_portion.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;

// Gives the device a fresh id before the computer takes it, so the computer never lists it without
// one. The returned reference lets a test ask the device directly.
WiseObject<Fdisk::DeviceImpl> NewDevice(Fakes::FakeComputer& computer) {
  WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DiskDeviceImpl(&computer));
  device->SetId(Fdisk::NewInternalID());
  computer.AddDevice(device);
  return device;
}

// An empty set is allowed and makes a portion that lies on no device. No id is set here, yet the
// tests look portions up by GetId(), so they rely on portions having distinct ids once made.
WiseObject<Fdisk::PortionImpl> NewPortion(Fakes::FakeComputer& computer, std::set<DiskRange> extents) {
  WiseObject<Fdisk::PortionImpl> portion(new Fakes::FakeExtentPortion(&computer, std::move(extents)));
  computer.AddPortion(portion);
  return portion;
}

TEST(DevicePortions, PortionsWithAnExtentOnTheDevice) {
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  const auto a = NewDevice(*computer);
  const auto b = NewDevice(*computer);
  // A DiskRange names its disk by a bare number, so the number of the device's id is what ties an
  // extent to the device.
  const uint32_t idA = a->GetId().GetNumber();
  const uint32_t idB = b->GetId().GetNumber();

  const auto onA = NewPortion(*computer, {DiskRange(idA, 2048, 100)});
  const auto onB = NewPortion(*computer, {DiskRange(idB, 2048, 100)});
  // Spanned over both disks, with the extent on A not first in order.
  const auto spanning = NewPortion(*computer, {DiskRange(idB, 0, 10), DiskRange(idA, 500, 10)});
  const auto nowhere = NewPortion(*computer, {});

  // The size check together with the two lookups pins the exact answer: onA and spanning, and
  // nothing else. The spanning portion must turn up under both devices.
  const auto portionsOfA = a->EnumeratePortions();
  EXPECT_EQ(portionsOfA.size(), 2u);
  EXPECT_EQ(portionsOfA.count(onA->GetId()), 1u);
  EXPECT_EQ(portionsOfA.count(spanning->GetId()), 1u);
  const auto portionsOfB = b->EnumeratePortions();
  EXPECT_EQ(portionsOfB.size(), 2u);
  EXPECT_EQ(portionsOfB.count(onB->GetId()), 1u);
  EXPECT_EQ(portionsOfB.count(spanning->GetId()), 1u);
  EXPECT_EQ(portionsOfA.count(nowhere->GetId()) + portionsOfB.count(nowhere->GetId()), 0u);
}

TEST(DevicePortions, DeviceWithoutComputerOrPortionsAnswersNone) {
  // Two ways to have nothing: a device with no computer to ask, and below it a device whose
  // computer lists no portions.
  Fdisk::DiskDeviceImpl alone(nullptr);
  EXPECT_TRUE(alone.EnumeratePortions().empty());
  EXPECT_TRUE(alone.EnumeratePortionGroups().empty());

  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  const auto device = NewDevice(*computer);
  EXPECT_TRUE(device->EnumeratePortions().empty());
}

TEST(DevicePortions, GroupsWhoseDeviceSetHoldsTheDevice) {
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  const auto a = NewDevice(*computer);
  const auto b = NewDevice(*computer);
  std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl> none;
  // The group names only device a and has no portions, so a can find it only through the device
  // set. The type pointer is null, which the lookup must tolerate.
  WiseObject<Fdisk::PortionGroupImpl> group(new Fdisk::PortionGroupImpl(
      computer.get(), {{a->GetId(), Fdisk::WeakObject<Fdisk::DeviceImpl>(a)}}, {}, none));
  group->SetId(Fdisk::NewInternalID());
  computer->AddPortionGroup(group);

  const auto groupsOfA = a->EnumeratePortionGroups();
  ASSERT_EQ(groupsOfA.size(), 1u);
  EXPECT_EQ(groupsOfA.begin()->first, group->GetId());
  EXPECT_TRUE(b->EnumeratePortionGroups().empty());
}

}  // namespace
