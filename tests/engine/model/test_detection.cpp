// The walks down the links of scheme locations: the raw portion under a
// portion, the raw portions under a volume and the missing-member test.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/detection.h"
#include "tests/fakes/fake_ps_drivers.h"
#include "engine/schemes/ps_director.h"

namespace {

using Fdisk::InternalID;
using Fdisk::SchemeLayers;
namespace PS = Fdisk::PS;

// A dynamic volume with the extents given.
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

constexpr uint32_t kRawDriver = 1, kMbrDriver = 2, kMdDriver = 3, kLdmDriver = 4;
constexpr uint32_t kDisk = 7, kOtherDisk = 8;

void Add(SchemeLayers& layers, uint32_t driver, uint32_t number, PS::Location* location) {
  layers[driver].emplace(number, PS::Portion(InternalID(number), driver, 0, std::unique_ptr<PS::Location>(location)));
}

PS::LdmLocation::Extent LdmExtent(uint32_t diskId) {
  PS::LdmLocation::Extent extent;
  extent.diskId = diskId;
  return extent;
}

PS::MDLocation::Member Member(uint32_t number) {
  PS::MDLocation::Member member;
  member.number = number;
  return member;
}

// Two disks (raw 100 and 110); an MBR on the first with a primary (200),
// an extended chain (201 inside 200, 202 inside 201) and a partition on the
// second disk (210); an md array (300) over 202 and 210; a missing member
// (400); a live md array (500); a dynamic volume (600) over 200 and 210;
// entries whose container is gone (700), that lie nowhere (800), and chains
// that come back on themselves (900 and 901, 902 on itself, 910 into the
// loop); an entry inside the md array (310).
SchemeLayers Layout() {
  SchemeLayers layers;
  Add(layers, kRawDriver, 100, new PS::RawLocation(InternalID(kDisk)));
  Add(layers, kRawDriver, 110, new PS::RawLocation(InternalID(kOtherDisk)));
  Add(layers, kMbrDriver, 200, new PS::PlainLocation(2048, 1000, 100));
  Add(layers, kMbrDriver, 201, new PS::PlainLocation(2048, 500, 200));
  Add(layers, kMbrDriver, 202, new PS::PlainLocation(2048, 100, 201));
  Add(layers, kMbrDriver, 210, new PS::PlainLocation(63, 100, 110));
  Add(layers, kMdDriver, 300, new PS::MDLocation(Common::Guid(), 1, {Member(202), Member(210)}));
  Add(layers, kMbrDriver, 310, new PS::PlainLocation(8, 50, 300));
  Add(layers, kLdmDriver, 400, new PS::MissingLocation(55, 56));
  Add(layers, kMdDriver, 500, new PS::MDLiveLocation());
  Add(layers, kLdmDriver, 600, new TestLdmLocation({LdmExtent(200), LdmExtent(210)}));
  Add(layers, kMbrDriver, 700, new PS::PlainLocation(0, 1, 999));
  Add(layers, kMbrDriver, 800, new PS::DummyLocation());
  Add(layers, kMbrDriver, 900, new PS::PlainLocation(0, 1, 901));
  Add(layers, kMbrDriver, 901, new PS::PlainLocation(0, 1, 900));
  Add(layers, kMbrDriver, 902, new PS::PlainLocation(0, 1, 902));
  Add(layers, kMbrDriver, 910, new PS::PlainLocation(0, 1, 900));
  Add(layers, kMbrDriver, 920, new PS::PlainLocation(0, 1, 500));
  Add(layers, kMbrDriver, 930, new PS::PlainLocation(0, 1, 600));
  return layers;
}

uint32_t CodeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Fdisk::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(MineRawPortion, WalksDownToTheBottomOrFailsWithTheRightCode) {
  const SchemeLayers layers = Layout();
  struct Case {
    uint32_t number;
    uint32_t code;
    uint32_t raw, device;
  };
  const Case cases[] = {
      {100, 0, 100, kDisk},                     // a raw portion is its own bottom
      {200, 0, 100, kDisk},                     // a primary entry
      {202, 0, 100, kDisk},                     // two links up an extended chain
      {210, 0, 110, kOtherDisk},                // the other disk
      {300, 0, 300, 300},                       // an md array is its own device
      {310, 0, 300, 300},                       // an entry inside the array
      {400, 0, 55, 55},                         // a missing member
      {500, 0x100401, 0, 0},                    // live md
      {600, 0x100401, 0, 0},                    // a dynamic volume
      {920, 0x100401, 0, 0},                    // live md further down
      {930, 0x100401, 0, 0},                    // a dynamic volume further down
      {700, 0x101C09, 0, 0},                    // the container is gone
      {800, 0x101C04, 0, 0},                    // lies nowhere
      {12345, 0x101C04, 0, 0},                  // in no layer
      {900, 0x101C04, 0, 0},                    // two containers naming each other
      {902, 0x101C04, 0, 0},                    // a container of itself
      {910, 0x101C04, 0, 0},                    // a chain that runs into a loop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Fdisk::MinedRawPortion mined;
    EXPECT_EQ(c.code, CodeOf([&] { mined = Fdisk::MineRawPortion(layers, c.number); }));
    if (c.code != 0) continue;
    EXPECT_EQ(c.raw, mined.rawPortion);
    EXPECT_EQ(c.device, mined.deviceNumber);
  }
}

TEST(MineRawPortion, ALaterDriverHoldingTheSameNumberOwnsTheContainer) {
  SchemeLayers layers;
  Add(layers, kRawDriver, 100, new PS::RawLocation(InternalID(kDisk)));
  Add(layers, kMbrDriver, 200, new PS::PlainLocation(0, 1, 100));
  // Driver 5 also holds a 100: the index sends the walk there.
  Add(layers, 5, 100, new PS::RawLocation(InternalID(kOtherDisk)));
  const Fdisk::MinedRawPortion mined = Fdisk::MineRawPortion(layers, 200);
  EXPECT_EQ(100u, mined.rawPortion);
  EXPECT_EQ(kOtherDisk, mined.deviceNumber);
}

TEST(FindRawPortions, ListsTheRawPortionsOfEveryLinkThroughTheFilter) {
  const SchemeLayers layers = Layout();
  const Fdisk::RawPortionFilter none;
  const Fdisk::RawPortionFilter rejectAll = [](uint32_t) { return false; };
  const Fdisk::RawPortionFilter firstDisk = [](uint32_t device) { return device == kDisk; };
  const Fdisk::RawPortionFilter missing = [](uint32_t device) { return device == 55; };
  struct Case {
    const char* name;
    uint32_t driver, number;
    const Fdisk::RawPortionFilter& filter;
    std::list<uint32_t> expected;
  };
  const Case cases[] = {
      {"raw", kRawDriver, 100, none, {100}},
      {"raw filtered out", kRawDriver, 110, firstDisk, {}},
      {"entry", kMbrDriver, 202, none, {100}},
      {"entry rejected", kMbrDriver, 202, rejectAll, {}},
      {"md members", kMdDriver, 300, none, {100, 110}},
      {"md members on one disk", kMdDriver, 300, firstDisk, {100}},
      {"ldm extents", kLdmDriver, 600, none, {100, 110}},
      {"ldm rejected", kLdmDriver, 600, rejectAll, {}},
      {"missing", kLdmDriver, 400, none, {56}},
      {"missing accepted", kLdmDriver, 400, missing, {56}},
      {"missing rejected", kLdmDriver, 400, firstDisk, {}},
      {"dummy", kMbrDriver, 800, none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Fdisk::FindRawPortions(layers, layers.at(c.driver).at(c.number), c.filter));
  }
}

TEST(FindRawPortions, KeepsRepeatsAndPassesWalkFailuresOn) {
  SchemeLayers layers = Layout();
  Add(layers, kMdDriver, 320, new PS::MDLocation(Common::Guid(), 1, {Member(200), Member(201), Member(210)}));
  EXPECT_EQ((std::list<uint32_t>{100, 100, 110}), Fdisk::FindRawPortions(layers, layers.at(kMdDriver).at(320)));

  Add(layers, kMdDriver, 330, new PS::MDLocation(Common::Guid(), 1, {Member(200), Member(900)}));
  EXPECT_EQ(0x101C04u, CodeOf([&] { Fdisk::FindRawPortions(layers, layers.at(kMdDriver).at(330)); }));
  EXPECT_EQ(0x100401u, CodeOf([&] { Fdisk::FindRawPortions(layers, layers.at(kMdDriver).at(500)); }));
}

TEST(IsMissingLocation, OnlyAMissingMember) {
  const SchemeLayers layers = Layout();
  struct Case {
    uint32_t driver, number;
    bool missing;
  };
  const Case cases[] = {{kLdmDriver, 400, true}, {kRawDriver, 100, false}, {kMbrDriver, 200, false},
                        {kMdDriver, 300, false}, {kMdDriver, 500, false},  {kLdmDriver, 600, false},
                        {kMbrDriver, 800, false}};
  for (const Case& c : cases)
    EXPECT_EQ(c.missing, Fdisk::IsMissingLocation(layers.at(c.driver).at(c.number).GetLocation())) << c.number;
}

// A driver of one scheme type with the portions given.
class TestDriver : public Fakes::StubPsDriver {
 public:
  TestDriver(uint32_t type, PS::Director::PortionMap portions) : StubPsDriver(type, std::move(portions)) {}
};

constexpr uint32_t kRawType = 1, kMbrType = 2, kGptType = 8, kLdmType = 16, kMdType = 32;

struct DriverPlan {
  uint32_t id, type;
  std::vector<std::pair<uint32_t, PS::Location*>> portions;
};

// Driver numbers go in far from the id the director's own raw driver
// draws, in the plan's order.
constexpr uint32_t kDriverBase = 0x7100000;

void Fill(PS::Director& director, const std::vector<DriverPlan>& drivers) {
  for (const DriverPlan& plan : drivers) {
    const uint32_t id = kDriverBase + plan.id;
    PS::Director::PortionMap portions;
    for (const auto& entry : plan.portions)
      portions.emplace(entry.first,
                       PS::Portion(InternalID(entry.first), id, 0, std::unique_ptr<PS::Location>(entry.second)));
    director.AddDriver(id, std::unique_ptr<PS::Driver>(new TestDriver(plan.type, std::move(portions))));
  }
}

// Raw disks 7 (portion 100) and 8 (110) under driver `rawId`; an MBR under
// driver `mbrId` with 200 and 201 (inside 200) on disk 7 and 210 on disk 8;
// an md array 300 over 200 and 210, a live md array 500 and an entry whose
// container is gone (700) under driver 5; a dynamic volume 600 on 200 under
// driver 6.
void Standard(PS::Director& director, uint32_t rawId, uint32_t mbrId) {
  Fill(director, {{rawId, kRawType, {{100, new PS::RawLocation(InternalID(kDisk))},
                                     {110, new PS::RawLocation(InternalID(kOtherDisk))}}},
                  {mbrId, kMbrType, {{200, new PS::PlainLocation(2048, 1000, 100)},
                                     {201, new PS::PlainLocation(2048, 500, 200)},
                                     {210, new PS::PlainLocation(63, 100, 110)}}}});
}

PS::LdmLocation::Extent OnDevice(uint32_t device, uint32_t diskId) {
  PS::LdmLocation::Extent extent = LdmExtent(diskId);
  extent.device = device;
  return extent;
}

PS::Portion PortionOf(const PS::Director& director, uint32_t number) {
  for (const auto& layer : director.GetLayers()) {
    const auto found = layer.second.find(number);
    if (found != layer.second.end()) return found->second;
  }
  ADD_FAILURE() << number;
  return PS::Portion(0);
}

TEST(SchemeTypesQueue, RunsFromThePortionsSchemeDownInTheDirectorsOrder) {
  struct Case {
    const char* name;
    uint32_t rawId, mbrId, portion, target;
    std::list<uint32_t> queue;
  };
  const Case cases[] = {
      {"raw driver first", 1, 2, 200, kDisk, {kMbrType, kRawType}},
      {"table driver first", 3, 2, 200, kDisk, {kMbrType}},
      {"logical entry", 1, 2, 201, kDisk, {kMbrType}},
      {"md member on disk 8", 1, 2, 300, kOtherDisk, {kMdType, kMbrType, kRawType}},
      {"md member on disk 7", 1, 2, 300, kDisk, {kMdType, kMbrType, kRawType}},
      {"dynamic volume", 1, 2, 600, kDisk, {kLdmType}},
      // Neither a raw portion under a table nor an md member takes the type
      // of what lies on it.
      {"raw portion", 1, 2, 100, kDisk, {kRawType}},
      {"md member", 1, 2, 210, kOtherDisk, {kMbrType, kRawType}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PS::Director director;
    Standard(director, c.rawId, c.mbrId);
    Fill(director, {{5, kMdType, {{300, new PS::MDLocation(Common::Guid(), 1, {Member(200), Member(210)})}}},
                    {6, kLdmType, {{600, new TestLdmLocation({OnDevice(kDisk, 200)})}}}});
    EXPECT_EQ(c.queue, Fdisk::BuildSchemeTypesQueue(director, PortionOf(director, c.portion), c.target));
  }
}

TEST(SchemeTypesQueue, FailsOnALiveArrayOrALinkToNothing) {
  {
    PS::Director director;
    Standard(director, 1, 2);
    Fill(director, {{5, kMdType, {{500, new PS::MDLiveLocation()}}}});
    EXPECT_EQ(0x100401u, CodeOf([&] { Fdisk::BuildSchemeTypesQueue(director, PortionOf(director, 200), kDisk); }));
  }
  {
    PS::Director director;
    Standard(director, 1, 2);
    Fill(director, {{5, kMbrType, {{700, new PS::PlainLocation(0, 1, 999)}}}});
    EXPECT_EQ(0x101C09u, CodeOf([&] { Fdisk::BuildSchemeTypesQueue(director, PortionOf(director, 200), kDisk); }));
  }
}

// Entries of a table share their container in runs: a link to nothing
// anywhere among them still fails every queue, the index's as the plain
// walk's.
TEST(SchemeTypesQueue, ALinkToNothingAmongEntriesOfOneContainerFailsTheQueue) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // number, container
    uint32_t code;
  };
  const Case cases[] = {
      {"after a run on one container", {{700, 100}, {701, 100}, {702, 999}, {703, 100}}, 0x101C09},
      {"a run on a container nobody holds", {{700, 999}, {701, 999}}, 0x101C09},
      {"the container again after another", {{700, 100}, {701, 110}, {702, 100}, {703, 998}}, 0x101C09},
      {"every container held", {{700, 100}, {701, 100}, {702, 110}, {703, 100}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PS::Director director;
    Standard(director, 1, 2);
    DriverPlan plan{5, kMbrType, {}};
    for (const auto& entry : c.entries) plan.portions.emplace_back(entry.first, new PS::PlainLocation(0, 1, entry.second));
    Fill(director, {plan});
    const PS::Portion portion = PortionOf(director, 200);
    std::list<uint32_t> queue;
    EXPECT_EQ(c.code, CodeOf([&] { queue = Fdisk::BuildSchemeTypesQueue(director, portion, kDisk); }));
    if (c.code == 0) EXPECT_EQ((std::list<uint32_t>{kMbrType, kRawType}), queue);
  }
}

// A refresh's index sends a walk down to the container's holder as the
// layers do: of two drivers holding the same number, the later one.
TEST(LayoutIndex, MinesEachPortionToWhereTheLayersMineIt) {
  PS::Director director;
  Fill(director, {{1, kRawType, {{100, new PS::RawLocation(InternalID(kDisk))}}},
                  {2, kMbrType,
                   {{200, new PS::PlainLocation(0, 1, 100)},
                    {210, new PS::PlainLocation(0, 1, 110)},
                    {220, new PS::PlainLocation(0, 1, 120)},
                    {230, new PS::PlainLocation(0, 1, 210)}}},
                  {3, kRawType, {{100, new PS::RawLocation(InternalID(kOtherDisk))}}},
                  {4, kRawType, {{110, new PS::RawLocation(InternalID(kOtherDisk))}}}});
  const Fdisk::LayoutIndex index(director);
  struct Case {
    const char* name;
    uint32_t number, code, raw, device;
  };
  const Case cases[] = {
      {"a container two drivers hold", 200, 0, 100, kOtherDisk},
      {"a container one driver holds", 210, 0, 110, kOtherDisk},
      {"two links down", 230, 0, 110, kOtherDisk},
      {"the later holder itself", 100, 0, 100, kDisk},
      {"a container nobody holds", 220, 0x101C09, 0, 0},
      {"in no layer", 999, 0x101C04, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fdisk::MinedRawPortion byIndex;
    Fdisk::MinedRawPortion byLayers;
    EXPECT_EQ(c.code, CodeOf([&] { byIndex = Fdisk::MineRawPortion(index, c.number); }));
    EXPECT_EQ(c.code, CodeOf([&] { byLayers = Fdisk::MineRawPortion(index.GetLayers(), c.number); }));
    if (c.code != 0) continue;
    EXPECT_EQ(c.raw, byIndex.rawPortion);
    EXPECT_EQ(c.device, byIndex.deviceNumber);
    EXPECT_EQ(byLayers.rawPortion, byIndex.rawPortion);
    EXPECT_EQ(byLayers.deviceNumber, byIndex.deviceNumber);
  }
}

// What the walk for all devices at once gives the device.
std::list<uint32_t> AllAtOnce(const PS::Director& director, uint32_t device) {
  const auto all = Fdisk::CollectSchemeTypesByDevice(director, {kDisk, kOtherDisk, 99, device});
  const auto found = all.find(device);
  return found == all.end() ? std::list<uint32_t>() : found->second;
}

TEST(DeviceSchemeTypes, ListTheOutermostSchemeFirstInOnePass) {
  struct Case {
    const char* name;
    uint32_t gptId;  // 0: no GPT inside the MBR's primary
    uint32_t device;
    std::list<uint32_t> types;
  };
  const Case cases[] = {
      {"mbr on raw", 0, kDisk, {kMbrType, kRawType}},
      {"the other disk", 0, kOtherDisk, {kMbrType, kRawType}},
      {"a device without portions", 0, 99, {}},
      {"gpt inside the mbr", 9, kDisk, {kGptType, kMbrType, kRawType}},
      // Found in one pass: a driver earlier than its container's misses it.
      {"gpt driver before its container's", 4, kDisk, {kMbrType, kRawType}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PS::Director director;
    Standard(director, 1, 5);
    if (c.gptId != 0) Fill(director, {{c.gptId, kGptType, {{250, new PS::PlainLocation(34, 100, 200)}}}});
    EXPECT_EQ(c.types, Fdisk::CollectDeviceSchemeTypes(director, c.device));
    EXPECT_EQ(c.types, AllAtOnce(director, c.device));
  }
}

// Seeded layered layouts: raw portions on three disks, then drivers in a
// shuffled order whose entries sit inside any portion made so far or later
// (a plain entry), over two or three (an md array or a dynamic volume), or
// on a disk directly. The walk for all devices at once gives each device
// what its own walk gives. In the second round an entry now and then takes
// a number an earlier driver holds, and runs of entries share a container,
// as a table's entries do.
TEST(DeviceSchemeTypes, TheWalkForAllDevicesAgreesWithEachDevicesOwnOnSeededLayouts) {
  const uint32_t types[] = {kMbrType, kGptType, kLdmType, kMdType};
  const std::set<uint32_t> devices = {kDisk, kOtherDisk, 9, 99};
  for (const bool metAgain : {false, true})
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    SCOPED_TRACE(metAgain);
    std::mt19937 random(seed);
    const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
    std::vector<uint32_t> made = {100, 110, 120};
    std::vector<DriverPlan> plans = {{1,
                                      kRawType,
                                      {{100, new PS::RawLocation(InternalID(kDisk))},
                                       {110, new PS::RawLocation(InternalID(kOtherDisk))},
                                       {120, new PS::RawLocation(InternalID(9))}}}};
    const size_t driverCount = 2 + pick(5);
    std::vector<uint32_t> ids;
    for (uint32_t id = 2; id < 2 + driverCount; ++id) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), random);
    uint32_t number = 1000;
    for (uint32_t id : ids) {
      DriverPlan plan{id, types[pick(4)], {}};
      const size_t entries = (metAgain ? 4 : 1) + pick(6);
      const uint32_t shared = metAgain ? made[pick(made.size())] : 0;
      std::set<uint32_t> taken;
      for (size_t i = 0; i < entries; ++i) {
        // Now and then a link to an entry made later, or to nothing.
        const auto link = [&]() -> uint32_t {
          if (metAgain && pick(2) == 0) return shared;
          if (pick(8) == 0) return number + 1 + static_cast<uint32_t>(pick(6));
          return made[pick(made.size())];
        };
        PS::Location* location = nullptr;
        switch (pick(5)) {
          case 0:
            location = new PS::MDLocation(Common::Guid(), 1, {Member(link()), Member(link())});
            break;
          case 1:
            location = new TestLdmLocation({LdmExtent(link()), LdmExtent(link()), LdmExtent(link())});
            break;
          case 2:
            location = new PS::RawLocation(InternalID(pick(2) == 0 ? kOtherDisk : 9));
            break;
          default:
            location = new PS::PlainLocation(2048, 100, link());
        }
        if (metAgain && pick(4) == 0) {
          const uint32_t again = made[pick(made.size())];
          if (taken.insert(again).second) {
            plan.portions.emplace_back(again, location);
            continue;
          }
        }
        plan.portions.emplace_back(++number, location);
        taken.insert(number);
        made.push_back(number);
      }
      plans.push_back(std::move(plan));
    }
    PS::Director director;
    Fill(director, plans);
    const auto all = Fdisk::CollectSchemeTypesByDevice(director, devices);
    for (uint32_t device : devices) {
      const auto found = all.find(device);
      EXPECT_EQ(Fdisk::CollectDeviceSchemeTypes(director, device),
                found == all.end() ? std::list<uint32_t>() : found->second)
          << device;
    }
  }
}

// A number a later driver holds again adds the devices of its new links to
// what it brings: entries met after it, in its driver or a later one, count
// for those devices too.
TEST(DeviceSchemeTypes, ANumberMetAgainBringsTheDevicesOfBothRecords) {
  const auto raw = [] {
    return DriverPlan{1,
                      kRawType,
                      {{100, new PS::RawLocation(InternalID(kDisk))}, {110, new PS::RawLocation(InternalID(kOtherDisk))}}};
  };
  const auto mbr = [] { return DriverPlan{2, kMbrType, {{200, new PS::PlainLocation(2048, 100, 100)}}}; };
  struct Case {
    const char* name;
    std::function<std::vector<DriverPlan>()> plans;
  };
  const Case cases[] = {
      {"the next entry links to the number met again",
       [&] {
         return std::vector<DriverPlan>{
             raw(), mbr(),
             {3, kLdmType, {{200, new TestLdmLocation({LdmExtent(110), LdmExtent(200)})},
                            {300, new PS::PlainLocation(8, 50, 200)}}},
             {4, kGptType, {{400, new PS::PlainLocation(34, 10, 300)}}}};
       }},
      {"a later driver links to the number met again",
       [&] {
         return std::vector<DriverPlan>{
             raw(), mbr(),
             {3, kMdType, {{200, new PS::MDLocation(Common::Guid(), 1, {Member(200), Member(110)})}}},
             {4, kGptType, {{400, new PS::PlainLocation(34, 10, 200)}, {410, new PS::PlainLocation(34, 10, 400)}}}};
       }},
      {"met again with no new device",
       [&] {
         return std::vector<DriverPlan>{
             raw(), mbr(), {3, kMbrType, {{200, new PS::PlainLocation(2048, 100, 200)}}},
             {4, kGptType, {{400, new PS::PlainLocation(34, 10, 200)}}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PS::Director director;
    Fill(director, c.plans());
    for (uint32_t device : {kDisk, kOtherDisk, 99u})
      EXPECT_EQ(Fdisk::CollectDeviceSchemeTypes(director, device), AllAtOnce(director, device)) << device;
  }
  // The first case by hand: the volume met again reaches the other disk.
  PS::Director director;
  Fill(director, cases[0].plans());
  EXPECT_EQ((std::list<uint32_t>{kGptType, kLdmType, kRawType}), AllAtOnce(director, kOtherDisk));
}

TEST(DeviceSchemeTypes, ListASchemeAgainOnlyAfterAnotherAndFailOnALiveArray) {
  PS::Director director;
  Standard(director, 1, 2);
  Fill(director, {{3, kMdType, {{300, new PS::MDLocation(Common::Guid(), 1, {Member(200), Member(210)})}}},
                  {4, kMbrType, {{310, new PS::PlainLocation(8, 50, 300)}}}});
  EXPECT_EQ((std::list<uint32_t>{kMbrType, kMdType, kMbrType, kRawType}),
            Fdisk::CollectDeviceSchemeTypes(director, kDisk));
  for (uint32_t device : {kDisk, kOtherDisk, 99u})
    EXPECT_EQ(Fdisk::CollectDeviceSchemeTypes(director, device), AllAtOnce(director, device)) << device;

  Fill(director, {{7, kMdType, {{500, new PS::MDLiveLocation()}}}});
  EXPECT_EQ(0x100401u, CodeOf([&] { Fdisk::CollectDeviceSchemeTypes(director, kDisk); }));
  EXPECT_EQ(0x100401u, CodeOf([&] { AllAtOnce(director, kDisk); }));
}

}  // namespace
