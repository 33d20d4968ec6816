// Portion groups: member snapshots, handle maps and device enumerators over
// members that may be gone, the back links to member portions, the copy for
// a virtual computer and the group's own locker.
#include <gtest/gtest.h>

#include <memory>

#include "engine/core/base/error.h"
#include "engine/model/group_types.h"
#include "tests/engine/model/group_collection_fixture.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::PortionGroupImpl;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using GroupTests::GroupLayout;

// The code of BadWeakPtr, met below where a member or a group's self reference is gone.
constexpr uint32_t kExpired = 0x100C01;
constexpr uint32_t kInternal = 0x10047F;

using TestSupport::CodeOf;

// A group holds its devices weakly under their ids, so a dead one keeps its entry. GetDevices only
// hands out the weak references, while EnumerateDevices needs the objects alive and fails as a
// whole.
TEST(PortionGroupMembers, GoneDeviceKeepsItsIdButFailsWhenRead) {
  GroupLayout layout;
  auto kept = layout.Device();
  auto gone = layout.Device();
  const Fdisk::InternalID goneId = gone->GetId();
  auto group = layout.Group(new Fdisk::UnsupportedGroupImpl(), {kept, gone});
  // The computer must let go of its devices before the reset, or gone would stay alive; kept is
  // then put back.
  layout.computer->ClearLayout();
  layout.computer->AddDevice(kept);
  gone.reset();

  const PortionGroupImpl::DeviceIdMap devices = group->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.at(kept->GetId()).Lock().get(), kept.get());
  EXPECT_FALSE(devices.at(goneId).Lock());

  EXPECT_EQ(CodeOf([&] { group->EnumerateDevices(); }), kExpired);

  // The enumerator fails the read of the gone device, not its making, and
  // delivers the live one first (ascending ids).
  const PortionGroupImpl& constGroup = *group;
  PortionGroupImpl::ConstDeviceEnumerator reader = constGroup.EnumerateDeviceImpls();
  EXPECT_EQ(reader.Size(), 2u);
  WiseObject<const Fdisk::DeviceImpl> element;
  // The order of the reads below rests on this: the enumerator goes by ascending id, so the live
  // device must have the smaller one.
  ASSERT_LT(kept->GetId().GetNumber(), goneId.GetNumber());
  ASSERT_TRUE(reader.Next(element));
  EXPECT_EQ(element.get(), kept.get());
  EXPECT_EQ(CodeOf([&] { reader.Next(element); }), kExpired);
  // The failed read still moved past the gone device, so the next one reports the end instead of
  // throwing again.
  EXPECT_FALSE(reader.Next(element));
}

// The maps are ordered by handle, and the checks at begin and rbegin rely on objects made later
// having greater handles.
TEST(PortionGroupMembers, HandleMapsFollowTheMembers) {
  GroupLayout layout;
  auto a = layout.Device();
  auto b = layout.Device();
  auto first = layout.Mbr(a);
  auto second = layout.Mbr(a, 8192);
  auto group = layout.Group(new Fdisk::MbrGroupImpl(), {a, b}, {first, second});

  const auto devices = group->EnumerateDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.begin()->first, a->GetHandle());
  // The map gives out the base type Device, so the pointer is converted before the comparison.
  EXPECT_EQ(devices.begin()->second.Lock().get(), static_cast<Fdisk::Device*>(a.get()));
  EXPECT_EQ(devices.rbegin()->first, b->GetHandle());
  const auto portions = group->EnumeratePortions();
  ASSERT_EQ(portions.size(), 2u);
  EXPECT_EQ(portions.begin()->first, first->GetHandle());
  EXPECT_EQ(portions.rbegin()->first, second->GetHandle());

  WiseObject<Fdisk::DeviceImpl> element;
  PortionGroupImpl::DeviceEnumerator reader = group->EnumerateDeviceImpls();
  ASSERT_TRUE(reader.Next(element));
  EXPECT_EQ(element.get(), a.get());
  ASSERT_TRUE(reader.Next(element));
  EXPECT_EQ(element.get(), b.get());
  EXPECT_FALSE(reader.Next(element));
  reader.Reset();
  ASSERT_TRUE(reader.Next(element));
  EXPECT_EQ(element.get(), a.get());
}

TEST(PortionGroupMembers, TwoMembersOfOneHandleAreAnInternalError) {
  GroupLayout layout;
  auto a = layout.Device();
  auto twin = layout.Device();
  PortionGroupImpl::DeviceIdMap devices{{a->GetId(), WeakObject<Fdisk::DeviceImpl>(a)},
                                        {twin->GetId(), WeakObject<Fdisk::DeviceImpl>(twin)}};
  // The ids stay different, so both devices fit in the id map; only the map keyed by handle, built
  // on enumeration, meets the duplicate.
  twin->SetHandle(a->GetHandle());
  auto group = PortionGroupImpl::Make(layout.computer.get(), devices, {},
                                      std::unique_ptr<PortionGroupImpl::TypeImpl>(new Fdisk::MdGroupImpl()));
  EXPECT_EQ(CodeOf([&] { group->EnumerateDevices(); }), kInternal);
}

// A portion has one link, which each attaching group overwrites. The earlier group still has
// shared among its members, yet shared no longer points to it, and the link does not fall back to
// it when the later group dies.
TEST(PortionGroupAttach, MemberPortionsLinkToTheGroupAttachedLast) {
  GroupLayout layout;
  auto device = layout.Device();
  auto shared = layout.Mbr(device);
  auto own = layout.Mbr(device, 8192);
  auto earlier = layout.Group(new Fdisk::MbrGroupImpl(), {device}, {shared, own});
  EXPECT_EQ(shared->GetPortionGroupImpl().get(), earlier.get());
  auto later = layout.Group(new Fdisk::UnsupportedGroupImpl(), {device}, {shared});
  EXPECT_EQ(shared->GetPortionGroupImpl().get(), later.get());
  EXPECT_EQ(own->GetPortionGroupImpl().get(), earlier.get());
  // A group's death leaves a link that reads as no group.
  later.reset();
  EXPECT_FALSE(shared->GetPortionGroupImpl());
}

TEST(PortionGroupAttach, UnheldGroupCannotAttachPortionsButMayAttachNone) {
  GroupLayout layout;
  auto device = layout.Device();
  auto portion = layout.Mbr(device);
  std::unique_ptr<PortionGroupImpl::TypeImpl> type(new Fdisk::MbrGroupImpl());
  // Built directly and not held by a WiseObject, so the group has no reference to itself to hand
  // to its portions. The constructor takes the type out of the pointer it is given, which is empty
  // afterwards.
  PortionGroupImpl unheld(layout.computer.get(), {}, {{portion->GetId(), WeakObject<Fdisk::PortionImpl>(portion)}},
                          type);
  EXPECT_FALSE(type);
  try {
    unheld.AttachPortions();
    ADD_FAILURE() << "attached without a self reference";
  } catch (const Fdisk::BadWeakPtr& error) {
    EXPECT_EQ(error.Code(), kExpired);
  }
  EXPECT_FALSE(portion->GetPortionGroupImpl());

  std::unique_ptr<PortionGroupImpl::TypeImpl> none(new Fdisk::MbrGroupImpl());
  PortionGroupImpl empty(layout.computer.get(), {}, {}, none);
  // CodeOf gives 0 when nothing is thrown: with no portion to link, the missing self reference
  // does not matter.
  EXPECT_EQ(CodeOf([&] { empty.AttachPortions(); }), 0u);
}

TEST(PortionGroupAttach, GonePortionIsSkipped) {
  GroupLayout layout;
  auto device = layout.Device();
  auto kept = layout.Mbr(device);
  auto gone = layout.Mbr(device, 8192);
  PortionGroupImpl::PortionIdMap portions{{kept->GetId(), WeakObject<Fdisk::PortionImpl>(kept)},
                                          {gone->GetId(), WeakObject<Fdisk::PortionImpl>(gone)}};
  layout.computer->ClearLayout();
  // kept survives ClearLayout through the local pointer; gone loses its last reference here.
  gone.reset();
  auto group = PortionGroupImpl::Make(layout.computer.get(), {}, portions,
                                      std::unique_ptr<PortionGroupImpl::TypeImpl>(new Fdisk::MbrGroupImpl()));
  EXPECT_EQ(kept->GetPortionGroupImpl().get(), group.get());
  // Skipping concerns the link alone: the gone portion still counts as a member.
  EXPECT_EQ(group->GetPortions().size(), 2u);
}

TEST(PortionGroupClone, CopyNamesTheTargetsObjectsUnderTheSameIdentity) {
  GroupLayout source;
  auto device = source.Device();
  auto onTarget = source.Gpt(device, GroupTests::GuidOf("01234567-89AB-4CDE-8F01-23456789ABCD"));
  auto notOnTarget = source.Gpt(device, GroupTests::GuidOf("01234567-89AB-4CDE-8F01-23456789ABCD"), 8192);
  auto group = source.Group(new Fdisk::GptGroupImpl(GroupTests::GuidOf("01234567-89AB-4CDE-8F01-23456789ABCD")),
                            {device}, {onTarget, notOnTarget});

  // The target knows the device and one of the portions, under their ids.
  GroupLayout target;
  WiseObject<Fdisk::DeviceImpl> deviceCopy = device->CopyFor(target.computer.get());
  target.computer->AddDevice(deviceCopy);
  WiseObject<Fdisk::PortionImpl> portionCopy = onTarget->CopyFor(target.computer.get());
  // The copies have to be in the target before Clone, which finds members there by id; notOnTarget
  // is never added.
  target.computer->AddPortion(portionCopy);

  auto copy = group->Clone(*target.computer);
  EXPECT_NE(copy.get(), group.get());
  EXPECT_EQ(copy->GetId(), group->GetId());
  EXPECT_EQ(copy->GetHandle(), group->GetHandle());
  EXPECT_EQ(copy->GetComputer(), target.computer.get());

  const auto devices = copy->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.at(device->GetId()).Lock().get(), deviceCopy.get());
  const auto portions = copy->GetPortions();
  ASSERT_EQ(portions.size(), 2u);
  EXPECT_EQ(portions.at(onTarget->GetId()).Lock().get(), portionCopy.get());
  // A portion the target lacks keeps its entry with a dead reference; at would throw if the id
  // were missing.
  EXPECT_FALSE(portions.at(notOnTarget->GetId()).Lock());

  // The copy's portions point to the copy; the source's keep the source.
  EXPECT_EQ(portionCopy->GetPortionGroupImpl().get(), copy.get());
  EXPECT_EQ(onTarget->GetPortionGroupImpl().get(), group.get());

  Fdisk::Detector::GroupImplDetector<Fdisk::GptGroupImpl> gpt;
  copy->GetTypeImpl().Accept(gpt);
  ASSERT_NE(gpt.found, nullptr);
  // The copy has a type object of its own, equal in GUID but not shared with the source.
  EXPECT_NE(gpt.found, &group->GetTypeImpl());
  EXPECT_EQ(gpt.found->GetGuid(), GroupTests::GuidOf("01234567-89AB-4CDE-8F01-23456789ABCD"));
}

TEST(PortionGroupLocker, PassesFollowTheLockerRulesAndAreNotCloned) {
  GroupLayout layout;
  auto device = layout.Device();
  auto group = layout.Group(new Fdisk::MbrGroupImpl(), {device});
  Fdisk::LockerImpl& locker = group->GetOwnLocker();

  // A pass is a pair, the error first and the hold second; the hold has to be kept, since dropping
  // it releases the lock.
  auto shared = locker.LockShared();
  ASSERT_FALSE(shared.first.Failed());
  auto again = locker.LockShared();
  EXPECT_FALSE(again.first.Failed());
  EXPECT_EQ(locker.GetState(), Fdisk::Locker::kSharedState);
  // Refused by the bookkeeping alone: the group's hooks never refuse.
  auto exclusive = locker.LockExclusive();
  EXPECT_TRUE(exclusive.first.Failed());
  EXPECT_FALSE(exclusive.second);

  GroupLayout target;
  target.computer->AddDevice(device->CopyFor(target.computer.get()));
  auto copy = group->Clone(*target.computer);
  EXPECT_EQ(copy->GetOwnLocker().GetState(), Fdisk::Locker::kUnlocked);
  // Granted although the source is still held shared: the two lockers have separate state.
  auto copyExclusive = copy->GetOwnLocker().LockExclusive();
  EXPECT_FALSE(copyExclusive.first.Failed());
  EXPECT_EQ(locker.GetState(), Fdisk::Locker::kSharedState);

  // Both holds must go before the locker is free again; the copy's exclusive hold, still alive
  // here, does not stand in the way of the last request.
  shared.second.reset();
  again.second.reset();
  EXPECT_EQ(locker.GetState(), Fdisk::Locker::kUnlocked);
  auto exclusiveNow = locker.LockExclusive();
  EXPECT_FALSE(exclusiveNow.first.Failed());
}

TEST(PortionGroupType, TypelessGroupAnswersAnInternalError) {
  GroupLayout layout;
  // Made from the computer alone, so the group has no type and the calls below that need one
  // throw.
  WiseObject<PortionGroupImpl> group(new PortionGroupImpl(layout.computer.get()));
  EXPECT_EQ(CodeOf([&] { group->GetTypeImpl(); }), kInternal);
  EXPECT_EQ(CodeOf([&] { group->GetType(); }), kInternal);
  EXPECT_EQ(CodeOf([&] { group->CopyFor(nullptr); }), kInternal);
}

}  // namespace
