// The spaces of a scheme portion on the model's devices.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/detection.h"
#include "tests/engine/model/scheme_layout_rig.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;

// Checks how BuildSpaces turns one scheme portion into records of device, start and size by
// walking down the layers beneath it. The Layout fixture fills a director with hand-made layers,
// each upper portion naming the number of the one below, and puts matching devices into a fake
// computer. Its Spaces method finds a portion by number and runs the walk. One test compares the
// resulting records field by field; the other checks the error codes of walks that cannot settle
// on one device, adding a live array or a duplicate device to a fresh Layout first.
class TestDriver : public Fakes::StubPsDriver {
 public:
  TestDriver(uint32_t type, PS::Director::PortionMap portions) : StubPsDriver(type, std::move(portions)) {}
};

// Returns the extents it was given, unchanged, so a test can state a dynamic volume's layout
// directly. Clone uses the copy constructor, so a clone carries the same extents.
class TestLdmLocation : public PS::LdmLocation {
 public:
  explicit TestLdmLocation(std::vector<Extent> extents) : extents_(std::move(extents)) {}
  GroupInfo GetGroupInfo() const override { return GroupInfo(); }
  std::vector<Extent> GetLdmExtents() const override { return extents_; }
  std::unique_ptr<PS::Location> Clone() const override {
    return std::unique_ptr<PS::Location>(new TestLdmLocation(*this));
  }

 private:
  std::vector<Extent> extents_;
};

// The start and size reach the resulting space as they are: member 200 with start 8 gives 8 on
// disk 7, although portion 200 itself begins at 2048.
PS::MDLocation::Member Member(uint32_t number, uint64_t start, uint64_t size) {
  PS::MDLocation::Member member;
  member.number = number;
  member.start = start;
  member.size = size;
  return member;
}

// The device field decides where the space lands; the walk does not go on through the portion in
// diskId, which is why volume 600 lists only scheme type 16. The two words and the wide value
// differ, so a mix-up between fields would show.
PS::LdmLocation::Extent LdmExtent(uint32_t device, uint32_t diskId, uint64_t start, uint64_t length) {
  PS::LdmLocation::Extent extent;
  extent.device = device;
  extent.diskId = diskId;
  extent.start = start;
  extent.length = length;
  extent.wordA = 0xA;
  extent.wordB = 0xB;
  extent.wide = 0x1234567890ULL;
  return extent;
}

// Each number serves both as the disk number in a raw location and as the id of the model device,
// and the two must agree for a walk to end on that device.
constexpr uint32_t kDisk = 7, kOtherDisk = 8, kArchiveDisk = 9;
// Driver numbers far from the id the director's own raw driver draws.
constexpr uint32_t kRawDriver = 0x7100001, kMbrDriver = 0x7100002, kMdDriver = 0x7100003, kInnerDriver = 0x7100004,
                   kLdmDriver = 0x7100005, kLiveDriver = 0x7100006;

// Raw disks 7, 8 and 9 (portions 100, 110, 120); an MBR with 200 on disk 7
// and 210 on disk 8; an md array 300 over them and an entry 310 inside it;
// a dynamic volume 600 over 200 and 210; an entry 220 on the archive's disk.
struct Layout {
  Layout() : computer(new Fakes::FakeComputer(nullptr)) {
    Add(kRawDriver, 1, 100, new PS::RawLocation(InternalID(kDisk), 1 << 20));
    Add(kRawDriver, 1, 110, new PS::RawLocation(InternalID(kOtherDisk), 1 << 21));
    Add(kRawDriver, 1, 120, new PS::RawLocation(InternalID(kArchiveDisk), 1 << 22));
    // The last argument is the portion beneath, so 200 rests on raw portion 100 and through it on
    // disk 7.
    Add(kMbrDriver, 2, 200, new PS::PlainLocation(2048, 1000, 100));
    Add(kMbrDriver, 2, 210, new PS::PlainLocation(63, 900, 110));
    Add(kMbrDriver, 2, 220, new PS::PlainLocation(63, 900, 120));
    // The members fill their portions exactly to the end: 8 + 992 = 1000 and 16 + 884 = 900.
    Add(kMdDriver, 32, 300, new PS::MDLocation(Common::Guid(), 1, {Member(200, 8, 992), Member(210, 16, 884)}));
    Add(kInnerDriver, 2, 310, new PS::PlainLocation(34, 500, 300));
    Add(kLdmDriver, 16, 600, new TestLdmLocation({LdmExtent(kDisk, 200, 1, 2), LdmExtent(kOtherDisk, 210, 3, 4)}));
    layers.InstallIn(director);

    disk = Device(new Fdisk::DiskDeviceImpl(computer.get()), kDisk);
    otherDisk = Device(new Fdisk::DiskDeviceImpl(computer.get()), kOtherDisk);
    Device(new Fakes::FakeArchiveDevice(computer.get(), "archive", 0), kArchiveDisk);
    auto* raid = new Fakes::FakeRaidDevice(computer.get(), {});
    // This ties the device to array 300. The walk from entry 310 therefore stops at the raid
    // device, with its start of 34 unchanged, and never reaches the member disks.
    raid->SetSchemePortionNumber(300);
    // The local pointer hides the field of the same name, hence the explicit this.
    this->raid = Device(raid, 1000);
  }

  void Add(uint32_t driver, uint32_t type, uint32_t number, PS::Location* location) {
    layers.Add(driver, type, number, location);
  }
  WiseObject<Fdisk::DeviceImpl> Device(Fdisk::DeviceImpl* device, uint32_t id) {
    return LayoutTests::AddDevice(*computer, device, id);
  }
  // Takes the first layer that has the number, so numbers must be unique across the drivers. An
  // unknown number records a test failure and gives an empty list, while errors from BuildSpaces
  // pass on to the caller.
  std::list<Fdisk::LocationCommonData> Spaces(uint32_t number) const {
    for (const auto& layer : director.GetLayers()) {
      const auto found = layer.second.find(number);
      if (found != layer.second.end()) return Fdisk::BuildSpaces(*computer, director, found->second);
    }
    ADD_FAILURE() << number;
    return {};
  }

  WiseObject<Fakes::FakeComputer> computer;
  PS::Director director;
  LayoutTests::SchemeLayers layers;
  WiseObject<Fdisk::DeviceImpl> disk, otherDisk, raid;
};

struct Expected {
  // Points into the Layout, which must outlive the table of cases.
  const WiseObject<Fdisk::DeviceImpl>* device;
  uint64_t start, size;
  // Scheme types in the order the walk meets them, top first: array 300 gives 32, then 2 for its
  // member's entry, then 1 for the raw disk.
  std::list<uint32_t> queue;
  uint32_t wordA, wordB;
  uint64_t wide;
};

TEST(BuildSpaces, OneRecordPerSpaceOnTheDeviceThatHoldsIt) {
  const Layout layout;
  struct Case {
    const char* name;
    uint32_t number;
    std::vector<Expected> spaces;
  };
  const Case cases[] = {
      {"primary", 200, {{&layout.disk, 2048, 1000, {2, 1}, 0, 0, 0}}},
      {"raw disk", 110, {{&layout.otherDisk, 0, 1 << 21, {1}, 0, 0, 0}}},
      {"md members",
       300,
       {{&layout.disk, 8, 992, {32, 2, 1}, 0, 0, 0}, {&layout.otherDisk, 16, 884, {32, 2, 1}, 0, 0, 0}}},
      {"inside the array", 310, {{&layout.raid, 34, 500, {2, 32}, 0, 0, 0}}},
      {"dynamic volume",
       600,
       {{&layout.disk, 1, 2, {16}, 0xA, 0xB, 0x1234567890ULL},
        {&layout.otherDisk, 3, 4, {16}, 0xA, 0xB, 0x1234567890ULL}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<Fdisk::LocationCommonData> spaces;
    // Catching the error here reports its code under the case's name and lets the remaining cases
    // run.
    try {
      spaces = layout.Spaces(c.number);
    } catch (const Fdisk::Error& error) {
      ADD_FAILURE() << std::hex << error.Code();
      continue;
    }
    // Has to stop the test on a mismatch, because the iterator below advances in step with the
    // spaces and could run past the expected ones.
    ASSERT_EQ(c.spaces.size(), spaces.size());
    auto e = c.spaces.begin();
    for (const Fdisk::LocationCommonData& space : spaces) {
      EXPECT_EQ((*e->device)->GetHandle(), space.device);
      EXPECT_EQ(e->start, space.start);
      EXPECT_EQ(e->size, space.size);
      EXPECT_EQ(e->queue, space.schemeTypes);
      EXPECT_EQ(e->wordA, space.ldmWordA);
      EXPECT_EQ(e->wordB, space.ldmWordB);
      EXPECT_EQ(e->wide, space.ldmWide);
      ++e;
    }
  }
}

// Gives 0 when nothing was thrown; exceptions of other types pass through.
uint32_t CodeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Fdisk::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(BuildSpaces, FailsWhereNoSingleDeviceAnswers) {
  {
    const Layout layout;
    // Archive devices have no scheme number.
    EXPECT_EQ(0x101C04u, CodeOf([&] { layout.Spaces(220); }));
  }
  {
    // A live md array anywhere stops every walk.
    Layout layout;
    PS::Director::PortionMap live;
    live.emplace(500,
                 PS::Portion(InternalID(500), kLiveDriver, 0, std::unique_ptr<PS::Location>(new PS::MDLiveLocation())));
    // The driver has type 32 like the one of array 300, so what sets portion 500 apart is its live
    // location.
    layout.director.AddDriver(kLiveDriver, std::unique_ptr<PS::Driver>(new TestDriver(32, live)));
    // Portion 200 has no link to 500 and resolves to disk 7 in the plain layout, yet it fails as
    // soon as the live array exists.
    EXPECT_EQ(0x100401u, CodeOf([&] { layout.Spaces(200); }));
    EXPECT_EQ(0x100401u, CodeOf([&] { layout.Spaces(500); }));
  }
  {
    Layout layout;
    auto* twin = new Fakes::FakeRaidDevice(layout.computer.get(), {});
    // Disk 7 is now claimed by two devices, the disk itself and this array.
    twin->SetSchemePortionNumber(kDisk);
    layout.Device(twin, 1001);
    EXPECT_EQ(0x101C04u, CodeOf([&] { layout.Spaces(200); }));
    // Portion 110 rests on disk 8, which has no duplicate, and still fails: the doubled number is
    // not a problem for disk 7 alone.
    EXPECT_EQ(0x101C04u, CodeOf([&] { layout.Spaces(110); }));
  }
}

}  // namespace
