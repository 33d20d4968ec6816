/*
 * Checks the record the engine keeps for one installed operating system: what its constructor
 * stores, how it normalizes the root folder, what the setters replace, and how it tracks which
 * disks are online. Most tests build the record through MakeInfo and read it back through getters.
 * The disk tests go further, filling a fake computer with devices and letting FillDisksOnline
 * rebuild the map from their properties. One rule runs through them: a disk with no entry in the
 * map counts as online, so an offline disk has to be stored explicitly.
 */
#include "engine/core/os_info.h"

#include <gtest/gtest.h>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/named_vars.h"
#include "tests/fakes/fake_computer.h"

namespace Fdisk {
namespace {

// Setting this bool on a device is how the tests steer FillDisksOnline, which stores the opposite
// value: DiskOffline true becomes an online flag of false.
const NamedVars::VarKey<bool> kDiskOffline("DiskOffline");

// The location gets an empty InternalID, so records made here belong to no space until SetSpaceId
// is called.
OperatingSystemInfo MakeInfo(const std::u16string& folder, bool bootableMedia = false,
                             const OperatingSystemInfo::DisksOnline& online = {}) {
  return OperatingSystemInfo(u"Windows 10", MakeOSLocation(InternalID(), folder), 7, 42,
                             {u"first", u"second"}, bootableMedia, online);
}

TEST(OperatingSystemInfo, ConstructorKeepsItsArgumentsAndStartsTheRest) {
  const OSLocation location = MakeOSLocation(InternalID(77), u"\\Windows");
  // Disk 3 is passed as offline on purpose: an unknown disk reads as online, so only a false entry
  // can show that the map was kept.
  OperatingSystemInfo info(u"Windows 10", location, 7, 42, {u"first", u"second"}, false,
                           {{InternalID(3), false}});
  EXPECT_EQ(info.GetName(), u"Windows 10");
  EXPECT_EQ(info.GetSpaceId(), InternalID(77));
  EXPECT_EQ(info.GetLocation().portion, location.portion);
  EXPECT_EQ(info.GetNumber1(), 7u);
  EXPECT_EQ(info.GetOsKindCode(), 42u);
  // The group id is no constructor argument and has to start as the null id;
  // SetPrimaryDynamicGroupId fills it later.
  EXPECT_EQ(info.GetPrimaryDynamicGroupId(), NullInternalID);
  EXPECT_EQ(info.GetTexts(), (std::list<std::u16string>{u"first", u"second"}));
  EXPECT_FALSE(info.GetBootableMedia());
  EXPECT_FALSE(info.IsDiskOnline(InternalID(3)));

  const OperatingSystemInfo::VersionInformation& version = info.GetVersionInformation();
  EXPECT_EQ(version.osVersion, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(version.servicePackVersion, (std::array<uint8_t, 16>{}));
  EXPECT_FALSE(version.platformType);
  EXPECT_FALSE(version.productType);
  EXPECT_FALSE(version.capabilities);
}

TEST(OperatingSystemInfo, RootFolderIsStoredLowerCased) {
  // Lower-casing reaches beyond ASCII: U+00C9 becomes U+00E9, while both kinds of slash stay as
  // they are and an empty folder stays empty.
  const struct {
    std::u16string given;
    std::u16string stored;
  } cases[] = {
      {u"\\WINDOWS\\System32", u"\\windows\\system32"},
      {u"/Boot/Grub", u"/boot/grub"},
      {u"\u00C9T\u00C9", u"\u00E9t\u00E9"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    const OperatingSystemInfo info = MakeInfo(c.given);
    EXPECT_EQ(info.GetRootFolder(), c.stored);
    // The location's own path is lowered too, so the spelling first given can't be read back from
    // either getter.
    EXPECT_EQ(info.GetLocation().path, c.stored);
  }
}

TEST(OperatingSystemInfo, BootableMediaMakesCapabilitiesPresent) {
  const OperatingSystemInfo media = MakeInfo(u"\\", true);
  EXPECT_TRUE(media.GetBootableMedia());
  ASSERT_TRUE(media.GetVersionInformation().capabilities);
  // The constructor derives this value from the bootable media flag alone; without the flag the
  // optional stays empty, as the last check shows.
  EXPECT_EQ(*media.GetVersionInformation().capabilities, 63u);

  EXPECT_FALSE(MakeInfo(u"\\", false).GetVersionInformation().capabilities);
}

TEST(OperatingSystemInfo, SettersReplaceTheirFields) {
  OperatingSystemInfo info = MakeInfo(u"\\windows");
  info.SetName(u"Other");
  info.SetNumber1(9);
  info.SetPrimaryDynamicGroupId(InternalID(12));
  info.SetSpaceId(InternalID(88));
  OperatingSystemInfo::VersionInformation version;
  version.osVersion[0] = 10;
  version.productType = 3;
  info.SetVersionInformation(version);

  EXPECT_EQ(info.GetName(), u"Other");
  EXPECT_EQ(info.GetNumber1(), 9u);
  EXPECT_EQ(info.GetPrimaryDynamicGroupId(), InternalID(12));
  EXPECT_EQ(info.GetSpaceId(), InternalID(88));
  // SetSpaceId swaps the portion inside the location and must leave the path next to it alone.
  EXPECT_EQ(info.GetRootFolder(), u"\\windows");
  EXPECT_EQ(info.GetVersionInformation().osVersion[0], 10u);
  EXPECT_EQ(info.GetVersionInformation().productType, std::optional<uint32_t>(3));
  // Neither MakeInfo's default nor the new version record supplies capabilities, so the optional
  // has to be absent still.
  EXPECT_FALSE(info.GetVersionInformation().capabilities);

  // No space at all.
  info.SetSpaceId(InternalID());
  EXPECT_EQ(info.GetSpaceId(), NullInternalID);
  EXPECT_FALSE(info.GetLocation().portion.IsValid());
}

TEST(OperatingSystemInfo, DiskOnlineLookups) {
  OperatingSystemInfo info = MakeInfo(u"\\");
  // Never stored: online.
  EXPECT_TRUE(info.IsDiskOnline(InternalID(5)));
  info.SetDiskOnline(InternalID(5), false);
  EXPECT_FALSE(info.IsDiskOnline(InternalID(5)));
  info.SetDiskOnline(InternalID(5), true);
  EXPECT_TRUE(info.IsDiskOnline(InternalID(5)));
  // Turning the disk back online rewrites its entry instead of erasing it, so an online disk may
  // be either stored as true or absent.
  EXPECT_EQ(info.GetDisksOnline().size(), 1u);
}

TEST(OperatingSystemInfo, FillDisksOnlineReadsEveryDeviceOfTheComputer) {
  Fakes::FakeComputer computer(nullptr);
  WiseObject<DeviceImpl> offline(new DeviceImpl(&computer));
  offline->GetProperties().Set(kDiskOffline, true);
  WiseObject<DeviceImpl> online(new DeviceImpl(&computer));
  online->GetProperties().Set(kDiskOffline, false);
  WiseObject<DeviceImpl> unmarked(new DeviceImpl(&computer));
  computer.AddDevice(offline);
  computer.AddDevice(online);
  computer.AddDevice(unmarked);

  // What was there before goes.
  OperatingSystemInfo info = MakeInfo(u"\\", false, {{InternalID(0xFFFFFF), false}});
  info.FillDisksOnline(computer);
  // The device that was never given the property is expected as online, the same as the one that
  // has it set to false.
  const OperatingSystemInfo::DisksOnline expected = {
      {offline->GetId(), false}, {online->GetId(), true}, {unmarked->GetId(), true}};
  EXPECT_EQ(info.GetDisksOnline(), expected);
  // This reads as online because the old entry is gone, not because the fill stored it: the map is
  // replaced, not merged.
  EXPECT_TRUE(info.IsDiskOnline(InternalID(0xFFFFFF)));
}

TEST(OperatingSystemInfo, FillDisksOnlineOfAComputerWithoutDevicesEmptiesTheMap) {
  Fakes::FakeComputer computer(nullptr);
  OperatingSystemInfo info = MakeInfo(u"\\", false, {{InternalID(4), false}});
  info.FillDisksOnline(computer);
  EXPECT_TRUE(info.GetDisksOnline().empty());
  EXPECT_TRUE(info.IsDiskOnline(InternalID(4)));
}

// The variable has the right text but holds an int, so reading it as a bool throws. The error has
// to reach the caller instead of the disk being taken for online.
TEST(OperatingSystemInfo, FillDisksOnlineStopsAtAnOfflinePropertyOfAnotherType) {
  Fakes::FakeComputer computer(nullptr);
  WiseObject<DeviceImpl> broken(new DeviceImpl(&computer));
  broken->GetProperties().Set(NamedVars::VarKey<int>("DiskOffline"), 1);
  computer.AddDevice(broken);
  OperatingSystemInfo info = MakeInfo(u"\\");
  try {
    info.FillDisksOnline(computer);
    FAIL() << "no error";
  } catch (const NamedVars::Error& error) {
    EXPECT_EQ(error.Code(), NamedVars::Codes::kBadCast);
  }
}

}  // namespace
}  // namespace Fdisk
