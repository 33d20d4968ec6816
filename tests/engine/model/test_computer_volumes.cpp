// The computer's volume services over sfdisk and sgdisk images read by the
// real director: releasing a portion's volume (and the service entries'),
// creating a portion's volume with its mount points, the retain request,
// and the volumes of the real and the virtual computer.
#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer_real.h"
#include "engine/model/computer_virtual.h"
#include "engine/platform/volume_virtual.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/fakes/fake_volume.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::InternalID;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using MountPoints = std::set<Fdisk::MountPoint>;

// The key carries its value type. A bag that holds another type under the same name is refused
// with 0x100802, as the mistyped bag further down shows.
const Fdisk::NamedVars::VarKey<MountPoints> kSetMountPoints("SetMountPoints");
// The partition type that sgdisk's short code 0C01 stands for. It is in upper case because it is
// compared as text with what SgdiskEntry returns.
const std::string kMsReservedGuid = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

// An MBR driver whose retain request succeeds, and whose store answers
// `storeError` when it has a code.
class RetainingMbrDriver : public Fdisk::PS::MbrDriver {
 public:
  RetainingMbrDriver() = default;
  // IdObject and PropertyObjectImpl are virtual bases, so the most derived class has to copy them
  // itself. Left out of this list, they would be default-constructed and the copy would lose what
  // they hold.
  RetainingMbrDriver(const RetainingMbrDriver& other) : IdObject(other), PropertyObjectImpl(other), MbrDriver(other) {}
  // Returns this type rather than a plain MbrDriver, so a cloned driver still counts retains and
  // still answers the scripted store error.
  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new RetainingMbrDriver(*this));
  }
  // Leaves the table as it is and only counts the call, so a store that follows writes an
  // unchanged layout.
  Common::Error Retain(Fdisk::PS::DirectorImpl&, Bag&) override {
    ++retains;
    return Common::Error();
  }
  // With code 0 the real MBR store runs. Any other code is answered in its place and the image is
  // not written.
  Common::Error Store() override { return StoreError().Code() != 0 ? StoreError() : MbrDriver::Store(); }

  // Shared by all instances, because the director makes the drivers itself and a test has no
  // pointer to the one in use. The value outlives a test, so RetainTest resets it.
  static Common::Error& StoreError() {
    static Common::Error error;
    return error;
  }
  // Static for the same reason as the store error: the count covers each driver the maker or Clone
  // produced.
  static int retains;
};
int RetainingMbrDriver::retains = 0;

// The directed computer with the kind's volume hooks recorded: its volumes
// are planned by `creator` into the layout computer's bound set, unless
// `makeError` says how the making fails.
class VolumeComputer : public DirectedComputer {
 public:
  using DirectedComputer::DirectedComputer;

  Common::Error CreatePortionVolume(Fdisk::PortionImpl& portion, const Bag& parameters) override {
    // Recorded before the failure check, so the list holds attempts, including those answered with
    // makeError.
    made.push_back(portion.GetId());
    if (makeError.Code() != 0) return makeError;
    // The mount point manager is an empty weak reference: the volume is planned in memory and no
    // manager is involved.
    return Fdisk::CreatePlannedVolume(portion, parameters, creator, WeakObject<Fdisk::MountPointManager>(), volumes);
  }
  // Samples the lock while the caller is still inside the release, which is the one moment the
  // hold can be seen. A volume that is not scripted is recorded as -1, which no test expects. The
  // volume itself is left alone.
  Common::Error ReleaseVolume(const WeakObject<Fdisk::Volume>& volume) override {
    const WiseObject<Fakes::ScriptedVolume> scripted =
        Fdisk::DynamicPointerCast<Fakes::ScriptedVolume>(volume.Lock());
    heldWhileReleased.push_back(scripted ? scripted->Held(Fdisk::VolumeLockType::ID::Exclusive) : -1);
    return releaseError;
  }

  // The real director with these driver makers, in place of the standard ones.
  void UseDirectorMakers(const Fdisk::PS::DriversFactory::DriverMakers& makers) {
    // The new director has read nothing yet: Process and then RefreshContents have to follow, as
    // in ReadWithRetainingDriver.
    SetDirector(Fdisk::PS::MakeDirector(this, GetProperties(), 0, 0x805F, makers));
  }

  WiseObject<Fdisk::VirtualVolumeCreator> creator{new Fdisk::Platform::LinuxVirtualVolumeCreator()};
  // Empty by default, which means the making goes through.
  Common::Error makeError;
  Common::Error releaseError;
  std::vector<InternalID> made;
  // The exclusive volume holds of the portion's lock at each release.
  std::vector<int> heldWhileReleased;
};

class VolumeServices : public DirectedFixture {
 protected:
  // Puts a VolumeComputer in place of the base fixture's computer. All three members name the same
  // object, so the layout helpers of the base class and the recorders here see one state.
  VolumeServices() {
    volumeComputer = new VolumeComputer(stage.get());
    directed = volumeComputer;
    computer = WiseObject<Fakes::LayoutComputer>(volumeComputer);
  }

  // Answers the first free portion in the order of the portion map, or an empty pointer when there
  // is none.
  WiseObject<Fdisk::PortionImpl> FreePortion() const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && portion->IsFree()) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }

  // A scripted volume bound to the portion and kept alive by the test.
  WiseObject<Fakes::ScriptedVolume> BindScripted(Fdisk::PortionImpl& portion) {
    // The volume lies over the first image's sectors, whichever disk the portion is on, so at
    // least one image has to be added before this call.
    WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(WeakObject<Fdisk::SimpleDisk>(images.front().sectors)));
    portion.SetVolume(WeakObject<Fdisk::Volume>(volume));
    // The portion holds the volume weakly. Because this list keeps it alive, an empty
    // GetVolume().Lock() in a test means the volume was unbound, not that it died.
    kept.push_back(volume);
    return volume;
  }
  // A running system and an installation that does not run, both in the
  // computer's OS manager; the running one is designated.
  void AddSystems() {
    online = WiseObject<Fakes::RecordingActiveOs>(new Fakes::RecordingActiveOs(computer.get()));
    offline = WiseObject<Fakes::RecordingOfflineOs>(new Fakes::RecordingOfflineOs(computer.get()));
    Fdisk::OSManagerImpl& manager = computer->GetOSManagerImpl();
    manager.AddOperatingSystem(online);
    manager.AddOperatingSystem(offline);
    // The designated system is the one told of mount points and new volumes. The release of a
    // portion reaches both.
    manager.SetDesignatedOperatingSystem(online);
  }
  static Bag OnDevice(const ImageDisk& image) {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::DeviceID, image.disk->GetId());
    return bag;
  }
  // Names the portion by handle, which is what RetainPortion reads. A bag with the portion's id
  // instead ends in 0x100803.
  static Bag NamingPortion(const Fdisk::PortionImpl& portion) {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion.GetHandle());
    return bag;
  }

  // A plain pointer to the object that `computer` owns. It is good for as long as `computer` is
  // not given another one.
  VolumeComputer* volumeComputer;
  std::vector<WiseObject<Fakes::ScriptedVolume>> kept;
  WiseObject<Fakes::RecordingActiveOs> online;
  WiseObject<Fakes::RecordingOfflineOs> offline;
};

TEST_F(VolumeServices, AnUnknownPortionIsAnsweredNotFound) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  // An id that no portion has is answered as an error code by both calls, not thrown.
  EXPECT_EQ(computer->ReleasePortionVolume(InternalID(0xFFFFF), Bag()).Code(), 0x101C09u);
  EXPECT_EQ(computer->CreateVolume(InternalID(0xFFFFF), Bag()).Code(), 0x101C09u);
  // A free portion is known to the computer but is no partition, so it gets a different code,
  // 0x100404, and the making hook is not reached.
  const WiseObject<Fdisk::PortionImpl> free = FreePortion();
  ASSERT_TRUE(free);
  EXPECT_EQ(computer->CreateVolume(free->GetId(), Bag()).Code(), 0x100404u);
  EXPECT_TRUE(volumeComputer->made.empty());
}

// The release has two halves: the systems let go of the portion, and the volume is released.
// Without a volume the second half is skipped, but the first still runs for the running and the
// offline system alike.
TEST_F(VolumeServices, APortionWithoutVolumeIsStillLetGoByEverySystem) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  AddSystems();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);

  EXPECT_TRUE(computer->ReleasePortionVolume(portion->GetId(), Bag()).Empty());

  EXPECT_EQ(online->released, std::vector<InternalID>{portion->GetId()});
  EXPECT_EQ(offline->released, std::vector<InternalID>{portion->GetId()});
  EXPECT_TRUE(volumeComputer->heldWhileReleased.empty());
}

TEST_F(VolumeServices, TheVolumeGoesUnderTheExclusiveHoldUnlessNoPlatformLockIsSet) {
  struct Case {
    const char* name;
    bool onVolume;
    bool inParameters;
    // Serves twice: the exclusive holds seen during the release, and the number of dismounts. The
    // neither case gives 1 and 1, and a flag in either place gives 0 and 0.
    int held;
  };
  const Case cases[] = {
      {"neither", false, false, 1},
      {"on the volume", true, false, 0},
      {"in the parameters", false, true, 0},
  };
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record grows with each release. Without this the second case would compare {1, 0} with
    // {0}.
    volumeComputer->heldWhileReleased.clear();
    // A new volume for each case: the release before has unbound the old one, and the dismount
    // count has to start at 0.
    const WiseObject<Fakes::ScriptedVolume> volume = BindScripted(*portion);
    (void)volume->GetProperties().Set(Fdisk::VolumeKeys::kNoPlatformLock, c.onVolume);
    // Both flags are written in each case, also as false, so the neither case shows that a flag
    // that is present but false does not stop the hold.
    Bag parameters;
    (void)parameters.Set(Fdisk::VolumeKeys::kNoPlatformLock, c.inParameters);

    EXPECT_TRUE(computer->ReleasePortionVolume(portion->GetId(), parameters).Empty());

    EXPECT_EQ(volumeComputer->heldWhileReleased, std::vector<int>{c.held});
    // The exclusive hold dismounts first and gives its volume lock back.
    EXPECT_EQ(volume->dismounts, c.held);
    // Taken after the call returned: the hold ends with the release and is not left on the volume.
    EXPECT_EQ(volume->Held(Fdisk::VolumeLockType::ID::Exclusive), 0);
    EXPECT_FALSE(portion->GetVolume().Lock());
  }
}

// The two failures come back in different ways. An error of ReleaseVolume is the returned code,
// while an error of the dismount, raised as the hold is taken, is thrown. In both cases the
// portion keeps its volume.
TEST_F(VolumeServices, AFailedReleaseOrHoldLeavesTheVolumeBound) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  const WiseObject<Fakes::ScriptedVolume> volume = BindScripted(*portion);

  volumeComputer->releaseError = Common::Error(COMMON_LINE_TAG, 0x100C0D, u"scripted release failure");
  EXPECT_EQ(computer->ReleasePortionVolume(portion->GetId(), Bag()).Code(), 0x100C0Du);
  EXPECT_EQ(portion->GetVolume().Lock(), volume);

  // A dismount the hold cannot make: nothing is released.
  volumeComputer->releaseError = Common::Error();
  // The failed release above was recorded as well. The record is emptied so that the check below
  // shows ReleaseVolume was not reached.
  volumeComputer->heldWhileReleased.clear();
  volume->dismountError = Common::Error(COMMON_LINE_TAG, 0x100C0E, u"scripted dismount failure");
  EXPECT_EQ(ThrownCode([&] { (void)computer->ReleasePortionVolume(portion->GetId(), Bag()); }), 0x100C0Eu);
  EXPECT_TRUE(volumeComputer->heldWhileReleased.empty());
  EXPECT_EQ(portion->GetVolume().Lock(), volume);
}

TEST_F(VolumeServices, OnlyTheServiceEntriesOfTheNamedDevicesLoseTheirVolumes) {
  // Three partitions: reserved, basic data and EFI system. A start of 0 leaves the choice of the
  // sector to sgdisk, which is why the starts are read back below instead of being written out.
  ImageDisk& named = AddGptImage("named", {"-n", "1:2048:+4M", "-t", "1:0C01", "-n", "2:0:+4M", "-t", "2:0700",
                                           "-n", "3:0:+2M", "-t", "3:EF00"});
  ImageDisk& other = AddGptImage("other", {"-n", "1:2048:+4M", "-t", "1:0C01"});
  ReadLayout();
  // Makes sure the short code gave the reserved type. Otherwise the checks below would say nothing
  // about service entries.
  ASSERT_EQ(SgdiskEntry(named, 1).second, kMsReservedGuid);
  std::map<std::string, WiseObject<Fdisk::PortionImpl>> portions;
  // PortionAt looks a portion up by its start sector, which is the first half of what SgdiskEntry
  // returns.
  portions["reserved"] = PortionAt(named, SgdiskEntry(named, 1).first);
  portions["data"] = PortionAt(named, SgdiskEntry(named, 2).first);
  portions["efi"] = PortionAt(named, SgdiskEntry(named, 3).first);
  portions["other reserved"] = PortionAt(other, SgdiskEntry(other, 1).first);
  for (const auto& entry : portions) {
    ASSERT_TRUE(entry.second) << entry.first;
    // All four portions get a volume, so each that still has one afterwards was passed over by the
    // release.
    BindScripted(*entry.second);
  }

  computer->ReleaseServiceVolumes(OnDevice(named));

  EXPECT_FALSE(portions["reserved"]->GetVolume().Lock());
  EXPECT_TRUE(portions["data"]->GetVolume().Lock());
  // The EFI system partition is not treated as a service entry, although it holds no user data
  // either.
  EXPECT_TRUE(portions["efi"]->GetVolume().Lock());
  // Same type as the released entry, but on a disk the bag does not name.
  EXPECT_TRUE(portions["other reserved"]->GetVolume().Lock());

  // A release that fails is thrown; a bag naming no device names nothing.
  BindScripted(*portions["reserved"]);
  volumeComputer->releaseError = Common::Error(COMMON_LINE_TAG, 0x100C0D, u"scripted release failure");
  // There is no return value to carry the code here, unlike in ReleasePortionVolume, so it is
  // thrown.
  EXPECT_EQ(ThrownCode([&] { computer->ReleaseServiceVolumes(OnDevice(named)); }), 0x100C0Du);
  // The scripted release error is still set and a reserved volume is still bound, so a quiet
  // return shows that no release was tried.
  EXPECT_NO_THROW(computer->ReleaseServiceVolumes(Bag()));
}

// The Apple driver publishes no portion for the map's own entry, and its
// partitions are no service entries: releasing the service volumes of an
// Apple disk keeps every partition's volume.
TEST_F(VolumeServices, AnAppleMapDiskHasNoServiceVolumeToRelease) {
  ImageDisk& apple = AddImage("apple", 32768);
  AppleTest::PartedMac(apple.path, {"mkpart", "a", "hfs+", "1MiB", "4MiB", "mkpart", "b", "hfs+", "4MiB", "8MiB"});
  ReadLayout();
  // In sectors of 512 bytes, 1 MiB is sector 2048 and 4 MiB is sector 8192, the starts given to
  // parted above.
  std::vector<WiseObject<Fdisk::PortionImpl>> partitions{PortionAt(apple, 2048), PortionAt(apple, 8192)};
  for (const auto& portion : partitions) {
    ASSERT_TRUE(portion);
    BindScripted(*portion);
  }
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // Looks for a used portion of one extent that begins at sector 1, where an Apple partition map
    // starts. The location and size tests come first so that begin() is not read from an empty
    // set.
    EXPECT_FALSE(portion && !portion->IsFree() && portion->HasLocation() && portion->GetExtents().size() == 1 &&
                 portion->GetExtents().begin()->GetBegin() == 1)
        << "the map's own entry is no portion";
  }
  computer->ReleaseServiceVolumes(OnDevice(apple));
  // Both partitions lie on the named disk, so they keep their volumes because of what they are,
  // not because of the device.
  for (const auto& portion : partitions) EXPECT_TRUE(portion->GetVolume().Lock());
}

TEST_F(VolumeServices, TheBagNamesDevicesByIdByListAndByGroup) {
  ImageDisk& first = AddGptImage("first", {"-n", "1:2048:+4M", "-t", "1:0C01"});
  ImageDisk& second = AddGptImage("second", {"-n", "1:2048:+4M", "-t", "1:0C01"});
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> onFirst = PortionAt(first, SgdiskEntry(first, 1).first);
  const WiseObject<Fdisk::PortionImpl> onSecond = PortionAt(second, SgdiskEntry(second, 1).first);
  ASSERT_TRUE(onFirst);
  ASSERT_TRUE(onSecond);
  // The group case below reads the id through this pointer, so a missing group has to stop the
  // test here.
  ASSERT_TRUE(onFirst->GetPortionGroupImpl());

  struct Case {
    const char* name;
    Bag bag;
    bool firstReleased;
    bool secondReleased;
  };
  // The elements are value-initialized, so a flag that is not set below is false.
  std::vector<Case> cases(3);
  cases[0] = {"device id", OnDevice(first), true, false};
  cases[1].name = "device id list";
  (void)cases[1].bag.Set(Fdisk::OperationVars::DeviceIDList, std::list<InternalID>{second.disk->GetId()});
  // The list names the second disk, the opposite of the first case, so a call that ignored the bag
  // would fail one of the two.
  cases[1].secondReleased = true;
  // The group is that of the first disk's portion, and the second disk's volume is expected to
  // stay.
  cases[2].name = "group id";
  (void)cases[2].bag.Set(Fdisk::OperationVars::GroupID, onFirst->GetPortionGroupImpl()->GetId());
  cases[2].firstReleased = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with both volumes bound, since the case before released one of them.
    BindScripted(*onFirst);
    BindScripted(*onSecond);
    computer->ReleaseServiceVolumes(c.bag);
    EXPECT_EQ(!onFirst->GetVolume().Lock(), c.firstReleased);
    EXPECT_EQ(!onSecond->GetVolume().Lock(), c.secondReleased);
  }

  Bag noDevice;
  (void)noDevice.Set(Fdisk::OperationVars::DeviceID, InternalID(0xFFFFF));
  // A device id that matches no disk is an error, while a bag without any device passes quietly in
  // the test above.
  EXPECT_EQ(ThrownCode([&] { computer->ReleaseServiceVolumes(noDevice); }), 0x101C07u);
  Bag noGroup;
  (void)noGroup.Set(Fdisk::OperationVars::GroupID, InternalID(0xFFFFF));
  // Asked through CreateReservedVolumes, which takes its devices from the same kind of bag. An
  // unknown group has its own code, 0x101C08.
  EXPECT_EQ(ThrownCode([&] { computer->CreateReservedVolumes(noGroup); }), 0x101C08u);
}

TEST_F(VolumeServices, RetainOnAPlainTableAnswersNotImplementedWithoutRecollecting) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  // Empties the record so that what it holds afterwards comes from RetainPortion alone.
  computer->calls.clear();

  // The standard MBR driver has no retain of its own to offer. The code is returned, and the model
  // is not collected again because nothing changed.
  EXPECT_EQ(computer->RetainPortion(NamingPortion(*portion)).Code(), 0x100401u);
  EXPECT_TRUE(computer->calls.empty());
}

class RetainTest : public VolumeServices {
 protected:
  // The driver's error and counter are static and outlive each test, so each test starts by
  // putting them back.
  RetainTest() {
    RetainingMbrDriver::StoreError() = Common::Error();
    RetainingMbrDriver::retains = 0;
  }
  // Clears the error once more, so that a scripted failure does not reach a later test in the same
  // process.
  ~RetainTest() override { RetainingMbrDriver::StoreError() = Common::Error(); }
  void ReadWithRetainingDriver() {
    Fdisk::PS::DriversFactory::DriverMakers makers = Fdisk::PS::DriversFactory::StandardDriverMakers();
    // One entry of the standard map is replaced. The other partition schemes keep their usual
    // drivers, and detection of the disk runs as it does elsewhere.
    makers[static_cast<uint32_t>(Fdisk::PS::Type::kMbr)] = [](uint32_t) {
      return std::unique_ptr<Fdisk::PS::Driver>(new RetainingMbrDriver());
    };
    volumeComputer->UseDirectorMakers(makers);
    // The director has to read the tables before the model is refreshed, since the portions are
    // collected from what its drivers found.
    computer->GetDirector().Process(true);
    Locked([&] { computer->RefreshContents(nullptr); });
  }
};

TEST_F(RetainTest, ARetainedPortionIsStoredAndTheModelRecollected) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadWithRetainingDriver();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  // Reading the layout may have recorded calls too. They are dropped so that the exact list below
  // can be compared.
  computer->calls.clear();

  EXPECT_TRUE(computer->RetainPortion(NamingPortion(*portion)).Empty());

  EXPECT_EQ(RetainingMbrDriver::retains, 1);
  // The order matters: the disks are scanned again, the portions are rebuilt from them, the
  // volumes are bound to the new portions and the groups are collected last.
  const std::vector<std::string> expected{"Rescan", "UpdatePortions", "RefreshVolumes", "CollectPortionGroups"};
  EXPECT_EQ(computer->calls, expected);
}

TEST_F(RetainTest, AFailedStoreIsAnsweredAndABagWithoutHandleThrowsAfterTheRecollection) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadWithRetainingDriver();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);

  RetainingMbrDriver::StoreError() = Common::Error(COMMON_LINE_TAG, 0x108403, u"scripted store failure");
  computer->calls.clear();
  // The retain itself succeeded, but the store did not, so the store's code is the answer and the
  // model stays as it was.
  EXPECT_EQ(computer->RetainPortion(NamingPortion(*portion)).Code(), 0x108403u);
  EXPECT_TRUE(computer->calls.empty());

  RetainingMbrDriver::StoreError() = Common::Error();
  // Names the portion by id, with no handle.
  Bag byId;
  (void)byId.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
  EXPECT_EQ(ThrownCode([&] { (void)computer->RetainPortion(byId); }), 0x100803u);
  // The record was empty before this call, so the entry comes from it: the retain, the store and
  // the recollection are done before the missing handle is noticed and thrown.
  EXPECT_NE(std::find(computer->calls.begin(), computer->calls.end(), "UpdatePortions"), computer->calls.end());
}

// A second volume is not made for a portion that has one. CreateVolume then comes down to passing
// the mount points to the designated running system.
TEST_F(VolumeServices, APortionWithAVolumeOnlyHandsItsMountPointsToTheRunningSystem) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  const WiseObject<Fakes::ScriptedVolume> volume = BindScripted(*portion);
  Bag parameters;
  const MountPoints points{Fdisk::MountPoint(u"E:\\")};
  (void)parameters.Set(kSetMountPoints, points);

  // No running system: nothing to tell, and no second volume.
  EXPECT_TRUE(computer->CreateVolume(portion->GetId(), parameters).Empty());
  // Added after the first call on purpose: the single entry expected below belongs to the second
  // call.
  AddSystems();
  EXPECT_TRUE(computer->CreateVolume(portion->GetId(), parameters).Empty());

  EXPECT_TRUE(volumeComputer->made.empty());
  EXPECT_EQ(portion->GetVolume().Lock(), volume);
  ASSERT_EQ(online->mountPointsSet.size(), 1u);
  EXPECT_EQ(online->mountPointsSet[0].first, portion->GetId());
  EXPECT_EQ(online->mountPointsSet[0].second, points);

  // Same name as kSetMountPoints but another value type. The mismatch is thrown and not taken for
  // a missing value.
  Bag mistyped;
  (void)mistyped.Set(Fdisk::NamedVars::VarKey<uint32_t>("SetMountPoints"), 3u);
  EXPECT_EQ(ThrownCode([&] { (void)computer->CreateVolume(portion->GetId(), mistyped); }), 0x100802u);
}

TEST_F(VolumeServices, TheAnswerOfTheVolumeMakingDecidesWhatTheCallerSees) {
  struct Case {
    const char* name;
    uint32_t makeCode;
    uint32_t answered;
    // How often the running system is told to adopt a new volume.
    size_t adopted;
  };
  // An I/O error of the platform is only noted (a debug entry, which the
  // process's trace threshold drops): the layout change stands.
  const Case cases[] = {
      {"made", 0, 0, 1},
      {"not supported", 0x100C07, 0x100C07, 0},
      {"I/O error", 0x10C009, 0, 0},
  };
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  ReadLayout();
  AddSystems();
  const WiseObject<Fdisk::PortionImpl> portion = FirstPartition(*computer);
  ASSERT_TRUE(portion);
  Bag parameters;
  (void)parameters.Set(kSetMountPoints, MountPoints{Fdisk::MountPoint(u"F:\\")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The portion has to be without a volume, or CreateVolume would take the path for a bound
    // portion and not reach the making at all.
    portion->SetVolume(WeakObject<Fdisk::Volume>());
    computer->volumes.clear();
    // Counted for each case on its own. Without this the entry of the first case would still be
    // there in the other two.
    online->adopted.clear();
    volumeComputer->makeError =
        c.makeCode == 0 ? Common::Error() : Common::Error(COMMON_LINE_TAG, c.makeCode, u"scripted making failure");

    // In the I/O case the hook answers 0x10C009 and the caller sees 0, while 0x100C07 is passed on
    // unchanged.
    EXPECT_EQ(computer->CreateVolume(portion->GetId(), parameters).Code(), c.answered);

    // Adoption follows a volume that was made, not the code answered: the I/O case answers 0 and
    // adopts none.
    EXPECT_EQ(online->adopted.size(), c.adopted);
    EXPECT_EQ(static_cast<bool>(portion->GetVolume().Lock()), c.makeCode == 0);
  }
}

TEST_F(VolumeServices, OnlyTheMicrosoftReservedEntryGetsAReservedVolume) {
  // The two partitions differ in type and share the disk, so the type alone decides which gets a
  // volume.
  ImageDisk& image = AddGptImage("a", {"-n", "1:2048:+4M", "-t", "1:0C01", "-n", "2:0:+4M", "-t", "2:0700"});
  ReadLayout();
  ASSERT_EQ(SgdiskEntry(image, 1).second, kMsReservedGuid);
  const WiseObject<Fdisk::PortionImpl> reserved = PortionAt(image, SgdiskEntry(image, 1).first);
  const WiseObject<Fdisk::PortionImpl> data = PortionAt(image, SgdiskEntry(image, 2).first);
  ASSERT_TRUE(reserved);
  ASSERT_TRUE(data);

  computer->CreateReservedVolumes(OnDevice(image));

  // The hook was called once, so the data partition was left out before the making and not refused
  // by it.
  EXPECT_EQ(volumeComputer->made, std::vector<InternalID>{reserved->GetId()});
  const WiseObject<Fdisk::Volume> volume = reserved->GetVolume().Lock();
  ASSERT_TRUE(volume);
  // The volume covers exactly the sectors of its portion.
  EXPECT_EQ(volume->GetExtents(), reserved->GetExtents());
  EXPECT_FALSE(data->GetVolume().Lock());

  // The making's failure other than an I/O one is thrown.
  reserved->SetVolume(WeakObject<Fdisk::Volume>());
  // Drops the volume planned by the first call, so that the second one starts from an empty set.
  computer->volumes.clear();
  volumeComputer->makeError = Common::Error(COMMON_LINE_TAG, 0x100C07, u"scripted making failure");
  // CreateReservedVolumes has no return value, so the code that CreateVolume would answer is
  // thrown here.
  EXPECT_EQ(ThrownCode([&] { computer->CreateReservedVolumes(OnDevice(image)); }), 0x100C07u);
}

TEST_F(VolumeServices, AVirtualCopyPlansItsVolumesInMemoryOnly) {
  // Two partitions side by side: the first takes sectors 2048 to 10239 and the second starts at
  // 10240.
  AddMbrImage("a", "label: dos\n2048,8192,83\n10240,8192,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> source = FirstPartition(*computer);
  ASSERT_TRUE(source);
  // Built by the constructor alone and not through CreateVirtual, so the copy has no volume
  // creator yet.
  const WiseObject<Fdisk::ComputerImplVirtual> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));

  // Without a creator the copy cannot plan a volume.
  EXPECT_EQ(ThrownCode([&] { (void)copy->CreateVolume(source->GetId(), Bag()); }), 0x10047Fu);

  copy->SetVolumeCreator(WiseObject<Fdisk::VirtualVolumeCreator>(new Fdisk::Platform::LinuxVirtualVolumeCreator()));
  Bag parameters;
  const MountPoints points{Fdisk::MountPoint(u"G:\\")};
  (void)parameters.Set(kSetMountPoints, points);
  EXPECT_TRUE(copy->CreateVolume(source->GetId(), parameters).Empty());

  // The copy's portions keep the ids of their sources, so the source's id finds the mirrored
  // portion.
  const WiseObject<Fdisk::PortionImpl> mirrored = copy->FindPortionById(source->GetId()).Lock();
  ASSERT_TRUE(mirrored);
  const WiseObject<Fdisk::Volume> volume = mirrored->GetVolume().Lock();
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->GetMountPoints(), points);
  EXPECT_EQ(volume->GetExtents(), mirrored->GetExtents());
  // The copy's set holds the planned volume, while the portion has just a weak reference to it.
  EXPECT_EQ(copy->GetVolumes().count(volume), 1u);
  // The source computer's portion is a different object and gets no volume from what is planned on
  // the copy.
  EXPECT_FALSE(source->GetVolume().Lock());
  // A refresh of the copy's volumes keeps the planned one bound.
  copy->RefreshVolumes();
  // The planned volume is known to no platform, so the refresh has to find it in the copy's own
  // set.
  EXPECT_EQ(mirrored->GetVolume().Lock(), volume);

  // Without "SetMountPoints" a planned volume has none.
  WiseObject<Fdisk::PortionImpl> second;
  for (const auto& entry : copy->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // Leaves out free space, the partition already used and an entry that starts at sector 0,
    // where the MBR itself lies. What remains is the partition at sector 10240.
    if (portion && !portion->IsFree() && portion->HasLocation() && portion != mirrored &&
        portion->GetPsPortion().GetLocation().GetEntryStart() != 0)
      second = portion;
  }
  ASSERT_TRUE(second);
  EXPECT_TRUE(copy->CreateVolume(second->GetId(), Bag()).Empty());
  ASSERT_TRUE(second->GetVolume().Lock());
  EXPECT_TRUE(second->GetVolume().Lock()->GetMountPoints().empty());

  // Releasing it drops it from the copy's set.
  EXPECT_TRUE(copy->ReleasePortionVolume(mirrored->GetId(), Bag()).Empty());
  // The local `volume` still holds the object, so a count of 0 means it was taken out of the set,
  // and the empty reference below means it was unbound.
  EXPECT_EQ(copy->GetVolumes().count(volume), 0u);
  EXPECT_FALSE(mirrored->GetVolume().Lock());
}

// A platform computer over the test's image disks that keeps the volumes it
// makes and says which one the running system lies on.
class VolumePlatform : public Fdisk::Platform::Computer {
 public:
  Common::Error Load() override { return Common::Error(); }
  bool IsRebootRequired() const override { return false; }
  std::u16string GetName() const override { return u"volumes"; }
  // Reports no disks by this way. The disks of the test are handed over in GetDiskList.
  Common::Error EnumerateDisks(std::vector<WiseObject<Fdisk::SimpleDisk>>& disks) override {
    disks.clear();
    return Common::Error();
  }
  Common::Error Refresh() override { return Common::Error(); }
  DiskList& GetDiskList() override { return disks; }

  std::set<WiseObject<Fdisk::Volume>> GetVolumes() const override { return volumes; }
  Common::Error RefreshVolumes() override {
    // Counted before the scripted error is answered, so a failing refresh counts as well.
    ++volumeRefreshes;
    return refreshError;
  }
  // Failure is an exception here, whereas RefreshVolumes returns its error. The extents are
  // recorded first, so a failed request can be seen in `asked` too.
  WiseObject<Fdisk::Volume> CreateVolume(const std::set<Fdisk::Platform::DiskRange>& extents, const Bag&) override {
    asked.push_back(extents);
    if (createError.Code() != 0) throw createError;
    WiseObject<Fdisk::Volume> volume(new Fdisk::Platform::VolumeLinuxVirtual(extents, device));
    // The set holds the strong reference that keeps the volume alive, since a portion refers to it
    // weakly.
    volumes.insert(volume);
    return volume;
  }
  Fdisk::Platform::OnlineOSInfo GetOnlineOSInfo() const override { return online; }

  DiskList disks;
  std::set<WiseObject<Fdisk::Volume>> volumes;
  // The disk under each volume made here. MakeReal sets it, so it has to run before the first
  // CreateVolume.
  WeakObject<Fdisk::SimpleDisk> device;
  Common::Error refreshError;
  Common::Error createError;
  int volumeRefreshes = 0;
  std::vector<std::set<Fdisk::Platform::DiskRange>> asked;
  Fdisk::Platform::OnlineOSInfo online;
};

class ImageRealComputer : public Fdisk::ComputerImplReal {
 public:
  ImageRealComputer(Fdisk::StageImpl* stage, VolumePlatform& platform) : ComputerImplReal(stage), platform_(platform) {}
  Fdisk::Platform::Computer* GetPlatformComputer() const override { return &platform_; }
  std::unique_ptr<Fdisk::ComputerImpl> CreateVirtual(Fdisk::StageImpl& target) const override {
    std::unique_ptr<Fdisk::ComputerImplVirtual> copy(new Fdisk::ComputerImplVirtual(*this, target));
    EquipVirtualCopy(*copy);
    return std::unique_ptr<Fdisk::ComputerImpl>(copy.release());
  }

 private:
  // Not owned, so the platform has to live longer than this computer.
  VolumePlatform& platform_;
};

class RealVolumes : public DirectedFixture {
 protected:
  // Call it once, after the images are added: it takes its disks from the list of images, and a
  // second call would enter each of them twice.
  void MakeReal() {
    for (const ImageDisk& image : images) platform.disks.push_back(image.platform);
    platform.device = images.front().sectors;
    real = WiseObject<ImageRealComputer>(new ImageRealComputer(stage.get(), platform));
    // Comes last because the refresh reads the disks that were put into the platform above.
    real->Refresh(nullptr);
  }
  WiseObject<Fdisk::PortionImpl> FirstRealPartition() const { return FirstPartition(*real); }

  // Declared before `real`, so it is destroyed after the computer that refers to it.
  VolumePlatform platform;
  WiseObject<ImageRealComputer> real;
};

TEST_F(RealVolumes, TheRealComputerMakesAndBindsThePlatformsVolumes) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  MakeReal();
  const WiseObject<Fdisk::PortionImpl> portion = FirstRealPartition();
  ASSERT_TRUE(portion);

  EXPECT_TRUE(real->CreateVolume(portion->GetId(), Bag()).Empty());
  ASSERT_EQ(platform.asked.size(), 1u);
  // The platform is asked for exactly the portion's extents, which is what binds the volume to
  // that portion again further down.
  EXPECT_EQ(platform.asked[0], portion->GetExtents());
  const WiseObject<Fdisk::Volume> volume = portion->GetVolume().Lock();
  ASSERT_TRUE(volume);
  // The portion is bound to the very object the platform keeps, not to a copy of it.
  EXPECT_EQ(platform.volumes.count(volume), 1u);

  // The running system's place is the portion its platform volume is bound to.
  EXPECT_FALSE(real->GetOnlineOSLocation());
  // `online` was left at its default until now, which is why no place was found above although the
  // volume was already bound.
  platform.online.present = true;
  platform.online.volume = volume;
  platform.online.systemRoot = u"\\windows";
  const std::optional<Fdisk::OSLocation> location = real->GetOnlineOSLocation();
  ASSERT_TRUE(location);
  // The place is made of the computer's handle, the handle of the portion that has the volume, and
  // the system root as the platform gives it.
  EXPECT_EQ(*location, Fdisk::OSLocation(real->GetHandle(), portion->GetHandle(), u"\\windows"));

  // A volume the platform gained is bound to the portion it covers.
  portion->SetVolume(WeakObject<Fdisk::Volume>());
  // Refreshes during the set-up are counted too, so the check compares with this value and not
  // with 0.
  const int before = platform.volumeRefreshes;
  real->RefreshVolumes();
  EXPECT_EQ(platform.volumeRefreshes, before + 1);
  // The platform still has the volume in its set, and its extents are those of the portion, so the
  // refresh binds the two again.
  EXPECT_EQ(portion->GetVolume().Lock(), volume);
}

// The failures change form on the way up: the error thrown by the platform's CreateVolume becomes
// a returned code, and the error returned by its RefreshVolumes is thrown.
TEST_F(RealVolumes, PlatformFailuresAreThrownByTheRefreshAndAnsweredByTheMaking) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  MakeReal();
  const WiseObject<Fdisk::PortionImpl> portion = FirstRealPartition();
  ASSERT_TRUE(portion);

  platform.createError = Common::Error(COMMON_LINE_TAG, 0x100C07, u"scripted making failure");
  // Calls the hook itself, without the choices CreateVolume makes on the answer, so the code seen
  // is the one the hook gives.
  EXPECT_EQ(real->CreatePortionVolume(*portion, Bag()).Code(), 0x100C07u);
  EXPECT_FALSE(portion->GetVolume().Lock());

  platform.refreshError = Common::Error(COMMON_LINE_TAG, 0x10C009, u"scripted refresh failure");
  EXPECT_EQ(ThrownCode([&] { real->RefreshVolumes(); }), 0x10C009u);
}

TEST_F(RealVolumes, ADynamicVolumeGetsNoPlatformVolumeHere) {
  AddMbrImage("a", "label: dos\n2048,8192,83\n");
  MakeReal();
  // Declared before the portion that refers to one of its volumes, so the portion goes first.
  Fakes::FakeLdmDriver driver;
  // Placed on the sectors of the image's partition, 8192 from 2048 on, so the area alone would be
  // fit for a platform volume.
  const uint32_t id = driver.AddVolume(images.front().disk->GetId().GetNumber(), 2048, 8192, Common::Guid());
  // Built by hand with an LDM location and not added to the computer. Its kind has to be
  // recognised from the portion itself.
  const WiseObject<Fdisk::PortionImpl> dynamic(new Fdisk::PortionImpl(
      real.get(), std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeLdmLocation(Fakes::Extents(), Common::Guid())),
      driver.GetPortions().at(id)));

  // Answers success rather than an error, so a caller carries on although no volume was made.
  EXPECT_TRUE(real->CreatePortionVolume(*dynamic, Bag()).Empty());
  // The platform was not asked at all, which rules out a volume that was made and then dropped.
  EXPECT_TRUE(platform.asked.empty());
  EXPECT_FALSE(dynamic->GetVolume().Lock());
}

}  // namespace
}  // namespace ComputerTests
