// The reader over whole dynamic-disk images made by the test-side
// generator (partition tables by sfdisk and sgdisk): every scenario loads
// as the generator describes it, and where ldmtool reads the images too,
// as ldmtool shows it, the dynamic-disk driver's layer included. Loading
// writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"
#include "engine/schemes/ldm/ldm_meta_info.h"
#include "engine/schemes/ldm/ldm_scan.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/ldm/generated_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using LdmTest::Scenario;

LdmVolType TypeOf(LdmTest::Layout layout, size_t subDisks) {
  switch (layout) {
    case LdmTest::Layout::kSimple: return subDisks == 1 ? LdmVolType::kSimpleRestricted : LdmVolType::kSimple;
    case LdmTest::Layout::kSpanned: return LdmVolType::kSpanned;
    case LdmTest::Layout::kStripe: return LdmVolType::kStripe;
    case LdmTest::Layout::kMirror: return LdmVolType::kMirror;
    case LdmTest::Layout::kRaid5: return LdmVolType::kRaid5;
    case LdmTest::Layout::kRaid5Nt4: return LdmVolType::kRaid5NT4;
  }
  return LdmVolType::kOther;
}

using LdmRig::ReaderTypeOf;
using LdmRig::FileBytes;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The driver's layer itself beside ldmtool show: per group its name and
// GUID, each volume's layout, size and GUID, the GUIDs of the present and
// of the missing disks.
void CompareLayerWithLdmtool(const Scenario& s) {
  namespace PS = Fdisk::PS;
  {
    SCOPED_TRACE("the driver's layer");
    LdmRig::Load load(s, false);
    PS::LdmDriver driver;
    driver.SetPropertySource(&load.properties);
    driver.SetDeviceResolver([&](const PS::Portion&, uint32_t id) { return load.devices.at(id - 1); });
    driver.ProcessDisks(load.driver->initialRaw, load.driver->initialHead, true);
    const LdmTest::LdmtoolView view(s);
    if (!view.Skip().empty()) {
      ASSERT_NE(s.disks[0].sectorSize, 512u) << view.Skip();
      std::printf("ldmtool comparison of the layer of %s left out: %s\n", s.name.c_str(), view.Skip().c_str());
      return;
    }
    const auto identifiers = driver.GetDiskIdentifiers({});
    for (const LdmTest::Group& g : s.groups) {
      if (s.refusedGroup == static_cast<size_t>(&g - s.groups.data())) continue;
      SCOPED_TRACE("group " + g.name);
      LdmTest::ReaderGroup shown;
      try {
        shown = view.Group(g.guid);
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
      // The layer's portions of this group: volumes by GUID, missing disks.
      std::map<std::string, const PS::LdmLocation*> volumes;
      std::set<std::string> missing;
      size_t freePortions = 0;
      for (const auto& p : driver.GetPortions()) {
        if (const auto* m = dynamic_cast<const PS::MissingLocation*>(&p.second.GetLocation())) {
          if (Lower(m->GetGroupInfo().guid.ToString()) == g.guid) missing.insert(Lower(m->GetDiskGuid().ToString()));
          continue;
        }
        const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation());
        if (!l || Lower(l->GetGroupInfo().guid.ToString()) != g.guid) continue;
        EXPECT_EQ(l->GetGroupInfo().name, shown.name);
        if (p.second.IsFree())
          ++freePortions;
        else
          volumes[Lower(l->GetVolumeGuid().ToString())] = l;
      }
      EXPECT_EQ(Lower(shown.guid), g.guid);
      // An offline member keeps an instance of the group of its own.
      EXPECT_GE(freePortions, 1u);
      ASSERT_EQ(volumes.size(), shown.volumes.size());
      for (const LdmTest::ReaderVolume& v : shown.volumes) {
        SCOPED_TRACE("volume " + v.name);
        const auto found = volumes.find(Lower(v.guid));
        ASSERT_NE(found, volumes.end()) << v.guid;
        const PS::LdmLocation& l = *found->second;
        // The location keeps simple and spanned alike.
        const std::map<std::string, uint32_t> layouts = {{"simple", 3},  {"spanned", 3}, {"striped", 4},
                                                         {"mirrored", 5}, {"RAID5", l.GetLayout() == 7 ? 7u : 6u}};
        ASSERT_TRUE(layouts.count(v.type)) << v.type;
        EXPECT_EQ(l.GetLayout(), layouts.at(v.type));
        // ldmtool counts 512-byte units, the layer the disks' sectors.
        const WiseObject<Fdisk::SimpleDisk> device = l.GetDisk().Lock();
        ASSERT_TRUE(device);
        EXPECT_EQ(l.GetSize() * device->GetSectorSize() / 512, v.size);
        EXPECT_EQ((device->GetMaxAbsSector() + 1) * device->GetSectorSize() / 512, v.size);
      }
      // Disk GUIDs: ldmtool takes the first groups of a revision-4 record's
      // GUID in stored order, so there the generator's own texts stand in.
      std::set<std::string> shownPresent, shownMissing, present;
      if (g.diskRevision == 4) {
        for (size_t d : g.disks) (s.disks[d].present ? shownPresent : shownMissing).insert(s.disks[d].guid);
      } else {
        for (const LdmTest::ReaderDisk& d : shown.disks) (d.present ? shownPresent : shownMissing).insert(Lower(d.guid));
      }
      bool offline = false;
      for (size_t d : g.disks) offline = offline || s.disks[d].offline;
      for (const auto& id : identifiers)
        if (shownPresent.count(Lower(id.second)) || shownMissing.count(Lower(id.second))) present.insert(Lower(id.second));
      // An offline member is known to the engine only (ldmtool sees no such
      // property): its instance of the group names the other members
      // missing, and ldmtool shows no disk as present.
      if (offline) continue;
      EXPECT_EQ(present, shownPresent);
      EXPECT_EQ(missing, shownMissing);
    }
  }
}

using LdmRig::Load;

class LdmScenarios : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { images_ = new LdmTest::GeneratedScenarios("ldm-reader"); }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(images_->failure.empty()) << images_->failure; }

  // The loaded group against what the generator wrote of it.
  static void Compare(const Scenario& s, const LdmTest::Group& g, const Load& load, const WiseObject<LdmDgAccess>& dg) {
    SCOPED_TRACE("group " + g.name);
    EXPECT_EQ(dg->GetGroupName(), g.name);
    EXPECT_EQ(std::string(dg->groupId), g.guid);
    for (size_t di : g.disks) {
      const LdmTest::Disk& d = s.disks[di];
      WiseObject<LdmDisk> found;
      for (WiseObject<LdmDisk> k = dg->GetDisks(); k; k = k->GetNextDisk())
        if (k->name == d.name) found = k;
      ASSERT_TRUE(found) << d.name;
      const bool here = d.present && !d.offline && d.faults.commitIdShift == 0;
      if (here && load.DiskOf(di)->groupLink.Lock() == dg) {
        EXPECT_EQ(found, load.DiskOf(di)) << d.name;
        EXPECT_EQ(found->logicalStart, d.logicalStart) << d.name;
        EXPECT_EQ(found->databaseStart, d.dbStart) << d.name;
      }
    }
    const uint64_t factor = s.disks[g.disks[0]].sectorSize / 512;
    for (const LdmTest::Volume& v : g.volumes) {
      SCOPED_TRACE("volume " + v.name);
      WiseObject<LdmRecord> volume = dg->FindRecordByName(v.name);
      ASSERT_TRUE(volume);
      size_t subDisks = 0;
      for (const LdmTest::Plex& p : v.plexes) subDisks += p.subDisks.size();
      EXPECT_EQ(dg->GetVolumeType(volume), TypeOf(v.layout, subDisks));
      EXPECT_EQ(dg->GetVolumeSize(volume), v.size);
      // The stripe size is not among the numbers the load turns into
      // sectors: it stays in 512-byte units.
      EXPECT_EQ(dg->GetVolumeStripeSize(volume), v.stripeSize * factor);
      for (const LdmTest::Plex& p : v.plexes)
        for (const LdmTest::SubDisk& sd : p.subDisks) {
          SCOPED_TRACE("sub-disk " + sd.name);
          WiseObject<LdmRecord> r = dg->FindRecordByName(sd.name);
          ASSERT_TRUE(r);
          ASSERT_TRUE(r->GetParent());
          EXPECT_EQ(r->GetParent()->GetParent(), volume);
          ASSERT_TRUE(r->GetDisk());
          EXPECT_EQ(r->GetDisk()->GetName(), s.disks[sd.disk].name);
          // A missing disk's records keep 512-byte units.
          const uint64_t units = dg->FindDiskById(r->Data().subDisk.diskRid)->kind == LdmDisk::kMissing
                                     ? s.disks[sd.disk].sectorSize / 512
                                     : 1;
          EXPECT_EQ(r->Data().subDisk.diskStart, sd.diskStart * units);
          EXPECT_EQ(r->Data().subDisk.size, sd.size * units);
          EXPECT_EQ(r->Data().subDisk.volumeOffset, sd.volumeOffset * units);
          EXPECT_EQ(r->Data().subDisk.column, sd.column);
        }
    }
  }

  // The loaded group against what ldmtool shows of the same images.
  static void CompareWithReader(const Scenario& s, const LdmTest::Group& g, const WiseObject<LdmDgAccess>& dg) {
    SCOPED_TRACE("ldmtool, group " + g.name);
    const LdmTest::LdmtoolView view(s);
    // 4096-byte disks reach ldmtool only through loop devices.
    if (!view.Skip().empty() && s.disks[g.disks[0]].sectorSize != 512) {
      std::printf("ldmtool comparison of %s left out: %s\n", s.name.c_str(), view.Skip().c_str());
      return;
    }
    ASSERT_TRUE(view.Skip().empty()) << view.Skip();
    LdmTest::ReaderGroup shown;
    try {
      shown = view.Group(g.guid);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    EXPECT_EQ(shown.guid, std::string(dg->groupId));
    EXPECT_EQ(shown.name, dg->GetGroupName());
    std::vector<std::string> disks, shownDisks;
    for (WiseObject<LdmDisk> k = dg->GetDisks(); k; k = k->GetNextDisk()) disks.push_back(k->name);
    for (const LdmTest::ReaderDisk& d : shown.disks) shownDisks.push_back(d.name);
    std::sort(disks.begin(), disks.end());
    std::sort(shownDisks.begin(), shownDisks.end());
    EXPECT_EQ(disks, shownDisks);
    const uint64_t factor = s.disks[g.disks[0]].sectorSize / 512;
    size_t volumes = 0;
    for (WiseObject<LdmRecord> r = dg->GetRecords(); r; r = r->GetNext()) {
      if (r->GetKind() != Fdisk::LdmRecordData::kVolume) continue;
      ++volumes;
      auto v = std::find_if(shown.volumes.begin(), shown.volumes.end(),
                            [&](const LdmTest::ReaderVolume& x) { return x.name == r->GetName(); });
      ASSERT_NE(v, shown.volumes.end()) << r->GetName();
      EXPECT_EQ(v->type, ReaderTypeOf(dg->GetVolumeType(r))) << r->GetName();
      EXPECT_EQ(v->size, dg->GetVolumeSize(r) * factor) << r->GetName();
      for (WiseObject<LdmRecord> p = r->GetFirstChild(); p; p = p->GetNextSibling())
        for (WiseObject<LdmRecord> sd = p->GetFirstChild(); sd; sd = sd->GetNextSibling()) {
          auto part = shown.partitions.find(sd->GetName());
          ASSERT_NE(part, shown.partitions.end()) << sd->GetName();
          EXPECT_EQ(part->second.start, sd->Data().subDisk.diskStart * factor) << sd->GetName();
          EXPECT_EQ(part->second.size, sd->Data().subDisk.size * factor) << sd->GetName();
          EXPECT_EQ(part->second.disk, sd->GetDisk()->GetName()) << sd->GetName();
        }
    }
    EXPECT_EQ(volumes, shown.volumes.size());
  }

  static LdmTest::GeneratedScenarios* images_;
};

LdmTest::GeneratedScenarios* LdmScenarios::images_ = nullptr;

TEST_F(LdmScenarios, EveryScenarioLoadsAsWrittenAndWritesNothing) {
  for (const Scenario& s : images_->all) {
    SCOPED_TRACE("scenario " + s.name);
    Load load(s);
    EXPECT_FALSE(load.result.Failed());
    for (size_t i = 0; i < load.images.size(); ++i) EXPECT_TRUE(FileBytes(load.images[i]) == load.before[i]) << i;
    for (const WiseObject<Fdisk::SimpleDisk>& d : load.devices)
      for (const auto& request : static_cast<TestSupport::FileSimpleDisk&>(*d).Requests())
        EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
    for (const LdmTest::Group& g : s.groups) {
      std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(g.guid);
      ASSERT_FALSE(groups.empty()) << g.name;
      // The first group of a GUID holds the group's copy as the first
      // (online, current) member has it.
      Compare(s, g, load, groups[0]);
      const bool readable = !s.readerSkips && !s.readerMissesToc && s.refusedGroup != static_cast<size_t>(&g - s.groups.data());
      if (readable) CompareWithReader(s, g, groups[0]);
    }
    if (!s.readerSkips && !s.readerMissesToc) CompareLayerWithLdmtool(s);
  }
}

TEST_F(LdmScenarios, MembersThatDifferBecomeMissingDisks) {
  struct Case {
    const char* scenario;
    size_t groups;          // of the one GUID
    uint32_t secondKind;    // of disk 2's object
    bool secondInFirst;     // disk 2's object is in the first group
  } cases[] = {
      {"missing", 1, 0, false},
      {"offline", 2, LdmDisk::kDynamic, false},
      {"older", 1, LdmDisk::kDynamic, true},
      {"othercommit", 2, LdmDisk::kDynamic, false},
      {"damagedtoc", 1, LdmDisk::kDynamic, true},
      {"vmdb411", 1, LdmDisk::kIncompatible, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(images_->Has(c.scenario));
    const Scenario& s = images_->Named(c.scenario);
    Load load(s);
    std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
    ASSERT_EQ(groups.size(), c.groups);
    WiseObject<LdmDgAccess> first = groups[0];
    // The first disk is the primary; the other member is present or stands
    // in as a missing disk.
    EXPECT_EQ(first->GetPrimaryDisk(), load.DiskOf(0));
    WiseObject<LdmDisk> member;
    for (WiseObject<LdmDisk> k = first->GetDisks(); k; k = k->GetNextDisk())
      if (k->name == s.disks[1].name) member = k;
    ASSERT_TRUE(member);
    if (c.secondInFirst) {
      EXPECT_EQ(member, load.DiskOf(1));
      EXPECT_EQ(member->kind, c.secondKind);
    } else {
      EXPECT_EQ(member->kind, LdmDisk::kMissing);
      if (c.secondKind != 0) {
        EXPECT_EQ(load.DiskOf(1)->kind, c.secondKind);
        EXPECT_EQ(load.DiskOf(1)->groupLink.Lock(), groups[1]);
        EXPECT_EQ(groups[1]->GetPrimaryDisk(), load.DiskOf(1));
      }
    }
    if (std::string(c.scenario) == "vmdb411") {
      EXPECT_EQ(load.DiskOf(1)->ValidateDatabase().Code(), Fdisk::Ldm::Codes::kVersionMismatch);
    }
  }
}

}  // namespace

namespace {

// Records as the generator writes them, numbers in the codec's widths:
// encoding what was decoded gives the blocks back, both revisions.
TEST_F(LdmScenarios, EncodingTheDecodedRecordsGivesTheirBlocks) {
  size_t records = 0, revision4 = 0;
  for (const Scenario& s : images_->all) {
    SCOPED_TRACE("scenario " + s.name);
    Load load(s);
    for (const WiseObject<LdmDgAccess>& g : load.driver->groups) {
      std::vector<Fdisk::VblkBlock> area;
      ASSERT_FALSE(g->ReadPrimaryVblkArea(area).Failed());
      for (const auto& entry : LdmDgAccess::GatherRecords(area)) {
        Fdisk::LdmRecordCodec codec;
        Fdisk::LdmRecordData d = codec.Decode(entry.second);
        std::vector<Fdisk::VblkBlock> again = codec.Encode(d);
        ASSERT_EQ(again.size(), entry.second.size()) << d.name;
        // Gathered in the order of the area; compared in fragment order.
        std::vector<Fdisk::VblkBlock> stored = entry.second;
        std::sort(stored.begin(), stored.end(), [](const Fdisk::VblkBlock& a, const Fdisk::VblkBlock& b) {
          return Common::GetBE16(a.data() + 0x0C) < Common::GetBE16(b.data() + 0x0C);
        });
        for (size_t f = 0; f < again.size(); ++f)
          EXPECT_TRUE(std::equal(again[f].begin() + 0x10, again[f].end(), stored[f].begin() + 0x10))
              << d.name << " fragment " << f;
        ++records;
        revision4 += d.revision == 4;
      }
    }
  }
  EXPECT_GT(records, 100u);
  EXPECT_GT(revision4, 0u);
}

// A new database's blocks as the engine builds them and as the generator
// writes them from the format's tables: equal but for the GUIDs and times.
TEST(LdmNewDatabase, ImagesEqualTheGenerators) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const LdmTest::Geometry geo = LdmTest::GeometryFor(sectorSize);
    const uint64_t dbStart = 5000, dbSize = geo.dbSectors, logicalStart = 34, logicalSize = 4000;
    char host[64] = "host-of-the-test", group[64] = "66666666-7777-8888-9999-aaaaaaaaaaaa", name[31] = "Dg0";
    WiseObject<Fdisk::LdmMetaInfo> meta = Fdisk::LdmMetaInfo::Create(sectorSize);
    meta->Init(dbStart, dbSize, logicalStart, logicalSize, {}, host, 64, group, 64, name, 31);
    char disk[37];
    Fdisk::Ldm::FormatGuid(meta->GetDiskGuid(), disk);
    const uint64_t headerTime = Common::GetBE64(meta->GetPrivHead() + 0x10);
    const uint64_t vmdbTime = Common::GetBE64(meta->GetVmdb() + 0xBD);
    LdmTest::HeaderValues v{disk, host, group, name, sectorSize, false, logicalStart, logicalSize, dbStart, dbSize,
                            headerTime};
    const auto header = LdmTest::PrivateHeaderImage(v);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), meta->GetPrivHead()));
    const auto toc = LdmTest::TocImage(geo);
    EXPECT_TRUE(std::equal(toc.begin(), toc.end(), meta->GetTocBlock()));
    const auto vmdb = LdmTest::VmdbImage(name, group, vmdbTime);
    EXPECT_TRUE(std::equal(vmdb.begin(), vmdb.end(), meta->GetVmdb()));
  }
}

}  // namespace
