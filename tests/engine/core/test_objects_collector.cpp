#include "engine/core/objects_collector.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"

namespace Fdisk {
namespace {

using Objects = ObjectsCollector::ObjectList;
using Fakes::FakeMbrLocation;

// The collected objects, as raw pointers to their Object parts.
std::vector<const Object*> PointersOf(const Objects& objects) {
  std::vector<const Object*> pointers;
  for (const WiseObject<Object>& object : objects) pointers.push_back(object.get());
  return pointers;
}

template <class T>
const Object* AsObject(const WiseObject<T>& object) {
  return WiseObject<Object>(object).get();
}

// A computer with two groups and two operating systems:
//   group A: devices d1, d2; portions p1 (partition), f1 (free space), p2
//   group B: device d3; portion p3
class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    Fakes::LayoutBuilder build(*computer);
    d1 = build.Device(new DiskDeviceImpl(computer.get()));
    d2 = build.Device(new DiskDeviceImpl(computer.get()));
    d3 = build.Device(new DiskDeviceImpl(computer.get()));
    p1 = build.Portion(new FakeMbrLocation());
    f1 = build.Portion(new FakeMbrLocation(), true);
    p2 = build.Portion(new FakeMbrLocation());
    p3 = build.Portion(new FakeMbrLocation());
    groupA = build.Group(new MbrGroupImpl(), build.DevicesOf({d1->GetId(), d2->GetId()}),
                         Fakes::PortionsOf(p1, f1, p2));
    groupB = build.Group(new MbrGroupImpl(), build.DevicesOf({d3->GetId()}), Fakes::PortionsOf(p3));
    os1 = build.System(new Fakes::FakeOperatingSystem(computer.get(), 1));
    os2 = build.System(new Fakes::FakeOperatingSystem(computer.get(), 2));
  }

  // What a run over the computer gives, in order.
  std::vector<const Object*> ExpectedForComputer() const {
    return {AsObject(computer), AsObject(groupA), AsObject(d1), AsObject(d2), AsObject(p1), AsObject(p2),
            AsObject(groupB), AsObject(d3),       AsObject(p3), AsObject(os1), AsObject(os2)};
  }

  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(nullptr)};
  WiseObject<DiskDeviceImpl> d1, d2, d3;
  WiseObject<PortionImpl> p1, f1, p2, p3;
  WiseObject<PortionGroupImpl> groupA, groupB;
  WiseObject<Fakes::FakeOperatingSystem> os1, os2;
};

TEST_F(CollectorTest, ComputerYieldsItselfThenEachGroupWithItsMembersThenItsSystems) {
  Objects objects;
  ObjectsCollector collector(&objects);
  collector.Collect(WiseObject<Object>(computer));
  EXPECT_EQ(PointersOf(objects), ExpectedForComputer());
}

TEST_F(CollectorTest, RunningTwiceAppendsEverythingAgain) {
  Objects objects;
  ObjectsCollector collector(&objects);
  collector.Collect(WiseObject<Object>(computer));
  collector.Collect(WiseObject<Object>(computer));
  std::vector<const Object*> expected = ExpectedForComputer();
  const std::vector<const Object*> once = expected;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(PointersOf(objects), expected);
}

TEST_F(CollectorTest, TheListHoldsStrongReferences) {
  Objects objects;
  const int32_t before = p1.use_count();
  const int32_t freeBefore = f1.use_count();
  ObjectsCollector(&objects).Collect(WiseObject<Object>(computer));
  EXPECT_EQ(p1.use_count(), before + 1);
  // The free space is not in the list.
  EXPECT_EQ(f1.use_count(), freeBefore);
  objects.clear();
  EXPECT_EQ(p1.use_count(), before);
}

TEST_F(CollectorTest, GroupYieldsItselfItsDevicesAndItsPartitionsButNoFreeSpace) {
  Objects objects;
  ObjectsCollector(&objects).CollectWeak(WeakObject<PortionGroupImpl>(groupA));
  EXPECT_EQ(PointersOf(objects), (std::vector<const Object*>{AsObject(groupA), AsObject(d1), AsObject(d2),
                                                             AsObject(p1), AsObject(p2)}));
}

TEST_F(CollectorTest, SingleObjectsYieldOneEntryAndFreeSpaceNone) {
  const struct {
    WiseObject<Object> object;
    size_t entries;
  } cases[] = {
      {WiseObject<Object>(os1), 1},
      {WiseObject<Object>(d3), 1},
      {WiseObject<Object>(p3), 1},
      {WiseObject<Object>(f1), 0},
  };
  for (const auto& c : cases) {
    Objects objects;
    ObjectsCollector(&objects).Collect(c.object);
    ASSERT_EQ(objects.size(), c.entries);
    if (c.entries == 1) {
      EXPECT_EQ(objects.front(), c.object);
    }
  }
}

TEST_F(CollectorTest, DeviceSharedByTwoGroupsIsAppendedOncePerGroup) {
  Fakes::LayoutBuilder build(*computer);
  WiseObject<PortionGroupImpl> shared = build.Group(new MbrGroupImpl(), build.DevicesOf({d1->GetId()}));
  Objects objects;
  ObjectsCollector(&objects).Collect(WiseObject<Object>(computer));
  size_t seen = 0;
  for (const WiseObject<Object>& object : objects) seen += object.get() == AsObject(d1) ? 1 : 0;
  EXPECT_EQ(seen, 2u);
}

TEST(Collector, ComputerWithoutGroupsOrSystemsYieldsItselfAlone) {
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  Objects objects;
  ObjectsCollector(&objects).Collect(WiseObject<Object>(computer));
  EXPECT_EQ(PointersOf(objects), (std::vector<const Object*>{AsObject(computer)}));
}

TEST(Collector, ExpiredMemberStopsTheRunAfterWhatPrecedesIt) {
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  Fakes::LayoutBuilder build(*computer);
  WiseObject<DiskDeviceImpl> first = build.Device(new DiskDeviceImpl(computer.get()));
  // A member the computer does not hold: gone once the test lets it go.
  WiseObject<DeviceImpl> gone(new DiskDeviceImpl(computer.get()));
  gone->GetId();  // drawn now, so it sorts between the two others
  WiseObject<DiskDeviceImpl> last = build.Device(new DiskDeviceImpl(computer.get()));
  PortionGroupImpl::DeviceIdMap members = build.DevicesOf({first->GetId(), last->GetId()});
  members.emplace(gone->GetId(), WeakObject<DeviceImpl>(gone));
  WiseObject<PortionGroupImpl> group = build.Group(new MbrGroupImpl(), members);
  gone.reset();

  Objects objects;
  try {
    ObjectsCollector(&objects).Collect(WiseObject<Object>(computer));
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Codes::kWeakPtrExpired);
    EXPECT_EQ(error.Text(), u"The Weak pointer has expired.");
    const Common::Error reason = error.Reason();
    EXPECT_EQ(reason.Code(), Codes::kWeakPtrExpired);
    EXPECT_EQ(reason.Text(), u"The Weak pointer has expired.");
    EXPECT_NE(reason.LineTag(), error.LineTag());
    // Both tags name the collector's own source file.
    EXPECT_EQ(reason.LineTag() >> 32, error.LineTag() >> 32);
  }
  // The computer, the group and the device before the gone one (ids ascend).
  EXPECT_EQ(PointersOf(objects),
            (std::vector<const Object*>{AsObject(computer), AsObject(group), AsObject(first)}));
}

TEST(Collector, EmptyWeakReferenceIsExpiredToo) {
  Objects objects;
  EXPECT_THROW(ObjectsCollector(&objects).CollectWeak(WeakObject<DeviceImpl>()), Common::Error);
  EXPECT_TRUE(objects.empty());
}

TEST(Collector, ArchiveYieldsItselfThenEachStoredComputerWithEverythingBelowIt) {
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Fakes::FakeBackupImageReader reader({0x11, 0x22});
  WiseObject<ArchiveImpl> archive(new ArchiveImpl(*stage, Fakes::ArchiveBag(&reader)));
  const ArchiveImpl::ComputerMap computers = archive->GetComputers();
  ASSERT_EQ(computers.size(), 2u);
  const WiseObject<ComputerArchiveImpl> first = computers.begin()->second.Lock();
  const WiseObject<ComputerArchiveImpl> second = std::next(computers.begin())->second.Lock();

  Fakes::LayoutBuilder build(*second);
  WiseObject<DiskDeviceImpl> device = build.Device(new DiskDeviceImpl(second.get()));
  WiseObject<PortionImpl> volume = build.Portion(new FakeMbrLocation());
  WiseObject<PortionGroupImpl> group =
      build.Group(new MbrGroupImpl(), build.DevicesOf({device->GetId()}), Fakes::PortionsOf(volume));

  // Each computer's disk description gives no sectors: a fake disk, with
  // its device, the portion of the volume record after it and that
  // portion's group, made before the builder's objects: that group and its
  // members come first.
  struct FakeContent {
    const Object* group;
    const Object* device;
    const Object* portion;
  };
  const auto fakeContent = [](const ComputerArchiveImpl& computer) {
    FakeContent content{};
    ObjectHandle fakeHandle;
    for (const auto& entry : computer.GetDevices())
      if (const auto fake = DynamicPointerCast<ArchiveFakeDeviceImpl>(entry.second.Lock())) {
        content.device = AsObject(fake);
        fakeHandle = fake->GetHandle();
      }
    for (const auto& entry : computer.GetPortions()) {
      const auto portion = entry.second.Lock();
      if (portion && portion->GetLocation() != nullptr && !portion->GetLocation()->GetCommonData().empty() &&
          portion->GetLocation()->GetCommonData().front().device == fakeHandle)
        content.portion = AsObject(portion);
    }
    for (const auto& entry : computer.GetPortionGroups()) {
      const auto found = entry.second.Lock();
      if (found && found->GetPortions().size() == 1 && found->GetPortions().begin()->second.Lock() &&
          AsObject(found->GetPortions().begin()->second.Lock()) == content.portion)
        content.group = AsObject(found);
    }
    return content;
  };
  const FakeContent one = fakeContent(*first), two = fakeContent(*second);
  ASSERT_NE(one.device, nullptr);
  ASSERT_NE(one.portion, nullptr);
  ASSERT_NE(one.group, nullptr);
  ASSERT_NE(two.group, nullptr);

  Objects objects;
  ObjectsCollector(&objects).Collect(WiseObject<Object>(archive));
  EXPECT_EQ(PointersOf(objects),
            (std::vector<const Object*>{AsObject(archive), AsObject(first), one.group, one.device, one.portion,
                                        AsObject(second), two.group, two.device, two.portion, AsObject(group),
                                        AsObject(device), AsObject(volume)}));
}

}  // namespace
}  // namespace Fdisk
