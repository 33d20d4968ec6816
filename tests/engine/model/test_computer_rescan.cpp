// The rescan of a computer's devices: which device objects survive, which
// are built anew, and how absent members of dynamic groups are rebuilt under
// their ids with their properties.
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "engine/core/base/named_vars.h"
#include "engine/model/device_kinds.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/computer_fixture.h"

namespace {

using ComputerTests::ComputerFixture;
using ComputerTests::ThrownCode;
using Fdisk::InternalID;
using Fdisk::WeakObject;
using Fdisk::WiseObject;

// ReadOnlyOfflineFlagKeepsItsValue spells this name out again to build a read-only variant of the
// key, so the two strings have to stay equal.
const Fdisk::NamedVars::VarKey<bool> kDiskOffline("DiskOffline");
// Nothing sets this mark during a rescan, so finding it on a rebuilt device shows that the
// property bag was carried over from the earlier one.
const Fdisk::NamedVars::VarKey<uint64_t> kMark("TestMark");
constexpr uint32_t kLdmDriverId = 40;

// A test arranges images and drivers, calls Rescan, then looks devices up by id. Where it claims
// that an object survived or was replaced, it keeps a strong reference to the earlier device, so
// that a new object cannot turn up at the same address and pass for the old one.
class RescanTest : public ComputerFixture {
 public:
  // A dynamic-disk driver that knows `absent` and lists, under `key`, a
  // missing member on it for each entry of `keys`.
  void ReportMissing(const WiseObject<Fdisk::DiskImpl>& absent, std::initializer_list<uint32_t> keys,
                     uint8_t offline, uint32_t driverId = kLdmDriverId) {
    Fdisk::PS::PortionMap layer;
    Fdisk::PS::LdmLocation::GroupInfo info;
    // This is the one input that differs between an offline and an online member: 1 ends up as
    // DiskOffline true on the device, 0 as false.
    info.finalFlag = offline;
    for (const uint32_t key : keys) {
      // One key gives two different numbers: for 500 the portion's id is 500 while the location
      // receives 501. A device that reports portion number 500 has therefore taken it from the
      // portion.
      std::unique_ptr<Fdisk::PS::Portion::Location> location(
          new Fdisk::PS::MissingLocation(absent->GetId().GetNumber(), key + 1, memberGuid, info));
      layer.emplace(key, Fdisk::PS::Portion(InternalID(key), driverId, 0, std::move(location)));
    }
    // The driver gets a weak reference, so the caller must keep the disk object alive until the
    // rescan has run. The failure table breaks this on purpose.
    Fdisk::PS::Driver::WeakObjectList known{WeakObject<Fdisk::DiskImpl>(absent)};
    // Adding a driver under an id already in use replaces the earlier driver. Tests call this
    // method a second time to change what is reported about the same member.
    Fdisk::GetDirector(*computer).AddDriver(
        driverId, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::KnownDisksDriver(16, layer, known)));
  }

  // Sixteen equal non-zero bytes differ from a default Guid(), so a match on the device shows that
  // the value travelled through the location.
  Common::Guid memberGuid = Common::Guid::FromBytes(std::vector<uint8_t>(16, 0x5A).data());
  // This disk object belongs to no image, and the device built for the missing member takes over
  // its id. The fixture owns it because the driver holds it weakly.
  WiseObject<Fdisk::DiskImpl> absent{new Fdisk::DiskImpl(nullptr)};
};

TEST_F(RescanTest, DiskDevicesStayTheSameObjectsAcrossRescans) {
  const auto& a = AddImage("a.img");
  const auto& b = AddImage("b.img");
  Rescan();
  ASSERT_EQ(computer->GetDevices().size(), 2u);
  const WiseObject<Fdisk::DeviceImpl> deviceA = Device(a.disk->GetId());
  const WiseObject<Fdisk::DeviceImpl> deviceB = Device(b.disk->GetId());
  ASSERT_TRUE(deviceA && deviceB);
  EXPECT_TRUE(Fdisk::DynamicPointerCast<Fdisk::DiskDeviceImpl>(deviceA));
  EXPECT_EQ(deviceA->GetId(), a.disk->GetId());
  EXPECT_TRUE(deviceA->GetFileSystemHolder());
  const Fdisk::ObjectHandle handleA = deviceA->GetHandle();
  // One holder was requested for each of the two new disk devices; the count is compared again
  // after the later passes.
  EXPECT_EQ(computer->providers.size(), 2u);

  // Two more passes also cover the case where the devices going in were themselves kept by an
  // earlier pass.
  Rescan();
  Rescan();
  EXPECT_EQ(Device(a.disk->GetId()), deviceA);
  EXPECT_EQ(Device(b.disk->GetId()), deviceB);
  EXPECT_EQ(Device(a.disk->GetId())->GetHandle(), handleA);
  // Kept devices are not given new holders.
  EXPECT_EQ(computer->providers.size(), 2u);
}

TEST_F(RescanTest, NewDiskGetsADeviceAndAGoneDiskLosesItsOwn) {
  const auto& a = AddImage("a.img");
  const auto& b = AddImage("b.img");
  Rescan();
  const WiseObject<Fdisk::DeviceImpl> deviceA = Device(a.disk->GetId());
  // The reference is weak on purpose: a strong one would keep the device alive, and the expired()
  // check below could not succeed.
  WeakObject<Fdisk::DeviceImpl> deviceB(Device(b.disk->GetId()));

  RemoveImage(b);
  const auto& c = AddImage("c.img");
  Rescan();
  EXPECT_EQ(computer->GetDevices().size(), 2u);
  EXPECT_EQ(Device(a.disk->GetId()), deviceA);
  EXPECT_FALSE(Device(b.disk->GetId()));
  EXPECT_TRUE(deviceB.expired());
  const WiseObject<Fdisk::DeviceImpl> deviceC = Device(c.disk->GetId());
  ASSERT_TRUE(deviceC);
  EXPECT_EQ(deviceC->GetId(), c.disk->GetId());
  EXPECT_TRUE(deviceC->GetFileSystemHolder());
}

TEST_F(RescanTest, NoDisksAndNoDriversLeaveNoDevices) {
  // No disk or driver in this test stands behind source number 99, so the pass has no reason to
  // keep the device.
  computer->AddDevice(WiseObject<Fdisk::DeviceImpl>(
      new Fdisk::MissingDeviceImpl(computer.get(), 16, 99, Common::Guid())));
  Rescan();
  EXPECT_TRUE(computer->GetDevices().empty());
}

TEST_F(RescanTest, AnyDeviceStandingForACurrentDiskIsKept) {
  const auto& a = AddImage("a.img");
  // An archive device whose index is the disk's id stands for that disk.
  const WiseObject<Fdisk::DeviceImpl> archived(new Fdisk::ArchiveFakeDeviceImpl(
      computer.get(), WeakObject<Fdisk::DiskImpl>(a.disk), "archive", a.disk->GetId().GetNumber()));
  // The device has to be in the map before the first pass, which would otherwise build a disk
  // device for the image.
  computer->AddDevice(archived);
  Rescan();
  ASSERT_EQ(computer->GetDevices().size(), 1u);
  EXPECT_EQ(Device(archived->GetId()), archived);
  // The size check shows that there is one device; this loop shows that it is not a disk device
  // built in place of the archive one.
  for (const auto& entry : computer->GetDevices())
    EXPECT_FALSE(Fdisk::DynamicPointerCast<Fdisk::DiskDeviceImpl>(entry.second.Lock()));
}

TEST_F(RescanTest, SecondDeviceOfOneDiskIsReleased) {
  const auto& a = AddImage("a.img");
  Rescan();
  const WiseObject<Fdisk::DeviceImpl> first = Device(a.disk->GetId());
  // A later device (a higher id) whose source key is the same disk's id.
  const WiseObject<Fdisk::DeviceImpl> second(
      new Fdisk::MissingDeviceImpl(computer.get(), 16, a.disk->GetId().GetNumber(), Common::Guid()));
  // Of two devices for one disk the one with the lower id is kept, so the test first confirms that
  // its own objects are in that order.
  ASSERT_LT(first->GetId().GetNumber(), second->GetId().GetNumber());
  computer->AddDevice(second);
  WeakObject<Fdisk::DeviceImpl> released(second);
  Rescan();
  ASSERT_EQ(computer->GetDevices().size(), 1u);
  EXPECT_EQ(Device(first->GetId()), first);
  // The test still owns `second`, so the release shows as a missing map entry and not as a dead
  // object.
  EXPECT_FALSE(Device(second->GetId()));
}

TEST_F(RescanTest, GoneDeviceInTheMapFails) {
  // Overriding the virtual getter is enough to put a dead entry in front of the rescan, without
  // touching the real map.
  class GoneDeviceComputer : public Fakes::LayoutComputer {
   public:
    using LayoutComputer::LayoutComputer;
    DeviceIdMap GetDevices() const override {
      DeviceIdMap devices = LayoutComputer::GetDevices();
      WeakObject<Fdisk::DeviceImpl> gone;
      {
        // The sole strong reference ends with this inner block, which leaves `gone` assigned but
        // expired.
        WiseObject<Fdisk::DeviceImpl> dying(new Fdisk::DeviceImpl(nullptr));
        gone = dying;
      }
      devices.emplace(InternalID(7), gone);
      return devices;
    }
  };
  // The fixture's computer is replaced before anything is set up on it, so the map holds no entry
  // except the expired one added by the override.
  computer = WiseObject<Fakes::LayoutComputer>(new GoneDeviceComputer(stage.get()));
  EXPECT_EQ(ThrownCode([&] { Rescan(); }), 0x101C07u);
}

TEST_F(RescanTest, MissingMemberIsRebuiltUnderItsIdWithItsProperties) {
  AddImage("a.img");
  ReportMissing(absent, {500}, 1);
  Rescan();
  const InternalID id = absent->GetId();
  const auto missing = Fdisk::DynamicPointerCast<Fdisk::MissingDeviceImpl>(Device(id));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetSchemeType(), 16u);
  EXPECT_EQ(missing->GetPortionNumber(), 500u);
  EXPECT_EQ(missing->GetMemberGuid(), memberGuid);
  EXPECT_TRUE(missing->GetProperties().Get(kDiskOffline));
  EXPECT_FALSE(missing->IsOnline());
  // The mark must be absent on a first build, otherwise finding it after the second pass would
  // prove nothing.
  EXPECT_FALSE(missing->GetProperties().Has(kMark));
  const Fdisk::ObjectHandle handle = missing->GetHandle();
  ASSERT_FALSE(missing->GetProperties().Set(kMark, 77).Failed());

  // The member comes back online: a new object with the same id, handle
  // and properties, and the flag the location now gives.
  ReportMissing(absent, {500}, 0);
  Rescan();
  const auto rebuilt = Fdisk::DynamicPointerCast<Fdisk::MissingDeviceImpl>(Device(id));
  ASSERT_TRUE(rebuilt);
  // `missing` still holds the first object, so the two pointers can differ only if a second object
  // was built.
  EXPECT_NE(rebuilt, missing);
  EXPECT_EQ(rebuilt->GetHandle(), handle);
  EXPECT_EQ(rebuilt->GetProperties().Get(kMark), 77u);
  // The carried-over bag held true from the first pass, so false here shows that the flag is
  // written again after the properties are taken over.
  EXPECT_FALSE(rebuilt->GetProperties().Get(kDiskOffline));
  // The old object is still alive with the same handle, yet the lookup has to lead to the new one.
  EXPECT_EQ(computer->FindDevice(handle).Lock(), rebuilt);
}

TEST_F(RescanTest, ReadOnlyOfflineFlagKeepsItsValue) {
  ReportMissing(absent, {500}, 0);
  Rescan();
  const InternalID id = absent->GetId();
  // The flag from the first pass is an ordinary entry. It is erased first so that it can be set
  // again under a read-only key.
  Device(id)->GetProperties().Erase("DiskOffline");
  ASSERT_FALSE(Device(id)->GetProperties()
                   .Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline", Fdisk::NamedVars::kReadOnly), true)
                   .Failed());
  // The location gives 0, which would normally make the flag false. True after the rescan shows
  // that the read-only entry resisted the write.
  ReportMissing(absent, {500}, 0);
  Rescan();
  EXPECT_TRUE(Device(id)->GetProperties().Get(kDiskOffline));
}

TEST_F(RescanTest, MissingMemberFailuresTable) {
  struct Case {
    const char* name;
    // The fixture is passed in, so the lambdas need no captures and act on the computer that is
    // current for their case.
    std::function<void(RescanTest&)> arrange;
    uint32_t code;
  };
  const Case cases[] = {
      {"two members on one disk object", [](RescanTest& t) { t.ReportMissing(t.absent, {500, 501}, 0); }, 0x101C04},
      {"a known disk object that is gone",
       [](RescanTest& t) {
         // This disk object dies when the lambda returns, which is before Rescan runs, so the
         // driver is left with an expired reference.
         WiseObject<Fdisk::DiskImpl> gone(new Fdisk::DiskImpl(nullptr));
         t.ReportMissing(gone, {500}, 0);
       },
       0x100C01},
      {"a member on a disk that has a device",
       [](RescanTest& t) { t.ReportMissing(t.AddImage("taken.img").disk, {500}, 0); }, 0x101C04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh computer for each case keeps the drivers added by the previous case out of this one.
    computer = WiseObject<Fakes::LayoutComputer>(new Fakes::LayoutComputer(stage.get()));
    c.arrange(*this);
    EXPECT_EQ(ThrownCode([&] { Rescan(); }), c.code);
  }
}

TEST_F(RescanTest, MissingDeviceNoDriverReportsIsDropped) {
  ReportMissing(absent, {500}, 0);
  Rescan();
  ASSERT_TRUE(Device(absent->GetId()));
  // The driver no longer knows the disk object.
  Fdisk::GetDirector(*computer).AddDriver(
      kLdmDriverId, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::KnownDisksDriver(16, {}, {})));
  // The device came from the first report alone, so once the driver lists neither a portion nor a
  // disk the pass must drop it.
  Rescan();
  EXPECT_FALSE(Device(absent->GetId()));
}

}  // namespace

namespace {

// Array stacks two drivers: a lower one with a raw portion per image, and an upper one that either
// merges them into one array portion or passes them on. Add the images before calling it, and no
// more than two, because rawIds has two entries.
class RaidRescanTest : public RescanTest {
 public:
  // Two images whose raw portions are the members of one md array.
  void Array(bool withArray) {
    Fdisk::PS::PortionMap raw;
    std::vector<Fdisk::PS::MDLocation::Member> members;
    uint32_t number = 0;
    for (const auto& image : images) {
      raw.emplace(rawIds[number], Fdisk::PS::Portion(InternalID(rawIds[number]), 101, 0,
                                                     std::unique_ptr<Fdisk::PS::Portion::Location>(
                                                         new Fdisk::PS::RawLocation(image.disk->GetId(), 16384))));
      Fdisk::PS::MDLocation::Member member;
      // A member refers to the raw portion beneath it by id. The second image, for instance, gives
      // number rawIds[1] and index 1.
      member.number = rawIds[number];
      member.index = static_cast<int32_t>(number);
      member.diskId = image.disk->GetId().GetNumber();
      member.start = 2048;
      member.size = 8192;
      members.push_back(member);
      ++number;
    }
    Fdisk::PS::DirectorImpl& director = Fdisk::GetDirector(*computer);
    director.AddDriver(101, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::StubPsDriver(1, raw)));
    // Without the array the upper layer repeats the raw portions unchanged. With it, the single
    // array portion takes their place.
    Fdisk::PS::PortionMap md = raw;
    if (withArray) {
      md.clear();
      md.emplace(arrayId, Fdisk::PS::Portion(InternalID(arrayId), 150, 0,
                                             std::unique_ptr<Fdisk::PS::Portion::Location>(new Fdisk::PS::MDLocation(
                                                 Common::Guid(), 1, members))));
    }
    director.AddDriver(150, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::StubPsDriver(32, md)));
  }
  WiseObject<Fdisk::RaidDeviceImpl> Raid() const {
    for (const auto& entry : computer->GetDevices())
      if (const auto raid = Fdisk::DynamicPointerCast<Fdisk::RaidDeviceImpl>(entry.second.Lock())) return raid;
    return WiseObject<Fdisk::RaidDeviceImpl>();
  }

  // The ids are drawn once per test, so repeated calls of Array describe the same portions and the
  // same array.
  const uint32_t rawIds[2] = {Fdisk::NewInternalID().GetNumber(), Fdisk::NewInternalID().GetNumber()};
  const uint32_t arrayId = Fdisk::NewInternalID().GetNumber();
};

TEST_F(RaidRescanTest, RaidDeviceOfTheSameArrayIsKept) {
  AddImage("a.img");
  AddImage("b.img");
  Rescan();
  Array(true);
  Rescan();
  const WiseObject<Fdisk::RaidDeviceImpl> raid = Raid();
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->GetPortionId(), arrayId);
  // Two disk devices plus the array's device.
  EXPECT_EQ(computer->GetDevices().size(), 3u);
  const Fdisk::ObjectHandle handle = raid->GetHandle();
  // The producer makes a new device for the array each pass; the earlier
  // one stays.
  Rescan();
  EXPECT_EQ(Raid(), raid);
  EXPECT_EQ(Raid()->GetHandle(), handle);
  WeakObject<Fdisk::RaidDeviceImpl> gone(raid);
  // The same driver ids are registered again, this time without the array portion, so the next
  // pass finds no array to build a device for.
  Array(false);
  Rescan();
  EXPECT_FALSE(Raid());
  EXPECT_EQ(computer->GetDevices().size(), 2u);
}

}  // namespace
