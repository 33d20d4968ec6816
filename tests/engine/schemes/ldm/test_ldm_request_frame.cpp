// The frame of the dynamic-disk driver's requests: the way a change takes,
// the disk locks around the database step of a real driver, the lookups
// of what a request bag names, the request parameters with the driver's
// defaults, and the platform-OS visitor behind the feature word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/device_kinds.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/ldm/ldm_computer.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/schemes/ldm/ldm_request_support.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;

// Runs the callable and hands back a thrown Fdisk::Error as a plain Common::Error, so a test can
// compare the code and the reason afterwards. A run that throws nothing yields an empty error, and
// an exception of another type passes through and fails the test.
template <class F>
Common::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const Fdisk::Error& e) {
    return e;
  }
  return Common::Error();
}

using LdmRequestTest::FeaturesScope;
using LdmRequestTest::Sha256;

// A disk lock that writes each lock and unlock into a log the whole rig
// shares, so the order across disks shows.
class RecordingLock : public Fakes::FakeLockableDisk {
 public:
  // The log is kept by reference, so it must outlive the lock. Both users of this class declare
  // the log before the list of locks, and locals and members are destroyed in reverse order.
  RecordingLock(std::vector<std::string>& log, uint32_t id) : log_(log), id_(id) {}
  Common::Error Lock() override {
    // The entry is written before the base class answers, so the log shows attempts: a lock that
    // is then refused appears in it too. Use the holds counter to learn what was really taken.
    log_.push_back("lock " + std::to_string(id_));
    return FakeLockableDisk::Lock();
  }
  Common::Error Unlock() override {
    log_.push_back("unlock " + std::to_string(id_));
    return FakeLockableDisk::Unlock();
  }

 private:
  std::vector<std::string>& log_;
  uint32_t id_;
};

// Disk devices on a fake computer, and a group whose dynamic disks carry
// the devices' ids, listed in an order that is not the ids'.
struct GroupRig {
  // The order of the members matters, since they are destroyed from last to first. The files
  // outlive the sector disks opened on them, the log outlives the locks that refer to it, and the
  // host, which the devices get as a raw pointer, outlives the devices.
  TestSupport::TempDir dir{"ldm-frame"};
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get(), u"local")};
  Fakes::ScriptedLockHost host;
  std::vector<std::string> log;
  std::vector<WiseObject<RecordingLock>> locks;
  std::vector<WiseObject<Fdisk::SimpleDisk>> sectors;
  std::vector<WiseObject<Fdisk::DiskDeviceImpl>> devices;
  std::vector<WiseObject<LdmDisk>> disks;
  WiseObject<LdmDgAccess> group;

  // The driver is passed in and must outlive the group's use of its driver side. The constructor
  // also changes the driver: from here on it finds a computer, which a real driver needs before it
  // can lock disks.
  explicit GroupRig(PS::LdmDriver& driver) {
    stage->local = computer;
    for (int i = 0; i < 4; ++i) {
      // The stream only creates an empty file, and its inner block closes it before the file is
      // stretched to 1 << 20 bytes, that is 1 MiB.
      const std::string path = dir / ("disk" + std::to_string(i));
      { std::ofstream(path, std::ios::binary); }
      std::filesystem::resize_file(path, 1 << 20);
      sectors.emplace_back(new TestSupport::FileSimpleDisk(path));
      WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(computer.get()));
      locks.emplace_back(new RecordingLock(log, device->GetId().GetNumber()));
      // The device gets weak references only. The vectors locks and sectors hold the owning ones,
      // so they must keep their entries for as long as the device is used.
      device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks.back()),
                         Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors.back()), &host, 0x80 + i);
      computer->AddDevice(device);
      devices.push_back(device);
    }
    const WiseObject<Fdisk::LdmDriverSide> side(driver.GetLdmComputer());
    group = Fdisk::MakeWise<LdmDgAccess>("Frame", Fdisk::WeakObject<Fdisk::LdmDriverSide>(side));
    // The group's list puts the newest first: 2, 0, 1. Device 3 is the
    // extra disk of a conversion.
    for (int i : {1, 0, 2}) {
      // Disks are appended in the order 1, 0, 2, so disks[0] belongs to device 1. Only devices,
      // locks and sectors can be indexed by the device's number.
      WiseObject<LdmDisk> disk = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors[i]),
                                                          Fdisk::WeakObject<Fdisk::LdmDriverSide>(side));
      // Sharing the device's id is what ties a dynamic disk of the group to a device on the
      // computer, and so to the lock that has to be taken for it.
      disk->SetId(devices[i]->GetId());
      group->AddDisk(disk);
      disks.push_back(disk);
    }
    // The finder captures this rig, so the driver must not be asked for its computer after the rig
    // is gone. The tests declare the driver first and send it no request after that point.
    driver.SetComputerFinder([this] { return WiseObject<Fdisk::ComputerImpl>(computer); });
  }
  // The tests treat Id(0), Id(1) and so on as ascending, which relies on devices getting growing
  // ids in the order they are created.
  uint32_t Id(size_t i) const { return devices[i]->GetId().GetNumber(); }
  // Adds up the holds of each lock instead of counting locked disks, so a disk locked twice counts
  // as 2 and a forgotten unlock keeps the sum above 0.
  int Held() const {
    int held = 0;
    for (const auto& l : locks) held += l->holds;
    return held;
  }
};

// The test request: its database step records what was held while it ran.
struct RecordedChange : Fdisk::LdmGroupChange {
  // Keeps a reference to the rig, from which both steps read the lock state. The fields fail and
  // storeError start empty, so both steps succeed unless a test sets one of them.
  explicit RecordedChange(GroupRig& r) : rig(r) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) override {
    applied.push_back(way);
    heldAtApply = rig.Held();
    // A copy of the log, not a reference: unlocks that follow the step must not show up in it.
    logAtApply = rig.log;
    EXPECT_EQ(group, rig.group);
    // Thrown last, so the way and the held locks are on record for a failing step as well.
    if (fail.Failed()) Fdisk::Error::Throw(fail);
  }
  // Replaces the real store with a counter, so these tests write no database to the small empty
  // disks of the rig.
  Common::Error Store(const WiseObject<LdmDgAccess>&) override {
    ++stores;
    heldAtStore = rig.Held();
    return storeError;
  }
  GroupRig& rig;
  std::vector<uint32_t> applied;
  // -1 means the step never ran, which differs from 0, where it ran with no lock held.
  int heldAtApply = -1, heldAtStore = -1, stores = 0;
  std::vector<std::string> logAtApply;
  Common::Error fail, storeError;
};

TEST(LdmRequestFrame, ARealChangeRunsUnderTheGroupsDiskLocksTakenInAscendingIdAndIsStoredAtOnce) {
  FeaturesScope features(0);
  PS::LdmDriver driver(0);
  GroupRig rig(driver);
  RecordedChange change(rig);
  Fdisk::LdmWayQuery query;
  query.group = rig.group;
  // The extra disk (a conversion's) is locked with the group's.
  WiseObject<LdmDisk> extra = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(rig.sectors[3]),
                                                       Fdisk::WeakObject<Fdisk::LdmDriverSide>());
  extra->SetId(rig.devices[3]->GetId());
  const Common::Error result = driver.ApplyGroupChange(query, extra, change);
  ASSERT_EQ(result.Code(), 0u) << result.Code();
  // Exactly one step, taken by way 5: a real driver on this platform changes the database itself.
  ASSERT_EQ(change.applied, std::vector<uint32_t>{5});
  std::vector<std::string> expected;
  for (size_t i = 0; i < 4; ++i) expected.push_back("lock " + std::to_string(rig.Id(i)));
  // The group lists its disks as 2, 0, 1 and the extra is 3, yet the locks come in the order 0, 1,
  // 2, 3. Comparing the whole log also shows that nothing was unlocked before the step began.
  EXPECT_EQ(change.logAtApply, expected);
  EXPECT_EQ(change.heldAtApply, 4);
  EXPECT_EQ(change.stores, 1);
  EXPECT_EQ(change.heldAtStore, 4);
  // Released when the step ends, in the same order.
  EXPECT_EQ(rig.Held(), 0);
  // Four locks and four unlocks make 8 entries, so index 4 is the first unlock, and it belongs to
  // the lowest id.
  ASSERT_EQ(rig.log.size(), 8u);
  EXPECT_EQ(rig.log[4], "unlock " + std::to_string(rig.Id(0)));
  // The change was already stored within the request, so nothing is left unsaved. The request
  // itself still counts as in progress until the driver's own Store is called, which ends it.
  EXPECT_FALSE(driver.IsModified());
  EXPECT_FALSE(driver.HasRestrictedChanges());
  EXPECT_TRUE(driver.IsRequestInProgress());
  EXPECT_TRUE(driver.Store().Empty());
  EXPECT_FALSE(driver.IsRequestInProgress());
}

TEST(LdmRequestFrame, WaysTable) {
  // One row is one request with the state it must leave behind. In a refused row applied and
  // stores are both 0. The flag unstored is compared with IsModified, and restricted with
  // HasRestrictedChanges.
  struct Case {
    const char* what;
    uint32_t isVirtual, features;
    bool primary;
    uint32_t code;       // the request's answer
    int applied, stores; // database steps and stores
    bool locked, unstored, restricted;
  };
  const Case cases[] = {
      {"real, this platform: way 5", 0, 0, false, 0, 1, 1, true, false, false},
      {"virtual, this platform: way 3 takes no lock", 1, 0, false, 0, 1, 0, false, true, false},
      {"real, service features, other group: way 0", 0, 0x10, false, 0x109012, 0, 0, false, false, false},
      {"virtual, same: way 4 marks the copy restricted", 1, 0x10, false, 0, 1, 0, false, true, true},
      {"real, primary group, no service attached: way 1", 0, 0x20, true, 0x109013, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own feature word, driver and rig, so no lock, log entry or modified flag
    // carries over from the row before.
    FeaturesScope features(c.features);
    PS::LdmDriver driver(c.isVirtual);
    GroupRig rig(driver);
    rig.group->groupFlag = c.primary ? 1 : 0;
    RecordedChange change(rig);
    Fdisk::LdmWayQuery query;
    query.group = rig.group;
    // Set for every row, so the refusal of way 1 cannot come from the query forbidding the
    // service.
    query.serviceAllowed = true;
    const Common::Error result = driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_EQ(static_cast<int>(change.applied.size()), c.applied);
    EXPECT_EQ(change.stores, c.stores);
    // Three outcomes: -1 when the step was never reached, 3 when it ran under locks, as the group
    // has three disks and no extra is passed, and 0 for a virtual driver. The first row gives 3,
    // the second 0 and the third -1.
    EXPECT_EQ(change.heldAtApply, c.applied == 0 ? -1 : c.locked ? 3 : 0);
    // A request refused for its way must not have touched a lock at all, not merely have released
    // it again.
    EXPECT_EQ(rig.log.empty(), !c.locked);
    EXPECT_EQ(driver.IsModified(), c.unstored);
    EXPECT_EQ(driver.HasRestrictedChanges(), c.restricted);
    EXPECT_EQ(rig.Held(), 0);
  }
}

TEST(LdmRequestFrame, AFailedStepIsAnsweredAndLeavesNoLockHeld) {
  FeaturesScope features(0);
  struct Case {
    const char* what;
    bool failApply;
    uint32_t code;
  };
  // The two rows fail on either side of the database step: in the first the step itself throws, in
  // the second it succeeds and the store returns an error.
  for (const Case& c : {Case{"the database step throws", true, 0x109001}, Case{"the store fails", false, 0x109003}}) {
    SCOPED_TRACE(c.what);
    PS::LdmDriver driver(0);
    GroupRig rig(driver);
    RecordedChange change(rig);
    if (c.failApply)
      change.fail = Common::Error(1, c.code, u"broken");
    else
      change.storeError = Common::Error(1, c.code, u"broken");
    Fdisk::LdmWayQuery query;
    query.group = rig.group;
    // ApplyGroupChange answers with the code even when the step throws, so the caller has one way
    // to learn of a failure. The locks are gone and the driver is not marked modified in both
    // cases.
    EXPECT_EQ(driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change).Code(), c.code);
    EXPECT_EQ(rig.Held(), 0);
    EXPECT_FALSE(driver.IsModified());
  }
  // A lock refused: nothing is changed and what was taken is given back.
  PS::LdmDriver driver(0);
  GroupRig rig(driver);
  // Disk 1 is the middle one of the locking order 0, 1, 2, so disk 0 is already locked when the
  // refusal comes. That makes the check for no held locks meaningful.
  rig.locks[1]->lockFailures = -1;
  rig.host.answers = {0};
  RecordedChange change(rig);
  Fdisk::LdmWayQuery query;
  query.group = rig.group;
  EXPECT_NE(driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change).Code(), 0u);
  // The locks come before the step, so a refused lock means that Apply is never called.
  EXPECT_TRUE(change.applied.empty());
  EXPECT_EQ(rig.Held(), 0);
}

TEST(LdmRequestFrame, LockingTheGroupsDisks) {
  // A virtual driver takes no lock and reads no property.
  PS::LdmDriver copy(1);
  // An empty group is enough here, because a virtual driver returns no locker before it looks at
  // the group. Callers must therefore accept a null locker as nothing to lock.
  EXPECT_EQ(copy.LockGroupDisks(WiseObject<LdmDgAccess>(), WiseObject<LdmDisk>()), nullptr);
  // A real one needs its stage and computer.
  PS::LdmDriver real(0);
  // This has to run before the rig is built, since the rig's constructor gives the driver its
  // computer finder and the error would no longer appear.
  EXPECT_EQ(ErrorOf([&] { real.LockGroupDisks(WiseObject<LdmDgAccess>(), WiseObject<LdmDisk>()); }).Code(),
            0x101C03u);
  GroupRig rig(real);
  // What comes back is a locker; the caller still has to call Lock on it and check the answer.
  std::unique_ptr<Fdisk::Operations::DiskLocker> locker = real.LockGroupDisks(rig.group, WiseObject<LdmDisk>());
  ASSERT_TRUE(locker);
  ASSERT_EQ(locker->Lock().Code(), 0u);
  // Device 3 is on the computer but not in the group, and no extra disk was passed, so it stays
  // unlocked.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"lock " + std::to_string(rig.Id(0)), "lock " + std::to_string(rig.Id(1)),
                                               "lock " + std::to_string(rig.Id(2))}));
  EXPECT_EQ(locker->Unlock().Code(), 0u);
}

// The lookups over the layer of generated images.
class LdmRequestLookups : public ::testing::Test {
 protected:
  // The images are generated once and shared by the tests of this suite, so a test must leave them
  // as they are. The scenario named missing is used because the lookups need a portion whose disk
  // is absent.
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ldm-lookups");
    for (LdmTest::Scenario s : LdmTest::AllScenarios()) {
      if (s.name != "missing") continue;
      LdmTest::Generate(s, dir_->Path());
      scenario_ = new LdmTest::Scenario(s);
    }
  }
  static void TearDownTestSuite() {
    delete scenario_;
    delete dir_;
  }
  static TestSupport::TempDir* dir_;
  static LdmTest::Scenario* scenario_;
};
TestSupport::TempDir* LdmRequestLookups::dir_ = nullptr;
LdmTest::Scenario* LdmRequestLookups::scenario_ = nullptr;

TEST_F(LdmRequestLookups, PortionsGroupsAndVolumesARequestNames) {
  LdmRig::Load load(*scenario_, false);
  PS::LdmDriver driver;
  driver.SetPropertySource(&load.properties);
  // In this setup the device ids count from 1 while the list counts from 0, so id 1 means
  // devices[0]. An id out of range throws from at().
  driver.SetDeviceResolver([&](const PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
  driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, true);
  uint32_t freeId = 0, volumeId = 0, missingId = 0;
  // Picks one portion of each kind, the last one of a kind winning: free space in a group, a
  // volume, and a portion with a missing location. The checks after the loop stop the test if one
  // of them is not there.
  for (const auto& p : driver.GetPortions()) {
    if (dynamic_cast<const PS::MissingLocation*>(&p.second.GetLocation())) missingId = p.first;
    if (!dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
    (p.second.IsFree() ? freeId : volumeId) = p.first;
  }
  ASSERT_NE(freeId, 0u);
  ASSERT_NE(volumeId, 0u);
  ASSERT_NE(missingId, 0u);
  const uint32_t unknown = 0x7FFFFFF0u;
  auto bag = [](uint32_t id) {
    NV::VarContainer b;
    b.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    return b;
  };
  NV::VarContainer none, wrongType;
  // Same key name but a plain uint32_t as its value type, so the entry is found and then fails on
  // its type. That gives 0x100802, where an absent key gives 0x101C03.
  wrongType.Set(NV::VarKey<uint32_t>(Fdisk::ObjectKeys::kPortionID.name), 5u);

  // FindPortion: a missing key is thrown, a missing portion answered.
  PS::Portion found(0u);
  const Common::Error absent = ErrorOf([&] { (void)driver.FindPortion(none, found); });
  EXPECT_EQ(absent.Code(), 0x101C03u);
  // The error is wrapped: the outer one and its reason carry the same code.
  EXPECT_EQ(absent.Reason().Code(), 0x101C03u);
  EXPECT_EQ(ErrorOf([&] { (void)driver.FindPortion(wrongType, found); }).Code(), 0x100802u);
  EXPECT_EQ(driver.FindPortion(bag(unknown), found).Code(), 0x101C09u);
  ASSERT_EQ(driver.FindPortion(bag(volumeId), found).Code(), 0u);
  EXPECT_TRUE(found.IsEqual(driver.GetPortions().at(volumeId)));

  // GetPortionGroup.
  EXPECT_FALSE(driver.GetPortionGroup(none));
  // An absent key is no error for this lookup, which answers with an empty group, so callers must
  // test the result. A key of the wrong type still throws.
  EXPECT_EQ(ErrorOf([&] { driver.GetPortionGroup(wrongType); }).Code(), 0x100802u);
  const Common::Error gone = ErrorOf([&] { driver.GetPortionGroup(bag(unknown)); });
  // The same code that FindPortion returns for an unknown portion is thrown here, so a caller of
  // this lookup needs a handler and not a check of the answer.
  EXPECT_EQ(gone.Code(), 0x101C09u);
  EXPECT_EQ(ErrorOf([&] { driver.GetPortionGroup(bag(missingId)); }).Code(), 0x100404u);
  const WiseObject<LdmDgAccess> group = driver.GetPortionGroup(bag(volumeId));
  ASSERT_TRUE(group);
  // Free space belongs to a group just as a volume does, and both lead to the same group object.
  EXPECT_EQ(driver.GetPortionGroup(bag(freeId)), group);
  EXPECT_EQ(std::string(group->groupId), scenario_->groups[0].guid);

  // FindVolumeForRequest answers, never throws, what it does not find.
  WiseObject<Fdisk::LdmRecord> volume;
  WiseObject<LdmDgAccess> itsGroup;
  // Free space is a known portion but has no volume, so it gets the same answer as an unknown id.
  // A missing portion is told apart by 0x101C0A.
  EXPECT_EQ(driver.FindVolumeForRequest(bag(freeId), volume, itsGroup).Code(), 0x101C09u);
  EXPECT_EQ(driver.FindVolumeForRequest(bag(unknown), volume, itsGroup).Code(), 0x101C09u);
  EXPECT_EQ(driver.FindVolumeForRequest(bag(missingId), volume, itsGroup).Code(), 0x101C0Au);
  ASSERT_EQ(driver.FindVolumeForRequest(bag(volumeId), volume, itsGroup).Code(), 0u);
  EXPECT_EQ(itsGroup, group);
  ASSERT_TRUE(volume);
  // The portion of a volume carries the object id of the volume's record, which is how the lookup
  // gets from one to the other.
  EXPECT_EQ(volume->GetObjectId().GetNumber(), volumeId);
}

TEST_F(LdmRequestLookups, ARequestOnAVirtualCopyChangesItsLayerAndNoImageByte) {
  // One hash per present disk, in the scenario's order. The comparison at the end skips absent
  // disks in the same way, so its index stays in step.
  std::vector<std::string> before;
  for (const auto& d : scenario_->disks)
    if (d.present) before.push_back(Sha256(d.image));
  LdmRig::Load load(*scenario_, false);
  PS::LdmDriver driver;
  driver.SetPropertySource(&load.properties);
  driver.SetDeviceResolver([&](const PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
  driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, true);
  // The clone works as a virtual driver, which is why the request below goes way 3. The cast holds
  // because the clone of this driver is of the same class.
  const std::unique_ptr<PS::Driver> clone = driver.Clone();
  auto& copy = static_cast<PS::LdmDriver&>(*clone);
  uint32_t volumeId = 0;
  for (const auto& p : copy.GetPortions())
    if (!p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) volumeId = p.first;
  NV::VarContainer bag;
  bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(volumeId));
  Fdisk::LdmWayQuery query;
  // The group must be looked up in the copy, not in the driver it came from, or the step would
  // work on the other database.
  query.group = copy.GetPortionGroup(bag);
  ASSERT_TRUE(query.group);
  // The step drops the volume's records from the copy's database.
  struct DropVolume : Fdisk::LdmGroupChange {
    void Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) override {
      this->way = way;
      // The records are gathered before any is removed, as the walk needs the child and sibling
      // links intact. Removal runs backwards, children before parents: a volume with one plex and
      // two subdisks is gathered as V, P, S1, S2 and removed as S2, S1, P, V.
      std::vector<WiseObject<Fdisk::LdmRecord>> doomed{volume};
      for (auto plex = volume->GetFirstChild(); plex; plex = plex->GetNextSibling()) {
        doomed.push_back(plex);
        for (auto sd = plex->GetFirstChild(); sd; sd = sd->GetNextSibling()) doomed.push_back(sd);
      }
      for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) group->RemoveRecord(*it);
    }
    WiseObject<Fdisk::LdmRecord> volume;
    uint32_t way = 0;
  } drop;
  WiseObject<LdmDgAccess> unused;
  ASSERT_EQ(copy.FindVolumeForRequest(bag, drop.volume, unused).Code(), 0u);
  ASSERT_EQ(copy.ApplyGroupChange(query, WiseObject<LdmDisk>(), drop).Code(), 0u);
  EXPECT_EQ(drop.way, 3u);
  EXPECT_TRUE(copy.IsModified());
  // The copy's portion map follows its changed database at once, while the driver it was cloned
  // from still shows the volume, so the two share no layer.
  EXPECT_EQ(copy.GetPortions().count(volumeId), 0u);
  EXPECT_EQ(driver.GetPortions().count(volumeId), 1u);
  size_t i = 0;
  for (const auto& d : scenario_->disks)
    if (d.present) EXPECT_EQ(Sha256(d.image), before[i++]) << d.image;
}

// Parameters.

TEST(LdmRequestParameters, ReadsAndDefaultsAsATable) {
  using namespace Fdisk::LdmKeys;
  const NV::VarContainer& table = PS::LdmDefaultParameters();
  // The same address on each call: there is one shared table, so reading through it must never
  // alter it.
  EXPECT_EQ(&table, &PS::LdmDefaultParameters());
  NV::VarContainer empty;
  const uint64_t tag = 0x1234;
  struct BoolCase {
    const NV::VarKey<bool>& key;
    bool value;
  };
  const BoolCase bools[] = {{BreakMirror, false},    {AddMirror, false},        {RemoveMirror, false},
                            {ReplaceColumn, false},  {ReactivateVolume, false}, {ModifyVolumeType, true},
                            {AutomaticLayout, false}, {BootVolume, false},      {SystemVolume, false},
                            {AutomaticAlign, true},  {Fdisk::MbrKeys::ActiveFlag, false}};
  // The bag is empty, so each value can only come from the table, and a key missing there would
  // throw instead of reading as false.
  for (const BoolCase& c : bools) EXPECT_EQ(PS::GetWithDefaults(tag, empty, c.key), c.value) << c.key.name;
  struct WordCase {
    const NV::VarKey<Fdisk::ULong32>& key;
    uint32_t value;
  };
  for (const WordCase& c : {WordCase{NumberOfMirrors, 1}, WordCase{StripeSize, 128}, WordCase{Type, 7},
                            WordCase{AutoStrategy, 4}})
    EXPECT_EQ(PS::GetWithDefaults(tag, empty, c.key).value, c.value) << c.key.name;
  EXPECT_EQ(PS::GetWithDefaults(tag, empty, VolumeType), Fdisk::LdmVolType::kSpanned);
  EXPECT_EQ(PS::GetWithDefaults(tag, empty, Fdisk::OperationKeys::Size), 0u);
  EXPECT_TRUE(PS::GetWithDefaults(tag, empty, OpRequest).empty());
  // The request's own value wins; the table stays as it was.
  NV::VarContainer bag;
  bag.Set(StripeSize, Fdisk::ULong32(64));
  EXPECT_EQ(PS::GetWithDefaults(tag, bag, StripeSize).value, 64u);
  EXPECT_EQ(table.Get(StripeSize).value, 128u);
  // A value of another type fails although the table has one.
  NV::VarContainer wrong;
  // Stores a plain number under the name of the volume type key. Defaults fill in for absent keys
  // only and do not cover up a mistyped one.
  wrong.Set(NV::VarKey<Fdisk::ULong32>(VolumeType.name), Fdisk::ULong32(4));
  EXPECT_EQ(ErrorOf([&] { PS::GetWithDefaults(tag, wrong, VolumeType); }).Code(), 0x100802u);
  // A key without a default: 0x101C03 at the caller's site, the same code
  // at the read's own site as its reason.
  const Common::Error plex = ErrorOf([&] { PS::GetWithDefaults(tag, empty, PlexIndex); });
  EXPECT_EQ(plex.Code(), 0x101C03u);
  EXPECT_EQ(plex.Reason().Code(), 0x101C03u);
  EXPECT_EQ(ErrorOf([&] { (void)empty.GetRequired(StripeIndex); }).Code(), 0x101C03u);
  // StripeSize has a default of 128, yet this read fails, because it looks at the request's bag
  // alone.
  EXPECT_EQ(ErrorOf([&] { PS::GetWithoutDefaults(tag, empty, StripeSize); }).Code(), 0x101C03u);
  // Explicit defaults.
  EXPECT_EQ(empty.GetOr(VolumeGuid, Common::Guid()), Common::Guid());
  // Here the caller supplies the fallback, so these keys need no entry in the table.
  EXPECT_FALSE(empty.GetOr(ImportForeign, false));
  EXPECT_TRUE(empty.GetOr(LdmGroupInfo, PS::LdmLocation::GroupInfo()).name.empty());
  for (const auto& var : table) EXPECT_FALSE(var.second.GetVar().IsReadOnly()) << var.first;
  // The reads above cover the whole table: 11 flags, 4 words, the volume type, the size and the
  // extent request make 18. A new default needs a new read here as well as a new count.
  EXPECT_EQ(table.Size(), 18u);
}

TEST(LdmRequestParameters, AnExplicitExtentBecomesAPlanEntry) {
  const uint32_t tail[4] = {9, 8, 7, 6};
  // The size is wider than 32 bits on purpose. It is split with the low half first: 0x123456789
  // becomes 0x23456789 in word 0 and 0x1 in word 1, and LdmOpRequestSize joins them again.
  const Fdisk::LdmOpRequest request = Fdisk::MakeLdmOpRequest(InternalID(42), 0x123456789ull, 2, tail);
  EXPECT_EQ(request.words[0], 0x23456789u);
  EXPECT_EQ(request.words[1], 0x1u);
  EXPECT_EQ(Fdisk::LdmOpRequestSize(request), 0x123456789ull);
  const Fdisk::LdmSpaceRequest entry = Fdisk::ToSpaceRequest(request, 0x77, 3);
  // The entry takes the disk id and the index from the caller, 0x77 and 3, and not the 42 inside
  // the request. The size, the plex number and the tail come from the request.
  EXPECT_EQ(entry.DiskId, 0x77u);
  EXPECT_EQ(entry.Size, 0x123456789ull);
  EXPECT_EQ(entry.PlexNumber, 2u);
  EXPECT_EQ(entry.Index, 3u);
  EXPECT_EQ(std::vector<uint32_t>(entry.Tail, entry.Tail + 4), (std::vector<uint32_t>{9, 8, 7, 6}));
}

// The platform-OS visitor over scripted system objects.

class ScriptedOS : public Fdisk::SysInfo::PlatformOS {
 public:
  // The answers are stored in the order version, edition, variant, override, and looked up by the
  // numeric value of the query. That order must match the values 0 to 3 of Query.
  ScriptedOS(bool amd64, uint32_t version, uint32_t edition, bool variant, bool override)
      : amd64_(amd64), answers_{version, edition, variant ? 1u : 0u, override ? 1u : 0u} {}
  // The processor type is not an answer to a query; it shows only in which visit method gets
  // called.
  void Accept(Fdisk::SysInfo::PlatformOSVisitor& v) const override {
    if (amd64_)
      v.VisitWindowsA64(*this);
    else
      v.VisitWindowsX86(*this);
  }
  uint32_t Answer(Query q) const override { return answers_[static_cast<uint32_t>(q)]; }

 private:
  bool amd64_;
  uint32_t answers_[4];
};

TEST(LdmPlatformOS, WindowsTablesOverScriptedSystems) {
  // Features and class are separate answers: x86 version 5 with edition 2 has class 5 but no
  // features. The variant flag counts in some rows only, as in x86 version 6 edition 1, where it
  // turns 0x36 into 0x3E. Version 9 shares class 8 with version 8, and version 10 gives 0 for
  // both.
  struct Case {
    bool amd64;
    uint32_t version, edition;
    bool variant;
    uint32_t features, osClass;
  };
  const Case cases[] = {
      {false, 0, 2, false, 0, 0},       {false, 1, 2, false, 0, 0},       {false, 2, 2, false, 0, 3},
      {false, 3, 1, false, 0, 3},       {false, 4, 2, false, 0x16, 4},    {false, 4, 1, false, 0x15, 4},
      {false, 4, 3, false, 0x15, 4},    {false, 4, 4, false, 0, 4},       {false, 5, 3, false, 0x15, 5},
      {false, 5, 2, false, 0, 5},       {false, 6, 1, false, 0x36, 6},    {false, 6, 1, true, 0x3E, 6},
      {false, 7, 2, false, 0x3EE, 7},   {false, 7, 1, false, 0xED, 7},    {false, 7, 3, false, 0xED, 7},
      {false, 7, 4, false, 0xEC, 7},    {false, 8, 2, false, 0x3EE, 8},   {false, 9, 1, false, 0xED, 8},
      {false, 10, 2, false, 0, 0},      {true, 4, 2, false, 0, 0},        {true, 5, 1, false, 0x2D, 5},
      {true, 5, 3, false, 0x2D, 5},     {true, 6, 4, false, 0x2D, 6},     {true, 6, 3, false, 0x2D, 6},
      {true, 6, 2, false, 0x2E, 6},     {true, 6, 1, true, 0x2E, 6},      {true, 7, 1, false, 0xEC, 7},
      {true, 7, 2, false, 0x3EE, 7},    {true, 7, 3, false, 0xED, 7},     {true, 9, 3, false, 0xED, 8},
      {true, 10, 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.amd64 ? "amd64 " : "x86 ") + std::to_string(c.version) + "/" +
                 std::to_string(c.edition));
    const ScriptedOS os(c.amd64, c.version, c.edition, c.variant, false);
    // A visitor keeps what it saw, so each system gets a new one.
    Fdisk::LdmPlatformOSVisitor visitor;
    os.Accept(visitor);
    EXPECT_EQ(visitor.GetFeatures(), c.features);
    EXPECT_EQ(visitor.GetOSClass(), c.osClass);
    EXPECT_EQ(visitor.GetOverride(), 0u);
    const Fdisk::LdmPlatformAnswer answer = Fdisk::AskLdmPlatform(os);
    EXPECT_EQ(answer.features, c.features);
    EXPECT_EQ(answer.osClass, c.osClass);
    // The override flag makes both answers 0, whatever the version.
    const ScriptedOS overridden(c.amd64, c.version, c.edition, c.variant, true);
    Fdisk::LdmPlatformOSVisitor seen;
    overridden.Accept(seen);
    // The visitor is checked only for having seen the flag; the zero answers are checked on
    // AskLdmPlatform.
    EXPECT_EQ(seen.GetOverride(), 1u);
    EXPECT_EQ(Fdisk::AskLdmPlatform(overridden).features, 0u);
    EXPECT_EQ(Fdisk::AskLdmPlatform(overridden).osClass, 0u);
  }
}

TEST(LdmPlatformOS, ThisPlatformAnswersZeroAndTheDriverWritesItself) {
  // Takes away any feature word set for a test, so the following calls ask the platform itself.
  Fdisk::SetLdmPlatformFeaturesForTest(nullptr);
  EXPECT_EQ(Fdisk::GetLdmPlatformFeatures(), 0u);
  EXPECT_EQ(Fdisk::GetLdmPlatformOSClass(), 0u);
  const Fdisk::SysInfo::LinuxOSx86 linux;
  EXPECT_EQ(Fdisk::AskLdmPlatform(linux).features, 0u);
  PS::LdmDriver driver;
  EXPECT_EQ(driver.InitWay(), 5u);
}

}  // namespace

namespace {

// A real driver over generated images whose disks are devices of a fake
// computer: the frame's database step runs under their locks and the
// store reaches the images, where ldmtool reads the changed group.
TEST(LdmRequestFrameImages, ARealChangeIsStoredUnderTheLocksAndLdmtoolReadsIt) {
  FeaturesScope features(0);
  TestSupport::TempDir dir("ldm-frame-store");
  LdmTest::Scenario s;
  for (LdmTest::Scenario candidate : LdmTest::AllScenarios())
    if (candidate.name == "mbr512") s = candidate;
  ASSERT_EQ(s.name, "mbr512");
  LdmTest::Generate(s, dir.Path());
  LdmRig::Load load(s, false, true);

  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(stage.get(), u"local"));
  stage->local = computer;
  Fakes::ScriptedLockHost host;
  std::vector<std::string> log;
  std::vector<WiseObject<RecordingLock>> locks;
  // Maps the id a device was given to its image. These ids come from the fake computer's devices
  // and are not list positions, so the resolver cannot use id - 1 as the lookup tests do.
  std::map<uint32_t, WiseObject<Fdisk::SimpleDisk>> byDevice;
  PS::PortionMap raw;
  for (size_t i = 0; i < load.devices.size(); ++i) {
    WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(computer.get()));
    locks.emplace_back(new RecordingLock(log, device->GetId().GetNumber()));
    device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks.back()),
                       Fdisk::WeakObject<Fdisk::SimpleDisk>(load.devices[i]), &host, 0x80 + static_cast<int>(i));
    computer->AddDevice(device);
    const uint32_t id = device->GetId().GetNumber();
    byDevice[id] = load.devices[i];
    // The raw portions under the keys the head layer's entries name.
    raw.emplace(static_cast<uint32_t>(11 + i),
                PS::Portion(InternalID(), 1, 0,
                            std::unique_ptr<PS::Portion::Location>(
                                new PS::RawLocation(InternalID(id), load.devices[i]->GetMaxAbsSector() + 1))));
  }
  PS::LdmDriver driver(0);
  driver.SetPropertySource(&load.properties);
  driver.SetDeviceResolver([&](const PS::Portion&, uint32_t id) { return byDevice.at(id); });
  driver.SetComputerFinder([&] { return WiseObject<Fdisk::ComputerImpl>(computer); });
  driver.ProcessDisks(raw, load.driver->initialHead, true);

  // The first volume of the scenario goes.
  const LdmTest::Volume& doomed = s.groups[0].volumes[0];
  uint32_t portionId = 0;
  for (const auto& p : driver.GetPortions())
    if (const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) {
      std::string guid = l->GetVolumeGuid().ToString();
      // The scenario's text is compared in lower case. The cast to unsigned char is needed because
      // tolower is undefined for negative values.
      for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (guid == doomed.guid) portionId = p.first;
    }
  ASSERT_NE(portionId, 0u);
  NV::VarContainer bag;
  bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(portionId));
  struct Drop : Fdisk::LdmGroupChange {
    void Apply(const WiseObject<LdmDgAccess>& group, uint32_t) override {
      std::vector<WiseObject<Fdisk::LdmRecord>> records{volume};
      for (auto plex = volume->GetFirstChild(); plex; plex = plex->GetNextSibling()) {
        records.push_back(plex);
        for (auto sd = plex->GetFirstChild(); sd; sd = sd->GetNextSibling()) records.push_back(sd);
      }
      for (auto it = records.rbegin(); it != records.rend(); ++it) group->RemoveRecord(*it);
    }
    Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
      // Adds to the count instead of setting it, so a second store, or a lock held twice, would
      // push the sum past the expected 3.
      for (const auto& l : *locks) heldAtStore += l->holds;
      // Unlike the recording request above, this one goes on to the base class, which does the
      // real store into the images.
      return LdmGroupChange::Store(group);
    }
    WiseObject<Fdisk::LdmRecord> volume;
    std::vector<WiseObject<RecordingLock>>* locks = nullptr;
    int heldAtStore = 0;
  } drop;
  drop.locks = &locks;
  WiseObject<LdmDgAccess> group;
  ASSERT_EQ(driver.FindVolumeForRequest(bag, drop.volume, group).Code(), 0u);
  Fdisk::LdmWayQuery query;
  query.group = group;
  // The volume is part of the query here, in addition to its group.
  query.volume = drop.volume;
  const Common::Error result = driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), drop);
  ASSERT_EQ(result.Code(), 0u) << result.Code();
  EXPECT_EQ(drop.heldAtStore, 3);
  // Three disks locked and unlocked once each: the store ran inside the same locked span as the
  // step and took no second round.
  EXPECT_EQ(log.size(), 6u);
  EXPECT_FALSE(driver.IsModified());
  EXPECT_EQ(driver.GetPortions().count(portionId), 0u);

  // ldmtool reads the stored group without the volume.
  const LdmTest::LdmtoolView reader(s);
  // A reader that cannot run fails the test here, so the check on the stored group is never passed
  // over in silence.
  ASSERT_TRUE(reader.Skip().empty()) << reader.Skip();
  LdmTest::ReaderGroup shown;
  ASSERT_NO_THROW(shown = reader.Group(s.groups[0].guid));
  EXPECT_EQ(shown.volumes.size(), s.groups[0].volumes.size() - 1);
  for (const LdmTest::ReaderVolume& v : shown.volumes) EXPECT_NE(v.name, doomed.name);
  // And so does a fresh driver.
  PS::LdmDriver again(0);
  again.SetPropertySource(&load.properties);
  again.SetDeviceResolver([&](const PS::Portion&, uint32_t id) { return byDevice.at(id); });
  again.ProcessDisks(raw, load.driver->initialHead, true);
  size_t volumes = 0;
  for (const auto& p : again.GetPortions())
    if (!p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) ++volumes;
  EXPECT_EQ(volumes, s.groups[0].volumes.size() - 1);
}

}  // namespace
