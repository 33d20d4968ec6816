/*
 * Checks how a device is traced to the portion it belongs to, among portions kept by device key
 * and then by number. FindPortionById searches by number alone, while GetPortionOfDevice first
 * picks a method by the kind of device: disks are matched by the disk a portion lies on, RAID and
 * missing devices by their scheme portion number. A failed search returns a placeholder portion
 * along with a false flag.
 */
#include "engine/core/scheme_portion_lookup.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/model/device_kinds.h"
#include "engine/schemes/ps_location.h"
#include "tests/fakes/fake_layout_ids.h"

namespace Fdisk {
namespace PS {
namespace {

constexpr uint32_t kDriver = 7;

Portion RawPortion(uint32_t id, uint32_t disk) {
  return Portion(InternalID(id), kDriver, 0, std::unique_ptr<Location>(new RawLocation(InternalID(disk))));
}
// The null location ties this portion to no disk, so only a search by number can find it.
Portion DummyPortion(uint32_t id) { return Portion(InternalID(id), kDriver, 0, nullptr); }

// The false flag alone would not be enough: callers may use the portion without looking at the
// flag, so its driver, flag, type and empty extents are checked too.
bool IsPlaceholder(const PortionLookup& lookup) {
  // Free space over nothing (copying it on the way out gave it an id).
  return !lookup.second && lookup.first.GetDriverId() == Portion::kNoDriver &&
         lookup.first.GetFlag() == 1 && lookup.first.GetLocation().GetType() == kFree &&
         lookup.first.GetLocation().GetExtents().empty();
}

// Outer keys are added as 9, 3, 1 but searched in ascending order. Key 1 has no number 4, so key 3
// answers with 304, ahead of 904 under key 9.
TEST(FindPortionById, FirstOuterKeyHoldingTheNumberWins) {
  Director::DevicePortionMap portions;
  portions[9].Mutable().emplace(4, RawPortion(904, 1));
  portions[3].Mutable().emplace(4, RawPortion(304, 1));
  portions[3].Mutable().emplace(5, RawPortion(305, 1));
  portions[1].Mutable().emplace(6, RawPortion(106, 1));

  const PortionLookup four = FindPortionById(portions, 4);
  ASSERT_TRUE(four.second);
  EXPECT_EQ(four.first.GetId(), InternalID(304));
  EXPECT_EQ(FindPortionById(portions, 6).first.GetId(), InternalID(106));
  EXPECT_TRUE(IsPlaceholder(FindPortionById(portions, 8)));
  EXPECT_TRUE(IsPlaceholder(FindPortionById(Director::DevicePortionMap(), 4)));
}

class PortionOfDeviceTest : public ::testing::Test {
 protected:
  PortionOfDeviceTest() {
    // Portions on disks 50 and 60, by portion id; a dummy one in between.
    director.AddPortion(1, 1, RawPortion(11, 60));
    // Sitting between portions 11 and 13, it makes the search for disk 50 step over a portion
    // without a location.
    director.AddPortion(1, 2, DummyPortion(12));
    director.AddPortion(2, 1, RawPortion(13, 50));
    director.AddPortion(2, 2, RawPortion(14, 50));
  }

  // The fixture keeps ownership through held, so the returned pointer stays valid until the test
  // ends.
  DiskDeviceImpl* DiskDevice(uint32_t disk) {
    auto* device = new DiskDeviceImpl(nullptr);
    device->SetId(InternalID(disk));
    held.emplace_back(device);
    return device;
  }

  Director director;
  std::vector<std::unique_ptr<DeviceImpl>> held;
};

// Portions 13 and 14 both lie on disk 50, and the one with the lower number wins.
TEST_F(PortionOfDeviceTest, DiskDeviceFindsTheFirstPortionOnItsDisk) {
  const PortionLookup on50 = GetPortionOfDevice(director, *DiskDevice(50));
  ASSERT_TRUE(on50.second);
  EXPECT_EQ(on50.first.GetId(), InternalID(13));
  EXPECT_EQ(GetPortionOfDevice(director, *DiskDevice(60)).first.GetId(), InternalID(11));
  // No portion lies on disk 70.
  EXPECT_TRUE(IsPlaceholder(GetPortionOfDevice(director, *DiskDevice(70))));
}

// The disks play no part here. Number 2 exists under both device keys, and the answer is the dummy
// portion, which lies on no disk at all.
TEST_F(PortionOfDeviceTest, RaidAndMissingDevicesFindThePortionTheyWereBuiltOn) {
  Fakes::FakeRaidDevice raid(nullptr, {});
  raid.SetSchemePortionNumber(2);
  const PortionLookup ofRaid = GetPortionOfDevice(director, raid);
  ASSERT_TRUE(ofRaid.second);
  // Number 2 of device key 1, the smaller key.
  EXPECT_EQ(ofRaid.first.GetId(), InternalID(12));

  Fakes::FakeMissingDevice missing(nullptr, 16, Common::Guid());
  missing.SetSchemePortionNumber(1);
  EXPECT_EQ(GetPortionOfDevice(director, missing).first.GetId(), InternalID(11));
  // Neither device key has a number 3, so the search ends with the placeholder.
  missing.SetSchemePortionNumber(3);
  EXPECT_TRUE(IsPlaceholder(GetPortionOfDevice(director, missing)));
}

// Both devices get id 50, a disk that does hold portions, so finding nothing is due to their kind
// and not to an id without a match.
TEST_F(PortionOfDeviceTest, ArchiveAndKindlessDevicesFindNothing) {
  Fakes::FakeArchiveDevice archive(nullptr, "A7", 1);
  archive.SetId(InternalID(50));
  EXPECT_TRUE(IsPlaceholder(GetPortionOfDevice(director, archive)));
  DeviceImpl plain(nullptr);
  plain.SetId(InternalID(50));
  EXPECT_TRUE(IsPlaceholder(GetPortionOfDevice(director, plain)));
}

TEST(PortionOfDevice, EmptyDirectorFindsNothing) {
  Director director;
  DiskDeviceImpl disk(nullptr);
  EXPECT_TRUE(IsPlaceholder(GetPortionOfDevice(director, disk)));
  Fakes::FakeRaidDevice raid(nullptr, {});
  EXPECT_TRUE(IsPlaceholder(GetPortionOfDevice(director, raid)));
}

}  // namespace
}  // namespace PS
}  // namespace Fdisk
