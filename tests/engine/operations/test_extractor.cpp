// The disks under portions, devices and groups over an md mirror whose
// members are partitions of two MBR images, one of which also carries a
// plain partition; a third image stands apart. The real director reads the
// images with the md driver; on top of it the simple operation's group
// list, the operation's device and portion sets and the size parameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/extractor.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/parameter_devices.h"
#include "engine/operations/simple_operation.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/model/md_model_lookups.h"
#include "tests/engine/schemes/md/md_images.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Bag = Fdisk::NamedVars::VarContainer;
using ComputerTests::ImageDisk;
using ComputerTests::ThrownCode;
using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;

constexpr uint32_t kArchiveMask = 0x807F;

// Builds the same three disks for each test: a holds an array member at sector 2048 and a plain
// partition at 10240, directly behind it (2048 + 8192); b holds the other member; c holds one
// plain partition. Disk numbers are assigned at run time, so tests compare against diskA, diskB
// and diskC and not against constants.
class MdLayout : public ComputerTests::DirectedFixture {
 protected:
  void SetUp() override {
    MdTest::Member1 mirror;
    mirror.level = 1;
    mirror.raidDisks = 2;
    mirror.roles = {0, 1};
    // Both references are used after further images have been added, so they must stay valid
    // across AddMbrImage calls.
    ImageDisk& a = AddMbrImage("a", "label: dos\n2048,8192,fd\n10240,8192,83\n");
    ImageDisk& b = AddMbrImage("b", "label: dos\n2048,8192,fd\n");
    AddMbrImage("c", "label: dos\n2048,8192,83\n");
    // Both members get the same superblock apart from the device number, 0 on a and 1 on b, which
    // picks the role. It goes 8 sectors into the partition, at byte (2048 + 8) * 512 = 1052672,
    // and must be on the images before ReadLayout reads them.
    for (ImageDisk* image : {&a, &b}) {
      mirror.devNumber = image == &a ? 0u : 1u;
      MdTest::WriteAt(image->path, (2048 + 8) * 512, MdTest::Block1(mirror, 8192));
    }
    ReadLayout(kArchiveMask);
    stage->local = computer;
    diskA = Disk(0);
    diskB = Disk(1);
    diskC = Disk(2);
    plainOnA = PortionAt(images.front(), 10240);
    // The tests dereference these objects without checking. A fatal failure in SetUp keeps gtest
    // from running the test body.
    ASSERT_TRUE(plainOnA);
    ASSERT_TRUE(Raid());
    ASSERT_TRUE(MdGroup());
    ASSERT_TRUE(MdPortion());
  }

  // The index counts images in the order they were added, so 0 is a and 2 is c. It is not checked
  // against the number of images.
  uint32_t Disk(size_t index) const {
    auto it = images.begin();
    std::advance(it, index);
    return it->disk->GetId().GetNumber();
  }
  WiseObject<Fdisk::RaidDeviceImpl> Raid() const { return ComputerTests::FindRaidDevice(*computer); }
  // Finds the group a disk's own partitions belong to. Groups of the md kind are skipped so that
  // the array's group is not returned, and so are entries whose object is gone. The result is
  // empty if no group holds the disk.
  WiseObject<Fdisk::PortionGroupImpl> GroupOf(uint32_t disk) const {
    for (const auto& entry : computer->GetPortionGroups()) {
      WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
      if (!group || group->GetTypeImpl().GetType() == Fdisk::GroupKinds::kMd) continue;
      if (group->GetDevices().count(InternalID(disk)) != 0) return group;
    }
    return WiseObject<Fdisk::PortionGroupImpl>();
  }
  WiseObject<Fdisk::PortionGroupImpl> MdGroup() const { return ComputerTests::FindMdGroup(*computer); }
  WiseObject<Fdisk::PortionImpl> MdPortion() const { return ComputerTests::FindMdPortion(*computer); }
  // The starting bag for operations that look up their computer by handle; a bag without this key
  // makes Groups() throw kVariableNotFound.
  Bag OnComputer() const {
    Bag bag;
    (void)bag.Set(Vars::ComputerHandle, computer->GetHandle());
    return bag;
  }
  // Returns the list by value because the operation that owns the locker ends with this call. The
  // cast is unchecked and relies on the operation's group locker being a GroupLockerImpl.
  std::list<ObjectHandle> Groups(const Bag& bag) {
    Ops::SimpleOperation op(*stage, bag, nullptr);
    return static_cast<Ops::GroupLockerImpl*>(op.GetGroupLocker())->GetGroups();
  }

  uint32_t diskA = 0, diskB = 0, diskC = 0;
  WiseObject<Fdisk::PortionImpl> plainOnA;
};

TEST_F(MdLayout, TheExtractorWalksDownToTheDisks) {
  Ops::Extractor extractor = Ops::Extractor::Create(*computer);
  // The extractor reports disk numbers in ascending order, and either image may have received the
  // smaller one, hence min and max.
  const std::vector<uint32_t> members{std::min(diskA, diskB), std::max(diskA, diskB)};
  // The path runs from the portion on the array through the RAID device and its member partitions
  // to the two disks.
  extractor.AddPortion(MdPortion()->GetId().GetNumber());
  EXPECT_EQ(extractor.GetDevices(), members);
  // The RAID device stands for the disks under it.
  extractor.Clear();
  extractor.AddDevice(Raid()->GetId().GetNumber());
  // Adding the same device twice must still list each disk once.
  extractor.AddDevice(Raid()->GetId().GetNumber());
  EXPECT_EQ(extractor.GetDevices(), members);
  extractor.Clear();
  // This partition shares disk a with an array member, yet the walk goes only downwards, so disk b
  // does not appear.
  extractor.AddPortion(plainOnA->GetId().GetNumber());
  EXPECT_EQ(extractor.GetDevices(), std::vector<uint32_t>{diskA});

  // Through the scheme locations: the members of the array, and the raw
  // portion that holds a partition table.
  Fdisk::PS::Portion array = MdPortion()->GetPsPortion();
  extractor.Clear();
  // A code of 0 means that nothing was thrown.
  EXPECT_EQ(ThrownCode([&] { extractor.AddLocation(array.GetLocation()); }), 0u);
  EXPECT_EQ(extractor.GetDevices(), members);
  Fdisk::PS::Portion plain = plainOnA->GetPsPortion();
  extractor.Clear();
  EXPECT_EQ(ThrownCode([&] { extractor.AddLocation(plain.GetLocation()); }), 0u);
  EXPECT_EQ(extractor.GetDevices(), std::vector<uint32_t>{diskA});

  // A freshly made id belongs to no object in the model, so each kind of lookup must refuse it
  // with its own code.
  const uint32_t unknown = Fdisk::NewInternalID().GetNumber();
  EXPECT_EQ(ThrownCode([&] { extractor.AddPortion(unknown); }), Fdisk::Codes::kPartitionNotFound);
  EXPECT_EQ(ThrownCode([&] { extractor.AddDevice(unknown); }), Fdisk::Codes::kDeviceNotFound);
  EXPECT_EQ(ThrownCode([&] { extractor.AddDriver(unknown); }), 0x101C0Au);

  EXPECT_EQ(Ops::GetPhysicalDisks(*computer, {Raid()->GetHandle()}).size(), 2u);
  EXPECT_EQ(Ops::ApplyDeviceChanges(*computer, MdPortion()->GetHandle()).Code(), 0u);
}

TEST_F(MdLayout, APortionBesideAnMdMemberBringsTheArraysGroupIntoTheGroupLocker) {
  const ObjectHandle groupA = GroupOf(diskA)->GetHandle();
  const ObjectHandle groupB = GroupOf(diskB)->GetHandle();
  const ObjectHandle groupC = GroupOf(diskC)->GetHandle();
  const ObjectHandle md = MdGroup()->GetHandle();
  // Lists are compared element by element, so the expected groups are put in ascending order of
  // internal id, the order in which the locker gives them.
  const auto sorted = [](std::list<ObjectHandle> handles) {
    handles.sort([](const ObjectHandle& x, const ObjectHandle& y) {
      return Fdisk::Registry::ToInternalID(x) < Fdisk::Registry::ToInternalID(y);
    });
    return handles;
  };
  struct Case {
    const char* what;
    Bag bag;
    std::list<ObjectHandle> groups;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing named", OnComputer(), {}});
  {
    // Disk a also carries a member, so the array's group joins the disk's own. The group of disk b
    // stays out although the other member lies there.
    Bag bag = OnComputer();
    (void)bag.Set(Vars::PortionHandle, plainOnA->GetHandle());
    cases.push_back({"a partition beside a member", bag, sorted({groupA, md})});
  }
  {
    // Only the device list, naming disk a, counts. The single device key names disk c, whose group
    // must not appear.
    Bag bag = OnComputer();
    (void)bag.Set(Vars::DeviceHandle, images.back().disk->GetHandle());
    (void)bag.Set(Vars::DeviceHandleList, std::list<ObjectHandle>{images.front().disk->GetHandle()});
    cases.push_back({"the list wins over the one device", bag, sorted({groupA, md})});
  }
  {
    // The single key's group A is dropped, and the repeated C in the list comes out once.
    Bag bag = OnComputer();
    (void)bag.Set(Vars::GroupHandle, groupA);
    (void)bag.Set(Vars::GroupHandleList, std::list<ObjectHandle>{groupC, groupC});
    cases.push_back({"the group list wins, each group once", bag, {groupC}});
  }
  {
    // The partition on a brings in its group and the array's, and the one on c brings in group C.
    // The array's group is also named directly, which leaves three entries, not four.
    Bag bag = OnComputer();
    (void)bag.Set(Vars::PortionHandle, plainOnA->GetHandle());
    (void)bag.Set(Vars::PortionHandleList, std::list<ObjectHandle>{PortionAt(images.back(), 2048)->GetHandle()});
    (void)bag.Set(Vars::GroupHandle, md);
    cases.push_back({"both portion keys count, a group named twice is listed once", bag, sorted({groupA, groupC, md})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Groups(c.bag), c.groups);
  }
  (void)groupB;

  // A bag without a computer handle and a bag whose handle leads to no computer fail with
  // different codes.
  EXPECT_EQ(ThrownCode([&] { Groups(Bag()); }), Fdisk::Codes::kVariableNotFound);
  Bag elsewhere;
  (void)elsewhere.Set(Vars::ComputerHandle, Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID()));
  EXPECT_EQ(ThrownCode([&] { Groups(elsewhere); }), Fdisk::Codes::kComputerNotFound);
}

TEST_F(MdLayout, TheDeviceAndPortionSetsOfABag) {
  const InternalID a(diskA), c(diskC);
  const InternalID groupA = GroupOf(diskA)->GetId();
  // Keeps the iteration order of the set, so the expected numbers have to be listed in that order
  // too.
  const auto keys = [](const auto& set) {
    std::vector<uint32_t> ids;
    for (const auto& entry : set) ids.push_back(entry.first.GetNumber());
    return ids;
  };
  // The code decides what is checked. With 0 both sets are compared; with kPartitionNotFound the
  // devices are still compared and only the portion call throws; any other code is expected from
  // the device call itself.
  struct Case {
    const char* what;
    std::function<void(Bag&)> fill;
    std::vector<uint32_t> devices;
    std::vector<uint32_t> portions;
    uint32_t code;
  };
  const std::vector<uint32_t> all = keys(computer->GetDevices());
  // Without a device key the group alone decides the devices. A portion does not narrow or widen
  // them: with the group of c and a portion on a, the devices are still {diskC} and the failure
  // comes from the portion call.
  const Case cases[] = {
      {"an empty bag: every device, no portion", [](Bag&) {}, all, {}, 0},
      {"only a group: its devices", [&](Bag& bag) { (void)bag.Set(Vars::GroupID, groupA); }, {diskA}, {}, 0},
      {"the device wins over the disk",
       [&](Bag& bag) {
         (void)bag.Set(Vars::DeviceID, c);
         (void)bag.Set(Vars::DiskID, a);
       },
       {diskC}, {}, 0},
      {"the device and the list together",
       [&](Bag& bag) {
         (void)bag.Set(Vars::DeviceID, c);
         (void)bag.Set(Vars::DeviceIDList, std::list<InternalID>{a, c});
       },
       {std::min(diskA, diskC), std::max(diskA, diskC)}, {}, 0},
      {"a portion of the group",
       [&](Bag& bag) {
         (void)bag.Set(Vars::GroupID, groupA);
         (void)bag.Set(Vars::PortionID, plainOnA->GetId());
       },
       {diskA}, {plainOnA->GetId().GetNumber()}, 0},
      {"a portion outside the group",
       [&](Bag& bag) {
         (void)bag.Set(Vars::GroupID, GroupOf(diskC)->GetId());
         (void)bag.Set(Vars::PortionID, plainOnA->GetId());
       },
       {diskC}, {}, Fdisk::Codes::kPartitionNotFound},
      {"a device outside the group",
       [&](Bag& bag) {
         (void)bag.Set(Vars::GroupID, groupA);
         (void)bag.Set(Vars::DeviceID, c);
       },
       {}, {}, Fdisk::Codes::kDeviceNotFound},
      {"a group that is not there",
       [&](Bag& bag) { (void)bag.Set(Vars::GroupID, Fdisk::NewInternalID()); },
       {}, {}, 0x101C08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag bag;
    c.fill(bag);
    // The device set is collected without error here, so it is compared before the portion call is
    // expected to throw.
    if (c.code == Fdisk::Codes::kPartitionNotFound) {
      EXPECT_EQ(keys(Ops::CollectOperationDevices(*computer, bag)), c.devices);
      EXPECT_EQ(ThrownCode([&] { Ops::CollectOperationPortions(*computer, bag); }), c.code);
      continue;
    }
    if (c.code != 0) {
      EXPECT_EQ(ThrownCode([&] { Ops::CollectOperationDevices(*computer, bag); }), c.code);
      continue;
    }
    EXPECT_EQ(keys(Ops::CollectOperationDevices(*computer, bag)), c.devices);
    EXPECT_EQ(keys(Ops::CollectOperationPortions(*computer, bag)), c.portions);
    // The handle variant must find as many devices as the id variant for the same bag.
    EXPECT_EQ(Ops::CollectOperationDeviceHandles(*computer, bag).size(), c.devices.size());
  }
  // The RAID device has no apply step of its own: it is passed over.
  Bag raid;
  (void)raid.Set(Vars::DeviceID, Raid()->GetId());
  EXPECT_EQ(Ops::ApplyOperationDeviceChanges(*computer, raid).Code(), 0u);
}

TEST_F(MdLayout, TheLockerOfAPortionTakesTheDevicesOfItsGroup) {
  std::unique_ptr<Ops::DiskLocker> locker =
      Ops::DiskLocker::Create(*computer, Fdisk::WeakObject<Fdisk::PortionImpl>(plainOnA));
  // Locking must reach the platform of disk a exactly once and leave c alone. Unlocking is counted
  // separately, so a missing or doubled release shows up.
  ASSERT_EQ(locker->Lock().Code(), 0u);
  EXPECT_EQ(images.front().platform->lockCalls, 1);
  EXPECT_EQ(images.back().platform->lockCalls, 0);
  EXPECT_EQ(locker->Unlock().Code(), 0u);
  EXPECT_EQ(images.front().platform->unlockCalls, 1);
  // Unlike the group locker, this does not follow the neighbouring array member: only disk a is
  // listed.
  EXPECT_EQ(Ops::CollectPortionDevices(*computer, *plainOnA),
            (std::set<ObjectHandle>{images.front().disk->GetHandle()}));
}

TEST_F(MdLayout, TheSizeParameterFollowsTheKindOfTheTargetsLocation) {
  Bag bag = OnComputer();
  (void)bag.Set(Vars::PortionHandle, plainOnA->GetHandle());
  // The third argument is a fallback for a bag that names a target but no size. Without it the
  // same bag throws, and once a size has been written that value is returned.
  EXPECT_EQ(Ops::ReadSizeParameter(*stage, bag, 77), 77u);
  EXPECT_EQ(ThrownCode([&] { Ops::ReadSizeParameter(*stage, bag); }), Fdisk::Codes::kVariableNotFound);
  Ops::WriteSizeParameter(*stage, bag, 4096);
  EXPECT_EQ(Ops::ReadSizeParameter(*stage, bag), 4096u);

  Bag md = OnComputer();
  (void)md.Set(Vars::PortionHandle, MdPortion()->GetHandle());
  // The copy is taken before the refused write, to show that the bag gains no entry when the
  // target lies on the array.
  const Bag before = md;
  EXPECT_EQ(ThrownCode([&] { Ops::WriteSizeParameter(*stage, md, 1); }), Fdisk::Codes::kNotImplemented);
  EXPECT_EQ(md.Size(), before.Size());
  EXPECT_FALSE(md.Has(Ops::ParameterKeys::Size));

  Bag missing = OnComputer();
  // The fallback covers only a missing size. A bag with no target, or with a handle that leads to
  // no portion, still throws, each with its own code.
  EXPECT_EQ(ThrownCode([&] { Ops::ReadSizeParameter(*stage, missing, 1); }), Fdisk::Codes::kVariableNotFound);
  (void)missing.Set(Vars::PortionHandle, Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID()));
  EXPECT_EQ(ThrownCode([&] { Ops::ReadSizeParameter(*stage, missing, 1); }), Fdisk::Codes::kPartitionNotFound);
}

}  // namespace
