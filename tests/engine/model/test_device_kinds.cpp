// RAID, missing and archive devices: how they are made, their online state
// and what their copies for a virtual computer carry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/device.h"
#include "engine/model/device_kinds.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_platform_disk.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;

// The key carries the value's type along with its name. A second key of the same name but type int
// is used below to provoke a mismatch.
const Fdisk::NamedVars::VarKey<bool> kOffline("DiskOffline");

Common::Guid MemberGuid() { return Fakes::GuidOf("{6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8}"); }

// Two extents make the location complex enough for a RAID device; their count and start are
// checked again in a copy.
Fakes::Extents TwoMembers() {
  return {Fakes::Extent(Fdisk::ObjectHandle(), 2048, 4096), Fakes::Extent(Fdisk::ObjectHandle(), 2048, 4096)};
}

// A model disk over a platform disk without sectors worth reading.
struct DiskRig {
  // Members are built in the order declared: the platform disk needs the sectors, and the model
  // disk needs the platform disk. Create() gives up ownership through release(), and the
  // WiseObject takes it over.
  WiseObject<Fdisk::SimpleDisk> sectors{Fdisk::SimpleDiskRestricted::Create().release()};
  WiseObject<Fakes::FakePlatformDisk> platform{new Fakes::FakePlatformDisk(sectors)};
  WiseObject<Fdisk::DiskImpl> disk{new Fdisk::DiskImpl(WeakObject<Fdisk::Platform::Disk>(platform))};
  // The id is set before a device is made over this disk, because an archive device takes its id
  // from the disk.
  DiskRig() { disk->SetId(Fdisk::NewInternalID()); }
};

// One row for each device kind. make receives the rig, though just the archive device uses it, and
// that device does not keep the disk alive, so the rig must outlive the result. copySharesSectors
// tells whether a copy hands out the same sector object as its source.
struct KindCase {
  const char* name;
  std::function<WiseObject<Fdisk::DeviceImpl>(DiskRig&)> make;
  bool copySharesSectors;
};

std::vector<KindCase> Kinds() {
  return {
      {"raid",
       [](DiskRig&) {
         return WiseObject<Fdisk::DeviceImpl>(new Fdisk::RaidDeviceImpl(
             nullptr, std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeMdLocation(TwoMembers())), 7));
       },
       false},
      {"missing",
       [](DiskRig&) {
         return WiseObject<Fdisk::DeviceImpl>(new Fdisk::MissingDeviceImpl(nullptr, 0x20, 3, MemberGuid()));
       },
       false},
      {"archive",
       [](DiskRig& rig) {
         return WiseObject<Fdisk::DeviceImpl>(
             new Fdisk::ArchiveFakeDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), "arc-1", 2));
       },
       true},
  };
}

TEST(DeviceKinds, OnlineStateMarkAndCopiesOfEveryKind) {
  for (const KindCase& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    // A fresh rig and device for each kind keep one row's properties from reaching the next.
    DiskRig rig;
    const WiseObject<Fdisk::DeviceImpl> device = kind.make(rig);
    EXPECT_TRUE(device->IsOnline());
    EXPECT_FALSE(device->HasPlatformMark());
    // Scheme kinds come from the computer's schemes; without one there are none to ask.
    try {
      device->GetSchemeTypes();
      ADD_FAILURE() << "answered scheme kinds without a computer";
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.Code(), 0x10047Fu);
    }
    // No value has been set so far and the device counted as online, so absence means online. An
    // explicit false must give the same result as absence.
    device->GetProperties().Set(kOffline, true);
    EXPECT_FALSE(device->IsOnline());
    device->GetProperties().Set(kOffline, false);
    EXPECT_TRUE(device->IsOnline());

    // A property of another type is a fault of the writer, not "online".
    device->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("DiskOffline"), 1);
    try {
      device->IsOnline();
      ADD_FAILURE() << "an int DiskOffline read as a bool";
    } catch (const Fdisk::NamedVars::Error& error) {
      EXPECT_EQ(error.Code(), 0x100802u);
    }
    // Puts a bool back so that IsOnline can answer again, and chooses offline because online is
    // also what an empty container gives: the copy can then prove that it received the value.
    device->GetProperties().Set(kOffline, true);

    Fdisk::DeviceImpl::Backing backing;
    // Both flags are raised so that finding them false in the copy shows that the backing is not
    // carried over, in contrast to the id and the properties.
    backing.enabled = true;
    backing.valid = true;
    device->SetBacking(backing);

    const WiseObject<Fdisk::DeviceImpl> copy = device->CopyFor(nullptr);
    EXPECT_EQ(typeid(*copy), typeid(*device));
    EXPECT_EQ(copy->GetId(), device->GetId());
    EXPECT_FALSE(copy->GetBacking().enabled);
    EXPECT_FALSE(copy->GetBacking().valid);
    EXPECT_FALSE(copy->IsOnline()) << "the property container is copied";
    // Compares the identity of the objects, not their contents.
    const bool shared = copy->GetOwnSimpleDisk().Lock().get() == device->GetOwnSimpleDisk().Lock().get();
    EXPECT_EQ(shared, kind.copySharesSectors);
    // Two empty references would also compare equal above, so the copy's view must be shown to
    // exist.
    EXPECT_TRUE(copy->GetOwnSimpleDisk().Lock());
  }
}

TEST(DeviceKinds, SchemeTypesComeFromTheComputersSchemes) {
  // Stage, computer and device are declared in this order because each gets the one before it as a
  // plain pointer and must be destroyed first.
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage.get(), u"local"));
  WiseObject<Fdisk::DeviceImpl> device(new Fdisk::MissingDeviceImpl(computer.get(), 0x20, 3, MemberGuid()));
  device->SetId(Fdisk::NewInternalID());
  // No scheme driver knows the device: no kinds, and no failure.
  EXPECT_TRUE(device->GetSchemeTypes().empty());
}

TEST(DeviceKinds, RaidNeedsAComplexLocationAndItsCopyOwnsOne) {
  try {
    // The location here is a plain one, which the constructor rejects by throwing, so no device
    // comes into being.
    Fdisk::RaidDeviceImpl device(nullptr, std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeMbrLocation(
                                              {Fakes::Extent(Fdisk::ObjectHandle(), 63, 100)})),
                                 1);
    FAIL() << "made a RAID device over a plain location";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C09u);
    EXPECT_EQ(error.Text(), u"Object 'Partition' cannot be found.");
  }

  WiseObject<Fdisk::RaidDeviceImpl> source(new Fdisk::RaidDeviceImpl(
      nullptr, std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeMdLocation(TwoMembers())), 9));
  ASSERT_NE(source->GetComplexLocation(), nullptr);
  EXPECT_EQ(source->GetPortionId(), 9u);
  WiseObject<Fdisk::DeviceImpl> copy = source->CopyFor(nullptr);
  const auto* raid = dynamic_cast<const Fdisk::RaidDeviceImpl*>(copy.get());
  ASSERT_NE(raid, nullptr);
  // Different addresses show that the copy has a location of its own. Dropping the source next
  // makes sure that the values read afterwards do not come from an object the source owned.
  EXPECT_NE(raid->GetComplexLocation(), source->GetComplexLocation());
  source = WiseObject<Fdisk::RaidDeviceImpl>();
  ASSERT_NE(raid->GetComplexLocation(), nullptr);
  EXPECT_EQ(raid->GetComplexLocation()->GetCommonData().size(), 2u);
  EXPECT_EQ(raid->GetComplexLocation()->GetCommonData().front().start, 2048u);
  EXPECT_EQ(raid->GetPortionId(), 9u);
}

TEST(DeviceKinds, MissingDeviceKeepsItsMemberInTheCopy) {
  WiseObject<Fdisk::MissingDeviceImpl> source(new Fdisk::MissingDeviceImpl(nullptr, 0x40, 5, MemberGuid()));
  const WiseObject<Fdisk::DeviceImpl> copy = source->CopyFor(nullptr);
  // Source and copy pass through the same checks, and a failed cast ends up as a null entry that
  // the assertion catches.
  const std::vector<const Fdisk::MissingDeviceImpl*> devices{
      source.get(), dynamic_cast<const Fdisk::MissingDeviceImpl*>(copy.get())};
  for (const Fdisk::MissingDeviceImpl* device : devices) {
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetSchemeType(), 0x40u);
    EXPECT_EQ(device->GetPortionNumber(), 5u);
    EXPECT_EQ(device->GetSchemePortionNumber(), 5u);
    EXPECT_TRUE(device->GetMemberGuid() == MemberGuid());
  }
}

TEST(DeviceKinds, ArchiveDeviceTakesTheDisksIdButDoesNotKeepItAlive) {
  Fdisk::InternalID diskId;
  WiseObject<Fdisk::ArchiveFakeDeviceImpl> device;
  {
    DiskRig rig;
    // Kept outside the block because the rig, and the disk with it, ends there while the id is
    // still compared later.
    diskId = rig.disk->GetId();
    device = WiseObject<Fdisk::ArchiveFakeDeviceImpl>(
        new Fdisk::ArchiveFakeDeviceImpl(nullptr, WeakObject<Fdisk::DiskImpl>(rig.disk), "arc-7", 4));
    EXPECT_EQ(device->GetId(), diskId);
    EXPECT_EQ(device->GetDisk().get(), rig.disk.get());
    rig.disk->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("BIOS_NUMBER"), 0x81);
    // Equal addresses mean that the device answers the disk's live container and not a snapshot of
    // it.
    EXPECT_EQ(&device->GetDiskProperties(), &rig.disk->GetProperties());
  }
  EXPECT_EQ(device->GetArchiveId(), "arc-7");
  EXPECT_EQ(device->GetArchiveIndex(), 4u);
  try {
    // The rig was the disk's owner and has ended, so the device's weak reference no longer
    // resolves. That must be reported as an error rather than as an empty object.
    device->GetDisk();
    FAIL() << "answered a gone disk";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C06u);
    EXPECT_EQ(error.Text(), u"Object 'Disk' cannot be found.");
  }
  try {
    device->GetDiskProperties();
    FAIL() << "answered the properties of a gone disk";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101C06u);
  }
  // Its own property still answers once the disk has gone.
  EXPECT_TRUE(device->IsOnline());
  // The offline mark lives in the device's own container, apart from GetDiskProperties(), and so
  // can still be changed now.
  device->GetProperties().Set(kOffline, true);
  EXPECT_FALSE(device->IsOnline());

  // Copying must work without the disk as well: id, archive id and index come from what the device
  // stored itself.
  const WiseObject<Fdisk::DeviceImpl> copy = device->CopyFor(nullptr);
  const auto* archive = dynamic_cast<const Fdisk::ArchiveFakeDeviceImpl*>(copy.get());
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->GetId(), diskId);
  EXPECT_EQ(archive->GetArchiveId(), "arc-7");
  EXPECT_EQ(archive->GetArchiveIndex(), 4u);
}

}  // namespace
