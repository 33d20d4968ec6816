// What operating systems allow of disk layouts: the kind lists, the
// single-partition media and the portions on them, over fake devices and
// portions of a fake computer.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_os_restrictions.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_restriction_layout.h"

namespace {

using Fdisk::SchemeKindList;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;

// Each kind is a bit of its own, yet a kind list holds one value per entry instead of a mask. The
// lists here put the top scheme first and RAW at the bottom, so an LDM disk on an MBR is {LDM,
// MBR, RAW}.
constexpr uint32_t RAW = 1, MBR = 2, APM = 4, GPT = 8, LDM = 16, MD = 32, LVM = 64;

// The flags are stored even when hasFlags is false, so a case such as {false, 3} proves that the
// capabilities count only when the record says it has them.
OsVersionRecord Version(bool hasFlags, uint32_t flags) {
  OsVersionRecord version;
  version.known = 1;
  version.major = 6;
  version.hasCapabilities = hasFlags ? 1 : 0;
  version.capabilities = flags;
  return version;
}

class RestrictionsTest : public ::testing::Test {
 protected:
  // The fixture keeps a handle next to the one given to the computer, so the returned reference
  // stays good until the test ends. The default kinds are a plain MBR over the raw disk.
  Fakes::FakeMediumDevice& Device(bool medium, std::list<uint32_t> kinds = {MBR, RAW}) {
    WiseObject<Fakes::FakeMediumDevice> device(new Fakes::FakeMediumDevice(computer.get(), medium, kinds));
    computer->AddDevice(device);
    devices.push_back(device);
    return *device;
  }
  // Adding the portion to the computer is what makes it count as content of its devices, so a call
  // whose result is dropped still changes later answers. By default the portion is used, not free,
  // and linked.
  Fakes::FakeLinkedPortion& Portion(std::set<DiskRange> extents, bool free = false, bool linked = true) {
    WiseObject<Fakes::FakeLinkedPortion> portion(
        new Fakes::FakeLinkedPortion(computer.get(), std::move(extents), free, linked));
    computer->AddPortion(portion);
    portions.push_back(portion);
    return *portion;
  }
  // Every extent is 100 long, so the starts used by the tests (2048, 9000, 50000, 70000) never
  // overlap on one device.
  static DiskRange On(const Fdisk::DeviceImpl& device, uint64_t first = 2048) {
    return DiskRange(device.GetId().GetNumber(), first, 100);
  }

  // The fakes get a bare pointer to this computer. Declared before the two lists, it is destroyed
  // after their handles are released.
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(nullptr)};
  std::list<WiseObject<Fakes::FakeMediumDevice>> devices;
  std::list<WiseObject<Fakes::FakeLinkedPortion>> portions;
};

// Flag 1 admits LDM and flag 2 admits GPT, while MBR and RAW need no flag. APM, MD and LVM are
// refused even with both flags set.
TEST_F(RestrictionsTest, SchemeKindListsByCapabilityFlags) {
  struct Case {
    bool hasFlags;
    uint32_t flags;
    SchemeKindList kinds;
    bool expected;
  };
  // One unsupported kind refuses the whole list: {LVM, MBR, RAW} fails at flags 3 although MBR and
  // RAW would pass. An empty list passes when the capabilities are known and fails when they are
  // not. A kind of 0 is let through, an unknown bit such as 0x8000 is not.
  const Case cases[] = {
      {false, 0, {RAW}, false},          {false, 0, {}, false},
      {false, 3, {MBR, RAW}, false},     {true, 0, {}, true},
      {true, 0, {MBR, RAW}, true},       {true, 0, {GPT, RAW}, false},
      {true, 2, {GPT, RAW}, true},       {true, 2, {LDM, MBR, RAW}, false},
      {true, 1, {LDM, MBR, RAW}, true},  {true, 1, {GPT, RAW}, false},
      {true, 3, {LDM, GPT, RAW}, true},  {true, 3, {APM, RAW}, false},
      {true, 3, {MD, RAW}, false},       {true, 3, {LVM, MBR, RAW}, false},
      {true, 3, {MBR, 0x8000}, false},   {true, 3, {RAW, 0}, true},
  };
  for (const Case& c : cases) {
    const Fdisk::WindowsOperatingSystemRestrictions windows(Version(c.hasFlags, c.flags));
    EXPECT_EQ(windows.AreSchemeKindsSupported(c.kinds), c.expected)
        << "flags " << c.hasFlags << "/" << c.flags << ", " << c.kinds.size() << " kinds";
  }
}

TEST_F(RestrictionsTest, SinglePartitionMediaCarryAPlainMbrOrNothing) {
  const Fdisk::WindowsOperatingSystemRestrictions windows(Version(true, 3));
  const Fakes::FakeMediumDevice& medium = Device(true);
  const Fakes::FakeMediumDevice& fixed = Device(false);
  struct Case {
    SchemeKindList kinds;
    bool onMedium;
  };
  // The match is exact and ordered: {RAW, MBR} holds the same kinds as the accepted {MBR, RAW} and
  // is refused, as are a list without RAW and an empty one. The fixed device accepts every row, so
  // the refusals come from the medium alone.
  const Case cases[] = {{{MBR, RAW}, true},  {{RAW}, true},        {{RAW, MBR}, false}, {{GPT, RAW}, false},
                        {{LDM, MBR, RAW}, false}, {{GPT, MBR, RAW}, false}, {{}, false}, {{MBR}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(windows.IsDeviceLayoutAllowed(medium, c.kinds), c.onMedium) << c.kinds.size() << " kinds";
    EXPECT_TRUE(windows.IsDeviceLayoutAllowed(fixed, c.kinds)) << c.kinds.size() << " kinds";
  }
}

TEST_F(RestrictionsTest, PortionsOnSinglePartitionMedia) {
  const Fdisk::WindowsOperatingSystemRestrictions windows(Version(true, 3));
  const Fakes::FakeMediumDevice& emptyMedium = Device(true);
  const Fakes::FakeMediumDevice& usedMedium = Device(true);
  const Fakes::FakeMediumDevice& fixed = Device(false);

  const auto& freeOnEmpty = Portion({On(emptyMedium)}, true);
  // Nothing asks about this portion itself. It is there to occupy usedMedium, which is why
  // freeOnUsed is refused below.
  Portion({On(usedMedium, 2048)});
  const auto& freeOnUsed = Portion({On(usedMedium, 9000)}, true);
  const auto& onFixed = Portion({On(fixed)});
  // One extent on a fixed disk and one on a medium: a single medium among the devices is enough
  // for HasSinglePartitionMediumDevice.
  const auto& spanning = Portion({On(fixed, 50000), On(emptyMedium, 50000)}, true);
  const auto& nowhere = Portion({});

  EXPECT_TRUE(Fdisk::HasSinglePartitionMediumDevice(freeOnEmpty));
  EXPECT_TRUE(Fdisk::HasSinglePartitionMediumDevice(spanning));
  EXPECT_FALSE(Fdisk::HasSinglePartitionMediumDevice(onFixed));
  EXPECT_FALSE(Fdisk::HasSinglePartitionMediumDevice(nowhere));

  // The spanning portion is free, so the empty medium still holds only free space.
  EXPECT_TRUE(windows.AllowsNewPortion(freeOnEmpty));
  EXPECT_FALSE(windows.AllowsNewPortion(freeOnUsed));
  // The medium is still empty, but a new portion touching one may have no second device.
  EXPECT_FALSE(windows.AllowsNewPortion(spanning));
  EXPECT_TRUE(windows.AllowsNewPortion(onFixed));
  EXPECT_TRUE(windows.AllowsNewPortion(nowhere));

  // AllowsPortion is stricter than AllowsNewPortion: freeOnEmpty passed as a new portion above and
  // is refused here, because it lies on a medium.
  for (const Fdisk::PortionImpl* p : {static_cast<const Fdisk::PortionImpl*>(&freeOnEmpty),
                                      static_cast<const Fdisk::PortionImpl*>(&spanning)}) {
    EXPECT_FALSE(windows.AllowsPortion(*p));
    EXPECT_FALSE(windows.AllowsPortionLayout(*p));
  }
  EXPECT_TRUE(windows.AllowsPortion(onFixed));
  EXPECT_TRUE(windows.AllowsPortionLayout(onFixed));
}

// Every device of the portion counts, once per extent, and one the computer
// lacks is an error of the question, not a device fewer.
TEST_F(RestrictionsTest, ThePortionsDevicesAreCountedAndMustExist) {
  const Fdisk::WindowsOperatingSystemRestrictions windows(Version(true, 3));
  const Fakes::FakeMediumDevice& emptyMedium = Device(true);
  const auto& twice = Portion({On(emptyMedium, 2048), On(emptyMedium, 9000)}, true);
  EXPECT_FALSE(windows.AllowsNewPortion(twice)) << "two extents on one medium are two devices";

  const Fakes::FakeMediumDevice& medium = Device(true);
  // No device with this id was added. The other extent lies on a medium, which alone would make
  // HasSinglePartitionMediumDevice true, so the error shows that a match does not hide the lacking
  // device.
  const auto& beyond = Portion({On(medium), DiskRange(0x7FFFFFF0u, 2048, 100)}, true);
  for (const auto& ask : std::vector<std::function<bool()>>{
           [&] { return Fdisk::HasSinglePartitionMediumDevice(beyond); },
           [&] { return windows.AllowsNewPortion(beyond); },
           [&] { return windows.IsPortionAccessible(beyond); }}) {
    try {
      (void)ask();
      ADD_FAILURE() << "a device the computer lacks was skipped";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 0x100C01u);
    }
  }
}

TEST_F(RestrictionsTest, PortionAccessByKindsAndLink) {
  const Fakes::FakeMediumDevice& gptDisk = Device(false, {GPT, RAW});
  const Fakes::FakeMediumDevice& medium = Device(true, {MBR, RAW});
  const auto& onGpt = Portion({On(gptDisk)});
  const auto& linked = Portion({On(medium)}, false, true);
  const auto& unlinked = Portion({On(medium, 9000)}, false, false);
  // Its two devices carry different kinds, and the system must read both: flags 1 fail on the GPT
  // disk, flags 2 pass on GPT and MBR alike.
  const auto& both = Portion({On(gptDisk, 70000), On(medium, 70000)});

  const Fdisk::WindowsOperatingSystemRestrictions noFlags(Version(false, 0));
  const Fdisk::WindowsOperatingSystemRestrictions gptOnly(Version(true, 2));
  const Fdisk::WindowsOperatingSystemRestrictions ldmOnly(Version(true, 1));
  EXPECT_FALSE(noFlags.IsPortionAccessible(onGpt));
  EXPECT_FALSE(noFlags.IsPortionAccessible(linked));
  EXPECT_TRUE(gptOnly.IsPortionAccessible(onGpt));
  EXPECT_FALSE(ldmOnly.IsPortionAccessible(onGpt));
  EXPECT_TRUE(ldmOnly.IsPortionAccessible(linked));
  // The kinds are the ones just accepted for the linked portion on the same medium, so the lacking
  // link decides.
  EXPECT_FALSE(ldmOnly.IsPortionAccessible(unlinked));
  EXPECT_FALSE(ldmOnly.IsPortionAccessible(both));
  EXPECT_TRUE(gptOnly.IsPortionAccessible(both));
}

TEST_F(RestrictionsTest, NoneAllowsEverything) {
  const WiseObject<Fdisk::OperatingSystemRestrictions> none(new Fdisk::NoneOperatingSystemRestrictions());
  const Fakes::FakeMediumDevice& medium = Device(true, {GPT, RAW});
  // Used, unlinked and on a medium with GPT, this portion gives the Windows rules several grounds
  // to refuse it.
  const auto& portion = Portion({On(medium)}, false, false);
  EXPECT_TRUE(none->IsDeviceLayoutAllowed(medium, {APM, RAW}));
  EXPECT_TRUE(none->AreSchemeKindsSupported({}));
  EXPECT_TRUE(none->AreSchemeKindsSupported({MD, LVM}));
  EXPECT_TRUE(none->AllowsPortion(portion));
  EXPECT_TRUE(none->AllowsNewPortion(portion));
  EXPECT_TRUE(none->AllowsPortionLayout(portion));
  EXPECT_TRUE(none->IsPortionAccessible(portion));
  EXPECT_TRUE(none->CanApplyOnline(medium, {LDM, GPT, RAW}));
  // Asked through the same base type about the same portion, the Windows rules refuse it, so the
  // answers above belong to the none rules and not to a harmless portion.
  const WiseObject<Fdisk::OperatingSystemRestrictions> windows(
      new Fdisk::WindowsOperatingSystemRestrictions(Version(true, 2)));
  EXPECT_FALSE(windows->AllowsPortion(portion));
}

}  // namespace

// A running system takes a layout online only when it reads every kind and
// the device may carry it.
TEST_F(RestrictionsTest, ALayoutAppliesOnlineWhenTheSystemCanReadIt) {
  const Fdisk::WindowsOperatingSystemRestrictions gptOnly(Version(true, 2));
  const Fakes::FakeMediumDevice& medium = Device(true);
  const Fakes::FakeMediumDevice& fixed = Device(false);
  struct Case {
    const Fakes::FakeMediumDevice* device;
    SchemeKindList kinds;
    bool online;
  };
  // The rows separate the two conditions. {GPT, RAW} is readable with flag 2 and passes on the
  // fixed disk, but the medium may not carry it. {LDM, MBR, RAW} fails on the fixed disk because
  // flag 1 is not set.
  const Case cases[] = {{&fixed, {GPT, RAW}, true},       {&fixed, {MBR, RAW}, true},
                        {&fixed, {LDM, MBR, RAW}, false}, {&medium, {MBR, RAW}, true},
                        {&medium, {GPT, RAW}, false},     {&fixed, {APM, RAW}, false}};
  // The failure text reads the front of the list, so a row added here needs at least one kind.
  for (const Case& c : cases)
    EXPECT_EQ(c.online, gptOnly.CanApplyOnline(*c.device, c.kinds)) << c.kinds.front() << " on a medium " << (c.device == &medium);
}
