// The portion update of a computer and the binding of platform volumes:
// portions the head layer still lists keep their objects, progress counts
// every portion once, and a volume binds at most one portion.
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "engine/model/device_kinds.h"
#include "engine/platform/volume.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_missing_portion.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "tests/engine/model/computer_fixture.h"

namespace {

using ComputerTests::ComputerFixture;
using ComputerTests::ThrownCode;
using Fdisk::InternalID;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;

// The stub driver is registered under this id and the scheme portions carry it too.
constexpr uint32_t kDriver = 30;

// A platform volume over the sectors of an image.
class FakeVolume : public Fdisk::Volume {
 public:
  // The base class gets the extents by which volumes are matched with portions; the sectors are
  // only kept for reading.
  FakeVolume(const Extents& extents, const WiseObject<Fdisk::SimpleDisk>& sectors)
      : Volume(extents, 0), sectors_(sectors) {}
  Fdisk::Volume* Clone() const override { return new FakeVolume(GetExtents(), sectors_); }
  WeakObject<Fdisk::SimpleDisk> GetSimpleDisk() const override { return sectors_; }
  uint64_t GetNumber() const override { return 0; }
  Word GetWord() const override { return Word(); }
  bool SupportsFileSystem(uint32_t) const override { return false; }
  void InitProperties() override {}
  void Lock(Fdisk::VolumeLockType::ID, bool) override {}

 private:
  // A strong reference: GetSimpleDisk hands out a weak one, which stays valid at least as long as
  // this volume does.
  WiseObject<Fdisk::SimpleDisk> sectors_;
};

// Drives the portion update without real partition tables. SetLayer makes a stub driver list
// exactly the given portions, Update runs the update under the lock, and the recorded progress and
// calls show what it did. Ids are chosen by the tests, so a portion can be followed from one layer
// to the next.
class PortionUpdateTest : public ComputerFixture {
 public:
  // A raw scheme portion over the whole image, `sectors` long, of `driver`.
  static Fdisk::PS::Portion RawPortion(uint32_t id, const ComputerTests::ImageDisk& image, uint64_t sectors,
                                      uint32_t driver = kDriver) {
    return Fdisk::PS::Portion(InternalID(id), driver, 0,
                              std::unique_ptr<Fdisk::PS::Portion::Location>(
                                  new Fdisk::PS::RawLocation(image.disk->GetId(), sectors)));
  }
  // The missing portion takes no id when made, so it is set afterwards. Returning it by value as
  // the base type copies just the base part, which is also what a PortionMap stores.
  static Fdisk::PS::Portion MissingPortion(uint32_t id, uint32_t disk) {
    Fdisk::PS::MissingPortion portion(kDriver, disk, 0);
    portion.SetId(InternalID(id));
    return portion;
  }
  // Adding a driver under an id already in use puts the new one in its place, so a second call
  // swaps the whole layer and does not extend it.
  void SetLayer(const Fdisk::PS::PortionMap& layer) {
    Fdisk::GetDirector(*computer).AddDriver(
        kDriver, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::StubPsDriver(1, layer)));
  }
  void Update(Fakes::RecordingProgress* progress = nullptr) {
    Locked([&] { computer->UpdatePortions(progress); });
  }
  WiseObject<Fdisk::PortionImpl> Portion(uint32_t id) const { return computer->FindPortionById(InternalID(id)).Lock(); }
  // Counts over the fixture's whole life, so after two updates the answer is 2, not 1.
  size_t VolumeRefreshes() const {
    size_t n = 0;
    for (const auto& call : computer->calls) n += call == "RefreshVolumes";
    return n;
  }

  // Three image disks with their devices.
  void ThreeDisks() {
    for (const char* name : {"a.img", "b.img", "c.img"}) AddImage(name);
    Rescan();
  }
  // i must be below the number of images added, since std::next does not check the end.
  const ComputerTests::ImageDisk& Image(size_t i) const { return *std::next(images.begin(), i); }

  // Portion ids from the process-wide counter, ascending, so they never meet
  // the ids of other objects.
  const uint32_t freeId = Fdisk::NewInternalID().GetNumber();
  // Members are initialised in the order they are declared, so freeId < p0 < p1 < p2 < p3 < p4.
  // The binding tests need this order, because portions are visited by ascending id.
  const uint32_t p0 = Fdisk::NewInternalID().GetNumber();
  const uint32_t p1 = Fdisk::NewInternalID().GetNumber();
  const uint32_t p2 = Fdisk::NewInternalID().GetNumber();
  const uint32_t p3 = Fdisk::NewInternalID().GetNumber();
  const uint32_t p4 = Fdisk::NewInternalID().GetNumber();
  // Lets loops reach the first three ids by index. It copies their values and so must stay
  // declared after them.
  const uint32_t ids[3] = {p0, p1, p2};
};

TEST_F(PortionUpdateTest, UnchangedLayerKeepsEveryPortionAndCountsEachOnce) {
  ThreeDisks();
  Fdisk::PS::PortionMap layer;
  for (uint32_t i = 0; i < 3; ++i) layer.emplace(ids[i], RawPortion(ids[i], Image(i), 16384));
  SetLayer(layer);
  Fakes::RecordingProgress first;
  Update(&first);
  // Pairs of done and total: one call at the start and one after each portion, so three portions
  // make four calls.
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 3}, {1, 3}, {2, 3}, {3, 3}};
  EXPECT_EQ(first.calls, expected);
  ASSERT_EQ(computer->GetPortions().size(), 3u);
  EXPECT_EQ(computer->providers.size(), 3u + 3u);  // three devices, three portions
  // Strong references, so the old objects stay alive and no new object can turn up at the same
  // address and pass for one of them.
  std::vector<WiseObject<Fdisk::PortionImpl>> before;
  std::vector<Fdisk::ObjectHandle> handles;
  for (uint32_t i = 0; i < 3; ++i) {
    before.push_back(Portion(ids[i]));
    ASSERT_TRUE(before.back());
    EXPECT_TRUE(before.back()->GetFsHolderShared());
    handles.push_back(before.back()->GetHandle());
  }

  // The same portions with new records: the objects take the new records.
  layer.clear();
  // Same ids on the same disks, but 8192 sectors in place of 16384, so that a new record can be
  // told from the old one.
  for (uint32_t i = 0; i < 3; ++i) layer.emplace(ids[i], RawPortion(ids[i], Image(i), 8192));
  SetLayer(layer);
  Fakes::RecordingProgress second;
  Update(&second);
  EXPECT_EQ(second.calls, expected);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Portion(ids[i]), before[i]);
    EXPECT_EQ(Portion(ids[i])->GetHandle(), handles[i]);
    // Reads through the reference taken before the update: the new record must have been put into
    // the existing object.
    const auto* raw = Fdisk::Detail::SchemeLocationAs<Fdisk::PS::RawLocation>(before[i]->GetPsPortion());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->GetDiskSectorCount(), 8192u);
  }
  // Still the three devices and three portions of the first update: a portion that stays asks for
  // no second provider.
  EXPECT_EQ(computer->providers.size(), 6u);
  EXPECT_EQ(VolumeRefreshes(), 2u);
}

TEST_F(PortionUpdateTest, EmptyMapAndLayerReportNothingButStillRefreshVolumes) {
  Fakes::RecordingProgress progress;
  Update(&progress);
  // With a total of zero not even the opening call {0, 0} is made.
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_EQ(VolumeRefreshes(), 1u);
  // An empty layer of a director that has built one behaves the same.
  SetLayer({});
  Update(&progress);
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_EQ(VolumeRefreshes(), 2u);
}

TEST_F(PortionUpdateTest, UnlistedPortionsLeaveUnlessTheyHaveNoSchemeLocation) {
  ThreeDisks();
  SetLayer({{p0, RawPortion(p0, Image(0), 16384)}, {p1, RawPortion(p1, Image(1), 16384)}});
  Update();
  // The portion is in the computer's map but in no layer, and it has no location in a scheme. The
  // check below makes sure of that, as this is what spares it from removal.
  const WiseObject<Fdisk::PortionImpl> unplaced(new Fdisk::PortionImpl(computer.get(), false));
  ASSERT_FALSE(unplaced->HasLocation());
  computer->AddPortion(unplaced);
  // Held weakly so that the test does not keep the portion alive; it expires only if the update
  // lets go of it.
  WeakObject<Fdisk::PortionImpl> leaving(Portion(p1));

  SetLayer({{p0, RawPortion(p0, Image(0), 16384)}, {p2, RawPortion(p2, Image(2), 16384)}});
  Fakes::RecordingProgress progress;
  Update(&progress);
  // Three in the map on entry and one added.
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}};
  // The map holds p0, p1 and the unplaced portion, and p2 is new: 3 + 1 = 4. p1 is counted
  // although it leaves.
  EXPECT_EQ(progress.calls, expected);
  EXPECT_TRUE(Portion(p0));
  EXPECT_TRUE(Portion(p2));
  EXPECT_EQ(computer->FindPortionById(unplaced->GetId()).Lock(), unplaced);
  EXPECT_TRUE(leaving.expired());
  // p0, p2 and the unplaced portion remain.
  EXPECT_EQ(computer->GetPortions().size(), 3u);
}

TEST_F(PortionUpdateTest, MissingMembersAreCountedButNeitherMadeNorUpdated) {
  ThreeDisks();
  SetLayer({{p0, RawPortion(p0, Image(0), 16384)}});
  Update();
  const WiseObject<Fdisk::PortionImpl> kept = Portion(p0);

  // The portion's disk is now absent, and a new member is absent too.
  SetLayer({{p0, MissingPortion(p0, 1234)}, {p1, MissingPortion(p1, 1235)}});
  Fakes::RecordingProgress progress;
  Update(&progress);
  // p0 is in the map and p1 is new in the layer, so the total is 2 even though neither is made or
  // updated.
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 2}, {1, 2}, {2, 2}};
  EXPECT_EQ(progress.calls, expected);
  EXPECT_EQ(Portion(p0), kept);
  // The kept portion still has its raw location from the first update; the missing record did not
  // replace it.
  EXPECT_NE(Fdisk::Detail::SchemeLocationAs<Fdisk::PS::RawLocation>(kept->GetPsPortion()), nullptr);
  EXPECT_FALSE(Portion(p1));
}

class VolumeBindingTest : public PortionUpdateTest {
 public:
  // The extent starts at 0 on the image's disk id and covers the given sectors. The default of
  // 16384 equals the length the tests give their raw portions, as a volume must cover the same
  // range to match.
  WiseObject<Fdisk::Volume> VolumeOver(const ComputerTests::ImageDisk& image, uint64_t sectors = 16384) {
    return WiseObject<Fdisk::Volume>(new FakeVolume({DiskRange(image.disk->GetId().GetNumber(), 0, sectors)}, image.sectors));
  }
  // The portion must exist, since the result of the lookup is used unchecked. Null means either
  // that no volume was bound or that the bound one has gone.
  WiseObject<Fdisk::Volume> BoundTo(uint32_t id) const { return Portion(id)->GetVolume().Lock(); }
};

TEST_F(VolumeBindingTest, EachVolumeBindsTheFirstMatchingPortionOnly) {
  ThreeDisks();
  // p0 and p1 lie on the same sectors; p2 on a disk of its own.
  SetLayer({{p0, RawPortion(p0, Image(0), 16384)},
            {p1, RawPortion(p1, Image(0), 16384)},
            {p2, RawPortion(p2, Image(1), 16384)}});
  // Matches p0 and p1 alike, and p0 has the lower id. The stray volume lies on a disk without a
  // portion and must not cause one to be made, which the count of 3 checks.
  const WiseObject<Fdisk::Volume> shared = VolumeOver(Image(0));
  const WiseObject<Fdisk::Volume> own = VolumeOver(Image(1));
  const WiseObject<Fdisk::Volume> stray = VolumeOver(Image(2));
  computer->volumes = {shared, own, stray};
  Update();
  ASSERT_EQ(computer->GetPortions().size(), 3u);
  EXPECT_EQ(BoundTo(p0), shared);
  EXPECT_FALSE(BoundTo(p1));
  EXPECT_EQ(BoundTo(p2), own);

  // A bound live volume stays; its twin still finds it taken.
  Update();
  EXPECT_EQ(BoundTo(p0), shared);
  EXPECT_FALSE(BoundTo(p1));
}

TEST_F(VolumeBindingTest, GoneVolumeIsReplacedByAMatchingOne) {
  ThreeDisks();
  SetLayer({{p0, RawPortion(p0, Image(0), 16384)}});
  // Fetched anew on each call, because an update may give the portion another record.
  const auto record = [this] { return Portion(p0)->GetPsPortion().GetDisk().Lock(); };
  {
    const WiseObject<Fdisk::Volume> first = VolumeOver(Image(0));
    computer->volumes = {first};
    Update();
    EXPECT_EQ(BoundTo(p0), first);
    EXPECT_NE(Portion(p0)->GetSimpleDisk().Lock(), record()) << "through the volume's view";
    // The computer's list and the local reference are the volume's owners. With the list emptied
    // here and the local ending with the scope, the portion is left with an expired reference.
    computer->volumes.clear();
  }
  EXPECT_FALSE(BoundTo(p0));
  // Unbound by the update: the sectors are reached through the record again.
  Update();
  EXPECT_FALSE(BoundTo(p0));
  // While the volume was bound this answer differed from the record's disk, so the update must
  // have dropped the expired binding and not just left it to lock as null.
  EXPECT_EQ(Portion(p0)->GetSimpleDisk().Lock(), record());
  const WiseObject<Fdisk::Volume> second = VolumeOver(Image(0));
  computer->volumes = {second};
  Update();
  EXPECT_EQ(BoundTo(p0), second);
}

TEST_F(VolumeBindingTest, FreeSpaceTakesAMatchingVolumeOutOfPlay) {
  ThreeDisks();
  SetLayer({{p1, RawPortion(p1, Image(0), 16384)}});
  // The same 16384 sectors as p1 and as the volume, so both portions would match it.
  const std::set<DiskRange> ranges{DiskRange(Image(0).disk->GetId().GetNumber(), 0, 16384)};
  Fdisk::PS::Portion freeScheme(1, ranges);
  const WiseObject<Fdisk::PortionImpl> free(
      new Fdisk::PortionImpl(computer.get(), Fdisk::GetDirector(*computer), freeScheme));
  // Replaces the id given at construction with one below p1. It has to happen before AddPortion,
  // which files the portion by its id.
  free->SetId(InternalID(freeId));
  ASSERT_TRUE(free->IsFree());
  computer->AddPortion(free);
  // The free space matches first and takes the volume off the list without binding it, so p1 finds
  // nothing left.
  computer->volumes = {VolumeOver(Image(0))};
  Update();
  // The free space comes first in id order: nobody gets the volume.
  EXPECT_FALSE(free->GetVolume().Lock());
  EXPECT_FALSE(BoundTo(p1));
}

TEST_F(VolumeBindingTest, MatchExtentsAddRangesOnMissingDevicesAndPlacedDynamicExtents) {
  ThreeDisks();
  // This device is known to the computer although its disk is not there, unlike the unknown device
  // number used at the end of the test.
  const WiseObject<Fdisk::DeviceImpl> missing(
      new Fdisk::MissingDeviceImpl(computer.get(), 16, 77, Common::Guid()));
  computer->AddDevice(missing);
  const uint32_t disk = Image(0).disk->GetId().GetNumber();
  const uint32_t absent = missing->GetId().GetNumber();

  // Three extents, one for each case. The placed one is on a present disk with wordD 1 and counts;
  // the unplaced one is on the same disk with wordD 0 and is left out; the third also has wordD 0
  // but counts because its device is missing. The result is 50 sectors from 100 on the disk and 50
  // from 900 on the missing device.
  Fdisk::PS::LdmLocation::ExtentMap extents;
  Fdisk::PS::LdmLocation::Extent placed;
  placed.device = disk;
  placed.start = 100;
  placed.length = 50;
  placed.rangeX = 3;
  placed.rangeY = 4;
  placed.wordD = 1;
  Fdisk::PS::LdmLocation::Extent unplaced = placed;
  unplaced.start = 500;
  unplaced.wordD = 0;
  Fdisk::PS::LdmLocation::Extent onMissing = placed;
  onMissing.device = absent;
  onMissing.start = 900;
  onMissing.wordD = 0;
  extents.emplace(1, placed);
  extents.emplace(2, unplaced);
  extents.emplace(3, onMissing);
  Fdisk::PS::Portion volume(InternalID(p3), kDriver, 0,
                            std::unique_ptr<Fdisk::PS::Portion::Location>(
                                new Fdisk::PS::LdmLocation(extents, WiseObject<Fdisk::SimpleDisk>(), 0, 0)));
  // The portion is never added to the computer; CollectMatchExtents gets both as arguments and
  // needs only the extents and the computer's devices.
  const WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(computer.get(), nullptr, volume));
  const std::set<DiskRange> ranges = Fdisk::ComputerImpl::CollectMatchExtents(*computer, *portion);
  const std::set<DiskRange> wanted{DiskRange(disk, 100, 50), DiskRange(absent, 900, 50)};
  EXPECT_EQ(ranges, wanted);

  // An extent on a device the computer does not have.
  Fdisk::PS::LdmLocation::ExtentMap stray;
  Fdisk::PS::LdmLocation::Extent nowhere = placed;
  // Copied from the placed extent, so wordD is 1 and only the unknown device number differs. That
  // is an error, not a range to leave out.
  nowhere.device = 424242;
  stray.emplace(1, nowhere);
  Fdisk::PS::Portion strayScheme(InternalID(p4), kDriver, 0,
                                 std::unique_ptr<Fdisk::PS::Portion::Location>(
                                     new Fdisk::PS::LdmLocation(stray, WiseObject<Fdisk::SimpleDisk>(), 0, 0)));
  const WiseObject<Fdisk::PortionImpl> strayPortion(new Fdisk::PortionImpl(computer.get(), nullptr, strayScheme));
  EXPECT_EQ(ThrownCode([&] { Fdisk::ComputerImpl::CollectMatchExtents(*computer, *strayPortion); }), 0x100C01u);
}

}  // namespace
