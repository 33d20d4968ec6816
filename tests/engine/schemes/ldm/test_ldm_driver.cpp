// The dynamic-disk driver over generated images: the layer it answers, the
// ids that survive a rescan, group identification, and its copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ldm/ldm_blocks.h"
#include "engine/schemes/ldm/ldm_computer.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_driver_kinds.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/ps_raw_driver.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::LdmComputer;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;
using LdmTest::Scenario;

// Runs the call and gives the code of the engine error it throws, or 0 when it returns normally.
// Exceptions of other types pass through and fail the test.
template <class F>
uint32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const Fdisk::Error& e) {
    return e.Code();
  }
  return 0;
}

// One scenario's disks under a driver, devices and properties from the
// scenario's machine.
struct DriverRig {
  // The driver gets its properties and devices from load instead of from the system. Device ids
  // count from 1, and at() throws for an id the scenario does not have.
  explicit DriverRig(const Scenario& s) : load(s, false) {
    driver.SetPropertySource(&load.properties);
    driver.SetDeviceResolver([this](const PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
  }
  // With force the disks are read again; without it the driver may keep what it has read. Both
  // layers passed in come from the scenario, so repeated calls see the same input.
  const PS::PortionMap& Process(bool force) {
    return driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, force);
  }
  // Portions of the driver's layer by kind.
  std::vector<const PS::LdmLocation*> Volumes() const {
    // The pointers lead into the driver's own portions, so they should not be used after another
    // Process() or a rebuild.
    std::vector<const PS::LdmLocation*> out;
    for (const auto& p : driver.GetPortions())
      if (!p.second.IsFree())
        if (const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) out.push_back(l);
    return out;
  }
  std::vector<uint32_t> FreeIds() const {
    std::vector<uint32_t> out;
    for (const auto& p : driver.GetPortions())
      if (p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) out.push_back(p.first);
    return out;
  }
  std::vector<uint32_t> MissingIds() const {
    std::vector<uint32_t> out;
    for (const auto& p : driver.GetPortions())
      if (dynamic_cast<const PS::MissingLocation*>(&p.second.GetLocation())) out.push_back(p.first);
    return out;
  }

  // Declared before the driver and therefore destroyed after it: the driver holds a pointer to
  // load's properties and a resolver that uses its devices.
  LdmRig::Load load;
  PS::LdmDriver driver;
};

// The images are generated once for all tests of the suite and shared between them, so a test that
// writes has to generate its own set.
class LdmDriverImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ldm-driver");
    for (Scenario s : LdmTest::AllScenarios()) {
      // Just these scenarios are generated. A test that needs another one must add its name here,
      // or S() throws from at().
      if (s.name != "mbr512" && s.name != "missing" && s.name != "twogroups" && s.name != "mbr4k" &&
          s.name != "othercommit")
        continue;
      LdmTest::Generate(s, dir_->Path());
      // Stored after Generate has run on it, so the tests get the scenario in the state in which
      // Generate left it.
      scenarios_[s.name] = s;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const Scenario& S(const std::string& name) { return scenarios_.at(name); }

  static TestSupport::TempDir* dir_;
  static std::map<std::string, Scenario> scenarios_;
};
TestSupport::TempDir* LdmDriverImages::dir_ = nullptr;
std::map<std::string, Scenario> LdmDriverImages::scenarios_;

// Turns a scenario's layout into the number the location reports. Simple and spanned volumes share
// one number, so the driver's layer does not tell these two apart.
uint32_t ExpectedLayout(LdmTest::Layout layout) {
  switch (layout) {
    case LdmTest::Layout::kSimple:
    case LdmTest::Layout::kSpanned: return 3;  // the location keeps 1-3 as 3
    case LdmTest::Layout::kStripe: return 4;
    case LdmTest::Layout::kMirror: return 5;
    case LdmTest::Layout::kRaid5: return 6;
    case LdmTest::Layout::kRaid5Nt4: return 7;
  }
  return 0;
}

TEST_F(LdmDriverImages, EachGroupShowsItsFreeSpaceAndVolumesAndTheTablesOfDynamicDisksGo) {
  for (const char* name : {"mbr512", "mbr4k", "twogroups"}) {
    SCOPED_TRACE(name);
    const Scenario& s = S(name);
    DriverRig rig(s);
    ASSERT_TRUE(rig.load.result.Empty()) << rig.load.result.Code();
    rig.Process(true);
    // Volumes are counted beside the map and not taken from its size, so a GUID used twice would
    // not lower the expected number.
    size_t volumes = 0;
    std::map<std::string, const LdmTest::Volume*> byGuid;
    for (const auto& g : s.groups)
      for (const auto& v : g.volumes) byGuid[v.guid] = &v, ++volumes;
    const auto found = rig.Volumes();
    ASSERT_EQ(found.size(), volumes);
    for (const PS::LdmLocation* l : found) {
      std::string guid = l->GetVolumeGuid().ToString();
      // Both texts are compared in lower case. The cast to unsigned char is needed because tolower
      // is undefined for negative values.
      for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ASSERT_TRUE(byGuid.count(guid)) << guid;
      const LdmTest::Volume& v = *byGuid[guid];
      EXPECT_EQ(l->GetSize(), v.size) << v.name;
      EXPECT_EQ(l->GetLayout(), ExpectedLayout(v.layout)) << v.name;
      EXPECT_EQ(l->GetVolumeState(), 1u) << v.name;
      EXPECT_EQ(l->GetGroupInfo().name.empty(), false);
      // The volume's device counts the sectors of its disks.
      ASSERT_TRUE(l->GetDisk().Lock()) << v.name;
      EXPECT_EQ(l->GetDisk().Lock()->GetSectorSize(), s.disks[0].sectorSize) << v.name;
    }
    // All free space of a group is one portion, however many runs on however many disks it is made
    // of.
    ASSERT_EQ(rig.FreeIds().size(), s.groups.size());
    // The sums are compared because the portions come in the order of their ids, which says
    // nothing about the order of the groups in the scenario.
    uint64_t freeTotal = 0, expectedFree = 0;
    for (uint32_t id : rig.FreeIds()) {
      const auto& l = static_cast<const PS::LdmLocation&>(rig.driver.GetPortions().at(id).GetLocation());
      freeTotal += l.GetSize();
      // Free space on 4096-byte disks counts 4096-byte sectors.
      EXPECT_EQ(l.GetDisk().Lock()->GetSectorSize(), s.disks[0].sectorSize);
      // Free space acts as a disk of its own whose sectors run from 0 to size - 1.
      EXPECT_EQ(l.GetDisk().Lock()->GetMaxAbsSector() + 1, l.GetSize());
    }
    for (const auto& g : s.groups) expectedFree += LdmTest::FreeSectorsOf(s, g);
    EXPECT_EQ(freeTotal, expectedFree);
    // The entries of dynamic MBR disks go; of a dynamic GPT disk only those
    // that are neither the metadata partition nor over the database stay.
    std::map<std::string, bool> keep;
    for (const auto& d : s.disks)
      for (const auto& e : d.entries) {
        // Both ranges are half open, so they overlap when each starts before the other ends. An
        // entry that ends exactly where the database starts does not count.
        const bool overlaps = e.start < d.dbStart + d.dbSize && d.dbStart < e.start + e.size;
        std::string type = e.type;
        for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        keep[d.image + "@" + std::to_string(e.start)] =
            d.table == LdmTest::Table::kGpt && !overlaps && type != "5808c8aa-7e8f-42e0-85d2-e1e90434cfb3";
      }
    for (const auto& p : rig.load.driver->initialHead) {
      const auto extents = p.second.GetLocation().GetExtents();
      ASSERT_EQ(extents.size(), 1u);
      // Image and start sector together name a table entry. The same key is built from the
      // scenario above and from the portion's extent here, whose disk number counts from 1.
      const std::string key = rig.load.images.at(extents.begin()->GetDisk() - 1) + "@" +
                              std::to_string(extents.begin()->GetBegin());
      ASSERT_TRUE(keep.count(key)) << key;
      // Entries that stay must keep the id they had in the head layer, since the lookup goes by
      // that id.
      EXPECT_EQ(rig.driver.GetPortions().count(p.first), keep[key] ? 1u : 0u) << key;
    }
    EXPECT_TRUE(rig.MissingIds().empty());
  }
}

TEST_F(LdmDriverImages, TheStoreRecordNamesEachDynamicDiskWithItsMetadataSectors) {
  for (const char* name : {"mbr512", "twogroups"}) {
    SCOPED_TRACE(name);
    const Scenario& s = S(name);
    DriverRig rig(s);
    rig.Process(true);
    const auto* record = dynamic_cast<const PS::LdmDriver::LdmDriverLocation*>(rig.driver.GetSchemeRecord());
    ASSERT_TRUE(record);
    const auto sectors = record->GetSectors();
    const PS::PortionMap portions = record->GetPortions();
    ASSERT_EQ(portions.size(), s.disks.size());
    ASSERT_EQ(sectors.size(), s.disks.size());
    for (const auto& entry : sectors) {
      // Picks the disk number out of a raw location. The using line keeps the other overloads
      // visible, which the override would hide. For a location of another kind id stays 0, and the
      // assertion below catches that.
      struct RawId : PS::LocationVisitor {
        using PS::LocationVisitor::Visit;
        void Visit(const PS::RawLocation& l) override { id = l.GetDiskId().GetNumber(); }
        uint32_t id = 0;
      } raw;
      portions.at(entry.first).GetLocation().Accept(raw);
      ASSERT_NE(raw.id, 0u);
      const LdmTest::Disk& d = s.disks.at(raw.id - 1);
      const bool mbr = d.table == LdmTest::Table::kMbr;
      // An MBR disk has one sector more than its database, the header copy in sector 6, and it
      // stands first in the list.
      ASSERT_EQ(entry.second.size(), d.dbSize + (mbr ? 1 : 0));
      if (mbr) EXPECT_EQ(entry.second.front(), 6u);
      EXPECT_EQ(entry.second.back(), d.dbStart + d.dbSize - 1);
    }
  }
}

TEST_F(LdmDriverImages, TheFreeSpaceDeviceReadsAndWritesTheDisksFreeRuns) {
  // A copy of the images: this test writes.
  TestSupport::TempDir dir("ldm-free-io");
  Scenario s = S("mbr4k");
  // Generate runs again on this copy of the scenario, so the writes below land in the new
  // directory and not in the shared images.
  LdmTest::Generate(s, dir.Path());
  LdmRig::Load load(s, false, true);
  PS::LdmDriver driver;
  driver.SetPropertySource(&load.properties);
  driver.SetDeviceResolver([&](const PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
  driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, true);
  uint32_t freeId = 0;
  for (const auto& p : driver.GetPortions())
    if (p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) freeId = p.first;
  ASSERT_NE(freeId, 0u);
  const auto& l = static_cast<const PS::LdmLocation&>(driver.GetPortions().at(freeId).GetLocation());
  // The location's reference is weak; the locked one keeps the device alive for the whole loop.
  const WiseObject<Fdisk::SimpleDisk> d = l.GetDisk().Lock();
  ASSERT_TRUE(d);
  const uint32_t ss = s.disks[0].sectorSize;
  ASSERT_EQ(d->GetSectorSize(), ss);
  // One sector at the start of each run: it lands at the run's start on
  // the run's own image.
  for (const auto& entry : l.GetExtentMap()) {
    const PS::LdmLocation::Extent& run = entry.second;
    // The fill byte depends on the run, 0x40 plus its key, so data written to the wrong run would
    // be noticed.
    std::vector<uint8_t> pattern(ss, static_cast<uint8_t>(0x40 + entry.first));
    // run.wide is the position on the free-space device and run.start the position on the real
    // disk. The write uses the first, the check of the image the second.
    ASSERT_EQ(d->IoOp(Fdisk::DiskOp::Write, run.wide, pattern.data(), 1).Code(), 0u);
    // The flush comes before the image file is read back by another way, which would not see data
    // still held by the device.
    ASSERT_EQ(d->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), 0u);
    std::vector<uint8_t> back(ss);
    ASSERT_EQ(d->IoOp(Fdisk::DiskOp::Read, run.wide, back.data(), 1).Code(), 0u);
    EXPECT_EQ(back, pattern);
    const std::string image = LdmRig::FileBytes(load.images.at(run.device - 1));
    // The file is addressed in bytes, so the run's start is multiplied by the sector size of 4096.
    EXPECT_EQ(image.substr(run.start * ss, ss), std::string(pattern.begin(), pattern.end())) << entry.first;
  }
}

// A disk that the group's database names but that is not there still needs something to stand for
// it. One number serves as its disk id, its raw portion id and the id of its portion, and the
// lookups in both directions must agree on it.
TEST_F(LdmDriverImages, AMissingDiskIsAMissingPortionWithAPlaceholderUnderItsOwnId) {
  DriverRig rig(S("missing"));
  rig.Process(true);
  const auto missing = rig.MissingIds();
  ASSERT_EQ(missing.size(), 1u);
  const auto& l = static_cast<const PS::MissingLocation&>(rig.driver.GetPortions().at(missing[0]).GetLocation());
  EXPECT_EQ(l.GetDiskId(), missing[0]);
  EXPECT_EQ(l.GetRawPortionId(), missing[0]);
  EXPECT_EQ(rig.driver.GetDiskIdOfPortion(missing[0]), missing[0]);
  EXPECT_EQ(rig.driver.GetPortionIdOfDisk(missing[0]), missing[0]);
  const auto weak = rig.driver.GetWeakObjects();
  ASSERT_EQ(weak.size(), 1u);
  // The placeholder is handed out as a weak object under that same number.
  EXPECT_EQ(weak.front().Lock()->GetId().GetNumber(), missing[0]);
  // The missing disk's GUID is the one the group's database names.
  std::set<std::string> absent;
  for (const auto& d : S("missing").disks)
    if (!d.present) absent.insert(d.guid);
  std::string guid = l.GetDiskGuid().ToString();
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(absent.count(guid), 1u);
  // A disk whose metadata is damaged has a missing portion and no placeholder.
  for (const WiseObject<LdmDisk>& d : rig.driver.GetLdmComputer()->GetDisks())
    if (d->kind == LdmDisk::kDynamic) {
      // Changed in memory and for one disk only, hence the break. RebuildPortions() then works
      // from the computer as it stands, without reading the images again, which would set the kind
      // anew.
      d->kind = LdmDisk::kCorrupted;
      break;
    }
  rig.driver.RebuildPortions();
  EXPECT_EQ(rig.MissingIds().size(), 2u);
  // There is a second missing portion now but still one placeholder, because the damaged disk
  // itself is present.
  EXPECT_EQ(rig.driver.GetWeakObjects().size(), 1u);
}

// Ids are what callers hold between scans, so after a forced scan, which builds new objects, the
// groups, volumes, free space and missing disks must come back under their old numbers.
TEST_F(LdmDriverImages, RescansKeepTheIdsOfGroupsVolumesFreeSpaceAndMissingDisks) {
  for (const char* name : {"missing", "twogroups"}) {
    SCOPED_TRACE(name);
    DriverRig rig(S(name));
    rig.Process(true);
    auto ids = [&] {
      std::set<uint32_t> out;
      for (const auto& p : rig.driver.GetPortions()) out.insert(p.first);
      // The top bit keeps group ids apart from portion ids in the one set, so that equal numbers
      // of the two kinds do not hide each other.
      for (const auto& g : rig.driver.GetLdmComputer()->GetDiskGroups()) out.insert(g->GetId().GetNumber() | 0x80000000u);
      return out;
    };
    const std::set<uint32_t> first = ids();
    const WiseObject<LdmComputer> snapshot = rig.driver.GetSnapshot();
    rig.Process(true);
    EXPECT_EQ(ids(), first);
    // A different object proves that the scan really ran; equal ids alone would also result from
    // doing nothing.
    EXPECT_NE(rig.driver.GetSnapshot().get(), snapshot.get());
    // Without force nothing is read again and the snapshot stays.
    const WiseObject<LdmComputer> second = rig.driver.GetSnapshot();
    rig.Process(false);
    EXPECT_EQ(rig.driver.GetSnapshot().get(), second.get());
    EXPECT_EQ(ids(), first);
  }
}

TEST_F(LdmDriverImages, AGroupKeepsItsIdWhenItsGuidChangesButTwoGroupsOfOneGuidDoNotSwap) {
  DriverRig rig(S("twogroups"));
  rig.Process(true);
  WiseObject<LdmComputer> c = rig.driver.GetLdmComputer();
  std::map<std::string, uint32_t> before;
  for (const auto& g : c->GetDiskGroups()) before[g->groupName] = g->GetId().GetNumber();
  // Same disks, another GUID: containment keeps the id.
  c->RememberIds();
  for (const auto& g : c->GetDiskGroups()) g->SetId(InternalID(Fdisk::NewInternalID()));
  const auto groups = c->GetDiskGroups();
  std::strcpy(groups[0]->groupId, "11111111-2222-3333-4444-555555555555");
  c->RestoreIds();
  // The group names were not touched, so they serve as the key to the id each group had at first.
  for (const auto& g : c->GetDiskGroups()) EXPECT_EQ(g->GetId().GetNumber(), before[g->groupName]);
  // One GUID, disjoint disks: neither takes the other's id.
  std::strcpy(groups[1]->groupId, groups[0]->groupId);
  c->RememberIds();
  // The names are swapped to show that they take no part in the matching.
  std::swap(groups[0]->groupName, groups[1]->groupName);
  for (const auto& g : c->GetDiskGroups()) g->SetId(InternalID(Fdisk::NewInternalID()));
  c->RestoreIds();
  // Because of the swap, groups[1] now bears the first name of groups[0]. The line therefore says
  // that groups[0] has its own old id back, and the next one says the same of groups[1].
  EXPECT_EQ(groups[0]->GetId().GetNumber(), before[groups[1]->groupName]);
  EXPECT_EQ(groups[1]->GetId().GetNumber(), before[groups[0]->groupName]);
}

// A signature is a group GUID and the set of its disks' GUIDs. With equal GUIDs the sets must
// share a disk; with different GUIDs one set must contain the other. An empty set shares nothing
// but is contained in every set, so it fails the first rule and passes the second.
TEST(LdmGroupSignature, MatchingTable) {
  using Fdisk::LdmGroupSignature;
  // Makes a GUID that differs from the others in its first byte.
  auto g = [](uint8_t n) {
    Fdisk::LdmGuidBytes b{};
    b[0] = n;
    return b;
  };
  struct Case {
    LdmGroupSignature a, b;
    bool match;
  };
  const Case cases[] = {
      {{g(1), {g(10), g(11)}}, {g(1), {g(11), g(12)}}, true},   // one GUID, a shared disk
      {{g(1), {g(10)}}, {g(1), {g(11)}}, false},                // one GUID, disjoint disks
      {{g(1), {}}, {g(1), {g(11)}}, false},                     // every disk missing, same GUID
      {{g(1), {g(10), g(11)}}, {g(2), {g(10), g(11)}}, true},   // new GUID, same disks
      {{g(1), {g(10)}}, {g(2), {g(10), g(11)}}, true},          // new GUID, contained
      {{g(1), {g(10), g(12)}}, {g(2), {g(10), g(11)}}, false},  // new GUID, overlap only
      {{g(1), {}}, {g(2), {g(11)}}, true},                      // every disk missing, other GUID
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Matches(c.b), c.match) << &c - cases;
    // Matching must not depend on which side is asked. The pointer difference prints the index of
    // the failing case.
    EXPECT_EQ(c.b.Matches(c.a), c.match) << &c - cases;
  }
}

// Changes the VMDB the group holds in memory. Descriptions made afterwards see the new stamp, with
// no rescan in between.
void SetStamp(const LdmDgAccess& g, uint64_t stamp) {
  Common::PutBE64(g.GetPrimaryVmdb()->bytes + Fdisk::Ldm::Vmdb::kTimestamp, stamp);
}

// The commit id is stored twice, and both are set so that the two keep agreeing.
void SetCommit(const LdmDgAccess& g, uint64_t commit) {
  Common::PutBE64(g.GetPrimaryVmdb()->bytes + Fdisk::Ldm::Vmdb::kCommitId, commit);
  Common::PutBE64(g.GetPrimaryVmdb()->bytes + Fdisk::Ldm::Vmdb::kCommitId2, commit);
}

// When two groups share a GUID, the newer one is described by the GUID alone and the other also by
// the GUID of its primary disk. Each check makes a description and then looks the group up by it,
// because the two directions must follow the same rule.
TEST_F(LdmDriverImages, GroupsOfOneGuidAreToldApartByStampAndPrimaryDisk) {
  DriverRig rig(S("twogroups"));
  rig.Process(true);
  WiseObject<LdmComputer> c = rig.driver.GetLdmComputer();
  auto groups = c->GetDiskGroups();
  ASSERT_EQ(groups.size(), 2u);
  // Makes two unrelated groups look like two instances of one group.
  std::strcpy(groups[1]->groupId, groups[0]->groupId);
  const WiseObject<LdmDgAccess> older = groups[0], newer = groups[1];
  SetStamp(*older, 5);
  SetStamp(*newer, 7);
  auto info = [&](const WiseObject<LdmDgAccess>& g) { return c->MakeGroupInfo(g); };
  // Stamp 7 beats stamp 5, so the newer group keeps the plain description.
  EXPECT_FALSE(info(newer).hasSecondGuid);
  EXPECT_TRUE(info(older).hasSecondGuid);
  // The extra GUID is that of the group's own primary disk, which the other instance does not
  // have.
  EXPECT_EQ(info(older).secondGuid, older->GetPrimaryDisk()->GetDiskGuid());
  EXPECT_EQ(c->FindGroup(info(newer)), newer);
  EXPECT_EQ(c->FindGroup(info(older)), older);
  // The disks map names every disk of the group.
  EXPECT_EQ(info(older).guids.size(), 1u);

  // The newer one's primary disk offline: it is pinned, the older one is not.
  (void)newer->GetPrimaryDisk()->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), true);
  // With its primary disk offline the newer group no longer gets the plain description, although
  // its stamp is still the higher one. The plain description goes to the older group instead, so
  // the two still differ.
  EXPECT_TRUE(info(newer).hasSecondGuid);
  EXPECT_EQ(info(newer).finalFlag, 1u);
  EXPECT_FALSE(info(older).hasSecondGuid);
  EXPECT_EQ(c->FindGroup(info(newer)), newer);
  EXPECT_EQ(c->FindGroup(info(older)), older);
  (void)newer->GetPrimaryDisk()->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), false);

  // Equal stamps: the larger stored commit id is the newer instance; with
  // equal commit ids too both claim the plain description.
  SetStamp(*older, 7);
  SetCommit(*older, 0x50);
  SetCommit(*newer, 0x51);
  // The stamps are equal at 7 now, so 0x50 against 0x51 decides.
  EXPECT_TRUE(info(older).hasSecondGuid);
  EXPECT_FALSE(info(newer).hasSecondGuid);
  EXPECT_EQ(c->FindGroup(info(newer)), newer);
  EXPECT_EQ(c->FindGroup(info(older)), older);
  // The running counter of requests in memory does not swap them.
  older->commitCounter = 0x1000;
  EXPECT_TRUE(info(older).hasSecondGuid);
  SetCommit(*older, 0x51);
  EXPECT_FALSE(info(older).hasSecondGuid);
  // With stamps and commit ids equal nothing tells the two apart. The lookup throws instead of
  // returning whichever group comes first.
  EXPECT_EQ(CodeOf([&] { c->FindGroupByGuid(LdmComputer::GroupGuid(*older)); }), 0x10047Fu);
  EXPECT_EQ(CodeOf([&] { c->FindGroup(info(older)); }), 0x10047Fu);

  // A description by disk whose primary disk has gone finds nothing.
  SetStamp(*older, 5);
  const PS::LdmLocation::GroupInfo pinned = info(older);
  // The description was made while the disk still had its old id. Changing the id makes that
  // description point at a disk no group has.
  std::strcpy(older->GetPrimaryDisk()->diskId, "99999999-9999-9999-9999-999999999999");
  // The answer is empty, and the other group of the same GUID is not offered in its place.
  EXPECT_FALSE(c->FindGroup(pinned));
}

// A replica whose VMDB has another commit id but the same time stamp is
// read as a second instance of the group, each missing the other's disk.
// Every portion of both must have its own id and name a group that is
// found again; the two descriptions must differ, or nothing can tell the
// instances apart.
TEST_F(LdmDriverImages, AReplicaOfAnotherCommitIsASecondInstanceWhosePortionsAllHaveTheirOwnIds) {
  const Scenario& s = S("othercommit");
  DriverRig rig(s);
  ASSERT_TRUE(rig.load.result.Empty()) << rig.load.result.Code();
  rig.Process(true);
  const WiseObject<LdmComputer> c = rig.driver.GetLdmComputer();
  const auto groups = c->GetDiskGroups();
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(LdmComputer::GroupGuid(*groups[0]), LdmComputer::GroupGuid(*groups[1]));
  const PS::LdmLocation::GroupInfo a = c->MakeGroupInfo(groups[0]), b = c->MakeGroupInfo(groups[1]);
  // Exactly one of the two carries the second GUID, whichever of them it is.
  EXPECT_NE(a.hasSecondGuid, b.hasSecondGuid);
  EXPECT_EQ(c->FindGroup(a), groups[0]);
  EXPECT_EQ(c->FindGroup(b), groups[1]);

  // What one group contributes to the layer: its free portions, its volumes and its missing disks.
  struct Seen {
    uint32_t free = 0, volumes = 0, missing = 0;
  };
  // Goes through the driver's layer once, counts the portions of each group and collects their
  // ids. Along the way each portion's description must lead back to the very group whose number it
  // states.
  auto walk = [&] {
    std::map<uint32_t, Seen> byGroup;
    std::set<uint32_t> ids;
    for (const auto& p : rig.driver.GetPortions()) {
      PS::LdmLocation::GroupInfo info;
      if (const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) {
        info = l->GetGroupInfo();
        // Both branches of the conditional are counters in the map, so the increment applies to
        // the chosen one.
        ++(p.second.IsFree() ? byGroup[info.groupNumber].free : byGroup[info.groupNumber].volumes);
      } else if (const auto* m = dynamic_cast<const PS::MissingLocation*>(&p.second.GetLocation())) {
        info = m->GetGroupInfo();
        ++byGroup[info.groupNumber].missing;
      } else {
        // Portions that belong to no group, such as entries kept from the partition tables, are
        // passed over.
        continue;
      }
      EXPECT_EQ(p.second.GetId().GetNumber(), p.first);
      EXPECT_TRUE(ids.insert(p.first).second) << p.first;
      const WiseObject<LdmDgAccess> found = c->FindGroup(info);
      EXPECT_TRUE(found) << p.first;
      if (found) EXPECT_EQ(found->GetId().GetNumber(), info.groupNumber) << p.first;
    }
    return std::make_pair(byGroup, ids);
  };
  const auto first = walk();
  ASSERT_EQ(first.first.size(), 2u);
  for (const auto& g : first.first) {
    EXPECT_EQ(g.second.free, 1u) << g.first;
    // Each instance shows all volumes of the group, so every volume is in the layer twice, under
    // different ids and group descriptions.
    EXPECT_EQ(g.second.volumes, s.groups[0].volumes.size()) << g.first;
    EXPECT_EQ(g.second.missing, 1u) << g.first;
  }
  // Each instance keeps its ids over a rescan.
  rig.Process(true);
  // Just the sets of ids are compared here, but walk() repeats its own checks on the new portions,
  // looking them up in the computer fetched before the rescan.
  EXPECT_EQ(walk().second, first.second);
}

// The description and the lookup by disk both depend on the primary disk. Without one they throw
// before they use it.
TEST_F(LdmDriverImages, AGroupWithoutPrimaryDiskAnswersInternalErrorWithoutReadingAVmdb) {
  DriverRig rig(S("twogroups"));
  rig.Process(true);
  WiseObject<LdmComputer> c = rig.driver.GetLdmComputer();
  const WiseObject<LdmDgAccess> g = c->GetDiskGroups()[0];
  g->SetPrimaryDisk(WiseObject<LdmDisk>());
  EXPECT_EQ(CodeOf([&] { c->MakeGroupInfo(g); }), 0x10047Fu);
  EXPECT_EQ(CodeOf([&] { c->FindGroupByDisk(LdmComputer::GroupGuid(*g), {}); }), 0x10047Fu);
}

// Disks are copied before groups, because a group's copy finds its members in the target computer
// by id. The copies have the ids of their sources but are separate objects.
TEST_F(LdmDriverImages, AComputerCopyHoldsCopiesUnderTheSameIdsAndAGroupNeedsItsDisksFirst) {
  DriverRig rig(S("mbr512"));
  rig.Process(true);
  const WiseObject<LdmComputer> source = rig.driver.GetLdmComputer();
  const WiseObject<LdmComputer> copy = source->Clone();
  auto ids = [](const WiseObject<LdmComputer>& c) {
    std::vector<uint32_t> out;
    for (const auto& d : c->GetDisks()) out.push_back(d->GetId().GetNumber());
    for (const auto& g : c->GetDiskGroups()) out.push_back(g->GetId().GetNumber());
    return out;
  };
  EXPECT_EQ(ids(copy), ids(source));
  const WiseObject<LdmDgAccess> g = source->GetDiskGroups()[0], cg = copy->GetDiskGroups()[0];
  size_t n = 0;
  // Walks the two chains in step. The loop goes on while either has a member and the assertion
  // requires both, so chains of different length fail the test.
  for (WiseObject<LdmDisk> d = cg->GetDisks(), s = g->GetDisks(); d || s; d = d->GetNextDisk(), s = s->GetNextDisk(), ++n) {
    ASSERT_TRUE(d && s);
    EXPECT_EQ(d->GetId(), s->GetId());
    // The member must be the target computer's own disk, not a second copy of it and not the
    // source's.
    EXPECT_EQ(d, copy->FindDisk(d->GetId().GetNumber()));
    EXPECT_NE(d, s);
  }
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(cg->GetPrimaryDisk()->diskRecordId, g->GetPrimaryDisk()->diskRecordId);
  // The primary disk has to be translated in the same way; a copied reference would still lead to
  // the source.
  EXPECT_EQ(cg->GetPrimaryDisk(), copy->FindDisk(g->GetPrimaryDisk()->GetId().GetNumber()));
  // Before its disks are in the target, a group cannot be copied.
  const WiseObject<LdmComputer> empty = Fdisk::MakeWise<LdmComputer>();
  EXPECT_EQ(CodeOf([&] { LdmComputer::CloneGroup(*g, empty); }), 0x10047Fu);
}

// If each member owned the next one, freeing the first would free the rest through nested
// destructor calls, and 100000 of them could exhaust the stack. Clear() has to take the chain
// apart step by step.
TEST(LdmComputerChains, NewMembersGoFirstAndClearingAHugeChainDoesNotRecurse) {
  const WiseObject<LdmComputer> c = Fdisk::MakeWise<LdmComputer>();
  std::vector<uint32_t> added;
  for (int i = 0; i < 3; ++i) {
    WiseObject<LdmDisk> d = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(), Fdisk::WeakObject<Fdisk::LdmDriverSide>());
    c->AddDisk(d);
    // The expected order is built in reverse, as a new disk goes to the front of the chain.
    added.insert(added.begin(), d->GetId().GetNumber());
  }
  std::vector<uint32_t> order;
  for (const auto& d : c->GetDisks()) order.push_back(d->GetId().GetNumber());
  EXPECT_EQ(order, added);
  for (int i = 0; i < 100000; ++i) {
    c->AddDisk(Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(), Fdisk::WeakObject<Fdisk::LdmDriverSide>()));
    // The group refers to its computer weakly; an owning reference would form a cycle in which
    // neither is freed.
    c->AddGroup(Fdisk::MakeWise<LdmDgAccess>("G", Fdisk::WeakObject<Fdisk::LdmDriverSide>(WiseObject<Fdisk::LdmDriverSide>(c))));
  }
  EXPECT_FALSE(c->HasNoGroups());
  // Every disk of the long chain is found by id, through the index.
  const std::vector<WiseObject<LdmDisk>> all = c->GetDisks();
  for (const auto& d : all) ASSERT_EQ(c->FindDisk(d->GetId().GetNumber()), d);
  // An id changed behind the computer's back is found under the new id
  // only, and a disk taken off the chain no longer.
  const WiseObject<LdmDisk> moved = all[5];
  const uint32_t oldId = moved->GetId().GetNumber();
  const uint32_t newId = Fdisk::NewInternalID().GetNumber();
  // The id is set on the disk itself, so the computer is not told. A lookup must not trust an
  // index entry whose disk has another id by now, and it must still find the disk under its new
  // one.
  moved->SetId(InternalID(newId));
  EXPECT_FALSE(c->FindDisk(oldId));
  EXPECT_EQ(c->FindDisk(newId), moved);
  const WiseObject<LdmDisk> first = all[0];
  c->AddGroup(Fdisk::MakeWise<LdmDgAccess>(*first));
  // Index 0 is the group just added, because groups are put at the front too. The disk is thus a
  // member of a group when it is removed.
  c->GetDiskGroups()[0]->AddDisk(first);
  c->RemoveDisk(first);
  EXPECT_FALSE(c->FindDisk(first->GetId().GetNumber()));
  c->Clear();
  EXPECT_TRUE(c->HasNoGroups());
  EXPECT_TRUE(c->GetDisks().empty());
  // The index has to be emptied with the chains, or a cleared computer would still hand out disks.
  EXPECT_FALSE(c->FindDisk(newId));
}

// The driver object.

TEST(LdmDriverObject, ANewDriverAndItsCopies) {
  PS::LdmDriver driver(0);
  EXPECT_EQ(driver.GetType(), PS::Type::kLdm);
  EXPECT_TRUE(driver.GetPortions().empty());
  EXPECT_FALSE(driver.HasRestrictedChanges());
  EXPECT_FALSE(driver.IsModified());
  EXPECT_TRUE(driver.AppliesChangesItself());
  EXPECT_TRUE(driver.GetWeakObjects().empty());
  // With nothing to write Store() succeeds, whereas Reset() answers with an error even on a new
  // driver.
  EXPECT_TRUE(driver.Store().Empty());
  EXPECT_EQ(driver.Reset().Code(), 0x100401u);

  driver.MarkRestricted();
  driver.MarkUnstored();
  // A copy takes over the modified mark but not the restricted one. It is virtual although its
  // source was made with 0, and it has its own computer, so changes to one do not show in the
  // other.
  const std::unique_ptr<PS::Driver> copy = driver.Clone();
  auto* ldm = dynamic_cast<PS::LdmDriver*>(copy.get());
  ASSERT_TRUE(ldm);
  EXPECT_TRUE(ldm->IsModified());
  EXPECT_FALSE(ldm->HasRestrictedChanges());
  EXPECT_EQ(ldm->IsVirtual(), 1u);
  EXPECT_NE(ldm->GetLdmComputer().get(), driver.GetLdmComputer().get());

  for (uint32_t way = 0; way <= 8; ++way) {
    driver.SetWay(way);
    // Ways 7 and 8 hand the work to a service; with the other ways from 0 to 8 the driver applies
    // the changes itself.
    EXPECT_EQ(driver.AppliesChangesItself(), way != 7 && way != 8) << way;
  }
}

TEST(LdmDriverObject, TheFactoryMakesTheDynamicDiskDriverBesideTheOthers) {
  const PS::DriversFactory::DriverMakers makers = PS::DriversFactory::StandardDriverMakers();
  struct Case {
    PS::Type type;
    bool ldm;
  };
  for (const Case& c : {Case{PS::Type::kRaw, false}, Case{PS::Type::kMbr, false}, Case{PS::Type::kGpt, false},
                        Case{PS::Type::kApple, false}, Case{PS::Type::kMD, false}, Case{PS::Type::kLdm, true}}) {
    ASSERT_TRUE(makers.count(c.type)) << static_cast<uint32_t>(c.type);
    const std::unique_ptr<PS::Driver> driver = makers.at(c.type)(0);
    EXPECT_EQ(driver->GetType(), c.type);
    // The cast gives null for every other type, so this also shows that no other maker returns the
    // dynamic-disk driver.
    EXPECT_EQ(dynamic_cast<PS::LdmDriver*>(driver.get()) != nullptr, c.ldm);
  }
  // The mode word of a copy's factory makes a virtual driver.
  const std::unique_ptr<PS::Driver> virtualDriver = makers.at(PS::Type::kLdm)(1);
  EXPECT_EQ(static_cast<PS::LdmDriver&>(*virtualDriver).IsVirtual(), 1u);
}

TEST_F(LdmDriverImages, ACopyOfTheDriverShowsTheSameLayerAndTheImagesStayUnchanged) {
  const Scenario& s = S("missing");
  // The bytes of the present images are taken before the driver runs. Missing disks have no image
  // to read, so both loops skip them and the index i stays in step.
  std::vector<std::string> before;
  for (const auto& d : s.disks)
    if (d.present) before.push_back(LdmRig::FileBytes(d.image));
  DriverRig rig(s);
  rig.Process(true);
  const std::unique_ptr<PS::Driver> copy = rig.driver.Clone();
  std::set<uint32_t> a, b;
  for (const auto& p : rig.driver.GetPortions()) a.insert(p.first);
  for (const auto& p : copy->GetPortions()) b.insert(p.first);
  // The ids are compared, not the objects: callers may use an id from the original with the copy.
  EXPECT_EQ(a, b);
  EXPECT_EQ(copy->GetWeakObjects().size(), 1u);
  size_t i = 0;
  for (const auto& d : s.disks)
    if (d.present) EXPECT_EQ(LdmRig::FileBytes(d.image), before[i++]) << d.image;
}

// A basic disk: every table entry stays and nothing else appears.
TEST(LdmDriverBasic, AComputerWithoutDynamicDisksShowsExactlyItsHeadLayer) {
  TestSupport::TempDir dir("ldm-basic");
  const std::string path = dir.Path() + "/basic.img";
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file is extended to 8 MiB of zeros, the 16384 sectors of 512 bytes that the raw location
    // below states.
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    uint8_t mbr[512] = {};
    // The first partition entry starts at byte 446 of an MBR. Its type is at offset 4, its start
    // sector at 8 and its sector count at 12, both little-endian.
    uint8_t* e = mbr + 446;
    e[4] = 0x83;
    Common::PutLE32(e + 8, 2048);
    Common::PutLE32(e + 12, 8192);
    // Without these two closing bytes the sector does not count as an MBR.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(::pwrite(fd, mbr, sizeof mbr, 0), static_cast<ssize_t>(sizeof mbr));
    ::close(fd);
  }
  TestSupport::FileSimpleDisk::Options options;
  WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(path, options));
  PS::PortionMap raw, head;
  raw.emplace(11, PS::Portion(InternalID(), 1, 0,
                              std::unique_ptr<PS::Portion::Location>(new PS::RawLocation(InternalID(1), 16384))));
  // Repeats by hand what the table on the disk says, start 2048 and 8192 sectors, since no table
  // is parsed in this test. The 11 is the key of the raw portion it lies on.
  head.emplace(100, PS::Portion(InternalID(), 2, 0,
                                std::unique_ptr<PS::Portion::Location>(new PS::MbrLocation(
                                    Fdisk::Platform::DiskRange(1, 2048, 8192), 11, 8192, 2048, 0x83, 1,
                                    Fdisk::WeakObject<Fdisk::SimpleDisk>(device), 0, 0, 0))));
  Fakes::FakeLdmPropertySource properties;
  PS::LdmDriver driver;
  driver.SetPropertySource(&properties);
  driver.SetDeviceResolver([&](const PS::Portion&, uint32_t) { return device; });
  const PS::PortionMap& out = driver.ProcessDisks(raw, head, true);
  ASSERT_EQ(out.size(), 1u);
  // Compared as a whole, so a changed field would be noticed as well as a lost entry.
  EXPECT_TRUE(out.begin()->second.IsEqual(head.begin()->second));
  EXPECT_EQ(out.begin()->first, 100u);
}

}  // namespace

namespace {

// The platform features for one test, reset when it ends.
struct FeaturesScope {
  explicit FeaturesScope(uint32_t features) { Fdisk::SetLdmPlatformFeaturesForTest(&features); }
  // Runs also when a failed ASSERT leaves the test early, so the setting does not reach the next
  // test.
  ~FeaturesScope() { Fdisk::SetLdmPlatformFeaturesForTest(nullptr); }
};

// ProposeWay() decides from the features, the group and the permissions in the query alone;
// ChooseWay() also looks at which service is attached. The two are tested in that order, for a
// real and a virtual driver.
TEST(LdmDriverWays, TheWayFollowsFeaturesGroupsAndServicesAsATable) {
  PS::LdmDriver real(0);
  PS::LdmDriver virt(1);
  // Makes a group that has no disks. That is enough here, as the choice looks at the flag and not
  // at the contents.
  auto group = [&](PS::LdmDriver& d, bool primary) {
    WiseObject<LdmDgAccess> g = Fdisk::MakeWise<LdmDgAccess>(
        "G", Fdisk::WeakObject<Fdisk::LdmDriverSide>(WiseObject<Fdisk::LdmDriverSide>(d.GetLdmComputer())));
    g->groupFlag = primary ? 1 : 0;
    return g;
  };
  enum Target { kNone, kPrimary, kOther };
  struct Case {
    uint32_t features;
    Target target;
    bool serviceAllowed, newGroupAllowed;
    uint32_t realWay, virtualWay;  // ProposeWay
  };
  // The virtual driver never proposes a service: it answers 3 where the real one answers 5, 7 or
  // 8, and 4 where the real one answers 0.
  const Case cases[] = {
      {0, kPrimary, true, true, 5, 3},      // this platform: always raw
      {0, kOther, false, false, 5, 3},
      {0x10, kOther, true, false, 0, 4},    // a non-primary group: restricted
      {0x20, kOther, true, false, 0, 4},
      {0x20, kPrimary, true, false, 8, 3},  // VDS for the primary group
      {0x10, kPrimary, true, false, 7, 3},  // DM without VDS
      {0x20, kPrimary, false, false, 0, 4}, // the request may not use a service
      {0x30, kNone, true, false, 5, 3},     // no target, no new group
      {0x30, kNone, true, true, 8, 3},      // no target, a new group may be made
  };
  for (const Case& c : cases) {
    FeaturesScope scope(c.features);
    for (PS::LdmDriver* d : {&real, &virt}) {
      Fdisk::LdmWayQuery q;
      q.serviceAllowed = c.serviceAllowed;
      q.newGroupAllowed = c.newGroupAllowed;
      // Without a target the query's group stays empty, and newGroupAllowed then decides.
      if (c.target != kNone) q.group = group(*d, c.target == kPrimary);
      EXPECT_EQ(d->ProposeWay(q), d == &real ? c.realWay : c.virtualWay) << &c - cases << " virtual " << d->IsVirtual();
    }
  }
  // No service is attached: a service way ends unavailable.
  {
    FeaturesScope scope(0x20);
    Fdisk::LdmWayQuery q;
    q.serviceAllowed = true;
    q.group = group(real, true);
    // The proposal is 8 as in the table, but no service is there to carry it out, so the choice
    // ends at 1.
    EXPECT_EQ(real.ChooseWay(q), 1u);
    real.SetServicesAvailable(false, false, true);
    EXPECT_EQ(real.ChooseWay(q), 8u);
    // A query that names planned extents never goes to a service.
    q.spaceRequests = 1;
    // Way 8 is still what the features ask for, so the query is refused with an error and not
    // quietly moved to another way.
    EXPECT_EQ(CodeOf([&] { real.ChooseWay(q); }), 0x109001u);
    // The same query without a group, but with leave to make one, fails with a different code.
    q.group = WiseObject<LdmDgAccess>();
    q.newGroupAllowed = true;
    EXPECT_EQ(CodeOf([&] { real.ChooseWay(q); }), 0x10047Fu);
    real.EndRequest();
    // EndRequest() also withdraws the service that was attached above, so the next request has to
    // announce it again.
    EXPECT_EQ(real.CheckWayAvailable(8), 1u);
  }
  // A service way is available only when its service is the one attached. The last row has all
  // three at once and each of the ways answers 1, so several services together count as none.
  struct Available {
    bool win, dm, vds;
    uint32_t way6, way7, way8;
  };
  for (const Available& a : {Available{false, false, false, 1, 1, 1}, Available{true, false, false, 6, 1, 1},
                             Available{false, true, false, 1, 7, 1}, Available{false, false, true, 1, 1, 8},
                             Available{true, true, true, 1, 1, 1}}) {
    real.SetServicesAvailable(a.win, a.dm, a.vds);
    EXPECT_EQ(real.CheckWayAvailable(6), a.way6);
    EXPECT_EQ(real.CheckWayAvailable(7), a.way7);
    EXPECT_EQ(real.CheckWayAvailable(8), a.way8);
  }
  for (uint32_t f : {0u, 0x10u, 0x20u, 0x30u}) {
    FeaturesScope scope(f);
    // Feature 0x20 is looked at before 0x10, so 0x30 gives 8 and not 7.
    EXPECT_EQ(real.InitWay(), f & 0x20 ? 8u : f & 0x10 ? 7u : 5u) << f;
  }
}

// True when an id from either of the first two lists is missing in the third. With {a}, {b} and
// {a} it is b that is missing; with {b, a} nothing is, and the order plays no part.
TEST(LdmDriverWays, IdsOutsideAList) {
  using L = std::list<InternalID>;
  const InternalID a(1), b(2);
  EXPECT_FALSE(Fdisk::HasIdOutsideList(L{}, L{}, L{}));
  EXPECT_TRUE(Fdisk::HasIdOutsideList(L{a}, L{}, L{}));
  EXPECT_TRUE(Fdisk::HasIdOutsideList(L{a}, L{b}, L{a}));
  EXPECT_FALSE(Fdisk::HasIdOutsideList(L{a}, L{b}, L{b, a}));
}

}  // namespace
