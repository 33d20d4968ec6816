// The layout lookups over the local computer opened on image files that
// sfdisk partitioned: what they find agrees with what sfdisk reads from the
// same images.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/operations/copy_target.h"
#include "engine/operations/disk_space.h"
#include "engine/operations/location_info.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/shared_operation_helpers.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_clone_receiver.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
using TestSupport::CodeOf;

// A run of sectors on one disk: first sector and count, not first and last. {2048, 8192} covers
// sectors 2048 to 10239, and the next place can begin at 10240. sfdisk's output and the model's
// portions are both turned into this form so that they can be compared.
struct Place {
  uint64_t start;
  uint64_t size;
  bool operator==(const Place& other) const { return start == other.start && size == other.size; }
};

// gtest finds this operator through the type's namespace, so a failed comparison of places prints
// as 2048+8192 rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Place& place) {
  return out << place.start << "+" << place.size;
}

// An MBR with two primaries, an extended container and two logicals; a GPT
// of three entries, the first two side by side; gaps between all others.
const char kMbrScript[] =
    "label: dos\n"
    "start=2048, size=8192, type=83\n"
    "start=20480, size=16384, type=83\n"
    "start=40960, size=40960, type=5\n"
    "start=43008, size=8192, type=83\n"
    "start=61440, size=10240, type=83\n";
// 4096 + 8192 = 12288, so the second entry starts on the sector where the first ends; the second
// ends at 28672, which leaves a gap up to 61440. The expected pattern in
// ASequenceMarksWhereFreeSpaceCanBe depends on exactly this arrangement.
const char kGptScript[] =
    "label: gpt\n"
    "start=4096, size=8192\n"
    "start=12288, size=16384\n"
    "start=61440, size=10240\n";
// The plain case, with no extended container: partitions at 2048 to 10239 and 20480 to 36863, free
// space between them and after the second. Several tests below use these numbers literally, so
// changing the script means changing them too.
const char kPrimariesScript[] =
    "label: dos\n"
    "start=2048, size=8192, type=83\n"
    "start=20480, size=16384, type=7\n";

// Partitions three image files with sfdisk, opens the local computer over them and offers two
// views of each image: places parsed from sfdisk's text and places read from the model's portions.
// The tests compare the two, so neither view may be derived from the other.
class LayoutOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  // The order matters: the images must exist and be partitioned before the manifest names them,
  // and the manifest must be set before the computer is opened on it. The first two images are 64
  // MiB (131072 sectors of 512 bytes), the third is 128 MiB (262144 sectors), and the tests on
  // geometry and raw portions need that difference.
  void SetUp() override {
    ImageTableTest::SetUp();
    mbr_ = Image("mbr.img", 64u << 20, kMbrScript);
    gpt_ = Image("gpt.img", 64u << 20, kGptScript);
    primaries_ = Image("primaries.img", 128u << 20, kPrimariesScript);
    SetManifest({mbr_ + " 512", gpt_ + " 512", primaries_ + " 512"});
    OpenLocalComputer();
    // As the opening operation numbers them: here the other way round from
    // their ids, so that the order is the numbers'.
    int32_t number = 3;
    // The map is walked in the order of its keys and the number counts down, so the MBR image gets
    // 3, the GPT image 2 and the primaries image 1. Tests that expect the primaries image first
    // rely on this.
    for (const auto& entry : local_->GetDevices()) {
      const WiseObject<Fdisk::DeviceImpl> device = entry.second.Lock();
      // A fatal assertion returns from SetUp at once, so the null device is not dereferenced on
      // the next statement.
      ASSERT_TRUE(device);
      (void)device->GetProperties().Set(Fdisk::ComputerOpenKeys::kDeviceOrderNumber, number--);
    }
  }

  // Makes a sparse file of the given size and runs sfdisk on it with the script as its input. The
  // check is an EXPECT because gtest's fatal assertions need a function returning void; on failure
  // the path is still returned, and sfdisk's error text is in the report.
  std::string Image(const std::string& name, uint64_t bytes, const std::string& script) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, bytes);
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), path}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  // The device of the image: the stand-in lists the images in manifest
  // order, and the devices follow their ids.
  WiseObject<Fdisk::DeviceImpl> DeviceOf(const std::string& image) const {
    // This list must stay in the same order as the manifest lines in SetUp, since the position
    // found here is used as the position in the device map. The image must be one of the three:
    // the index is used without a check.
    const std::vector<std::string> order{mbr_, gpt_, primaries_};
    const size_t index = std::find(order.begin(), order.end(), image) - order.begin();
    const auto devices = local_->GetDevices();
    auto it = devices.begin();
    std::advance(it, index);
    return it->second.Lock();
  }

  // sfdisk -d, sorted by start, without the extended container.
  static std::vector<Place> DumpedPartitions(const std::string& image) {
    // Reads the text form of the table, so the expectation comes from sfdisk alone. Header lines
    // carry no start= or size= and are skipped.
    const std::string dump = TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "-d", image});
    std::vector<Place> places;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      const size_t startAt = line.find("start=");
      const size_t sizeAt = line.find("size=");
      if (startAt == std::string::npos || sizeAt == std::string::npos) continue;
      // The match is on the beginning of the type, so a script that gives a partition a type
      // starting with 5 would lose it here. The container is left out because its logical
      // partitions lie inside it, and the comparison is with portions that do not overlap.
      if (line.find("type=5") != std::string::npos || line.find("type=f") != std::string::npos) continue;
      // The offsets 6 and 5 step over "start=" and "size=". stoull skips the padding blanks and
      // stops at the comma, so "start=        2048, size=" gives 2048.
      places.push_back(Place{std::stoull(line.substr(startAt + 6)), std::stoull(line.substr(sizeAt + 5))});
    }
    // A dump lists partitions by number, which need not be their order on the disk; the walks it
    // is compared with go by position.
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.start < b.start; });
    return places;
  }

  // sfdisk -F: [start, end] inclusive, as places.
  static std::vector<Place> ListedFreeSpaces(const std::string& image) {
    const std::string listing = TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "-F", image});
    std::vector<Place> places;
    std::istringstream lines(listing);
    // Set by the column heading. The summary lines sfdisk prints before it are passed over, as
    // they hold no ranges.
    bool table = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Start", 0) == 0) {
        table = true;
        continue;
      }
      if (!table || line.empty()) continue;
      std::istringstream fields(line);
      uint64_t start = 0, end = 0;
      fields >> start >> end;
      // The listed end is the last free sector, so the count needs the one added: 10240 to 20479
      // is 10240 sectors.
      places.push_back(Place{start, end - start + 1});
    }
    return places;
  }

  // Looks at the first record alone, and there must be one. For a portion on a single device that
  // is its whole place; for one spread over several devices, such as the array in the last test,
  // it is just the first piece.
  static Place PlaceOf(const Fdisk::PortionImpl& portion) {
    const std::list<Fdisk::LocationCommonData> records = portion.GetLocation()->GetCommonData();
    return Place{records.front().start, records.front().size};
  }

  // Looks the handle up in the local computer. The result is tested by callers that may hold a
  // handle the computer does not know; UsedPlaces dereferences it directly and so needs handles
  // that are either invalid or the computer's.
  WiseObject<Fdisk::PortionImpl> PortionOf(const ObjectHandle& handle) const {
    return local_->FindPortion(handle).Lock();
  }

  // The used portions of a sequence or list, by place.
  std::vector<Place> UsedPlaces(const std::list<ObjectHandle>& handles) const {
    // Keeps the order of the handles, because the callers compare it with the order on disk. Empty
    // handles, which a layout sequence puts between touching portions, and free portions are
    // dropped, leaving what a dump would list.
    std::vector<Place> places;
    for (const ObjectHandle& handle : handles) {
      if (!handle.IsValid()) continue;
      const WiseObject<Fdisk::PortionImpl> portion = PortionOf(handle);
      if (!portion->IsFree()) places.push_back(PlaceOf(*portion));
    }
    return places;
  }

  std::string mbr_, gpt_, primaries_;
};

TEST_F(LayoutOnImages, TheLayoutSequenceFollowsTheDumpsInDeviceOrder) {
  // The devices numbered 3, 2, 1 by id: the primaries image comes first.
  std::list<ObjectHandle> groups;
  // The groups go in as MBR, GPT, primaries, the reverse of the order expected back, so a sequence
  // that merely kept the order of its input would fail.
  for (const std::string& image : {mbr_, gpt_, primaries_})
    for (const ObjectHandle& group : Ops::GetGroupsOf(*local_, DeviceOf(image)->GetHandle())) groups.push_back(group);
  const std::list<ObjectHandle> sequence = Ops::BuildLayoutSequence(*local_, groups);

  std::vector<Place> expected;
  for (const std::string& image : {primaries_, gpt_, mbr_}) {
    const std::vector<Place> dumped = DumpedPartitions(image);
    expected.insert(expected.end(), dumped.begin(), dumped.end());
  }
  // Two primaries, three GPT entries, and two primaries with two logicals. Fixing the count keeps
  // the comparison below from passing on empty or cut dumps.
  ASSERT_EQ(expected.size(), 2u + 3u + 4u);
  EXPECT_EQ(UsedPlaces(sequence), expected);

  // Never two used portions side by side; every device's run ends in free
  // space or an empty handle.
  bool previousUsed = false;
  // Looks at handles in pairs: a used portion directly after a used one fails, while an empty
  // handle or a free portion between them resets the flag.
  for (const ObjectHandle& handle : sequence) {
    const bool used = handle.IsValid() && !PortionOf(handle)->IsFree();
    EXPECT_FALSE(previousUsed && used);
    previousUsed = used;
  }
  // The flag still holds the state of the last handle, so this covers the end of the whole
  // sequence, which has no successor to be compared with.
  EXPECT_FALSE(previousUsed);
}

TEST_F(LayoutOnImages, FindPortionAtFindsEveryDumpedPartition) {
  // The lookup takes the stage by number, while the computer and the device are given by handle.
  const uint32_t stage = real_->GetId().GetNumber();
  for (const std::string& image : {mbr_, gpt_, primaries_}) {
    const WiseObject<Fdisk::DeviceImpl> device = DeviceOf(image);
    for (const Place& place : DumpedPartitions(image)) {
      // The probe is the exact extent of the partition as sfdisk gives it. The result is then
      // resolved and its place compared, since a valid handle alone would not show which portion
      // was found.
      const ObjectHandle found = Ops::FindPortionAt(stage, local_->GetHandle(), device->GetHandle(), place.start,
                                                    place.size);
      const WiseObject<Fdisk::PortionImpl> portion = PortionOf(found);
      ASSERT_TRUE(portion) << place;
      EXPECT_FALSE(portion->IsFree());
      EXPECT_EQ(PlaceOf(*portion), place);
      // Inside it too; a probe over its end lies in no one portion.
      EXPECT_EQ(Ops::FindPortionAt(stage, local_->GetHandle(), device->GetHandle(), place.start + 1, 8), found);
      // Starts on the partition's last sector and takes two: for 2048+8192 that is sectors 10239
      // and 10240, one inside and one past the end. The lookup raises an error for this rather
      // than returning an empty handle.
      EXPECT_EQ(CodeOf([&] {
                  Ops::FindPortionAt(stage, local_->GetHandle(), device->GetHandle(), place.start + place.size - 1, 2);
                }),
                0x101C09u)
          << place;
    }
  }
}

TEST_F(LayoutOnImages, NeighboursFollowTheDumpOrder) {
  for (const std::string& image : {mbr_, gpt_, primaries_}) {
    SCOPED_TRACE(image);
    const std::vector<Place> dumped = DumpedPartitions(image);
    ASSERT_GE(dumped.size(), 2u);
    const ObjectHandle device = DeviceOf(image)->GetHandle();
    // Walk the disk from its first portion on.
    WiseObject<Fdisk::PortionImpl> first;
    // Picks the lowest start by comparing all portions, free ones included, so the test does not
    // depend on the order in which the map lists them.
    for (const auto& entry : Ops::GetDevicePortions(*local_, device)) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!first || PlaceOf(*portion).start < PlaceOf(*first).start) first = portion;
    }
    ASSERT_TRUE(first);
    // Nothing lies before the first portion, and the lookup answers with an empty object instead
    // of raising. The walks below use that empty object as their end.
    EXPECT_FALSE(Ops::FindAdjacentPortion(first, false));
    std::list<ObjectHandle> walked;
    WiseObject<Fdisk::PortionImpl> last;
    // Follows the neighbour to the right until there is none. The last portion reached is kept as
    // the starting point for the walk back.
    for (WiseObject<Fdisk::PortionImpl> at = first; at; at = Ops::FindAdjacentPortion(at, true)) {
      walked.push_back(at->GetHandle());
      last = at;
    }
    EXPECT_EQ(UsedPlaces(walked), dumped);
    // The comparison above ignores free portions; equal counts show that the walk did not leave
    // any of them out or visit some twice.
    EXPECT_EQ(walked.size(), Ops::GetDevicePortions(*local_, device).size());
    // And back again.
    std::list<ObjectHandle> back;
    for (WiseObject<Fdisk::PortionImpl> at = last; at; at = Ops::FindAdjacentPortion(at, false))
      back.push_front(at->GetHandle());
    // The way back is built by pushing to the front, so the two lists match only if left and right
    // neighbours are exact inverses of each other.
    EXPECT_EQ(back, walked);
    // Places follow each other without overlapping.
    uint64_t end = 0;
    // With end starting at 0, each portion must begin at or after the end of the one before. Gaps
    // are allowed, overlaps are not.
    for (const ObjectHandle& handle : walked) {
      const Place place = PlaceOf(*PortionOf(handle));
      EXPECT_GE(place.start, end);
      end = place.start + place.size;
    }
    // The free space around each partition is its free neighbours.
    for (const ObjectHandle& handle : walked) {
      const WiseObject<Fdisk::PortionImpl> portion = PortionOf(handle);
      if (portion->IsFree()) continue;
      const auto around = Ops::GetFreeSpaceAround(portion);
      const WiseObject<Fdisk::PortionImpl> before = Ops::FindAdjacentPortion(portion, false);
      const WiseObject<Fdisk::PortionImpl> after = Ops::FindAdjacentPortion(portion, true);
      // A used neighbour counts as no free space. For the first GPT entry the portion after it is
      // the second entry, so the right side must be null although a neighbour exists.
      EXPECT_EQ(around.first.get(), before && before->IsFree() ? before.get() : nullptr);
      EXPECT_EQ(around.second.get(), after && after->IsFree() ? after.get() : nullptr);
    }
    // The portions on the device are those of its one scheme group.
    const WiseObject<Fdisk::PortionGroupImpl> group = Ops::GetDeviceSchemeGroup(*local_, device);
    ASSERT_TRUE(group);
    // The same group is reached in two ways, from the device and from one of its portions, and
    // both must give the same handle.
    EXPECT_EQ(Ops::FindGroupOf(*local_, first->GetHandle()), group->GetHandle());
    EXPECT_EQ(UsedPlaces(Ops::GetPortionsOnDevices(*local_, {device})), dumped);
  }
}

TEST_F(LayoutOnImages, FreeSpaceFoundHoldsWhatSfdiskLists) {
  for (const std::string& image : {gpt_, primaries_}) {
    SCOPED_TRACE(image);
    const WiseObject<Fdisk::PortionGroupImpl> group =
        Ops::GetDeviceSchemeGroup(*local_, DeviceOf(image)->GetHandle());
    // The model keeps the last MiB of an MBR disk out of its free space;
    // sfdisk lists it.
    uint64_t usableEnd = 0;
    // Takes the end of the furthest portion, used or free, as the limit of what the model can hand
    // out. It is measured from the portions rather than computed, so it holds for both table
    // kinds.
    for (const auto& entry : group->GetPortions()) {
      const Place place = PlaceOf(*entry.second.Lock());
      usableEnd = std::max(usableEnd, place.start + place.size);
    }
    const std::vector<Place> listed = ListedFreeSpaces(image);
    ASSERT_FALSE(listed.empty());
    for (const Place& free : listed) {
      // Cuts a listed range off at the model's limit. For GPT the cut must change nothing; for the
      // MBR image it may take at most 2048 sectors of 512 bytes, which is 1 MiB.
      const uint64_t end = std::min(free.start + free.size, usableEnd);
      if (image == gpt_) {
        EXPECT_EQ(end, free.start + free.size);
      } else {
        EXPECT_GE(end + 2048, free.start + free.size);
      }
      Fdisk::NamedVars::VarContainer bag;
      (void)bag.Set(Fdisk::OperationVars::GroupHandle, group->GetHandle());
      (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Start"), free.start);
      (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Size"), end - free.start);
      // The bag asks for a range inside one group by start and size. The free portion returned may
      // be larger than the range, so the checks below ask for containment and not for equality.
      const WiseObject<Fdisk::PortionImpl> found = Ops::FindFreeSpace(*local_, bag);
      ASSERT_TRUE(found) << free;
      EXPECT_TRUE(found->IsFree());
      const Place place = PlaceOf(*found);
      EXPECT_LE(place.start, free.start) << free;
      EXPECT_GE(place.start + place.size, end) << free;
      // One sector more reaches past the free space.
      (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Size"), place.start + place.size - free.start + 1);
      // The size set above runs from the listed start to one past the end of the portion found. If
      // that portion is 10240+10240 and the listed start is 10240, the size is 20480 - 10240 + 1 =
      // 10241, and the lookup must return nothing rather than the nearest fit.
      EXPECT_FALSE(Ops::FindFreeSpace(*local_, bag)) << free;
    }
  }
}

TEST_F(LayoutOnImages, TheRawPortionOfEveryDiskIsFound) {
  // The raw portions are keyed by portion id, not by device id; GetRawPortionId translates from
  // one to the other.
  const Fdisk::PS::PortionMap raw = local_->GetDirector().GetRawPortions();
  for (const std::string& image : {mbr_, gpt_, primaries_}) {
    const WiseObject<Fdisk::DeviceImpl> device = DeviceOf(image);
    const uint32_t id = Ops::GetRawPortionId(*real_, device->GetId().GetNumber());
    const auto it = raw.find(id);
    ASSERT_NE(it, raw.end());
    const Fdisk::PS::RawLocation* location = Fdisk::PS::FindRawLocation(it->second.GetLocation());
    ASSERT_NE(location, nullptr);
    // The lookup by id could land on another disk's raw portion and still succeed, so the disk
    // named in the location is compared as well.
    EXPECT_EQ(location->GetDiskId(), device->GetId());
    // Its summary is the whole disk.
    const Ops::LocationInfo info(it->second.GetLocation());
    ASSERT_EQ(info.GetExtents().size(), 1u);
    EXPECT_EQ(info.GetExtents().front().start, 0u);
    // 128 MiB / 512 = 262144 sectors for the primaries image, and 64 MiB / 512 = 131072 for the
    // other two.
    EXPECT_EQ(info.GetSize(), image == primaries_ ? 262144u : 131072u);
  }
  // Zero is not the number of a disk here, and the lookup raises an error instead of returning an
  // id that could be mistaken for a portion.
  EXPECT_EQ(CodeOf([&] { Ops::GetRawPortionId(*real_, 0); }), 0x101C09u);

  // A dynamic-disk request on a disk of the machine binds to that portion.
  Fdisk::NamedVars::VarContainer bag;
  // This form of request names its target by an object handle, here made from the disk's id.
  // Binding turns it into the other form, whose target is a portion id.
  Fdisk::LdmOpRequest2 request;
  request.target = Fdisk::Registry::ToObjectHandle(DeviceOf(gpt_)->GetId());
  (void)bag.Set(Fdisk::OperationVars::OpRequest2, std::deque<Fdisk::LdmOpRequest2>{request});
  // The converted requests are read from the container that is returned, under a different key
  // from the one the original requests were stored under.
  const Fdisk::NamedVars::VarContainer bound = Fdisk::BindOperationVars(*real_, bag);
  const std::deque<Fdisk::LdmOpRequest> converted = bound.Get(Fdisk::OperationVars::OpRequest);
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(converted[0].target.GetNumber(), Ops::GetRawPortionId(*real_, DeviceOf(gpt_)->GetId().GetNumber()));
}

TEST_F(LayoutOnImages, GeometryKindsCompareTheDisksBeneath) {
  const ObjectHandle small = DeviceOf(mbr_)->GetHandle();
  const ObjectHandle alike = DeviceOf(gpt_)->GetHandle();
  const ObjectHandle large = DeviceOf(primaries_)->GetHandle();
  // All spaces have size 10, so the results below can differ only through the device and the
  // start.
  const auto space = [](const ObjectHandle& device, uint64_t start) {
    Fdisk::DiskSpace s;
    s.device = device;
    s.start = start;
    s.size = 10;
    return s;
  };
  // Kind 3 compares nothing but the geometry of the disks. The starts are chosen against the
  // expected result: 500 on the small disk still sorts before 0 on the large one.
  const Ops::DiskSpaceOrder byGeometry(*real_, local_->GetHandle(), 3);
  EXPECT_TRUE(byGeometry.Less(space(small, 500), space(large, 0)));
  EXPECT_FALSE(byGeometry.Less(space(large, 0), space(small, 500)));
  // Equal geometry and the same disk are equivalent, whatever the starts.
  EXPECT_FALSE(byGeometry.Less(space(small, 0), space(alike, 500)));
  EXPECT_FALSE(byGeometry.Less(space(alike, 500), space(small, 0)));
  EXPECT_FALSE(byGeometry.Less(space(small, 0), space(small, 500)));

  // Kind 2 adds the start as a second criterion, but only between spaces on the same disk. Two
  // different disks of equal geometry stay equivalent: 0 on one is not less than 500 on the other,
  // while 0 and 500 on one disk are ordered.
  const Ops::DiskSpaceOrder thenPlace(*real_, local_->GetHandle(), 2);
  EXPECT_FALSE(thenPlace.Less(space(small, 0), space(alike, 500)));
  EXPECT_TRUE(thenPlace.Less(space(small, 0), space(small, 500)));
  // Geometry still decides first: start 900 on a small disk precedes start 0 on the large one.
  EXPECT_TRUE(thenPlace.Less(space(alike, 900), space(large, 0)));

  Ops::DiskSpaceFilter sameGeometry(space(small, 0), 4);
  // The filter resolves device handles through this computer, so it has to be set before Matches
  // is called.
  sameGeometry.computer = local_->GetWeakSelf();
  EXPECT_TRUE(sameGeometry.Matches(space(alike, 77)));
  EXPECT_FALSE(sameGeometry.Matches(space(large, 0)));
  // A handle that names no device is an error, not a mismatch that answers false.
  EXPECT_EQ(CodeOf([&] { sameGeometry.Matches(space(ObjectHandle(), 0)); }), 0x101C01u);

  // Extents name their disks by id.
  const Ops::LocationInfo::Extent a{DeviceOf(mbr_)->GetId().GetNumber(), 0, 1};
  const Ops::LocationInfo::Extent b{DeviceOf(primaries_)->GetId().GetNumber(), 0, 1};
  EXPECT_TRUE(byGeometry.Less(a, b));
  // A disk number that is not found raises a different code from an empty handle in the filter
  // above, so callers can tell the two apart.
  EXPECT_EQ(CodeOf([&] { byGeometry.Less(a, Ops::LocationInfo::Extent{0xFFFFFF, 0, 1}); }), 0x100C01u);
}

TEST_F(LayoutOnImages, ASequenceMarksWhereFreeSpaceCanBe) {
  const ObjectHandle device = DeviceOf(gpt_)->GetHandle();
  const std::list<ObjectHandle> sequence =
      Ops::BuildLayoutSequence(*local_, {Ops::GetDeviceSchemeGroup(*local_, device)->GetHandle()});
  // Free, A, B side by side, free, C, free: an empty handle between A and B.
  std::string pattern;
  // One letter per handle: E for an empty handle, F for free, U for used. Validity is tested first
  // because an empty handle has no portion to look up.
  for (const ObjectHandle& handle : sequence)
    pattern += !handle.IsValid() ? 'E' : PortionOf(handle)->IsFree() ? 'F' : 'U';
  // Traced on the GPT script: free up to 4096, the entry at 4096, the empty handle, the entry at
  // 12288, free from 28672, the entry at 61440, free from 71680.
  EXPECT_EQ(pattern, "FUEUFUF");
  EXPECT_TRUE(Ops::BuildLayoutSequence(*local_, {}).empty());

  // The weak form checks that the portion is the computer's.
  const WiseObject<Fdisk::PortionImpl> first = PortionOf(*std::next(sequence.begin()));
  // Empty handles belong to the layout sequence alone; among neighbours the entry at 12288 follows
  // directly, and so it comes back as a used portion.
  const WiseObject<Fdisk::PortionImpl> next = Ops::FindAdjacentPortion(local_->GetWeakSelf(), first, true, 1);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->IsFree());
  // The lookup for free neighbours does not skip over used portions: the portion to the right is
  // used, so the answer is empty even though free space follows further on.
  EXPECT_FALSE(Ops::FindAdjacentFreePortion(first, true));
  EXPECT_TRUE(Ops::FindAdjacentFreePortion(first, false));
  // Made without a computer and not added to one, so the check of ownership must raise an error
  // before any neighbour is sought.
  WiseObject<Fdisk::PortionImpl> stray(new Fdisk::PortionImpl(nullptr, true));
  EXPECT_EQ(CodeOf([&] { Ops::FindAdjacentPortion(local_->GetWeakSelf(), stray, true, 1); }), 0x10047Fu);
  EXPECT_EQ(CodeOf([&] { Ops::FindAdjacentPortion(Fdisk::WeakObject<Fdisk::ComputerImpl>(), first, true, 1); }),
            0x100C01u);
}

// A location of several devices, as an md array's or a dynamic volume's.
class SpreadLocation : public virtual Fdisk::ComplexLocation, public Fdisk::LocationImpl {
 public:
  // Holds the records as given, in the given order, one per device. The layout code under test
  // sees them through GetCommonData.
  explicit SpreadLocation(std::list<Fdisk::LocationCommonData> records) : records_(std::move(records)) {}
  using Fdisk::ComplexLocation::Accept;
  // The visitors are left uncalled here and in the three overloads below, so code that finds out
  // about a location by visiting it learns nothing from this one. A test using it may rely on
  // GetCommonData and GetType only.
  void Accept(Fdisk::Portion::LocationDeepVisitor&) override {}
  void Accept(Fdisk::Portion::LocationDeepVisitor&) const override {}
  void Accept(Fdisk::LocationImplVisitor&) override {}
  void Accept(Fdisk::LocationImplVisitor&) const override {}
  // The clone gets its own copy of the records and belongs to the caller.
  std::unique_ptr<Fdisk::LocationImpl> Clone() const override {
    return std::unique_ptr<Fdisk::LocationImpl>(new SpreadLocation(records_));
  }
  std::list<Fdisk::LocationCommonData> GetCommonData() const override { return records_; }
  uint32_t GetType() const override { return Fdisk::LocationKinds::kMd; }

 private:
  std::list<Fdisk::LocationCommonData> records_;
};

// Adds lookups of partitions by place, digests of the images, and counts of the sectors read from
// them. Recording and injected failures are switched by free functions and not held in the
// fixture, so they must be reset after each test.
class PortionsOnImages : public LayoutOnImages {
 protected:
  WiseObject<Fdisk::PortionImpl> PartitionAt(const std::string& image, const Place& place) const {
    // Takes start and size as written in the scripts. The lookup also accepts a range inside a
    // portion and raises an error for one that crosses its end, so an exact place is needed to be
    // sure which partition is meant.
    return PortionOf(Ops::FindPortionAt(real_->GetId().GetNumber(), local_->GetHandle(),
                                        DeviceOf(image)->GetHandle(), place.start, place.size));
  }
  // sha256sum prints the digest as 64 hex digits followed by the file name; the name is cut off.
  static std::string Sha256(const std::string& path) {
    return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
  }
  // Reads recorded on the image's sectors outside [begin, end), and inside.
  static std::pair<uint64_t, uint64_t> ReadsOutsideAndInside(const std::string& image, uint64_t sectors,
                                                             uint64_t begin, uint64_t end) {
    // The first number counts reads outside the range, the second those inside. The end is
    // exclusive, and an empty range such as [0, 0) puts all reads into the first number.
    std::pair<uint64_t, uint64_t> reads(0, 0);
    for (uint64_t sector = 0; sector < sectors; ++sector) {
      const uint64_t n = HallornReadsOfSector(image.c_str(), sector);
      (sector >= begin && sector < end ? reads.second : reads.first) += n;
    }
    return reads;
  }
  // gtest also calls this after a failed assertion, so recording and failing sectors do not carry
  // over into the next test, whichever way this one ended.
  void TearDown() override {
    HallornRecordReads(0);
    HallornClearFailures();
    LayoutOnImages::TearDown();
  }
};

TEST_F(PortionsOnImages, ReadSpeedIsMeasuredOnceAndKept) {
  const std::string before = Sha256(primaries_);
  const WiseObject<Fdisk::PortionImpl> portion = PartitionAt(primaries_, Place{2048, 8192});
  ASSERT_TRUE(portion);
  // Recording has to be on before the first measurement, or the sector counts below would stay at
  // zero.
  HallornRecordReads(1);
  const uint64_t transfers = HallornTransferCount();
  const uint64_t speed = portion->GetReadSpeed(false);
  EXPECT_GT(speed, 0u);
  EXPECT_GT(HallornTransferCount(), transfers);
  // The portion's own sectors were read, and nothing else.
  const auto reads = ReadsOutsideAndInside(primaries_, 262144, 2048, 2048 + 8192);
  EXPECT_EQ(reads.first, 0u);
  EXPECT_GT(reads.second, 0u);

  const uint64_t measured = HallornTransferCount();
  // With false, the kept figure is returned and the transfer count stays where it was; with true,
  // the portion is measured again. The second figure is only required to be positive, as timings
  // differ from run to run.
  EXPECT_EQ(portion->GetReadSpeed(false), speed);
  EXPECT_EQ(HallornTransferCount(), measured);
  EXPECT_GT(portion->GetReadSpeed(true), 0u);
  EXPECT_GT(HallornTransferCount(), measured);
  EXPECT_EQ(Sha256(primaries_), before);
}

TEST_F(PortionsOnImages, AnOfflineDeviceIsNotReadAndAnswersWhatWasKept) {
  // A placeholder's sectors are reached through an offline view.
  WiseObject<Fdisk::PortionImpl> placeholder(new Fdisk::PortionImpl(local_.get(), true));
  // The kind of restriction is confirmed before the speed is asked for; otherwise a zero could
  // come from some other cause than the device being offline.
  const WiseObject<Fdisk::SimpleDisk> view = placeholder->GetSimpleDisk().Lock();
  const auto* restricted = dynamic_cast<const Fdisk::SimpleDiskRestricted*>(view.get());
  ASSERT_NE(restricted, nullptr);
  ASSERT_EQ(restricted->GetRestrictionKind(), Fdisk::SimpleDiskRestricted::kOffline);
  const uint64_t transfers = HallornTransferCount();
  // Nothing has been measured for this portion, so the kept figure is zero. Forcing a measurement
  // gives zero too, and the unchanged transfer count shows that no read was attempted.
  EXPECT_EQ(placeholder->GetReadSpeed(false), 0u);
  EXPECT_EQ(placeholder->GetReadSpeed(true), 0u);
  EXPECT_EQ(HallornTransferCount(), transfers);
}

TEST_F(PortionsOnImages, AFailedMeasurementFallsBackToTheDevicesBeneath) {
  // The portion's sectors come from a partition of the MBR image, which
  // cannot be read at all; its own disk, the primaries image, can.
  const WiseObject<Fdisk::PortionImpl> portion = PartitionAt(primaries_, Place{20480, 16384});
  const WiseObject<Fdisk::PortionImpl> source = PartitionAt(mbr_, Place{2048, 8192});
  ASSERT_TRUE(portion);
  ASSERT_TRUE(source);
  Fdisk::Portion::DiskSource disk;
  disk.first = 1;
  disk.second = 1;
  disk.computer = local_->GetHandle();
  disk.portion = source->GetHandle();
  // From here on the portion's sectors are taken from the partition on the MBR image, while its
  // location still names the primaries image.
  portion->SetDiskSource(disk);
  // 131072 sectors is the whole of the 64 MiB image, so the read fails wherever the measurement
  // begins.
  HallornFailSectors(mbr_.c_str(), 0, 131072, EIO);
  HallornRecordReads(1);
  EXPECT_GT(portion->GetReadSpeed(true), 0u);
  // The empty range [0, 0) makes the first number the total of reads on the primaries image. A
  // positive total shows that the figure came from the disk named in the location.
  const auto reads = ReadsOutsideAndInside(primaries_, 262144, 0, 0);
  EXPECT_GT(reads.first, 0u);

  // When the devices beneath fail too, there is no figure.
  HallornFailSectors(primaries_.c_str(), 0, 262144, EIO);
  // Zero is expected although the call before succeeded: a forced measurement that fails does not
  // fall back on the earlier figure.
  EXPECT_EQ(portion->GetReadSpeed(true), 0u);
}

TEST_F(PortionsOnImages, CopyTargetsCheckTheRoomOfTheirTargets) {
  const std::string before = Sha256(primaries_);
  const WiseObject<Fdisk::PortionImpl> first = PartitionAt(primaries_, Place{2048, 8192});
  const WiseObject<Fdisk::PortionImpl> second = PartitionAt(primaries_, Place{20480, 16384});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  Fakes::CloneReceiverScript script;
  // The factory works on this same script object, so the changes made to it afterwards, including
  // those in the loop, take effect and the calls made are recorded in it.
  Fakes::ScopedCloneReceiverFactory factory(script);
  script.volumes = 2;
  // The smallest message used here: nine bytes, of which the first four hold its own length, 9, in
  // little-endian order.
  std::vector<uint8_t> header(9, 0);
  Common::PutLE32(header.data(), 9);
  // Each target's processor gets its entry's start, negated as the
  // processor stores it: the region it writes starts at 0, and a boot
  // sector it fixes then names that start as its hidden sectors.
  const std::string start1 = std::to_string(0u - 2048u), start2 = std::to_string(0u - 20480u);

  // One write: the sectors volume 1 requires, the kind of target, the error code expected, and the
  // calls the receiver should see. The second partition has 16384 sectors, so 16384 just fits and
  // 16385 does not.
  struct Case {
    uint64_t second;
    bool virtualTarget;
    uint32_t code;
    std::vector<std::string> calls;
  } const cases[] = {
      // One sector short of the volume: refused before anything is written.
      {16385, false, 0x103003, {"info 0", "target 0 0 8192 " + start1 + " device", "info 1"}},
      {16384, false, 0,
       {"info 0", "target 0 0 8192 " + start1 + " device", "info 1", "target 1 0 16384 " + start2 + " device"}},
      {16384, true, 0x103024,
       {"info 0", "target 0 0 8192 " + start1 + " device", "info 1", "target 1 0 16384 " + start2 + " device"}},
  };
  for (const Case& c : cases) {
    script.calls.clear();
    // Volume 0 needs 8192 sectors, exactly the size of the first partition, so its target is
    // accepted in all three cases and the outcome depends on the second volume and the kind of
    // target.
    script.required = {{0, 8192}, {1, c.second}};
    std::unique_ptr<Fdisk::SnapshotSupport::CopyTargetBase> target;
    // CopyTarget receives its first portion through the constructor, the virtual one through
    // AddTarget. Either way the first partition is target 0 and the second target 1, and volumes
    // are matched to targets in that order.
    if (c.virtualTarget) {
      target.reset(new Fdisk::SnapshotSupport::CopyTargetVirtual());
      target->AddTarget(first);
    } else {
      target.reset(new Fdisk::SnapshotSupport::CopyTarget(first));
    }
    target->AddTarget(second);
    uint32_t count = 0;
    target->Write(header.data(), 9, count);
    // These refusals do not throw: Write returns, the code is left in LastError, and the count of
    // bytes taken is 0 instead of 9. The virtual target is refused only after both targets have
    // been handed over, as its list of calls shows.
    EXPECT_EQ(target->LastError().Code(), c.code) << c.second;
    EXPECT_EQ(count, c.code == 0 ? 9u : 0u);
    ASSERT_FALSE(script.calls.empty());
    // The first recorded call is not part of the expectation. The list is checked for being empty
    // first, because erasing from an empty vector is undefined.
    script.calls.erase(script.calls.begin());
    EXPECT_EQ(script.calls, c.calls) << c.second;
  }
  // The successful case leaves the image unchanged as well, since only the header was sent and no
  // volume data.
  EXPECT_EQ(Sha256(primaries_), before);

  // A target that has gone is thrown out of the write.
  WiseObject<Fdisk::PortionImpl> gone(new Fdisk::PortionImpl(nullptr));
  // The target holds a weak reference, so it does not keep the portion alive. Once the last owner
  // is reset, Write throws, unlike the refusals above, which are left in LastError.
  Fdisk::SnapshotSupport::CopyTarget target{Fdisk::WeakObject<Fdisk::PortionImpl>(gone)};
  gone.reset();
  uint32_t count = 0;
  EXPECT_EQ(CodeOf([&] { target.Write(header.data(), 9, count); }), 0x100C01u);
}

TEST_F(PortionsOnImages, TheOperationDataNamesItsComputerAndPortion) {
  const WiseObject<Fdisk::PortionImpl> portion = PartitionAt(gpt_, Place{4096, 8192});
  ASSERT_TRUE(portion);
  Fdisk::NamedVars::VarContainer parameters;
  (void)parameters.Set(Fdisk::OperationVars::ComputerHandle, local_->GetHandle());
  (void)parameters.Set(Fdisk::OperationVars::PortionHandle, portion->GetHandle());
  Fdisk::NamedVars::VarContainer source;
  (void)source.Set(Fdisk::OperationVars::PortionHandle, portion->GetHandle());
  // The argument of the getters below selects the bag: 0 reads the parameters, 1 the source. The
  // source holds only a portion handle, so the two can be told apart.
  const Ops::OperationData data(real_, parameters, source, nullptr);
  EXPECT_EQ(data.GetComputer(0).get(), static_cast<Fdisk::ComputerImpl*>(local_.get()));
  EXPECT_EQ(data.GetPortion(0).get(), portion.get());
  // Reading the handle needs no computer and succeeds on the source bag, while resolving it to a
  // portion does need one and fails below.
  EXPECT_EQ(data.GetPortionHandle(1), portion->GetHandle());
  // The source bag names no computer, even though the parameters do.
  EXPECT_EQ(CodeOf([&] { data.GetComputer(1); }), 0x101C03u);
  EXPECT_EQ(CodeOf([&] { data.GetPortion(1); }), 0x101C03u);
  // The portion handle is read before the computer is looked for.
  const Ops::OperationData none(real_, Fdisk::NamedVars::VarContainer(), nullptr);
  EXPECT_EQ(CodeOf([&] { none.GetPortion(0); }), 0x101C03u);
  // A handle the computer does not hold.
  Fdisk::NamedVars::VarContainer other(parameters);
  (void)other.Set(Fdisk::OperationVars::PortionHandle, local_->GetHandle());
  // The computer's own handle is valid but names no portion, so the error comes from the lookup
  // and its code differs from that of a missing parameter.
  EXPECT_EQ(CodeOf([&] { Ops::OperationData(real_, other, nullptr).GetPortion(0); }), 0x101C01u);

  // The portion's sector device and group.
  EXPECT_TRUE(Ops::GetPortionSimpleDisk(portion));
  EXPECT_EQ(CodeOf([] { Ops::GetPortionSimpleDisk(Fdisk::WeakObject<Fdisk::PortionImpl>()); }), 0x101C09u);
  const WiseObject<Fdisk::PortionGroupImpl> group = Ops::FindGroupOfPortion(*local_, *portion);
  ASSERT_TRUE(group);
  EXPECT_EQ(group.get(), Ops::GetDeviceSchemeGroup(*local_, DeviceOf(gpt_)->GetHandle()).get());
  // Belongs to the computer but is a member of no group. The lookup answers this with an empty
  // object, not with an error.
  const Fdisk::PortionImpl stray(local_.get(), true);
  EXPECT_FALSE(Ops::FindGroupOfPortion(*local_, stray));
  EXPECT_FALSE(Ops::IsArchiveComputer(*real_, local_->GetId().GetNumber()));
}

TEST_F(PortionsOnImages, SizesAndCreateTargetsOfPortions) {
  const WiseObject<Fdisk::PortionImpl> portion = PartitionAt(primaries_, Place{20480, 16384});
  ASSERT_TRUE(portion);
  EXPECT_EQ(Ops::GetPortionSize(portion), 16384u);
  // The form with handles resolves computer and portion first and must agree with the form that
  // takes the portion itself.
  EXPECT_EQ(Ops::GetPortionSize(*real_, local_->GetHandle(), portion->GetHandle()), 16384u);
  EXPECT_EQ(CodeOf([] { Ops::GetPortionSize(Fdisk::WeakObject<Fdisk::PortionImpl>()); }), 0x101C09u);
  // Handing over the computer's handle as the portion's tests a handle that exists but is of the
  // wrong kind; an empty portion reference gives a different code.
  EXPECT_EQ(CodeOf([&] { Ops::GetPortionSize(*real_, local_->GetHandle(), local_->GetHandle()); }), 0x101C01u);

  // The disk order of a portion's records.
  const auto ranges = Ops::MakeDiskOrderRanges(*local_, portion->GetLocation()->GetCommonData());
  ASSERT_EQ(ranges->GetRanges().size(), 1u);
  EXPECT_EQ(ranges->GetRanges().front().start, 20480u);
  // The end of a range is exclusive: 20480 + 16384 = 36864, the first sector after the partition.
  EXPECT_EQ(ranges->GetRanges().front().end, 20480u + 16384u);
  const WiseObject<Fdisk::DiskImpl> disk = local_->FindDisk(DeviceOf(primaries_)->GetHandle()).Lock();
  ASSERT_TRUE(disk);
  // The range carries the disk's order number and not its handle, so ranges can be sorted across
  // disks without looking the disks up again.
  EXPECT_EQ(ranges->GetRanges().front().diskOrderNumber, disk->GetProperties().Get(Fdisk::DiskKeys::kDiskOrderNumber));
  // No records give an object with no ranges rather than a null one.
  EXPECT_TRUE(Ops::MakeDiskOrderRanges(*local_, {})->GetRanges().empty());

  const WiseObject<Fdisk::PortionGroupImpl> group =
      Ops::GetDeviceSchemeGroup(*local_, DeviceOf(primaries_)->GetHandle());
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Fdisk::OperationVars::ComputerHandle, local_->GetHandle());
  (void)bag.Set(Fdisk::OperationVars::GroupHandle, group->GetHandle());
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Start"), uint64_t(40960));
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Size"), uint64_t(2048));
  // Resolution by place: 40960 to 43007 lies in the free space that starts after the second
  // partition's end at 36864. The portion's handle and id are put into the returned bag, and the
  // bag passed in stays as it was, which the check on it below confirms.
  const Fdisk::NamedVars::VarContainer resolved = Ops::ResolveCreateTarget(*real_, bag);
  const WiseObject<Fdisk::PortionImpl> target = PortionOf(resolved.Get(Fdisk::OperationVars::PortionHandle));
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->IsFree());
  EXPECT_EQ(resolved.Get(Fdisk::OperationVars::PortionID), target->GetId());
  EXPECT_FALSE(bag.Has(Fdisk::OperationVars::PortionHandle));
  // Across the partition there is no free space.
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Start"), uint64_t(20000));
  // The size is still 2048, so the range runs from 20000 to 22047 and crosses the partition's
  // start at 20480.
  EXPECT_EQ(CodeOf([&] { Ops::ResolveCreateTarget(*real_, bag); }), 0x101C12u);
  // A bag that names its portion keeps it, free or not.
  (void)bag.Set(Fdisk::OperationVars::PortionHandle, portion->GetHandle());
  // The start of 20000 is still in the bag and would fail by itself; the handle takes precedence,
  // so the range is not looked at.
  EXPECT_EQ(Ops::ResolveCreateTarget(*real_, bag).Get(Fdisk::OperationVars::PortionHandle), portion->GetHandle());

  // A handle conversion keeps a free space's handle and stores its id; an
  // allocated portion designates no free space; a bag without a handle
  // passes as it is.
  Fdisk::NamedVars::VarContainer named;
  (void)named.Set(Fdisk::OperationVars::ComputerHandle, local_->GetHandle());
  EXPECT_FALSE(Ops::ConvertHandleParameters(*real_, named).Has(Fdisk::OperationVars::PortionHandle));
  (void)named.Set(Fdisk::OperationVars::PortionHandle, target->GetHandle());
  const Fdisk::NamedVars::VarContainer converted = Ops::ConvertHandleParameters(*real_, named);
  EXPECT_EQ(converted.Get(Fdisk::OperationVars::PortionHandle), target->GetHandle());
  EXPECT_EQ(converted.Get(Fdisk::OperationVars::PortionID), target->GetId());
  (void)named.Set(Fdisk::OperationVars::PortionHandle, portion->GetHandle());
  EXPECT_EQ(CodeOf([&] { Ops::ConvertHandleParameters(*real_, named); }), 0x101C12u);
  (void)named.Set(Fdisk::OperationVars::ComputerHandle, portion->GetHandle());
  // The portion handle in the bag is still the allocated one that was just refused, but the code
  // is another: the computer is resolved first, and a portion's handle does not name one.
  EXPECT_EQ(CodeOf([&] { Ops::ConvertHandleParameters(*real_, named); }), 0x101C05u);
}

TEST_F(PortionsOnImages, ADynamicGroupsFreeSpaceTakesRequestsByDevice) {
  // A dynamic group over two disks: its one free portion has 1000 sectors
  // on the first and 500 on the second, beside a volume.
  const WiseObject<Fdisk::DeviceImpl> a = DeviceOf(mbr_);
  const WiseObject<Fdisk::DeviceImpl> b = DeviceOf(gpt_);
  // Builds one piece of a location on a device, in sectors.
  const auto record = [](const WiseObject<Fdisk::DeviceImpl>& device, uint64_t start, uint64_t size) {
    Fdisk::LocationCommonData r;
    r.device = device->GetHandle();
    r.start = start;
    r.size = size;
    return r;
  };
  // Creates a portion and adds it to the computer, so that its handle can be resolved later. The
  // number passed to PS::Portion is what makes it free (1) or allocated (0).
  const auto make = [&](std::list<Fdisk::LocationCommonData> records, bool free) {
    WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(
        local_.get(), std::unique_ptr<Fdisk::LocationImpl>(new Fdisk::UnsupportedLocationImpl(records)),
        Fdisk::PS::Portion(uint32_t(free ? 1 : 0))));
    local_->AddPortion(portion);
    return portion;
  };
  const WiseObject<Fdisk::PortionImpl> volume = make({record(a, 5000, 100)}, false);
  const WiseObject<Fdisk::PortionImpl> free = make({record(a, 0, 1000), record(b, 0, 500)}, true);
  Fdisk::PortionGroupImpl::PortionIdMap members;
  members.emplace(volume->GetId(), volume);
  members.emplace(free->GetId(), free);
  const WiseObject<Fdisk::PortionGroupImpl> group = Fdisk::PortionGroupImpl::Make(
      local_.get(), {}, members,
      std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::LdmGroupImpl(Fdisk::LdmGroupImpl::GroupInfo())));
  local_->AddPortionGroup(group);

  // The free space around a dynamic volume is its group's, on both sides.
  const auto around = Ops::GetFreeSpaceAround(volume);
  EXPECT_EQ(around.first.get(), free.get());
  EXPECT_EQ(around.second.get(), free.get());

  const auto request = [](const WiseObject<Fdisk::DeviceImpl>& device, uint64_t size) {
    Fdisk::LdmOpRequest2 r;
    r.target = device->GetHandle();
    // The 64-bit size is split into a low and a high word of 32 bits: 600 becomes 600 and 0.
    r.words[0] = static_cast<uint32_t>(size);
    r.words[1] = static_cast<uint32_t>(size >> 32);
    return r;
  };
  // Requests on the same device are added up before being compared with the room there: 600 + 400
  // = 1000 fits the first disk, 600 + 401 = 1001 does not. Room on one disk cannot serve another,
  // so 501 on the second fails although 1500 sectors are free in total.
  struct Case {
    std::deque<Fdisk::LdmOpRequest2> requests;
    bool fits;
  } const cases[] = {
      {{request(a, 600), request(a, 400)}, true},
      {{request(a, 600), request(a, 401)}, false},
      {{request(a, 1000), request(b, 500)}, true},
      {{request(b, 501)}, false},
      // A device the free space does not reach has no room.
      {{request(DeviceOf(primaries_), 1)}, false},
      {{}, true},
  };
  for (const Case& c : cases) {
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Fdisk::OperationVars::GroupHandle, group->GetHandle());
    (void)bag.Set(Fdisk::OperationVars::OpRequest2, c.requests);
    // A list of requests that does not fit yields an empty object; an empty list asks for nothing
    // and gets the free portion.
    EXPECT_EQ(Ops::FindFreeSpace(*local_, bag).get(), c.fits ? free.get() : nullptr) << c.requests.size();
  }
  // Without requests the size decides, and without a size the free space
  // is taken as it is.
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Fdisk::OperationVars::GroupHandle, group->GetHandle());
  EXPECT_EQ(Ops::FindFreeSpace(*local_, bag).get(), free.get());
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Size"), uint64_t(1500));
  // Without requests the size is compared with the sum over both disks, 1000 + 500 = 1500, so 1500
  // still fits and 1501 does not.
  EXPECT_EQ(Ops::FindFreeSpace(*local_, bag).get(), free.get());
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint64_t>("Size"), uint64_t(1501));
  EXPECT_FALSE(Ops::FindFreeSpace(*local_, bag));
}

TEST_F(PortionsOnImages, AnArrayIsPlacedByItsMemberOnTheFirstDisk) {
  // Members on the MBR image (numbered 3) and on the primaries image
  // (numbered 1): the array goes where its member on the disk numbered 1
  // lies, between the first partition there and the free space after it.
  Fdisk::LocationCommonData onMbr, onPrimaries;
  // This member comes first in the records and has the lower start, yet it must not decide the
  // position. Only the order number of the disk speaks for the other one.
  onMbr.device = DeviceOf(mbr_)->GetHandle();
  onMbr.start = 1000;
  onMbr.size = 10;
  onPrimaries.device = DeviceOf(primaries_)->GetHandle();
  onPrimaries.start = 5000;
  onPrimaries.size = 10;
  WiseObject<Fdisk::PortionImpl> array(new Fdisk::PortionImpl(
      local_.get(), std::unique_ptr<Fdisk::LocationImpl>(new SpreadLocation({onMbr, onPrimaries})),
      Fdisk::PS::Portion(uint32_t(0))));
  local_->AddPortion(array);
  Fdisk::PortionGroupImpl::PortionIdMap members;
  members.emplace(array->GetId(), array);
  const WiseObject<Fdisk::PortionGroupImpl> group = Fdisk::PortionGroupImpl::Make(
      local_.get(), {}, members, std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::MdGroupImpl()));
  local_->AddPortionGroup(group);

  const ObjectHandle primaries = Ops::GetDeviceSchemeGroup(*local_, DeviceOf(primaries_)->GetHandle())->GetHandle();
  // The array's group is passed first, so its place among the partitions cannot come from the
  // order of the arguments.
  const std::list<ObjectHandle> sequence = Ops::BuildLayoutSequence(*local_, {group->GetHandle(), primaries});
  // Copied to a vector so that the neighbours can be reached by index, as at[-1] and at[1]; list
  // iterators do not allow that.
  std::vector<ObjectHandle> order(sequence.begin(), sequence.end());
  const auto at = std::find(order.begin(), order.end(), array->GetHandle());
  ASSERT_NE(at, order.end());
  // At least three handles come before the array: the leading free space, the first partition and
  // the empty handle. This also makes the negative indexes below valid.
  ASSERT_GE(at - order.begin(), 3);
  EXPECT_FALSE(at[-1].IsValid());
  // The member's start, 5000, lies after the partition's start at 2048 and before the free space
  // that starts at 10240. The array and the partition are both used, so an empty handle stands
  // between them.
  EXPECT_EQ(PlaceOf(*PortionOf(at[-2])), (Place{2048, 8192}));
  ASSERT_TRUE(at[1].IsValid());
  EXPECT_TRUE(PortionOf(at[1])->IsFree());
  // The two partitions of the primaries image and the array. The array is counted once, although
  // it has a member on each of two disks.
  EXPECT_EQ(UsedPlaces(sequence).size(), 3u);
  // A group whose two portions share a place cannot be laid out.
  EXPECT_EQ(CodeOf([&] { Ops::BuildLayoutSequence(*local_, {primaries, primaries}); }), 0x10047Fu);
}

}  // namespace
