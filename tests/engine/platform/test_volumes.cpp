// Volumes: matching, mount-point bookkeeping against the computer's
// manager, states, control requests, and the virtual Linux volumes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/model/mount_point_manager.h"
#include "engine/platform/volume_virtual.h"
#include "tests/fakes/fake_platform_computer.h"

namespace {

using Fdisk::MountPoint;
using Fdisk::MountPointManager;
using Fdisk::Volume;
using Fdisk::VolumeLockType::ID;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;
using Fdisk::Platform::VolumeLinuxVirtual;

// Checks volumes through a subclass that records its platform calls, then through the virtual
// Linux volume and its creators. The fixture gives its volumes one shared mount-point manager, so
// a point reserved by one is refused to another. SetMountPoints reserves there and then calls the
// volume's own remove and add methods, while AssignMountPoints fills the list without reserving.
// The last tests send control requests to a virtual volume and compare a follower, which asks its
// source, with a copy.
Volume::MountPoints Points(std::initializer_list<const char16_t*> texts) {
  Volume::MountPoints points;
  for (const char16_t* text : texts) points.insert(MountPoint(text));
  return points;
}

// A volume whose platform side records its calls and fails where told.
class RecordingVolume : public Volume {
 public:
  explicit RecordingVolume(const Extents& extents) : Volume(extents, 0) {}
  // The mode is stored as a plain number, so a forwarded exclusive lock appears as the pair {2,
  // true}.
  void Lock(ID mode, bool acquire) override { locks.emplace_back(static_cast<uint32_t>(mode), acquire); }
  Volume* Clone() const override { return nullptr; }
  WeakObject<Fdisk::SimpleDisk> GetSimpleDisk() const override { return device; }
  // 77 here and 5 for the flags differ from the 0 a virtual volume gives by itself, so a forwarded
  // answer can be told from a default.
  uint64_t GetNumber() const override { return 77; }
  Word GetWord() const override { return Word(); }
  bool SupportsFileSystem(uint32_t) const override { return false; }
  void InitProperties() override {}
  uint32_t GetFlags() const override { return 5; }
  Common::Error GetLockers(Lockers& lockers) const override {
    lockers.assign(1, {9, {u"holder"}});
    return Common::Error();
  }
  Common::Error AddMountPoint(const MountPoint& point) override {
    // Logged before the refusal is decided, so a refused add is in the list too.
    calls.push_back(u"add " + point.GetText());
    return point == failAdd ? Common::Error(COMMON_LINE_TAG, 0x4242, u"refused") : Common::Error();
  }
  Common::Error RemoveMountPoint(const MountPoint& point) override {
    calls.push_back(u"remove " + point.GetText());
    return Common::Error();
  }

  std::vector<std::u16string> calls;
  std::vector<std::pair<uint32_t, bool>> locks;
  MountPoint failAdd;
  // 4096 sectors of 512 bytes. The volume owns the device and gives out only weak handles to it.
  WiseObject<Fdisk::SimpleDisk> device{new Fakes::FakeSimpleDisk(4096, 512)};
};

class VolumeTest : public ::testing::Test {
 protected:
  // The manager has to be set before the first change of mount points; without one such a change
  // fails.
  WiseObject<RecordingVolume> MakeVolume(const Volume::Extents& extents = {DiskRange(1, 0, 100)}) {
    WiseObject<RecordingVolume> volume(new RecordingVolume(extents));
    volume->SetMountPointManager(manager_);
    return volume;
  }
  // Being a fixture member, it outlives the volumes local to a test body, which can still give
  // back their points when destroyed.
  WiseObject<MountPointManager> manager_{new MountPointManager()};
};

TEST_F(VolumeTest, MatchesOnlyTheSameExtents) {
  const auto volume = MakeVolume({DiskRange(1, 0, 100), DiskRange(2, 50, 10)});
  // Values after the first three of a range do not affect the match. The number of ranges does, in
  // both directions: one too many fails just as one too few.
  struct Case {
    const char* name;
    Volume::Extents extents;
    bool match;
  } cases[] = {
      {"same", {DiskRange(1, 0, 100), DiskRange(2, 50, 10)}, true},
      {"other trailing words", {DiskRange(1, 0, 100, 7, 9), DiskRange(2, 50, 10, 3)}, true},
      {"one end differs", {DiskRange(1, 0, 100), DiskRange(2, 50, 11)}, false},
      {"an extra range", {DiskRange(1, 0, 100), DiskRange(2, 50, 10), DiskRange(3, 0, 1)}, false},
      {"one missing", {DiskRange(1, 0, 100)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(volume->Matches(c.extents, {}), c.match) << c.name;
}

TEST_F(VolumeTest, MountPointsAreTakenBeforeOthersAreGivenBack) {
  const auto volume = MakeVolume();
  volume->SetMountPoints(Points({u"D:\\"}));
  EXPECT_TRUE(manager_->IsAllocated(MountPoint(u"D:\\")));
  // Forgets the add of D:\, so that an empty log below proves the refused change made no platform
  // call.
  volume->calls.clear();
  // C:\ is another volume's: the volume keeps D:\ and nothing is released.
  const auto other = MakeVolume({DiskRange(2, 0, 10)});
  other->SetMountPoints(Points({u"C:\\"}));
  EXPECT_THROW(volume->SetMountPoints(Points({u"C:\\"})), Common::Error);
  EXPECT_EQ(volume->GetMountPoints(), Points({u"D:\\"}));
  EXPECT_TRUE(manager_->IsAllocated(MountPoint(u"D:\\")));
  EXPECT_TRUE(volume->calls.empty());

  other->SetMountPoints(Points({}));
  volume->SetMountPoints(Points({u"C:\\"}));
  // Only the reservation comes first. On the platform side the old point is removed before the new
  // one is added.
  EXPECT_EQ(volume->calls, (std::vector<std::u16string>{u"remove D:\\", u"add C:\\"}));
  EXPECT_EQ(volume->GetMountPoints(), Points({u"C:\\"}));
  EXPECT_FALSE(manager_->IsAllocated(MountPoint(u"D:\\")));
}

TEST_F(VolumeTest, AFailedAddKeepsWhatWasDoneAndGivesBackTheRest) {
  const auto volume = MakeVolume();
  volume->failAdd = MountPoint(u"F:\\");
  try {
    volume->SetMountPoints(Points({u"E:\\", u"F:\\"}));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x4242u);
  }
  EXPECT_EQ(volume->GetMountPoints(), Points({u"E:\\"}));
  EXPECT_TRUE(manager_->IsAllocated(MountPoint(u"E:\\")));
  EXPECT_FALSE(manager_->IsAllocated(MountPoint(u"F:\\")));
}

TEST_F(VolumeTest, AnUnchangedSetNeedsNoManager) {
  // Built without MakeVolume, so it has no manager. Going from an empty set to an empty set must
  // return before a manager is needed.
  WiseObject<RecordingVolume> volume(new RecordingVolume({DiskRange(1, 0, 1)}));
  EXPECT_NO_THROW(volume->SetMountPoints(Points({})));
  try {
    volume->SetMountPoints(Points({u"G:\\"}));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100C01u);
  }
}

TEST_F(VolumeTest, ZombieGivesBackItsMountPointsOnce) {
  const auto volume = MakeVolume();
  volume->SetMountPoints(Points({u"H:\\", u"/mnt/data"}));
  volume->calls.clear();
  volume->SetState(Volume::kZombie);
  EXPECT_EQ(volume->GetState(), Volume::kZombie);
  EXPECT_TRUE(volume->GetMountPoints().empty());
  EXPECT_FALSE(manager_->IsAllocated(MountPoint(u"H:\\")));
  // Turning into a zombie releases the reservations at the manager but does not call
  // RemoveMountPoint.
  EXPECT_TRUE(volume->calls.empty());
  EXPECT_TRUE(volume->Matches({DiskRange(1, 0, 100)}, {}));
  // Releasing a point that is not reserved is an error, so this repeat must find nothing left to
  // release.
  volume->SetState(Volume::kZombie);

  // With the manager gone the state still changes and the points stay.
  const auto orphan = MakeVolume();
  orphan->SetMountPoints(Points({u"J:\\"}));
  // Dropping the fixture's handle destroys the manager, since volumes do not keep it alive.
  manager_ = WiseObject<MountPointManager>();
  orphan->SetState(Volume::kZombie);
  EXPECT_EQ(orphan->GetState(), Volume::kZombie);
  EXPECT_EQ(orphan->GetMountPoints(), Points({u"J:\\"}));
}

TEST_F(VolumeTest, AZombieThatCannotGiveBackStaysNormal) {
  const auto volume = MakeVolume();
  volume->AssignMountPoints(Points({u"L:\\"}));
  try {
    volume->SetState(Volume::kZombie);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x10047Fu);
    // The manager's error is wrapped in another with the same code, so the reason is checked as
    // well.
    EXPECT_EQ(error.Reason().Code(), 0x10047Fu);
  }
  // The state changes only after the points were given back, so a failure leaves it as it was.
  EXPECT_EQ(volume->GetState(), Volume::kNormal);
}

TEST_F(VolumeTest, DestructionGivesBackTheMountPoints) {
  {
    // The inner scope drops the last handle, so the destructor has run before the manager is
    // asked.
    const auto volume = MakeVolume();
    volume->SetMountPoints(Points({u"K:\\"}));
  }
  EXPECT_FALSE(manager_->IsAllocated(MountPoint(u"K:\\")));
}

TEST_F(VolumeTest, LetterAndTextForm) {
  const auto volume = MakeVolume();
  EXPECT_EQ(volume->ToString(), "Volume[true]");
  // The path has no letter and is passed over; of F: and E: the lower one is reported, whatever
  // the order of insertion.
  volume->AssignMountPoints(Points({u"/mnt/a", u"F:\\", u"E:\\"}));
  EXPECT_EQ(volume->GetLetter(), 'E');
  EXPECT_EQ(volume->ToString(), "Volume[true] (E:)");
  EXPECT_FALSE(manager_->IsAllocated(MountPoint(u"E:\\")));
}

TEST_F(VolumeTest, BaseRequestsAreNotSupported) {
  const auto volume = MakeVolume();
  Fdisk::SetVolLabel label(u"x");
  // The qualified name calls the base class's own version, bypassing virtual dispatch.
  const Common::Error refused = volume->Volume::IOCTL(label);
  EXPECT_EQ(refused.Code(), 0x100C07u);
  EXPECT_EQ(refused.Text(), u"The operation is not supported.");
  // IOCTL returns its refusal, whereas Dismount throws it.
  EXPECT_THROW(volume->Dismount(), Fdisk::Error);
  EXPECT_NO_THROW(Volume::DismountIfPresent(WiseObject<Volume>()));
}

TEST(VolumeLinuxVirtualTest, AnswersWithAFakeDevice) {
  WiseObject<Fdisk::SimpleDisk> disk(new Fakes::FakeSimpleDisk(1000, 4096));
  WiseObject<Volume> volume(new VolumeLinuxVirtual({DiskRange(1, 0, 10)}, disk));
  // The volume gives a weak handle; the locked one keeps the device alive for the checks below.
  WiseObject<Fdisk::SimpleDisk> device = volume->GetSimpleDisk().Lock();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetSectorSize(), 4096u);
  // 1000 sectors are numbered from 0, so the last is 999.
  EXPECT_EQ(device->GetMaxAbsSector(), 999u);
  std::vector<uint8_t> sector(4096);
  EXPECT_EQ(device->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), 0x100403u);
  EXPECT_EQ(device->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1).Code(), 0x100403u);
  // A flush transfers nothing, so it succeeds with a null buffer and a count of 0 where reads and
  // writes fail.
  EXPECT_FALSE(device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed());
  EXPECT_FALSE(volume->GetProperties().Get(Fdisk::VolumeKeys::kNoPlatformLock));
  EXPECT_EQ(volume->GetNumber(), 0u);
  EXPECT_EQ(volume->GetFlags(), 0u);
  // Filled beforehand to show that the call empties the list and does not merely leave it alone.
  Volume::Lockers lockers{{1, {u"x"}}};
  EXPECT_FALSE(volume->GetLockers(lockers).Failed());
  EXPECT_TRUE(lockers.empty());

  // The supported numbers form the runs 4 to 6 and 13 to 14; the neighbours 3, 7, 12 and 15 check
  // their edges.
  const uint32_t supported[] = {4, 5, 6, 13, 14};
  const uint32_t unsupported[] = {0, 3, 7, 10, 12, 15, 16, 100};
  for (uint32_t fs : supported) EXPECT_TRUE(volume->SupportsFileSystem(fs)) << fs;
  for (uint32_t fs : unsupported) EXPECT_FALSE(volume->SupportsFileSystem(fs)) << fs;

  EXPECT_THROW(VolumeLinuxVirtual({}, WeakObject<Fdisk::SimpleDisk>()), Common::Error);
}

TEST(VolumeLinuxVirtualTest, ServesParametersAndDismountOnly) {
  WiseObject<Fdisk::SimpleDisk> disk(new Fakes::FakeSimpleDisk());
  WiseObject<VolumeLinuxVirtual> volume(new VolumeLinuxVirtual({DiskRange(1, 0, 10)}, disk));
  Fdisk::GetVolParams brief(false);
  // A value already in the request must be overwritten, here with an empty path.
  brief.SetVolumePath(u"stale");
  ASSERT_FALSE(volume->IOCTL(brief).Failed());
  EXPECT_EQ(brief.GetVolumePath(), u"");
  // Nothing has been set on the volume yet: missing values give empty texts and index 0, not an
  // error.
  Fdisk::GetVolParams empty(true);
  ASSERT_FALSE(volume->IOCTL(empty).Failed());
  EXPECT_EQ(empty.GetDescription(), "");
  EXPECT_EQ(empty.GetPhysicalName(), u"");
  EXPECT_EQ(empty.GetIndex(), 0u);

  volume->GetProperties().Set(Fdisk::VolumeKeys::kDescription, std::string("data"));
  volume->GetProperties().Set(Fdisk::VolumeKeys::kPhysicalName, std::u16string(u"/dev/sdb1"));
  // The index is read from the volume's vars, unlike the description and physical name, which come
  // from its properties.
  volume->GetVars().Set(Fdisk::NamedVars::VarKey<Fdisk::ULong32>("Index"), Fdisk::ULong32(3));
  Fdisk::GetVolParams full(true);
  // The volume does not write the device name, so what the caller put there survives.
  full.SetDeviceName(u"kept");
  ASSERT_FALSE(volume->IOCTL(full).Failed());
  EXPECT_EQ(full.GetDescription(), "data");
  EXPECT_EQ(full.GetPhysicalName(), u"/dev/sdb1");
  EXPECT_EQ(full.GetIndex(), 3u);
  EXPECT_EQ(full.GetDeviceName(), u"kept");

  Fdisk::DismountVolume dismount;
  EXPECT_FALSE(volume->IOCTL(dismount).Failed());
  EXPECT_NO_THROW(volume->Dismount());
  Fdisk::DismountRealVolume real;
  Fdisk::EnableSystemRestore restore(true);
  Fdisk::CheckSystemRestore check;
  Fdisk::SetVolLabel label(u"x");
  Fdisk::SetVolLetter letter;
  Fdisk::SetVolPath path;
  Fdisk::UnhideVolume unhide;
  Fdisk::ResizeVolume resize(10);
  for (Fdisk::VolumeIoctl* request : std::vector<Fdisk::VolumeIoctl*>{&real, &restore, &check, &label, &letter, &path, &unhide, &resize})
    EXPECT_EQ(volume->IOCTL(*request).Code(), 0x100C07u);
  EXPECT_THROW(volume->DismountReal(), Fdisk::Error);

  // Stores an int under the name the description is read by. The typed read then throws out of
  // IOCTL instead of returning an error.
  volume->GetProperties().Set(Fdisk::NamedVars::VarKey<int>("Description"), 5);
  Fdisk::GetVolParams mistyped(true);
  try {
    volume->IOCTL(mistyped);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100802u);
  }
}

TEST(VolumeLinuxVirtualTest, CopiesShareIdsAndFollowTheirSource) {
  Fdisk::Platform::LinuxVirtualVolumeCreator creator;
  WiseObject<Fdisk::SimpleDisk> disk(new Fakes::FakeSimpleDisk());
  WiseObject<RecordingVolume> source(new RecordingVolume({DiskRange(1, 0, 10)}));
  // Set on the source to show that a follower starts with this property false although it takes
  // over the description.
  source->GetProperties().Set(Fdisk::VolumeKeys::kNoPlatformLock, true);
  source->GetProperties().Set(Fdisk::VolumeKeys::kDescription, std::string("source"));

  const WiseObject<Volume> follower = creator.CreateFollower(WiseObject<Volume>(source));
  EXPECT_EQ(follower->GetId(), source->GetId());
  EXPECT_FALSE(follower->GetProperties().Get(Fdisk::VolumeKeys::kNoPlatformLock));
  EXPECT_EQ(follower->GetProperties().Get(Fdisk::VolumeKeys::kDescription), "source");
  EXPECT_EQ(follower->GetNumber(), 77u);
  EXPECT_EQ(follower->GetFlags(), 5u);
  follower->Lock(ID::Exclusive, true);
  // The lock reached the source itself: Exclusive is 2, and true means acquire.
  EXPECT_EQ(source->locks, (std::vector<std::pair<uint32_t, bool>>{{2, true}}));
  Volume::Lockers lockers;
  EXPECT_FALSE(follower->GetLockers(lockers).Failed());
  EXPECT_EQ(lockers.size(), 1u);
  // A read-only view of the source's device.
  WiseObject<Fdisk::SimpleDisk> view = follower->GetSimpleDisk().Lock();
  ASSERT_TRUE(view);
  std::vector<uint8_t> sector(512);
  EXPECT_TRUE(view->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1).Failed());

  follower->GetProperties().Set(Fdisk::VolumeKeys::kNoPlatformLock, true);
  // Clone returns a raw pointer that the caller owns. Unlike CreateFollower it keeps the lock
  // property, and it shares the same device view.
  std::unique_ptr<Volume> clone(follower->Clone());
  EXPECT_EQ(clone->GetId(), follower->GetId());
  EXPECT_TRUE(clone->GetProperties().Get(Fdisk::VolumeKeys::kNoPlatformLock));
  EXPECT_EQ(clone->GetSimpleDisk().Lock().get(), view.get());

  const WiseObject<Volume> copy = creator.CreateCopy(*source);
  // Drops the last strong handle. The follower does not keep its source alive, so its number falls
  // from 77 to 0 and locking it must still be harmless.
  source.reset();
  follower->Lock(ID::Shared, true);
  EXPECT_EQ(follower->GetNumber(), 0u);
  EXPECT_EQ(copy->GetNumber(), 0u);
  EXPECT_TRUE(creator.Create({DiskRange(1, 0, 1)}, disk));
  Fdisk::Platform::ForeignVirtualVolumeCreator foreign;
  // The foreign creator makes no volume and returns an empty handle, which callers have to check.
  EXPECT_FALSE(foreign.Create({}, disk));
}

}  // namespace
