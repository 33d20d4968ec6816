// What layout detection makes of a computer's scheme portions: the model
// location of each kind, the lower locations of a dynamic volume, the
// drivers with a portion on a disk, the devices a portion spans and the
// RAID devices of the md arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/detection.h"
#include "engine/model/device_kinds.h"
#include "engine/model/location.h"
#include "tests/engine/model/scheme_layout_rig.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;

// Far above the ids the process-wide counter hands out in a test, so that
// a device made here never draws a disk's id.
constexpr uint32_t kDisk = 0x7000007, kOtherDisk = 0x7000008;
// Driver numbers far from the id the director's own raw driver draws.
constexpr uint32_t kRawDriver = 0x7100001, kMbrDriver = 0x7100002, kGptDriver = 0x7100003,
                   kAppleDriver = 0x7100004, kMdDriver = 0x7100005, kLdmDriver = 0x7100006,
                   kSecondMbrDriver = 0x7100007, kLiveDriver = 0x7100009, kStrayDriver = 0x710000A,
                   kExtraDriver = 0x710000B;

// Sixteen bytes counting up from the seed, so different seeds give different guids and a test can
// rebuild the expected one: GuidOf(0x10 + 34) holds 0x32, 0x33 and so on up to 0x41.
Common::Guid GuidOf(uint8_t seed) {
  Common::Guid guid;
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  std::memcpy(&guid, bytes.data(), bytes.size());
  return guid;
}

// Turns a thrown Common::Error into its code. Zero means that nothing was thrown; an exception of
// another type passes through and fails the test. Whatever the callable returns is dropped.
uint32_t CodeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// Two disks with an MBR on the first (a primary 200 and a logical 201), a
// GPT on the second (300 found in a protective MBR entry, 301 without),
// an Apple map entry 400 on the second, md arrays over 200 and 300 (500
// mirror, 501 of an unknown level), a dynamic volume 600 over 201 and 301
// whose data lies in an MBR and a GPT entry, a missing member 700 and a
// live md array 800.
struct Layout {
  // The containers tie the portions together: 200 and 201 lie in 100, while 300, 301 and 400 lie
  // in 110. Every portion is added before the layers are installed in the director. The devices
  // come last and take the ids that the locations already name.
  Layout() : computer(new Fakes::FakeComputer(nullptr)) {
    Add(kRawDriver, PS::kRaw, 100, new PS::RawLocation(InternalID(kDisk), 1 << 20));
    Add(kRawDriver, PS::kRaw, 110, new PS::RawLocation(InternalID(kOtherDisk), 1 << 21));
    Add(kMbrDriver, PS::kMbr, 200, Mbr(kDisk, 100, 2048, 1000, true, 1, {1, 1, 1}));
    Add(kMbrDriver, PS::kMbr, 201, Mbr(kDisk, 100, 8192, 500, false, 5, {5, 2, 0}));
    Add(kGptDriver, PS::kGpt, 300, Gpt(kOtherDisk, 110, 34, 2000, true));
    Add(kGptDriver, PS::kGpt, 301, Gpt(kOtherDisk, 110, 4096, 700, false));
    char type[32] = "Apple_partition_map";
    Add(kAppleDriver, PS::kApple, 400,
        new PS::ApplePTLocation(kOtherDisk, 110, 1, 63, type, "Apple", WeakObject<Fdisk::SimpleDisk>(sectors)));
    // Each member ends where its portion ends: 8 + 992 = 1000 sectors for portion 200 and 16 +
    // 1984 = 2000 for portion 300.
    Add(kMdDriver, PS::kMD, 500,
        new PS::MDLocation(GuidOf(0x50), 1, {Member(200, 8, 992, kDisk), Member(300, 16, 1984, kOtherDisk)}));
    Add(kMdDriver, PS::kMD, 501, new PS::MDLocation(GuidOf(0x51), 10, {Member(200, 8, 992, kDisk)}));
    Add(kLdmDriver, PS::kLdm, 600, Ldm());
    Add(kLdmDriver, PS::kLdm, 700, new PS::MissingLocation(55, 56));
    layers.InstallIn(Director());
    disk = Device(new Fdisk::DiskDeviceImpl(computer.get()), kDisk);
    otherDisk = Device(new Fdisk::DiskDeviceImpl(computer.get()), kOtherDisk);
  }

  PS::Director& Director() { return Fdisk::GetDirector(*computer); }
  const PS::Director& Director() const { return Fdisk::GetDirector(*computer); }

  // One flag sets several fields at once: a primary entry is active, with type 0x07 and hidden
  // mode 0, and a logical one is inactive, with type 0x83 and hidden mode 2. The entry's own size
  // and start are made one larger than those of the range, so that the two sources can be told
  // apart. `words` is read by index and needs three elements. The caller takes over the new
  // object.
  PS::Location* Mbr(uint32_t disk, uint32_t container, uint64_t start, uint64_t size, bool primary, uint32_t slot,
                    std::vector<uint32_t> words) {
    return new PS::MbrLocation(Fdisk::Platform::DiskRange(disk, start, size, 512, 0), container, size + 1,
                               start + 1, primary ? 0x07 : 0x83, primary ? 1 : 0,
                               WeakObject<Fdisk::SimpleDisk>(sectors), slot, primary ? 0 : 2, primary ? 1 : 0,
                               words[0], words[1], words[2]);
  }
  // The companion lives only until this function returns, so the GPT location cannot go on using
  // the pointer it is passed. Its range, 5000 sectors from sector 1, differs on purpose from the
  // entry's own, which lets a test see which of the two the model location reports.
  PS::Location* Gpt(uint32_t disk, uint32_t container, uint64_t start, uint64_t size, bool protective) {
    std::unique_ptr<PS::Location> companion;
    if (protective)
      companion.reset(new PS::MbrLocation(Fdisk::Platform::DiskRange(disk, 1, 5000, 512, 0), container, 5000, 1,
                                          0xEE, 1, WeakObject<Fdisk::SimpleDisk>(sectors), 1, 0, 0, 1, 1, 1));
    // The partition guid follows from the low byte of the start: 34 gives the seed 0x10 + 34,
    // while 4096 has a low byte of 0 and gives plain 0x10.
    return new PS::GptLocation(disk, container, start, size, GuidOf(0x10 + static_cast<uint8_t>(start)),
                               GuidOf(0x30), GuidOf(0x40), WeakObject<Fdisk::SimpleDisk>(sectors), 0x8000,
                               u"data", companion.get());
  }
  PS::Location* Ldm() {
    PS::LdmLocation::ExtentMap extents;
    extents[0] = LdmExtent(kDisk, 201, 10, 400);
    extents[1] = LdmExtent(kOtherDisk, 301, 20, 600);
    auto* ldm = new PS::LdmLocation(extents, WiseObject<Fdisk::SimpleDisk>(), 0, 1);
    PS::LdmLocation::GroupInfo group;
    group.groupNumber = 3;
    group.name = "Dg0";
    group.guid = GuidOf(0x60);
    ldm->SetGroupInfo(group);
    ldm->SetVolumeGuid(GuidOf(0x61));
    // The sum of the two extents, 400 + 600.
    ldm->SetSize(1000);
    ldm->SetLayout(5);
    ldm->SetVolumeState(1);
    ldm->SetBootVolume(true);
    // The first two repeat the values of portions 201 and 301 as separate objects. The raw
    // location is added so that a test can see it left out of the model's list.
    PS::LdmLocation::LocationList lower;
    lower.emplace_back(Mbr(kDisk, 100, 8192, 500, false, 5, {5, 2, 0}));
    lower.emplace_back(Gpt(kOtherDisk, 110, 4096, 700, false));
    lower.emplace_back(new PS::RawLocation(InternalID(kDisk), 1 << 20));
    ldm->SetLowerLayerLocations(lower);
    return ldm;
  }
  // Here `device` takes the disk and `diskId` the portion that holds the extent, such as 201. In
  // an md member the names fall the other way: `number` is the portion and `diskId` the disk.
  static PS::LdmLocation::Extent LdmExtent(uint32_t device, uint32_t holder, uint64_t start, uint64_t length) {
    PS::LdmLocation::Extent extent;
    extent.device = device;
    extent.diskId = holder;
    extent.start = start;
    extent.length = length;
    // Three different values, so that a mix-up of these fields on the way into the model would
    // show.
    extent.wordA = 0xA;
    extent.wordB = 0xB;
    extent.wide = 0xC0FFEE;
    return extent;
  }
  static PS::MDLocation::Member Member(uint32_t number, uint64_t start, uint64_t size, uint32_t disk) {
    PS::MDLocation::Member member;
    member.number = number;
    member.diskId = disk;
    member.start = start;
    member.size = size;
    return member;
  }

  void Add(uint32_t driver, PS::Type type, uint32_t number, PS::Location* location) {
    layers.Add(driver, type, number, location);
  }
  WiseObject<Fdisk::DeviceImpl> Device(Fdisk::DeviceImpl* device, uint32_t id) {
    return LayoutTests::AddDevice(*computer, device, id);
  }
  // Searches the layers of all drivers and returns the first match, which is enough because the
  // numbers in this layout are unique across drivers. An unknown number fails the test without
  // stopping it, and the static empty portion keeps the returned reference valid. Otherwise the
  // reference points into `layers` and must not outlive the layout.
  const PS::Portion& Portion(uint32_t number) const {
    static const PS::Portion none(0);
    for (const auto& layer : layers.portions) {
      const auto found = layer.second.find(number);
      if (found != layer.second.end()) return found->second;
    }
    ADD_FAILURE() << number;
    return none;
  }
  // Has three outcomes that the tests keep apart: a location, a null pointer for a kind the model
  // has no location for, and a thrown Common::Error.
  std::unique_ptr<Fdisk::LocationImpl> Make(uint32_t number) const {
    return Fdisk::LocationFactory::Make(*computer, Director(), Portion(number));
  }

  // Declared first and so destroyed last: the MBR, GPT and Apple locations in `layers` and in the
  // computer's director are given only weak references to it.
  WiseObject<Fdisk::SimpleDisk> sectors{Fdisk::SimpleDiskRestricted::Create().release()};
  WiseObject<Fakes::FakeComputer> computer;
  LayoutTests::SchemeLayers layers;
  WiseObject<Fdisk::DeviceImpl> disk, otherDisk;
};

// Finds the location as kind K by sending a visitor through it. The result is null if no such kind
// was met, and otherwise points into `location`, so the owner has to stay alive while the pointer
// is used.
template <class K>
const K* As(const Fdisk::LocationImpl& location) {
  Fdisk::Detector::DeepLocation<K> detector;
  location.Accept(detector);
  return detector.constFound;
}

// --- the location factory -----------------------------------------------------------

TEST(LocationFactory, TableEntriesKeepWhatTheirSchemeSaysAndLieInOneExtent) {
  const Layout layout;
  const std::unique_ptr<Fdisk::LocationImpl> primary = layout.Make(200);
  ASSERT_TRUE(primary);
  const Fdisk::MbrLocation* mbr = As<Fdisk::MbrLocation>(*primary);
  ASSERT_NE(mbr, nullptr);
  EXPECT_EQ(mbr->GetKind(), 0u);
  EXPECT_EQ(mbr->GetTypeId(), 0x07u);
  // The entry's own numbers, 1000 + 1 and 2048 + 1. The extent checked below keeps 1000 and 2048,
  // so reading one for the other would fail here.
  EXPECT_EQ(mbr->GetEntrySectorCount(), 1001u);
  EXPECT_EQ(mbr->GetEntryStart(), 2049u);
  EXPECT_EQ(mbr->GetSlotIndex(), 1u);
  EXPECT_EQ(mbr->GetHiddenMode(), 0u);
  EXPECT_TRUE(mbr->IsActive());
  const std::list<Fdisk::LocationCommonData> extents = primary->GetCommonData();
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents.front().device, layout.disk->GetHandle());
  EXPECT_EQ(extents.front().start, 2048u);
  EXPECT_EQ(extents.front().size, 1000u);
  // Listed from the portion downwards: the MBR entry 200 first, then the raw disk 100 that
  // contains it.
  EXPECT_EQ(extents.front().schemeTypes, (std::list<uint32_t>{PS::kMbr, PS::kRaw}));

  const std::unique_ptr<Fdisk::LocationImpl> logical = layout.Make(201);
  const Fdisk::MbrLocation* entry = As<Fdisk::MbrLocation>(*logical);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetKind(), 1u) << "a logical entry";
  EXPECT_EQ(entry->GetHiddenMode(), 2u);
  EXPECT_FALSE(entry->IsActive());
  EXPECT_EQ(entry->GetPartitionNumber(0), 5u);
  EXPECT_EQ(entry->GetPartitionNumber(1), 2u);
  EXPECT_EQ(entry->GetPartitionNumber(2), 0u);

  const std::unique_ptr<Fdisk::LocationImpl> inMbr = layout.Make(300);
  const Fdisk::GptLocation* gpt = As<Fdisk::GptLocation>(*inMbr);
  ASSERT_NE(gpt, nullptr);
  EXPECT_EQ(gpt->GetName(), u"data");
  EXPECT_EQ(gpt->GetTypeGuid(), GuidOf(0x30));
  EXPECT_EQ(gpt->GetPartitionGuid(), GuidOf(0x10 + 34));
  EXPECT_EQ(gpt->GetDiskGuid(), GuidOf(0x40));
  EXPECT_EQ(gpt->GetAttributes(), 0x8000u);
  ASSERT_TRUE(gpt->HasMbrLocation());
  EXPECT_EQ(gpt->GetMbrLocation()->GetTypeId(), 0xEEu);
  // The MBR entry below carries the GPT entry's own extent.
  EXPECT_EQ(gpt->GetMbrLocation()->GetStart(), 34u);
  EXPECT_EQ(inMbr->GetCommonData().front().device, layout.otherDisk->GetHandle());

  const std::unique_ptr<Fdisk::LocationImpl> bare = layout.Make(301);
  const Fdisk::GptLocation* plain = As<Fdisk::GptLocation>(*bare);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->HasMbrLocation());
  EXPECT_EQ(plain->GetMbrLocation(), nullptr);

  const std::unique_ptr<Fdisk::LocationImpl> map = layout.Make(400);
  const Fdisk::AppleLocation* apple = As<Fdisk::AppleLocation>(*map);
  ASSERT_NE(apple, nullptr);
  EXPECT_EQ(apple->GetName(), "Apple");
  EXPECT_EQ(apple->GetPartitionType(), "Apple_partition_map");
  EXPECT_TRUE(map->IsServicePartition());

  const std::unique_ptr<Fdisk::LocationImpl> raw = layout.Make(110);
  ASSERT_NE(As<Fdisk::RawLocation>(*raw), nullptr);
  EXPECT_FALSE(As<Fdisk::RawLocation>(*raw)->HasFileSystem());
  // Only the second disk has this size; the first has 1 << 20, so a location made from the wrong
  // portion would be noticed.
  EXPECT_EQ(raw->GetCommonData().front().size, 1u << 21);
}

TEST(LocationFactory, ArraysAndVolumesKeepEveryExtent) {
  const Layout layout;
  const std::unique_ptr<Fdisk::LocationImpl> array = layout.Make(500);
  const Fdisk::MdLocation* md = As<Fdisk::MdLocation>(*array);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->GetArrayUuid(), GuidOf(0x50));
  EXPECT_EQ(md->GetLevel(), static_cast<uint32_t>(Fdisk::MdLocation::kRaid1));
  const std::list<Fdisk::LocationCommonData> members = array->GetCommonData();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.front().device, layout.disk->GetHandle());
  EXPECT_EQ(members.back().device, layout.otherDisk->GetHandle());
  // The size is the plain sum over the extents, 992 + 1984 = 2976 sectors, even though this array
  // is a mirror.
  EXPECT_EQ(array->GetSize(), 992u + 1984u);

  const std::unique_ptr<Fdisk::LocationImpl> volume = layout.Make(600);
  const Fdisk::LdmLocation* ldm = As<Fdisk::LdmLocation>(*volume);
  ASSERT_NE(ldm, nullptr);
  EXPECT_EQ(ldm->GetVolumeType(), 5u);
  EXPECT_EQ(ldm->GetVolumeState(), 1u);
  EXPECT_EQ(ldm->GetVolumeGuid(), GuidOf(0x61));
  EXPECT_EQ(ldm->GetGroupGuid(), GuidOf(0x60));
  EXPECT_EQ(ldm->GetGroupName(), "Dg0");
  EXPECT_EQ(ldm->GetVolumeSize(), 1000u);
  EXPECT_TRUE(volume->IsBootVolume());
  // Ldm() sets only the boot flag, so this shows that the two flags are kept apart.
  EXPECT_FALSE(volume->IsSystemVolume());
  const std::list<Fdisk::LocationCommonData> runs = volume->GetCommonData();
  // Two runs from the two extents. The three lower locations add none: they are reached through
  // GetLowerLocations instead.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.front().device, layout.disk->GetHandle());
  EXPECT_EQ(runs.front().start, 10u);
  EXPECT_EQ(runs.front().ldmWordA, 0xAu);
  EXPECT_EQ(runs.front().ldmWordB, 0xBu);
  EXPECT_EQ(runs.front().ldmWide, 0xC0FFEEu);
  EXPECT_EQ(runs.front().schemeTypes.front(), static_cast<uint32_t>(PS::kLdm));
}

TEST(LocationFactory, TheLowerLocationsOfAVolumeAreItsMbrAndGptEntriesInOrder) {
  const Layout layout;
  const std::unique_ptr<Fdisk::LocationImpl> volume = layout.Make(600);
  const Fdisk::LdmLocation* ldm = As<Fdisk::LdmLocation>(*volume);
  ASSERT_NE(ldm, nullptr);
  ASSERT_TRUE(ldm->HasLowerLocations());
  const std::list<WiseObject<Fdisk::Portion::Location>> lower = ldm->GetLowerLocations();
  ASSERT_EQ(lower.size(), 2u) << "the raw location below contributes nothing";

  Fdisk::Detector::DeepLocation<Fdisk::MbrLocation> mbr;
  lower.front()->Accept(mbr);
  ASSERT_NE(mbr.found, nullptr);
  EXPECT_EQ(mbr.found->GetPartitionNumber(0), 5u);
  const Fdisk::LocationCommonData first = lower.front()->GetCommonData().front();
  EXPECT_EQ(first.device, Fdisk::Registry::ToObjectHandle(InternalID(kDisk)));
  EXPECT_EQ(first.start, 8192u);
  EXPECT_EQ(first.size, 500u);
  // A lower location tells only where it lies. The scheme types and the LDM words belong to the
  // extents of the volume itself, where the types start with kLdm and the first word is 0xA.
  EXPECT_TRUE(first.schemeTypes.empty());
  EXPECT_EQ(first.ldmWordA, 0u);

  Fdisk::Detector::DeepLocation<Fdisk::GptLocation> gpt;
  lower.back()->Accept(gpt);
  ASSERT_NE(gpt.found, nullptr);
  EXPECT_EQ(lower.back()->GetCommonData().front().start, 4096u);
  EXPECT_EQ(lower.back()->GetCommonData().front().device, Fdisk::Registry::ToObjectHandle(InternalID(kOtherDisk)));

  // A clone owns clones of them.
  const std::unique_ptr<Fdisk::LocationImpl> copy = volume->Clone();
  const std::list<WiseObject<Fdisk::Portion::Location>> copied = As<Fdisk::LdmLocation>(*copy)->GetLowerLocations();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_NE(copied.front().get(), lower.front().get());
}

// A null pointer and a thrown code are different answers here. Kinds that have no model location
// give null, so that a caller can pass over them, while an md array that cannot be expressed in
// the model raises 0x100401.
TEST(LocationFactory, KindsWithoutAModelLocationAndFailures) {
  Layout layout;
  // A missing member gets no location, even with no device under its id.
  EXPECT_FALSE(layout.Make(700));
  // Neither does a bare table entry of no particular scheme.
  layout.layers.portions[kMbrDriver].emplace(
      250, PS::Portion(InternalID(250), kMbrDriver, 0, std::unique_ptr<PS::Location>(new PS::PlainLocation(1, 2, 100))));
  EXPECT_FALSE(layout.Make(250));

  // An md level the model has no number for.
  EXPECT_EQ(CodeOf([&] { layout.Make(501); }), 0x100401u);

  // A live md array is not built.
  PS::PortionMap live;
  live.emplace(800,
               PS::Portion(InternalID(800), kLiveDriver, 0, std::unique_ptr<PS::Location>(new PS::MDLiveLocation())));
  layout.Director().AddDriver(kLiveDriver, std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(PS::kMD, live)));
  // Portion 800 is in the director through its driver but not in `layout.layers`, so Layout::Make
  // cannot find it and the factory is called directly.
  EXPECT_EQ(CodeOf([&] { Fdisk::LocationFactory::Make(*layout.computer, layout.Director(), live.begin()->second); }),
            0x100401u);
}

TEST(LocationFactory, AnEntryWithoutADeviceOrAnArrayWithoutMembersIsRefused) {
  Layout layout;
  // A disk the scheme knows but the computer has no device for.
  PS::PortionMap stray;
  stray.emplace(190, PS::Portion(InternalID(190), kStrayDriver, 0,
                                 std::unique_ptr<PS::Location>(new PS::RawLocation(InternalID(99), 100))));
  // The container 190 is in the same map, so the entry has its raw disk below it. What is lacking
  // is a device with id 99, since the computer holds only kDisk and kOtherDisk.
  stray.emplace(290, PS::Portion(InternalID(290), kStrayDriver, 0,
                                 std::unique_ptr<PS::Location>(layout.Mbr(99, 190, 1, 50, true, 1, {1, 1, 1}))));
  layout.Director().AddDriver(kStrayDriver, std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(PS::kMbr, stray)));
  EXPECT_EQ(CodeOf([&] { Fdisk::LocationFactory::Make(*layout.computer, layout.Director(), stray.at(290)); }),
            0x101C04u);

  // An md array has to lie somewhere.
  PS::PortionMap empty;
  // The empty member list leaves no extent at all. That has its own code, different from the one
  // for an extent whose device cannot be found.
  empty.emplace(900, PS::Portion(InternalID(900), kExtraDriver, 0,
                                 std::unique_ptr<PS::Location>(new PS::MDLocation(GuidOf(1), 1, {}))));
  layout.Director().AddDriver(kExtraDriver, std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(PS::kMD, empty)));
  EXPECT_EQ(CodeOf([&] { Fdisk::LocationFactory::Make(*layout.computer, layout.Director(), empty.at(900)); }),
            0x101C09u);
}

// --- the drivers on a disk, the devices of a portion ----------------------------------

TEST(CollectDiskSchemeDrivers, EachTypeOnceWithTheLastDriverOfThatType) {
  Layout layout;
  // A second MBR driver with an entry on the first disk wins the type.
  PS::PortionMap more;
  more.emplace(260, PS::Portion(InternalID(260), kSecondMbrDriver, 0,
                                std::unique_ptr<PS::Location>(layout.Mbr(kDisk, 100, 9000, 10, true, 2, {2, 2, 2}))));
  layout.Director().AddDriver(kSecondMbrDriver,
                              std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(PS::kMbr, more)));

  // Drivers count through what their portions rest on, not only through entries directly on the
  // disk: the md driver appears because array 500 has a member in 200, and the LDM driver because
  // volume 600 has an extent on this disk. GPT and Apple are absent, as their entries all lie on
  // the other disk.
  const std::map<PS::Type, uint32_t> first = Fdisk::CollectDiskSchemeDrivers(layout.Director(), kDisk);
  const std::map<PS::Type, uint32_t> expectedFirst{
      {PS::kRaw, kRawDriver}, {PS::kMbr, kSecondMbrDriver}, {PS::kMD, kMdDriver}, {PS::kLdm, kLdmDriver}};
  EXPECT_EQ(first, expectedFirst);

  const std::map<PS::Type, uint32_t> second = Fdisk::CollectDiskSchemeDrivers(layout.Director(), kOtherDisk);
  const std::map<PS::Type, uint32_t> expectedSecond{{PS::kRaw, kRawDriver},     {PS::kGpt, kGptDriver},
                                                    {PS::kApple, kAppleDriver}, {PS::kMD, kMdDriver},
                                                    {PS::kLdm, kLdmDriver}};
  EXPECT_EQ(second, expectedSecond);

  // A disk that no portion mentions gives an empty map, not an error.
  EXPECT_TRUE(Fdisk::CollectDiskSchemeDrivers(layout.Director(), 99).empty());
}

TEST(BuildSpacesPool, EachDeviceOnceByItsId) {
  const Layout layout;
  struct Case {
    uint32_t number;
    std::vector<uint32_t> devices;
  };
  // The ids are compared in the order the pool yields them, so kDisk, the smaller one, is expected
  // ahead of kOtherDisk.
  const Case cases[] = {{200, {kDisk}}, {500, {kDisk, kOtherDisk}}, {600, {kDisk, kOtherDisk}}, {110, {kOtherDisk}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const Fdisk::SpacesPool pool = Fdisk::BuildSpacesPool(*layout.computer, layout.Portion(c.number));
    std::vector<uint32_t> ids;
    for (const auto& entry : pool) {
      ids.push_back(entry.first.GetNumber());
      EXPECT_EQ(entry.second.Lock()->GetId(), entry.first);
    }
    EXPECT_EQ(ids, c.devices);
  }

  // Two extents on one device give one entry.
  Layout twice;
  PS::PortionMap both;
  // Members 200 and 201 are separate entries, but both lie on the first disk, so the two extents
  // must fall together into one pool entry.
  both.emplace(550, PS::Portion(InternalID(550), kExtraDriver, 0,
                                std::unique_ptr<PS::Location>(new PS::MDLocation(
                                    GuidOf(2), 1, {Layout::Member(200, 8, 100, kDisk), Layout::Member(201, 8, 100, kDisk)}))));
  twice.Director().AddDriver(kExtraDriver, std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(PS::kMD, both)));
  const Fdisk::SpacesPool pool = Fdisk::BuildSpacesPool(*twice.computer, both.begin()->second);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.begin()->first.GetNumber(), kDisk);
}

// --- RAID devices -----------------------------------------------------------------------

TEST(ProduceRaidDevices, OneDevicePerArrayOverItsMembers) {
  Layout layout;
  // Only the known level: drop the array the model cannot number.
  layout.layers.portions[kMdDriver].erase(501);
  // The erase above changes only the rig's own map. A driver added under the same id brings the
  // shortened map to the director; with 501 still in it the whole call would throw, as the next
  // test shows.
  layout.Director().AddDriver(
      kMdDriver, std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(PS::kMD, layout.layers.portions[kMdDriver])));

  const Fdisk::RaidDevices devices = Fdisk::ProduceRaidDevices(*layout.computer, layout.Director(), kMdDriver);
  ASSERT_EQ(devices.size(), 1u);
  const WiseObject<Fdisk::RaidDeviceImpl>& raid = devices.begin()->second;
  // The device is keyed by its own id. The portion id, 500, is kept beside it and leads back to
  // the array it was made from.
  EXPECT_EQ(devices.begin()->first, raid->GetId());
  EXPECT_EQ(raid->GetPortionId(), 500u);
  EXPECT_EQ(raid->GetComputer(), layout.computer.get());
  ASSERT_NE(raid->GetComplexLocation(), nullptr);
  EXPECT_EQ(raid->GetComplexLocation()->GetCommonData().size(), 2u);
  // Its self reference is set, so it can hand out an I/O provider.
  EXPECT_TRUE(raid->CreateIOProvider());
  // Not inserted: that is the rescan's part.
  EXPECT_EQ(layout.computer->GetDevices().size(), 2u);
  EXPECT_FALSE(layout.computer->FindDevice(raid->GetHandle()).Lock());
}

TEST(ProduceRaidDevices, NothingForOtherDriversAndAFailureForAnUnknownOne) {
  const Layout layout;
  Fakes::FakeComputer& computer = *layout.computer;
  // A driver that exists but is not an md driver simply has no arrays, so the result is empty. An
  // id that no driver has is an error instead.
  EXPECT_TRUE(Fdisk::ProduceRaidDevices(computer, layout.Director(), kMbrDriver).empty());
  EXPECT_TRUE(Fdisk::ProduceRaidDevices(computer, layout.Director(), kLdmDriver).empty());
  EXPECT_EQ(CodeOf([&] { Fdisk::ProduceRaidDevices(computer, layout.Director(), 42); }), 0x101C0Bu);
  // An array the model cannot number fails the whole production.
  EXPECT_EQ(CodeOf([&] { Fdisk::ProduceRaidDevices(computer, layout.Director(), kMdDriver); }), 0x100401u);
}

// --- the entry points over the computer -------------------------------------------------

TEST(DetectionEntryPoints, TheComputerFormsAnswerAsTheDirectorForms) {
  const Layout layout;
  EXPECT_EQ(Fdisk::CollectDeviceSchemeTypes(*layout.computer, kDisk),
            Fdisk::CollectDeviceSchemeTypes(layout.Director(), kDisk));
  EXPECT_EQ(layout.disk->GetSchemeTypes(), Fdisk::CollectDeviceSchemeTypes(layout.Director(), kDisk));
  EXPECT_FALSE(layout.disk->GetSchemeTypes().empty());

  const PS::Portion& volume = layout.Portion(600);
  EXPECT_EQ(Fdisk::FindRawPortions(nullptr, layout.Director(), volume),
            Fdisk::FindRawPortions(*layout.Director().GetLayers(), volume));
  // Volume 600 is followed down both of its branches: through 201 to raw portion 100 and through
  // 301 to raw portion 110.
  EXPECT_EQ(Fdisk::FindRawPortions(nullptr, layout.Director(), volume), (std::list<uint32_t>{100, 110}));
  // The optional predicate decides which raw portions are kept; one that refuses each of them
  // leaves an empty list.
  EXPECT_TRUE(Fdisk::FindRawPortions(nullptr, layout.Director(), volume, [](uint32_t) { return false; }).empty());
}

}  // namespace
