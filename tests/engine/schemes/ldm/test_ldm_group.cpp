// The record tree and the group object: chains, layouts, names, counters,
// the change bracket, links by kind, construction and copy, GUID texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using Record = WiseObject<LdmRecord>;

// A reference to the rig's function, so Data(kind, rid, name) calls it directly with no wrapper to
// keep in step.
constexpr auto& Data = LdmRig::RecordData;

// A group whose records are added by hand and linked from their RIDs.
struct Group {
  // The machine is a local and ends with the constructor, while `first` and `group` stay as
  // members. Tests on this fixture therefore work on records in memory; those that need the driver
  // side build a Machine of their own.
  Group() {
    LdmRig::Machine machine;
    machine.AddDevice(64, 512);
    first = machine.Disk(1);
    group = Fdisk::MakeWise<LdmDgAccess>(*first);
  }
  // Returns the handle that was given to the group, so a test can go on editing the same record
  // through Data(). Parent and disk links are made later, by AddChild and AddSubDiskToDisk or by
  // RelinkAll.
  Record Add(const LdmRecordData& d) {
    Record r = LdmRecord::MakeShared(d);
    group->AddRecord(r);
    return r;
  }
  // The plex count is stored as given, whatever number of plex records is added. A test can thus
  // describe a two-plex volume with a single plex record.
  Record Volume(uint64_t rid, const char* name, uint32_t plexes, uint64_t size = 1000, uint32_t flags = 0x11) {
    LdmRecordData d = Data(LdmRecordData::kVolume, rid, name);
    d.volume.plexCount = plexes;
    d.volume.size = size;
    d.volume.flags = flags;
    return Add(d);
  }
  // The parent is just a RID here, so it may name a record that does not exist yet or one of the
  // wrong kind. Types as used below: 1 striped, 2 concatenated, 3 RAID-5.
  Record Plex(uint64_t rid, const char* name, uint64_t volume, uint8_t type, uint32_t subDisks) {
    LdmRecordData d = Data(LdmRecordData::kPlex, rid, name);
    d.plex.parentRid = volume;
    d.plex.type = type;
    d.plex.subDiskCount = subDisks;
    return Add(d);
  }
  // A sub-disk names two owners, its plex and its disk. A disk RID of 0 means that it lies on no
  // disk yet.
  Record SubDisk(uint64_t rid, const char* name, uint64_t plex, uint64_t disk, uint64_t size = 100, uint32_t column = 0) {
    LdmRecordData d = Data(LdmRecordData::kSubDisk, rid, name);
    d.subDisk.parentRid = plex;
    d.subDisk.diskRid = disk;
    d.subDisk.size = size;
    d.subDisk.column = column;
    return Add(d);
  }
  Record Disk(uint64_t rid, const char* name) { return Add(Data(LdmRecordData::kDisk, rid, name)); }

  WiseObject<Fdisk::LdmDisk> first;
  WiseObject<LdmDgAccess> group;
};

std::vector<std::string> ChildNames(const Record& parent, bool onDisk = false) {
  std::vector<std::string> names;
  // A sub-disk is on two chains at once, that of its plex and that of its disk. Both start at
  // GetFirstChild, so the flag has to match the kind of parent; with the wrong one the walk would
  // step over into the other owner's chain.
  for (Record r = parent->GetFirstChild(); r; r = onDisk ? r->GetNextOnDisk() : r->GetNextSibling())
    names.push_back(r->GetName());
  return names;
}

TEST(LdmRecordTree, ChildChainsRunNewestFirst) {
  Group g;
  Record v = g.Volume(1, "Volume1", 3);
  Record p1 = g.Plex(2, "Volume1-01", 1, 2, 0);
  Record p2 = g.Plex(3, "Volume1-02", 1, 2, 0);
  Record p3 = g.Plex(4, "Volume1-03", 1, 2, 0);
  for (const Record& p : {p1, p2, p3}) LdmRecord::AddChild(v, p);
  EXPECT_EQ(ChildNames(v), (std::vector<std::string>{"Volume1-03", "Volume1-02", "Volume1-01"}));
  EXPECT_EQ(v->GetChildCount(), 3u);
  // First a record from the middle of the chain, then its head: one needs the neighbour's link
  // mended, the other the parent's first-child link moved.
  LdmRecord::RemoveChild(v, p2);
  EXPECT_EQ(ChildNames(v), (std::vector<std::string>{"Volume1-03", "Volume1-01"}));
  LdmRecord::RemoveChild(v, p3);
  EXPECT_EQ(ChildNames(v), (std::vector<std::string>{"Volume1-01"}));
  EXPECT_EQ(v->GetChildCount(), 1u);

  Record d = g.Disk(9, "Disk1");
  Record s = g.SubDisk(10, "Disk1-01", 2, 0);
  LdmRecord::AddChild(p1, s);
  // The sub-disk was made with disk RID 0; linking it also writes the disk's RID, 9, into its
  // data.
  LdmRecord::AddSubDiskToDisk(d, s);
  EXPECT_EQ(s->Data().subDisk.diskRid, 9u);
  EXPECT_EQ(ChildNames(d, true), (std::vector<std::string>{"Disk1-01"}));
  // Leaving the disk clears the stored RID along with the link but does not touch the plex chain,
  // which still holds the sub-disk afterwards.
  LdmRecord::RemoveSubDiskFromDisk(d, s);
  EXPECT_EQ(s->Data().subDisk.diskRid, 0u);
  EXPECT_TRUE(ChildNames(d, true).empty());
  EXPECT_EQ(ChildNames(p1), (std::vector<std::string>{"Disk1-01"}));
  // Only a disk record takes sub-disks.
  EXPECT_EQ(TestSupport::CodeOf([&] { LdmRecord::AddSubDiskToDisk(p1, s); }), 0x10047Fu);
  // The second argument is checked as well: a plex cannot be put on a disk.
  EXPECT_EQ(TestSupport::CodeOf([&] { LdmRecord::AddSubDiskToDisk(d, p1); }), 0x10047Fu);
  LdmRecord::AddChild(p1, g.SubDisk(11, "Disk1-02", 2, 0));
  // A deliberately wrong count. RecountChildren has to replace it with the two sub-disks that are
  // really on the chain.
  p1->Data().plex.subDiskCount = 7;
  LdmRecord::RecountChildren(p1);
  EXPECT_EQ(p1->Data().plex.subDiskCount, 2u);
}

TEST(LdmRecordTree, PlexNumbersComeFromTheNameAfterTheDash) {
  // The number is built from the digits after the dash, and other characters are passed over:
  // "1a2" gives 1, then 1 * 10 + 2 = 12. Without a dash or without digits the result is 0, and so
  // it is for a record that is not a plex, whatever its name.
  struct Case {
    uint32_t kind;
    const char* name;
    uint32_t number;
  } cases[] = {
      {2, "Volume1-02", 2}, {2, "Volume1-1a2", 12}, {2, "Volume1", 0}, {2, "Volume1-", 0}, {1, "Volume1-02", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LdmRecord(Data(c.kind, 1, c.name)).GetPlexNumber(), c.number) << c.name;
}

TEST(LdmRecordTree, CopiesKeepDataAndIdButNoLinks) {
  Group g;
  Record v = g.Volume(1, "Volume1", 1);
  Record p = g.Plex(2, "Volume1-01", 1, 2, 0);
  LdmRecord::AddChild(v, p);
  // Two different non-zero marks, so the copy shows which one travels: the import mark is kept as
  // 2 while the changed mark starts again at 0.
  p->SetChangedMark(1);
  p->SetImportMark(2);
  LdmRecord copy(*p);
  EXPECT_EQ(copy.Data(), p->Data());
  EXPECT_EQ(copy.GetObjectId(), p->GetObjectId());
  EXPECT_EQ(copy.GetImportMark(), 2u);
  EXPECT_EQ(copy.GetChangedMark(), 0);
  EXPECT_FALSE(copy.GetParent());
  // Building from the data alone makes a new object with an id of its own; the copy constructor is
  // what carries the id over.
  EXPECT_NE(LdmRecord(p->Data()).GetObjectId(), p->GetObjectId());
}

// A database whose RIDs point at records of the wrong kind: nothing is
// linked by them, so no chain can come back to where it started.
TEST(LdmGroup, LinksOnlyByKind) {
  Group g;
  g.Volume(1, "Volume1", 1);
  g.Plex(2, "Volume1-01", 1, 2, 1);
  g.Plex(3, "SelfParent", 3, 2, 1);    // its parent is itself
  g.Plex(4, "UnderSubDisk", 5, 2, 1);  // under a sub-disk
  // The one sub-disk with proper owners. Its disk, record 6, is added further down, so linking
  // cannot depend on the order in which the records came.
  g.SubDisk(5, "Disk1-01", 2, 6);
  g.SubDisk(7, "UnderItself", 7, 7);   // plex and disk are itself
  g.SubDisk(8, "UnderVolume", 1, 2);   // plex is a volume, disk a plex
  g.Disk(6, "Disk1");
  // The first pass links records that were never linked, the second takes the links apart and
  // makes them again. The same single names are expected both times, so a link left behind or made
  // twice would show.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // The same rule after a rollback's unlink and relink.
      g.group->UnlinkAll();
      g.group->RelinkAll();
    } else {
      g.group->RelinkAll();
    }
    Record v = g.group->FindRecordById(1);
    EXPECT_EQ(ChildNames(v), (std::vector<std::string>{"Volume1-01"})) << pass;
    EXPECT_EQ(ChildNames(g.group->FindRecordById(2)), (std::vector<std::string>{"Disk1-01"})) << pass;
    EXPECT_EQ(ChildNames(g.group->FindRecordById(6), true), (std::vector<std::string>{"Disk1-01"})) << pass;
    // These records name themselves, a sub-disk, a volume or a plex where another kind belongs,
    // and must end up with no parent, no child and no disk.
    for (uint64_t rid : {3u, 4u, 7u, 8u}) {
      Record r = g.group->FindRecordById(rid);
      EXPECT_FALSE(r->GetParent()) << rid;
      EXPECT_FALSE(r->GetFirstChild()) << rid;
      EXPECT_FALSE(r->GetDisk()) << rid;
    }
    // Every chain ends.
    for (Record r = g.group->GetRecords(); r; r = r->GetNext()) {
      size_t steps = 0;
      // The limit turns a chain that loops into a failed check instead of a test that never ends.
      // The group holds eight records, so an honest chain stays far below 100.
      for (Record c = r->GetFirstChild(); c && steps < 100; c = c->GetNextSibling()) ++steps;
      EXPECT_LT(steps, 100u) << r->GetName();
    }
  }
}

TEST(LdmGroup, ClassifiesVolumesByTheirPlexes) {
  // The type follows from the volume's plex count and flags, the first plex's type and the disks
  // under it. Sub-disks on {6, 6, 6} make a simple volume and on {6, 9, 6} a spanned one. The two
  // single RAID-5 rows differ in flags alone, and a RAID-5 type with two plexes falls through to
  // kOther.
  struct Case {
    const char* what;
    uint32_t plexes;
    uint8_t type;
    std::vector<uint64_t> disks;  // of the first plex's sub-disks
    uint32_t flags;
    LdmVolType want;
  } cases[] = {
      {"one sub-disk", 1, 2, {6}, 0x11, LdmVolType::kSimpleRestricted},
      {"three on one disk", 1, 2, {6, 6, 6}, 0x11, LdmVolType::kSimple},
      {"one elsewhere", 1, 2, {6, 9, 6}, 0x11, LdmVolType::kSpanned},
      {"striped", 1, 1, {6, 9}, 0x11, LdmVolType::kStripe},
      {"RAID-5", 1, 3, {6, 9, 6}, 0x13, LdmVolType::kRaid5},
      {"RAID-5 NT4", 1, 3, {6, 9, 6}, 0x900013, LdmVolType::kRaid5NT4},
      {"mirror", 2, 2, {6}, 0x11, LdmVolType::kMirror},
      {"striped mirror", 2, 1, {6, 9}, 0x11, LdmVolType::kRaid01},
      {"two RAID-5 plexes", 2, 3, {6}, 0x13, LdmVolType::kOther},
      {"concatenated without sub-disks", 1, 2, {}, 0x11, LdmVolType::kOther},
  };
  for (const Case& c : cases) {
    Group g;
    g.Disk(6, "Disk1");
    g.Disk(9, "Disk2");
    g.Volume(1, "Volume1", c.plexes, 1000, c.flags);
    g.Plex(2, "Volume1-01", 1, c.type, static_cast<uint32_t>(c.disks.size()));
    // Sub-disk RIDs start at 20 to stay clear of the volume, plex and disk RIDs 1, 2, 6 and 9.
    uint64_t rid = 20;
    for (uint64_t disk : c.disks) {
      g.SubDisk(rid, ("S" + std::to_string(rid)).c_str(), 2, disk);
      ++rid;
    }
    g.group->RelinkAll();
    EXPECT_EQ(g.group->GetVolumeType(g.group->FindRecordById(1)), c.want) << c.what;
  }
}

TEST(LdmGroup, NamesAndNumbersTakeTheFirstFreeOne) {
  Group g;
  g.Volume(1, "Volume1", 1);
  // The names leave a gap at Volume2 and the numbers a gap at 7, since 5, 6 and 8 are taken. Both
  // searches must fill the gap rather than go on from the highest value in use.
  g.Volume(2, "Volume3", 1)->Data().volume.number = 6;
  g.group->FindRecordById(1)->Data().volume.number = 5;
  g.Volume(3, "Other", 1)->Data().volume.number = 8;
  Record v = g.Volume(4, "", 1);
  v->Data().volume.number = 0;  // 0 is below the range and does not count
  g.group->NameVolume(v, LdmVolType::kSimple);
  EXPECT_EQ(v->GetName(), "Volume2");
  EXPECT_EQ(g.group->GetFreeVolumeNumber(), 7u);
  Record s = g.Volume(5, "", 1);
  // A striped mirror is named with the "Stripe" prefix. Each prefix counts for itself, so this one
  // starts at 1 although Volume1 exists.
  g.group->NameVolume(s, LdmVolType::kRaid01);
  EXPECT_EQ(s->GetName(), "Stripe1");
  Record r = g.Volume(6, "", 1);
  g.group->NameVolume(r, LdmVolType::kRaid5);
  EXPECT_EQ(r->GetName(), "Raid1");
  // kOther has no name of its own to give, so the name the record already has stays.
  g.group->NameVolume(r, LdmVolType::kOther);
  EXPECT_EQ(r->GetName(), "Raid1");
  // A disk record takes the plex's first choice of name. Names are compared across kinds, so the
  // plex moves on to -02.
  g.Add(Data(LdmRecordData::kDisk, 7, "Volume2-01"));
  Record p = g.Plex(8, "", 4, 2, 0);
  // Linking gives plex 8 its parent, volume 4, whose name "Volume2" becomes the front part of the
  // plex name. It has to come before NamePlex.
  g.group->RelinkAll();
  g.group->NamePlex(p);
  EXPECT_EQ(p->GetName(), "Volume2-02");

  Group empty;
  EXPECT_EQ(empty.group->GetFreeVolumeNumber(), 5u);
  // Commit ids go up in steps of two and the counter is raised before it is returned: 10 gives 12,
  // then 14. Record ids work the other way round: the present value is handed out, then raised by
  // one.
  empty.group->commitCounter = 10;
  EXPECT_EQ(empty.group->NextCommitId(), 12u);
  EXPECT_EQ(empty.group->NextCommitId(), 14u);
  empty.group->nextRid = 0x613;
  EXPECT_EQ(empty.group->NextRecordId(), 0x613u);
  EXPECT_EQ(empty.group->nextRid, 0x614u);
}

TEST(LdmGroup, VolumeQueries) {
  Group g;
  Record v = g.Volume(1, "Volume1", 1);
  // The record keeps the GUID's fields big-endian, while memory has the first three little-endian.
  // 00 11 22 33 thus comes back as 33 22 11 00, the two 16-bit fields swap their bytes, and the
  // last eight bytes stay as they are. FindVolumeByGuid expects the memory form.
  const uint8_t stored[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  std::memcpy(v->Data().volume.guid, stored, 16);
  uint8_t guid[16];
  g.group->GetVolumeGuid(v, guid);
  const uint8_t memory[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(guid, memory, 16), 0);
  EXPECT_EQ(g.group->FindVolumeByGuid(memory), v);
  struct Case {
    const char* state;
    uint32_t code;
  } cases[] = {{"SYNCHRONIZE", 1}, {"ACTIVE", 0}, {"ACTIV", 2}, {"", 2}};
  // The whole word has to match: "ACTIV" is as unknown as an empty state, and both give 2.
  for (const Case& c : cases) {
    // The copy below brings no terminator, so the field is cleared first. Otherwise "ACTIVE"
    // written over "SYNCHRONIZE" would read "ACTIVEONIZE".
    std::memset(v->Data().volume.state, 0, 14);
    std::memcpy(v->Data().volume.state, c.state, std::strlen(c.state));
    EXPECT_EQ(g.group->GetVolumeStateCode(v), c.code) << c.state;
  }
  uint8_t block[512] = {};
  LdmDgAccess::SetPrivheadChecksum(block);
  EXPECT_EQ(block[0x0A], 0);
  EXPECT_EQ(block[0x0B], 0);
  // One byte of 0xFF makes the sum 0x00FF, which is stored big-endian: 00 at 0x0A and FF at 0x0B.
  block[0] = 0xFF;
  LdmDgAccess::SetPrivheadChecksum(block);
  EXPECT_EQ(block[0x0A], 0x00);
  EXPECT_EQ(block[0x0B], 0xFF);
}

TEST(LdmGroup, RollbackRestoresTheRecordsOfTheChange) {
  Group g;
  g.Disk(6, "Disk1");
  g.Volume(1, "Volume1", 1, 1000);
  g.Plex(2, "Volume1-01", 1, 2, 1);
  g.SubDisk(3, "Disk1-01", 2, 6, 1000);
  // A volume outside the change, there to show that a rollback leaves its data and its place in
  // the group alone.
  g.Volume(20, "Volume2", 1, 50);
  g.group->RelinkAll();
  Record v = g.group->FindRecordById(1);
  g.group->BeginChange(v);
  // The change grows the volume and adds a sub-disk.
  v->Data().volume.size = 3000;
  g.group->FindRecordById(3)->Data().subDisk.size = 2000;
  Record added = g.SubDisk(30, "Disk1-02", 2, 6, 1000);
  // The new record is marked by hand as part of the change. The rollback then has to remove it,
  // not just restore the older records.
  added->SetChangedMark(1);
  LdmRecord::AddChild(g.group->FindRecordById(2), added);
  g.group->RollbackChanges();
  // Fetched again by RID, so the checks read what the group holds now and not a handle taken
  // before the rollback.
  v = g.group->FindRecordById(1);
  EXPECT_EQ(v->Data().volume.size, 1000u);
  EXPECT_EQ(g.group->FindRecordById(3)->Data().subDisk.size, 1000u);
  EXPECT_FALSE(g.group->FindRecordById(30));
  EXPECT_EQ(ChildNames(v), (std::vector<std::string>{"Volume1-01"}));
  EXPECT_EQ(ChildNames(g.group->FindRecordById(2)), (std::vector<std::string>{"Disk1-01"}));
  EXPECT_EQ(ChildNames(g.group->FindRecordById(6), true), (std::vector<std::string>{"Disk1-01"}));
  EXPECT_EQ(g.group->FindRecordById(20)->Data().volume.size, 50u);
  size_t count = 0;
  for (Record r = g.group->GetRecords(); r; r = r->GetNext()) ++count;
  // Disk 6, volumes 1 and 20, plex 2 and sub-disk 3: nothing lost, nothing doubled, and record 30
  // gone.
  EXPECT_EQ(count, 5u);
  // A committed change keeps what it did.
  g.group->BeginChange(v);
  v->Data().volume.size = 4000;
  g.group->CommitChanges();
  EXPECT_EQ(g.group->FindRecordById(1)->Data().volume.size, 4000u);
  // Committing also clears the changed mark, so the record does not count as changed when the next
  // bracket opens.
  EXPECT_EQ(g.group->FindRecordById(1)->GetChangedMark(), 0);
}

TEST(LdmGroup, DisksJoinOnceAndLeave) {
  LdmRig::Machine machine;
  machine.AddDevice(64, 512);
  machine.AddDevice(64, 512);
  WiseObject<Fdisk::LdmDisk> a = machine.Disk(1);
  WiseObject<Fdisk::LdmDisk> b = machine.Disk(2);
  WiseObject<LdmDgAccess> group = Fdisk::MakeWise<LdmDgAccess>(*a);
  group->AddDisk(a);
  group->AddDisk(b);
  // The disk list, like the child chains, has its newest member at the head.
  EXPECT_EQ(group->GetDisks(), b);
  EXPECT_EQ(TestSupport::CodeOf([&] { group->AddDisk(a); }), 0x10047Fu);
  // Set by hand to a non-zero value, so that the reset done by the detach can be seen.
  a->diskRecordId = 5;
  group->DetachDiskFromGroup(a);
  EXPECT_FALSE(group->ContainsDisk(a));
  EXPECT_FALSE(a->groupLink.Lock());
  EXPECT_EQ(a->diskRecordId, 0u);
  group->DetachDiskFromGroup(b);
  EXPECT_FALSE(group->HasDisks());
  // A disk not on the list still loses its group.
  b->groupLink = group;
  b->diskRecordId = 3;
  group->DetachDiskFromGroup(b);
  EXPECT_FALSE(b->groupLink.Lock());
  EXPECT_EQ(b->diskRecordId, 0u);
  EXPECT_TRUE(b->HasNoSubdisks());
}

TEST(LdmGroup, NewGroupsAndCopies) {
  LdmRig::Machine machine;
  // Forty characters go in and 31 are kept. The new group begins with a single record, its own
  // disk-group record with RID 0x404, so the next RID handed out is 0x405.
  WiseObject<LdmDgAccess> fresh = Fdisk::MakeWise<LdmDgAccess>(std::string(40, 'g').c_str(), machine.DriverLink());
  EXPECT_EQ(fresh->GetGroupName(), std::string(31, 'g'));
  ASSERT_TRUE(fresh->GetRecords());
  EXPECT_FALSE(fresh->GetRecords()->GetNext());
  EXPECT_EQ(fresh->GetRecords()->GetRid(), 0x404u);
  EXPECT_EQ(fresh->GetRecords()->GetKind(), LdmRecordData::kDiskGroup);
  EXPECT_EQ(fresh->groupRecordRid, 0u);
  EXPECT_EQ(fresh->NextRecordId(), 0x405u);
  EXPECT_STREQ(fresh->hostId, machine.driver->hostId);
  Common::Guid parsed;
  EXPECT_TRUE(fresh->ParseGroupGuid(parsed));

  Fdisk::WeakObject<Fdisk::LdmDriverSide> gone;
  {
    LdmRig::Machine other;
    // The link is weak and its machine ends with this block, so the constructor below gets a
    // driver side that no longer exists and has to throw.
    gone = other.DriverLink();
  }
  EXPECT_EQ(TestSupport::CodeOf([&] { LdmDgAccess("x", gone); }), 0x100C01u);

  Group g;
  g.Disk(6, "Disk1");
  g.Volume(1, "Volume1", 1);
  g.Plex(2, "Volume1-01", 1, 2, 1);
  g.SubDisk(3, "Disk1-01", 2, 6);
  g.group->RelinkAll();
  g.group->commitCounter = 0x500;
  // The source owns a disk so that the copy has something to leave out: records, id and commit
  // counter are carried over, disks are not.
  g.group->AddDisk(g.first);
  LdmDgAccess copy(*g.group, machine.DriverLink());
  EXPECT_EQ(copy.GetId(), g.group->GetId());
  EXPECT_EQ(copy.commitCounter, 0x500u);
  EXPECT_FALSE(copy.HasDisks());
  std::vector<uint64_t> source, copied;
  for (Record r = g.group->GetRecords(); r; r = r->GetNext()) source.push_back(r->GetRid());
  for (Record r = copy.GetRecords(); r; r = r->GetNext()) {
    // The copy lists its records in the opposite order to the source. Inserting at the front turns
    // them round, so the two lists of RIDs can be compared directly.
    copied.insert(copied.begin(), r->GetRid());
    Record original = g.group->FindRecordById(r->GetRid());
    EXPECT_EQ(r->Data(), original->Data());
    EXPECT_EQ(r->GetObjectId(), original->GetObjectId());
  }
  EXPECT_EQ(copied, source);
  // The copy has links among its own records: its plex 2 leads to the sub-disk.
  EXPECT_EQ(ChildNames(copy.FindRecordById(2)), (std::vector<std::string>{"Disk1-01"}));
}

TEST(LdmGroup, ReselectsAnotherDynamicDisk) {
  LdmRig::Machine machine;
  for (int i = 0; i < 3; ++i) machine.AddDevice(64, 512);
  WiseObject<LdmDgAccess> group = Fdisk::MakeWise<LdmDgAccess>(*machine.Disk(1));
  std::vector<WiseObject<Fdisk::LdmDisk>> disks;
  for (uint32_t i = 1; i <= 3; ++i) {
    disks.push_back(machine.Disk(i));
    group->AddDisk(disks.back());
  }
  disks[0]->kind = Fdisk::LdmDisk::kMissing;
  disks[1]->kind = Fdisk::LdmDisk::kCorrupted;
  disks[2]->kind = Fdisk::LdmDisk::kDynamic;
  // The primary disk is the group's one dynamic disk, and reselecting looks for another. The
  // missing and the corrupted disk do not qualify, so the call returns an error and leaves the
  // group without a primary disk.
  group->SetPrimaryDisk(disks[2]);
  EXPECT_EQ(group->ReselectPrimaryDisk().Code(), 0x101C06u);
  EXPECT_FALSE(group->GetPrimaryDisk());
  disks[0]->kind = Fdisk::LdmDisk::kDynamic;
  // The new candidate needs a VMDB that can be read: the signature goes to sector 5 of its device,
  // and vmdbSector points there.
  std::memcpy(machine.devices[0]->At(5), "VMDB", 4);
  disks[0]->vmdbSector = 5;
  // The failed attempt cleared the primary disk, so it is set again before the second try.
  group->SetPrimaryDisk(disks[2]);
  EXPECT_FALSE(group->ReselectPrimaryDisk().Failed());
  EXPECT_EQ(group->GetPrimaryDisk(), disks[0]);
  EXPECT_EQ(std::memcmp(disks[0]->GetVmdbBuffer()->bytes, "VMDB", 4), 0);
}

TEST(LdmGuidText, FormsOfTheSameBytes) {
  const uint8_t b[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // 36 characters and the terminator.
  char text[37];
  EXPECT_EQ(Fdisk::Ldm::FormatGuid(b, text), 36u);
  EXPECT_STREQ(text, "33221100-5544-7766-8899-aabbccddeeff");
  // The same bytes written straight through, with no field swapped, unlike FormatGuid, which reads
  // the first three fields as little-endian.
  EXPECT_EQ(Fdisk::Ldm::FormatGuidBytes(b, text), 36u);
  EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(Fdisk::Ldm::GuidToLowerText(LdmRig::GuidOf(LdmRig::kLdmDataType)), "af9b60a0-1431-4f62-bc68-3311714a69ad");
  uint8_t fresh[16];
  Fdisk::Ldm::NewGuid(fresh);
  EXPECT_EQ(fresh[7] >> 4, 4);  // the version lies in the third field, stored little-endian
  // The top two bits of byte 8 are the variant, binary 10.
  EXPECT_EQ(fresh[8] >> 6, 2);
  EXPECT_NE(Fdisk::Ldm::NewGuid(), Fdisk::Ldm::NewGuid());
}

}  // namespace

namespace {

TEST(LdmCreators, NewRecordsTakeIdsNamesAndLinks) {
  LdmRig::Machine machine;
  WiseObject<LdmDgAccess> g = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
  Record disk = g->NewDiskRecord("11111111-aaaa-4bbb-8ccc-000000000001");
  EXPECT_EQ(disk->GetName(), "Disk1");
  EXPECT_EQ(disk->GetRid(), 0x405u);
  // An all-zero GUID asks for a new one, while any other is taken over, as the RAID-5 volume below
  // shows.
  const uint8_t zero[16] = {};
  Record v = g->NewVolumeRecord(LdmVolType::kSimple, 1000, 7, zero);
  EXPECT_EQ(v->GetName(), "Volume1");
  EXPECT_EQ(v->Data().volume.number, 5u);
  EXPECT_EQ(v->Data().revision, 5);
  // Two commit ids are drawn one after the other, and each draw adds two.
  EXPECT_EQ(v->Data().volume.commitId2, v->Data().volume.commitId + 2);
  EXPECT_NE(std::memcmp(v->Data().volume.guid, zero, 16), 0);
  const uint8_t memory[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  Record r = g->NewVolumeRecord(LdmVolType::kRaid5, 2000, 7, memory);
  EXPECT_EQ(r->GetName(), "Raid1");
  EXPECT_EQ(r->Data().volume.number, 6u);
  EXPECT_EQ(r->Data().volume.flags, 0x13u);
  EXPECT_STREQ(r->Data().volume.typeText, "raid5");
  EXPECT_EQ(r->Data().volume.guid[0], 0x00);  // stored big-endian
  uint8_t back[16];
  g->GetVolumeGuid(r, back);
  EXPECT_EQ(std::memcmp(back, memory, 16), 0);
  Record p1 = g->NewPlexRecord(v, LdmVolType::kSimple, 128, 2);
  Record p2 = g->NewPlexRecord(v, LdmVolType::kSimple, 128, 2);
  EXPECT_EQ(p1->GetName(), "Volume1-01");
  EXPECT_EQ(p2->GetName(), "Volume1-02");
  EXPECT_EQ(p1->Data().plex.stripeSize, 0u);  // a concatenated plex keeps no stripes
  EXPECT_EQ(g->NewPlexRecord(r, LdmVolType::kRaid5, 128, 3)->Data().plex.columnCount, 3u);
  // The numbers are disk start 1000, size 300, volume offset 50 and column 0. The call links the
  // sub-disk to both its plex and its disk.
  Record s = g->NewSubDiskRecord(disk, p1, 1000, 300, 50, 0);
  EXPECT_EQ(s->GetName(), "Disk1-01");
  EXPECT_EQ(s->GetParent(), p1);
  EXPECT_EQ(s->GetDisk(), disk);
  EXPECT_EQ(disk->GetChildCount(), 1u);

  // Splitting keeps the head and makes a tail on the same disk and plex.
  EXPECT_EQ(g->SplitSubDiskRecord(s, 0), s);
  EXPECT_EQ(g->SplitSubDiskRecord(s, 300), s);
  uint64_t commit = s->Data().subDisk.commitId;
  // Cutting 300 sectors at 100 leaves the head at 1000 with 100. The tail gets the other 200, with
  // disk start 1000 + 100 = 1100 and volume offset 50 + 100 = 150. Both halves take new commit
  // ids, the head's being the lower.
  Record tail = g->SplitSubDiskRecord(s, 100);
  ASSERT_NE(tail, s);
  EXPECT_EQ(s->Data().subDisk.diskStart, 1000u);
  EXPECT_EQ(s->Data().subDisk.size, 100u);
  EXPECT_EQ(s->Data().subDisk.volumeOffset, 50u);
  EXPECT_GT(s->Data().subDisk.commitId, commit);
  EXPECT_LT(s->Data().subDisk.commitId, tail->Data().subDisk.commitId);
  EXPECT_EQ(tail->Data().subDisk.diskStart, 1100u);
  EXPECT_EQ(tail->Data().subDisk.size, 200u);
  EXPECT_EQ(tail->Data().subDisk.volumeOffset, 150u);
  EXPECT_EQ(tail->GetName(), "Disk1-02");
  EXPECT_EQ(disk->GetChildCount(), 2u);
  EXPECT_EQ(TestSupport::CodeOf([&] { g->SplitSubDiskRecord(p1, 10); }), 0x10047Fu);

  // The records survive a round through the codec.
  for (Record x = g->GetRecords(); x; x = x->GetNext()) {
    Fdisk::LdmRecordCodec codec;
    std::vector<Fdisk::VblkBlock> blocks = codec.Encode(x->Data());
    // Number the blocks 0, 1, 2 and so on in the big-endian field at 0x0C, as a record may fill
    // more than one, before they go back to the decoder.
    for (size_t f = 0; f < blocks.size(); ++f) Common::PutBE16(blocks[f].data() + 0x0C, static_cast<uint16_t>(f));
    Fdisk::LdmRecordData want = x->Data();
    // The flags byte is taken from the encoded block, so the comparison does not ask that the
    // record in memory already held the flags the encoder wrote.
    want.flags = blocks[0][0x12];
    EXPECT_TRUE(codec.Decode(blocks) == want) << x->GetName();
  }
}

TEST(LdmCreators, PlexLayoutsCountPlexesAndColumns) {
  LdmRig::Machine machine;
  WiseObject<LdmDgAccess> g = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
  Record disk = g->NewDiskRecord("d");
  const uint8_t zero[16] = {};
  Record mirror = g->NewVolumeRecord(LdmVolType::kMirror, 100, 0, zero);
  // Three plexes count as two mirrors, because the first is the original. A volume with one plex
  // has none.
  for (int i = 0; i < 3; ++i) g->NewSubDiskRecord(disk, g->NewPlexRecord(mirror, LdmVolType::kMirror, 0, 0), 0, 100, 0, 0);
  EXPECT_EQ(g->GetNumberOfPlexes(mirror), 3u);
  EXPECT_EQ(g->GetNumberOfMirrors(mirror), 2u);
  Record simple = g->NewVolumeRecord(LdmVolType::kSimple, 100, 0, zero);
  Record plex = g->NewPlexRecord(simple, LdmVolType::kSimple, 0, 0);
  EXPECT_EQ(g->GetNumberOfMirrors(simple), 0u);
  // Two sub-disks share column 1, so four sub-disks give three columns: columns are counted by
  // distinct number.
  for (uint32_t column : {0u, 1u, 1u, 2u}) g->NewSubDiskRecord(disk, plex, 0, 10, 0, column);
  EXPECT_EQ(g->GetColumnCount(plex), 3u);
  EXPECT_EQ(g->GetPlexColumns(plex), (LdmDgAccess::PlexColumns{0, 1, 2}));
  EXPECT_EQ(TestSupport::CodeOf([&] { g->GetNumberOfPlexes(plex); }), 0x10047Fu);
  EXPECT_EQ(TestSupport::CodeOf([&] { g->GetColumnCount(simple); }), 0x10047Fu);
  // 0xA00000 has bits 21 and 23 set and bit 22 clear, so the check for 22 and 23 together must
  // fail although 23 is there.
  simple->Data().volume.flags = 0xA00000;
  EXPECT_TRUE(g->HasVolumeFlag23(simple));
  EXPECT_TRUE(g->HasVolumeFlags21And23(simple));
  EXPECT_FALSE(g->HasVolumeFlags22And23(simple));
}

}  // namespace

namespace {

TEST(LdmCreators, SubDisksMoveBetweenDisks) {
  LdmRig::Machine machine;
  WiseObject<LdmDgAccess> g = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
  Record d1 = g->NewDiskRecord("a");
  Record d2 = g->NewDiskRecord("b");
  const uint8_t zero[16] = {};
  Record plex = g->NewPlexRecord(g->NewVolumeRecord(LdmVolType::kRaid5, 100, 0, zero), LdmVolType::kRaid5, 128, 3);
  Record s = g->NewSubDiskRecord(d1, plex, 10, 100, 0, 1);
  // The move takes the sub-disk off the old disk's chain, puts it on the new one and rewrites the
  // disk RID and the start together.
  LdmRecord::MoveSubDiskToDisk(s, d2, 77);
  EXPECT_EQ(s->GetDisk(), d2);
  EXPECT_EQ(s->Data().subDisk.diskRid, d2->GetRid());
  EXPECT_EQ(s->Data().subDisk.diskStart, 77u);
  EXPECT_EQ(d1->GetChildCount(), 0u);
  EXPECT_FALSE(d1->GetFirstChild());
  EXPECT_EQ(d2->GetFirstChild(), s);
  // A plex is no disk, so the move is refused, and the sub-disk must still be on its former disk.
  EXPECT_EQ(TestSupport::CodeOf([&] { LdmRecord::MoveSubDiskToDisk(s, plex, 5); }), 0x10047Fu);
  EXPECT_EQ(s->GetDisk(), d2);
}

TEST(LdmCreators, FindsTheMbrEntryOfASimpleVolume) {
  LdmRig::Machine machine;
  uint32_t id = machine.AddDevice(8192, 512);
  // Three entries of which one fits: the first starts elsewhere, the third has the right start but
  // is one sector short.
  machine.AddMbrEntry(id, 0x07, 2048, 1000);
  machine.AddMbrEntry(id, 0x42, 3048, 1000);
  machine.AddMbrEntry(id, 0x42, 3048, 999);
  WiseObject<Fdisk::LdmDisk> disk = machine.Disk(id);
  // Sub-disk starts count from here, while MBR entries count from the start of the device. The
  // volume's sub-disk at 1000 is therefore looked for at 2048 + 1000 = 3048.
  disk->logicalStart = 2048;
  disk->kind = Fdisk::LdmDisk::kDynamic;
  WiseObject<LdmDgAccess> g = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
  g->AddDisk(disk);
  Record d = g->NewDiskRecord("a");
  // Ties the disk object to its record; the sub-disk names the record's RID, and this is how the
  // object with the logical start can be found from it.
  disk->diskRecordId = d->GetRid();
  const uint8_t zero[16] = {};
  Record v = g->NewVolumeRecord(LdmVolType::kSimple, 1000, 0, zero);
  g->NewSubDiskRecord(d, g->NewPlexRecord(v, LdmVolType::kSimple, 0, 0), 1000, 1000, 0, 0);
  const Fdisk::PS::Portion* found = Fdisk::FindMbrPartitionOfVolume(*g, v, machine.driver->initialHead);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &machine.driver->initialHead.at(101));
  // A volume with no plex has no place on a disk to compare, so the answer is null and not an
  // error.
  Record lone = g->NewVolumeRecord(LdmVolType::kSimple, 1000, 0, zero);
  EXPECT_EQ(Fdisk::FindMbrPartitionOfVolume(*g, lone, machine.driver->initialHead), nullptr);
}

}  // namespace
