// Group identities compared, and disks of a foreign group (another host's,
// made by the generator) imported into a group of this host: the volumes
// and disk records that come along, the private headers, what ldmtool and
// a rescan read afterwards, and the damaged sources.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_errors.h"
#include "tests/engine/schemes/ldm/ldm_group_rig.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmGroupIdentity;
using Fdisk::LdmRecordData;
using Fdisk::WiseObject;
using Record = WiseObject<Fdisk::LdmRecord>;

Common::Guid G(const char* text) { return LdmRig::GuidOf(text); }

LdmGroupIdentity Identity(const char* group, const std::vector<const char*>& disks) {
  LdmGroupIdentity id;
  id.groupGuid = G(group);
  for (const char* d : disks) id.diskGuids.insert(G(d));
  return id;
}

// Every row is checked in both orders, so the relation has to be symmetric. With equal GUIDs {a,
// b} and {b, c} match through b, while with different GUIDs the same two sets do not, as neither
// lies within the other. An empty side turns the answer around: under equal GUIDs it shares no
// disk and gives false, under different GUIDs it lies within any set and gives true.
TEST(LdmGroupIdentity, SameGuidNeedsASharedDiskAnotherGuidOneSideWithinTheOther) {
  const char* one = "11111111-0000-4000-8000-000000000001";
  const char* two = "22222222-0000-4000-8000-000000000002";
  const char* a = "aaaaaaaa-0000-4000-8000-00000000000a";
  const char* b = "bbbbbbbb-0000-4000-8000-00000000000b";
  const char* c = "cccccccc-0000-4000-8000-00000000000c";
  struct Case {
    const char *first, *second;
    std::vector<const char*> left, right;
    bool same;
  } cases[] = {
      {one, one, {a, b}, {b, c}, true},   {one, one, {a}, {c}, false},      {one, one, {}, {a}, false},
      {one, one, {}, {}, false},          {one, one, {a, b}, {a, b}, true}, {one, two, {a, b}, {b}, true},
      {one, two, {b}, {a, b}, true},      {one, two, {a, b}, {b, c}, false}, {one, two, {a}, {}, true},
      {one, two, {}, {}, true},           {one, two, {a}, {c}, false},
  };
  for (const Case& k : cases) {
    const LdmGroupIdentity x = Identity(k.first, k.left), y = Identity(k.second, k.right);
    // Comparing the pointers is enough for this label, since the table fills both fields from the
    // variables one and two.
    SCOPED_TRACE(std::string(k.first == k.second ? "equal" : "different") + " GUIDs, " + std::to_string(k.left.size()) +
                 " and " + std::to_string(k.right.size()) + " disks");
    EXPECT_EQ(LdmDgAccess::IsSameGroup(x, y), k.same);
    EXPECT_EQ(LdmDgAccess::IsSameGroup(y, x), k.same);
  }
  // ContainsAllDisks asks whether the first identity holds every disk of the second. The group
  // GUIDs differ in this call and the second side is empty, which still counts as contained.
  EXPECT_TRUE(LdmDgAccess::ContainsAllDisks(Identity(one, {a, b}), Identity(two, {})));
  EXPECT_FALSE(LdmDgAccess::ContainsAllDisks(Identity(one, {a}), Identity(one, {a, b})));
}

TEST(LdmGroupIdentity, MissingDisksAreLeftOutAndANewGuidReachesEveryDisk) {
  LdmRig::DeviceGroup m(2);
  // A copy taken before the group changes. The checks below hold it against the group once a disk
  // is missing and again once the GUID is new.
  const LdmGroupIdentity before = m.group->GetGroupIdentity();
  EXPECT_EQ(before.diskGuids.size(), 2u);
  EXPECT_EQ(before.groupGuid, m.group->GetGroupGuid());
  // Disk B goes missing: the present disk A is all both views share.
  m.disks[1]->kind = LdmDisk::kMissing;
  // The identity is built anew from the disks that are present, so it shrinks from two GUIDs to
  // one while the group GUID stays. The equal-GUID rule then needs just the one shared disk.
  const LdmGroupIdentity now = m.group->GetGroupIdentity();
  EXPECT_EQ(now.diskGuids.size(), 1u);
  EXPECT_TRUE(LdmDgAccess::IsSameGroup(before, now));

  // The group record of this group, as a scan records it.
  for (Record r = m.group->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kDiskGroup) m.group->groupRecordRid = r->GetRid();
  // Given in upper case on purpose: the texts in the group, its disks and its record are expected
  // in lower case.
  const Common::Guid fresh = G("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
  // The GUID is kept in several places that have to agree: the group's own text, the text in each
  // of its disks and the text in the group record. The record is looked up below through
  // groupRecordRid, which is why the loop above fills that in first.
  m.group->SetGroupGuid(fresh);
  EXPECT_STREQ(m.group->groupId, "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  EXPECT_EQ(m.group->GetGroupIdentity().groupGuid, fresh);
  for (const WiseObject<LdmDisk>& d : m.disks) EXPECT_STREQ(d->groupId, m.group->groupId);
  EXPECT_STREQ(m.group->FindRecordById(m.group->groupRecordRid)->Data().group.guidText, m.group->groupId);
  // The same disks under a new GUID are still the same group.
  EXPECT_TRUE(LdmDgAccess::IsSameGroup(before, m.group->GetGroupIdentity()));
}

// A host group on disk 0 and a foreign group of another host on disks 1
// and 2: Volume1 on disk 1, Volume2 spanning disks 1 and 2, Volume3 on
// disk 2.
struct Foreign {
  // The index goes to the builder and into the scenario's name. The size given for a volume is the
  // share of each disk, so the spanned Volume2 takes 2048 sectors on disk 1 and 2048 on disk 2,
  // 4096 in all.
  explicit Foreign(uint32_t index, LdmTest::Table table = LdmTest::Table::kMbr) : dir("ldm-import") {
    LdmTest::detail::Builder b(index, "import" + std::to_string(index));
    const size_t host = b.AddGroup("HostDg"), foreign = b.AddGroup("ForeignDg");
    // A host id other than the host group's own lets the header checks tell whether an imported
    // disk was really rewritten for its new host.
    b.G(foreign).hostId = LdmTest::detail::TestGuid(index, 901);
    const size_t d0 = b.AddDisk(host, table, 512);
    const size_t d1 = b.AddDisk(foreign, table, 512), d2 = b.AddDisk(foreign, table, 512);
    b.AddVolume(host, LdmTest::Layout::kSimple, {d0}, 2048);
    b.AddVolume(foreign, LdmTest::Layout::kSimple, {d1}, 4096);
    b.AddVolume(foreign, LdmTest::Layout::kSpanned, {d1, d2}, 2048);
    b.AddVolume(foreign, LdmTest::Layout::kSimple, {d2}, 2048);
    s = b.Take();
    LdmTest::Generate(s, dir.Path());
  }
  // One scan of the images with both groups looked up. The at(0) calls throw when a scan does not
  // find a group, so a test stops here rather than working on an empty pointer.
  struct Open {
    explicit Open(const LdmTest::Scenario& s) : load(s, false, true) {
      dest = load.GroupsOf(s.groups[0].guid).at(0);
      source = load.GroupsOf(s.groups[1].guid).at(0);
      // The GUIDs are noted before any import, because an import takes volumes out of the source
      // and may rename them in the destination. The length of 16 is passed explicitly, as the raw
      // bytes may contain zeros that would end a C string early.
      for (Record r = source->GetRecords(); r; r = r->GetNext())
        if (r->GetKind() == LdmRecordData::kVolume) guids[r->GetName()] = std::string(
            reinterpret_cast<const char*>(r->Data().volume.guid), 16);
    }
    WiseObject<LdmDisk> Disk(size_t i) const { return load.DiskOf(i); }
    // Looks for the GUID and not the name, so a volume renamed on its way into the host group is
    // still found. A name the source did not hold at the scan makes at() throw.
    bool Has(const std::string& volume) const {
      return static_cast<bool>(
          dest->FindVolumeRecordByGuid(reinterpret_cast<const uint8_t*>(guids.at(volume).data())));
    }
    // Declared first, so it is built before dest and source are looked up in it and destroyed
    // after them.
    LdmRig::Load load;
    WiseObject<LdmDgAccess> dest, source;
    std::map<std::string, std::string> guids;  // source volumes by name
  };
  // One hash per image in disk order; equal lists before and after a call show that it left the
  // files as they were.
  std::vector<std::string> Sums() const {
    std::vector<std::string> out;
    for (const LdmTest::Disk& d : s.disks) out.push_back(LdmRig::Sha256(LdmRig::FileBytes(d.image)));
    return out;
  }
  // The host id, group id and name texts of each private-header copy.
  std::set<std::string> HeaderTexts(const Open& o, size_t disk) const {
    // Read from the image file and not from the loaded disk, so this shows what was really
    // written. Equal copies fall together in the set: a result of exactly one text means that all
    // copies agree and none kept its old group.
    const std::string bytes = LdmRig::FileBytes(s.disks[disk].image);
    std::set<std::string> out;
    // A GPT disk has two copies of the private header to read here, an MBR disk three.
    for (uint8_t i = 0; i < (o.Disk(disk)->IsGpt() ? 2 : 3); ++i) {
      const char* h = bytes.data() + o.Disk(disk)->GetPrivHeadSector(i) * 512;
      // The two id fields are 64 bytes each and lie back to back: 0x70 + 64 = 0xB0 and 0xB0 + 64 =
      // 0xF0. The strnlen limits keep a text without a terminator from running into the next
      // field.
      out.insert(std::string(h + 0x70, strnlen(h + 0x70, 64)) + " " + std::string(h + 0xB0, strnlen(h + 0xB0, 64)) +
                 " " + std::string(h + 0xF0, strnlen(h + 0xF0, 31)));
    }
    return out;
  }
  TestSupport::TempDir dir;
  LdmTest::Scenario s;
};

class LdmImportTables : public ::testing::TestWithParam<LdmTest::Table> {};

TEST_P(LdmImportTables, BothForeignDisksJoinTheHostGroupWithEveryVolumeAndLdmtoolSeesOneGroup) {
  Foreign f(GetParam() == LdmTest::Table::kMbr ? 161 : 169, GetParam());
  {
    // The block ends this scan before the rescan below, which therefore depends on what the images
    // hold and not on objects in memory.
    Foreign::Open o(f.s);
    const std::string expected = std::string(o.dest->hostId) + " " + o.dest->groupId + " " + o.dest->groupName;
    // With true as the last argument the private headers go to the images within this call:
    // HeaderTexts finds them there before StoreDB writes the database further down.
    ASSERT_FALSE(o.dest->ImportForeignDisks(o.source, {o.Disk(1), o.Disk(2)}, true).Failed());
    for (const char* v : {"Volume1", "Volume2", "Volume3"}) EXPECT_TRUE(o.Has(v)) << v;
    for (size_t d : {1u, 2u}) {
      SCOPED_TRACE(d);
      const WiseObject<LdmDisk> disk = o.Disk(d);
      EXPECT_TRUE(o.dest->ContainsDisk(disk));
      EXPECT_FALSE(o.source->ContainsDisk(disk));
      const Record record = o.dest->FindDiskRecordByGuidText(disk->diskId);
      ASSERT_TRUE(record);
      // Sub-disks name their disk by record id, so the disk must now carry the id of its record in
      // the host group and not the one it had in the source.
      EXPECT_EQ(disk->diskRecordId, record->GetRid());
      // Mark 1 belongs to the record of a disk that moved in itself. A record copied just because
      // a volume reaches onto a disk left behind carries mark 2, as the next tests show.
      EXPECT_EQ(record->GetImportMark(), 1u);
      EXPECT_EQ(record->Data().disk.flags, 0u);
      EXPECT_FALSE(o.source->FindDiskRecordByGuidText(disk->diskId));
      EXPECT_STREQ(disk->groupId, o.dest->groupId);
      EXPECT_EQ(f.HeaderTexts(o, d), std::set<std::string>{expected});
      EXPECT_EQ(std::memcmp(disk->GetPrivHead()->bytes + 0x70, o.dest->hostId, 64), 0);
    }
    for (Record r = o.source->GetRecords(); r; r = r->GetNext()) EXPECT_NE(r->GetKind(), LdmRecordData::kVolume);
    // Names in the host group are its own: no two records share one.
    std::set<std::string> names;
    for (Record r = o.dest->GetRecords(); r; r = r->GetNext()) EXPECT_TRUE(names.insert(r->GetName()).second) << r->GetName();
    ASSERT_FALSE(o.dest->StoreDB().Failed());
  }
  // A rescan finds one group with all four volumes.
  LdmRig::Load again(f.s, false);
  EXPECT_TRUE(again.GroupsOf(f.s.groups[1].guid).empty());
  const std::vector<WiseObject<LdmDgAccess>> groups = again.GroupsOf(f.s.groups[0].guid);
  ASSERT_EQ(groups.size(), 1u);
  size_t volumes = 0;
  for (Record r = groups[0]->GetRecords(); r; r = r->GetNext()) volumes += r->GetKind() == LdmRecordData::kVolume;
  EXPECT_EQ(volumes, 4u);
  for (size_t d = 0; d < 3; ++d) EXPECT_TRUE(groups[0]->ContainsDisk(again.DiskOf(d))) << d;

  const LdmTest::LdmtoolView tool(f.s);
  // A reason to skip is a failure here: the test does not pass without ldmtool's reading.
  ASSERT_EQ(tool.Skip(), "");
  const LdmTest::ReaderScan scan = tool.Scan();
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(std::count(scan.groups.begin(), scan.groups.end(), f.s.groups[1].guid), 0);
  const LdmTest::ReaderGroup g = tool.Group(f.s.groups[0].guid);
  std::multiset<std::string> shown;
  for (const LdmTest::ReaderVolume& v : g.volumes) shown.insert(v.type + " " + std::to_string(v.size));
  // A multiset, because "simple 2048" occurs twice: once for the host's own volume and once for
  // the foreign Volume3. The spanned 4096 is 2048 from each of two disks.
  EXPECT_EQ(shown, (std::multiset<std::string>{"simple 2048", "simple 4096", "spanned 4096", "simple 2048"}));
  EXPECT_EQ(g.disks.size(), 3u);
  for (const LdmTest::ReaderDisk& d : g.disks) EXPECT_TRUE(d.present) << d.name;
}

INSTANTIATE_TEST_SUITE_P(Tables, LdmImportTables, ::testing::Values(LdmTest::Table::kMbr, LdmTest::Table::kGpt));

TEST(LdmImport, WithoutHeaderWritesOnlyMemoryChangesAndAVolumeOnADiskLeftBehindBringsItsRecord) {
  Foreign f(162);
  const std::vector<std::string> sums = f.Sums();
  Foreign::Open o(f.s);
  const WiseObject<LdmDisk> moved = o.Disk(1), stays = o.Disk(2);
  // Noted before the import. A copied record with an id at or above this one was numbered by the
  // host group and did not bring its number from the source, where it could collide with a record
  // here.
  const uint64_t firstNew = o.dest->nextRid;
  // With false the images stay byte for byte the same, yet the header held in memory already names
  // the new group. Writing it is left to a later step.
  ASSERT_FALSE(o.dest->ImportForeignDisks(o.source, {moved}, false).Failed());
  EXPECT_EQ(f.Sums(), sums);
  EXPECT_EQ(std::memcmp(moved->GetPrivHead()->bytes + 0xB0, o.dest->groupId, 64), 0);
  EXPECT_TRUE(o.Has("Volume1"));
  // One part on the moved disk is enough to bring a volume along: Volume2 has a part on each disk
  // and comes, Volume3 lies wholly on disk 2 and does not.
  EXPECT_TRUE(o.Has("Volume2"));
  EXPECT_FALSE(o.Has("Volume3"));
  // The disk that stays behind is known here by a copied record only.
  const Record copied = o.dest->FindDiskRecordByGuidText(stays->diskId);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->GetImportMark(), 2u);
  EXPECT_FALSE(o.dest->ContainsDisk(stays));
  EXPECT_TRUE(o.source->ContainsDisk(stays));
  EXPECT_GE(copied->GetRid(), firstNew);
  EXPECT_EQ(o.dest->FindRecordByName(copied->GetName()), copied);
  EXPECT_EQ(copied->GetName().compare(0, 4, "Disk"), 0);
  // The source keeps what lay on the disk that stayed: Volume3 whole, and
  // Volume2 no more, as a spanned volume without a part is gone.
  std::set<std::string> left;
  for (Record r = o.source->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume) left.insert(r->GetName());
  EXPECT_EQ(left, std::set<std::string>{"Volume3"});
}

TEST(LdmImport, DamagedSourcesAndRefusedDisks) {
  {
    SCOPED_TRACE("a sub-disk names no disk record");
    Foreign f(163);
    Foreign::Open o(f.s);
    Record spanned = o.source->FindRecordByName("Volume2");
    ASSERT_TRUE(spanned);
    Record onTwo;
    // Two steps down the record tree: the volume's first child is its component, whose children
    // are the sub-disks. The one on disk 2 is picked by the disk's record id.
    for (Record s = spanned->GetFirstChild()->GetFirstChild(); s; s = s->GetNextSibling())
      if (s->Data().subDisk.diskRid == o.Disk(2)->diskRecordId) onTwo = s;
    ASSERT_TRUE(onTwo);
    // Changed in the loaded records only; the images keep the valid id.
    onTwo->Data().subDisk.diskRid = 0xDEAD;
    // ImportForeignVolume is called directly below, outside ImportForeignDisks, so disk 1 is
    // brought in by hand first. The snapshot comes after this step and so shows the effect of the
    // volume's import alone.
    for (const WiseObject<LdmDisk>& d : {o.Disk(1)}) (void)o.dest->PartialImportForeignDisk(d);
    const auto before = LdmRig::Records(*o.dest);
    EXPECT_EQ(o.dest->ImportForeignVolume(*o.source, spanned).Code(), Fdisk::Ldm::Codes::kCorrupted);
    EXPECT_TRUE(LdmRig::Records(*o.dest) == before);
    // One damaged volume does not fail the import of the disks: Volume2 is left out while Volume1
    // and Volume3 arrive. Disk 1 has been through the partial import already, and going through it
    // again is accepted.
    ASSERT_FALSE(o.dest->ImportForeignDisks(o.source, {o.Disk(1), o.Disk(2)}, false).Failed());
    EXPECT_TRUE(o.Has("Volume1"));
    EXPECT_FALSE(o.Has("Volume2"));
    EXPECT_TRUE(o.Has("Volume3"));
    // A volume already here by its GUID is not copied again.
    EXPECT_EQ(o.dest->ImportForeignVolume(*o.source, o.dest->FindVolumeRecordByGuid(
                                                          reinterpret_cast<const uint8_t*>(o.guids["Volume1"].data())))
                  .Code(),
              0x109011u);
  }
  {
    SCOPED_TRACE("the source holds no record of the moved disk");
    Foreign f(164);
    Foreign::Open o(f.s);
    const WiseObject<LdmDisk> moved = o.Disk(1);
    // Without this record the sub-disks of Volume1 name an id that nothing in the source answers
    // to. The disk still moves and gets a record in the host group, but the volume does not come
    // along.
    o.source->RemoveRecord(o.source->FindDiskRecordByGuidText(moved->diskId));
    ASSERT_FALSE(o.dest->ImportForeignDisks(o.source, {moved}, false).Failed());
    EXPECT_TRUE(o.dest->ContainsDisk(moved));
    EXPECT_EQ(moved->diskRecordId, o.dest->FindDiskRecordByGuidText(moved->diskId)->GetRid());
    EXPECT_FALSE(o.Has("Volume1"));
  }
  {
    SCOPED_TRACE("a disk of another group, and no disk at all");
    Foreign f(165);
    const std::vector<std::string> sums = f.Sums();
    Foreign::Open o(f.s);
    const auto dest = LdmRig::Records(*o.dest), source = LdmRig::Records(*o.source);
    // The first disk of the list is a proper one and the second belongs to the host group already.
    // The call must refuse the list as a whole: neither group's records nor the images change,
    // even for disk 1.
    EXPECT_EQ(o.dest->ImportForeignDisks(o.source, {o.Disk(1), o.Disk(0)}, true).Code(), 0x10900Cu);
    EXPECT_TRUE(LdmRig::Records(*o.dest) == dest);
    EXPECT_TRUE(LdmRig::Records(*o.source) == source);
    // An empty list is a success that changes nothing, also with header writing asked for.
    EXPECT_FALSE(o.dest->ImportForeignDisks(o.source, {}, true).Failed());
    EXPECT_TRUE(LdmRig::Records(*o.dest) == dest);
    EXPECT_TRUE(LdmRig::Records(*o.source) == source);
    EXPECT_EQ(f.Sums(), sums);
  }
}

TEST(LdmImport, AnExistingRecordTakesPartByItsFlagsAndAMissingDiskGivesWay) {
  struct Case {
    const char* what;
    // 0x214 and 0x210 differ in the bit 0x4 alone, so the second case shows that a single absent
    // flag is enough to keep the volumes out.
    uint32_t flags;
    bool missing;  // the host group holds the disk as missing
    // Whether Volume1 comes along; the disk itself joins the group in all three cases.
    bool copied;
  } cases[] = {
      {"record with every import flag", 0x214, false, true},
      {"record lacking one flag", 0x210, false, false},
      {"missing disk with every flag", 0x214, true, true},
  };
  uint32_t index = 166;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Foreign f(index++);
    Foreign::Open o(f.s);
    const WiseObject<LdmDisk> moved = o.Disk(1);
    // The host group knows the disk's GUID before the import. The import has to take over this
    // record, keeping its id, and clear its flags whether or not volumes were copied.
    const Record record = o.dest->NewDiskRecord(moved->diskId);
    record->Data().disk.flags = c.flags;
    WiseObject<LdmDisk> ghost;
    if (c.missing) {
      // A disk object made from the record alone stands for the missing member. It is entered in
      // the group and in the driver's list, and the import must take it out of both, or the same
      // disk would be listed twice.
      ghost = Fdisk::MakeWise<LdmDisk>(o.dest, record);
      o.dest->AddDisk(ghost);
      o.load.driver->AddDisk(ghost);
    }
    ASSERT_FALSE(o.dest->ImportForeignDisks(o.source, {moved}, false).Failed());
    EXPECT_EQ(o.Has("Volume1"), c.copied);
    EXPECT_EQ(moved->diskRecordId, record->GetRid());
    EXPECT_EQ(record->Data().disk.flags, 0u);
    EXPECT_TRUE(o.dest->ContainsDisk(moved));
    if (c.missing) {
      EXPECT_FALSE(o.dest->ContainsDisk(ghost));
      EXPECT_EQ(std::count(o.load.driver->disks.begin(), o.load.driver->disks.end(), ghost), 0);
    }
  }
}

// Which group holds which volumes and how many disks, as the engine reads
// the images: "host ..." and "foreign ...".
TestSupport::PartitionSet Groups(const LdmTest::Scenario& s) {
  // Each call scans the images afresh, so it can be used after every cut. A group the scan does
  // not find simply adds no entries.
  LdmRig::Load load(s, false);
  TestSupport::PartitionSet set;
  const char* names[] = {"host", "foreign"};
  for (size_t i = 0; i < 2; ++i)
    for (const WiseObject<LdmDgAccess>& g : load.GroupsOf(s.groups[i].guid)) {
      size_t present = 0;
      // Members known by name only are left out of the count, which makes an import that stopped
      // halfway visible in the number.
      for (WiseObject<LdmDisk> d = g->GetDisks(); d; d = d->GetNextDisk()) present += d->kind == LdmDisk::kDynamic;
      set.insert(std::string(names[i]) + " disks " + std::to_string(present));
      for (Record r = g->GetRecords(); r; r = r->GetNext())
        if (r->GetKind() == LdmRecordData::kVolume)
          set.insert(std::string(names[i]) + " " + r->GetName() + " " + std::to_string(g->GetVolumeSize(r)));
    }
  return set;
}

// The same from ldmtool, or its refusal.
TestSupport::PartitionSet ToolGroups(const LdmTest::Scenario& s) {
  TestSupport::PartitionSet set;
  const char* names[] = {"host", "foreign"};
  try {
    const LdmTest::LdmtoolView tool(s);
    const LdmTest::ReaderScan scan = tool.Scan();
    // A refusal is a set with one fixed word, which cannot be mistaken for a reading that lists no
    // group. An exception further down gives the same result and drops what was gathered until
    // then.
    if (scan.status != 0) return {"refused"};
    for (size_t i = 0; i < 2; ++i) {
      if (std::count(scan.groups.begin(), scan.groups.end(), s.groups[i].guid) == 0) continue;
      const LdmTest::ReaderGroup g = tool.Group(s.groups[i].guid);
      size_t present = 0;
      for (const LdmTest::ReaderDisk& d : g.disks) present += d.present;
      set.insert(std::string(names[i]) + " disks " + std::to_string(present));
      // The text must be put together exactly as in Groups, since the two sets are compared with
      // ==.
      for (const LdmTest::ReaderVolume& v : g.volumes)
        set.insert(std::string(names[i]) + " " + v.name + " " + std::to_string(v.size));
    }
  } catch (const std::exception&) {
    return {"refused"};
  }
  return set;
}

TEST(LdmImport, PowerCutsOverTheMovedDiskLeaveItsOldOrItsNewGroup) {
  TestSupport::TempDir dir("ldm-import-cuts");
  LdmTest::detail::Builder b(175, "importcut");
  const size_t host = b.AddGroup("HostDg"), foreign = b.AddGroup("ForeignDg");
  b.G(foreign).hostId = LdmTest::detail::TestGuid(175, 901);
  const size_t d0 = b.AddDisk(host, LdmTest::Table::kMbr, 512), d1 = b.AddDisk(foreign, LdmTest::Table::kMbr, 512);
  b.AddVolume(host, LdmTest::Layout::kSimple, {d0}, 2048);
  b.AddVolume(foreign, LdmTest::Layout::kSimple, {d1}, 4096);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  ASSERT_EQ(LdmTest::LdmtoolView(s).Skip(), "");
  // Both images as generated. Every run has to start from them, because an import that gets
  // through changes both disks.
  const std::string oldHost = LdmRig::FileBytes(s.disks[0].image), oldForeign = LdmRig::FileBytes(s.disks[1].image);
  EXPECT_EQ(Groups(s), (TestSupport::PartitionSet{"host disks 1", "host Volume1 2048", "foreign disks 1",
                                                  "foreign Volume1 4096"}));

  TestSupport::PowerCutEdit edit;
  edit.name = "import";
  edit.image = s.disks[1].image;
  edit.writeCache = true;
  // The host's image is put back here because the device handed in covers the moved disk only.
  // Without this, a second run would find the volumes of the first one already in the host group.
  edit.run = [&s, &oldHost](const WiseObject<Fdisk::SimpleDisk>& device) {
    LdmRig::PutFile(s.disks[0].image, oldHost);
    const WiseObject<Fdisk::SimpleDisk> hostDevice(
        new TestSupport::FileSimpleDisk(s.disks[0].image, TestSupport::ScratchDisk(512)));
    LdmRig::Load load(s, {hostDevice, device});
    const std::vector<WiseObject<LdmDgAccess>> dest = load.GroupsOf(s.groups[0].guid);
    const std::vector<WiseObject<LdmDgAccess>> source = load.GroupsOf(s.groups[1].guid);
    if (dest.empty() || source.empty()) return std::string("a group is missing");
    // The order of writes decides what a cut can leave behind: first the private headers, then the
    // primary database copy, then the copies on the other disks. The moved disk thus names its new
    // group before its own database does.
    if (dest[0]->ImportForeignDisks(source[0], {load.DiskOf(1)}, true).Failed()) return std::string("import failed");
    if (dest[0]->PackAndStoreDB().Failed()) return std::string("the primary copy failed");
    for (WiseObject<LdmDisk> d = dest[0]->GetDisks(); d; d = d->GetNextDisk())
      if (d != dest[0]->GetPrimaryDisk() && dest[0]->ReplicateDB(d).Failed()) return std::string("a replica failed");
    return std::string();
  };
  // Only the engine is judged by the harness. ldmtool is left to the loop below, which allows it
  // to differ from the engine at one cut.
  const std::vector<TestSupport::PowerCutReader> readers = {{"engine", [&s](const std::string&) { return Groups(s); }}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;

  // Every prefix for ldmtool: what the engine reads, or a refusal.
  const TestSupport::PartitionSet before = Groups(s);
  // The foreign Volume1 of 4096 sectors appears as Volume2, as the host group has a Volume1 of its
  // own; nothing is listed under the foreign group any more.
  const TestSupport::PartitionSet done = {"host disks 2", "host Volume1 2048", "host Volume2 4096"};
  size_t headerOnly = 0;
  const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(edit.image, TestSupport::ScratchDisk(512)));
  size_t agreed = 0;
  // Both ends are included: k = 0 lets no write through and k = report.writes lets all through, so
  // 10 writes would give 11 states.
  for (uint64_t k = 0; k <= report.writes; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k));
    // Only the moved disk is reset here; the run puts the host's image back itself.
    LdmRig::PutFile(s.disks[1].image, oldForeign);
    (void)edit.run(WiseObject<Fdisk::SimpleDisk>(new TestSupport::PowerCutDisk(file, k)));
    const TestSupport::PartitionSet shown = ToolGroups(s);
    if (shown == TestSupport::PartitionSet{"refused"}) continue;
    const TestSupport::PartitionSet engine = Groups(s);
    if (shown == engine) {
      ++agreed;
      continue;
    }
    // Between the last private header and the replica's first write
    // ldmtool takes the disk by its header and the engine by its own
    // database: each still lists only volumes of the old or the new state.
    ++headerOnly;
    for (const std::string& e : shown) EXPECT_TRUE(before.count(e) != 0 || done.count(e) != 0) << e;
  }
  // Refusals are passed over in the loop, so without this lower bound a tool that refused at every
  // cut would pass.
  EXPECT_GE(agreed, 2u);
  EXPECT_LE(headerOnly, 1u);
  // The whole import: one group of both disks with both volumes.
  LdmRig::PutFile(s.disks[1].image, oldForeign);
  // The same request without a cut, from the old images again, must end in the one state that both
  // readers describe alike.
  ASSERT_EQ(edit.run(file), "");
  EXPECT_EQ(Groups(s), done);
  EXPECT_EQ(ToolGroups(s), done);
}

}  // namespace
