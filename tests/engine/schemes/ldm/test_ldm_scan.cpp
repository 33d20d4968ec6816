// Loading every dynamic disk group of a machine from databases laid out
// byte by byte on memory devices: kinds, grouping, the primary disk, the
// record tree in device sectors, missing and detached members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_blocks.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_scan.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using LdmRig::Database;

// Entry i is the GUID of the disk record with id 2 + i, and Member(i, ...) gives the same text to
// the disk itself; that match ties a device to its record. The array has three entries, so
// GroupRecords takes at most three disks.
const char* const kGuids[] = {"11111111-aaaa-4bbb-8ccc-000000000001", "22222222-aaaa-4bbb-8ccc-000000000002",
                              "33333333-aaaa-4bbb-8ccc-000000000003"};
const char* const kGroupGuid = "9d0e1f20-3142-4536-8798-a9bacbdcedfe";

// The records of group Dg0 over `disks` disk records: Volume1 on the first
// disk; Volume2 spanned over the first two when there are two.
std::vector<std::vector<LdmRig::Block>> GroupRecords(int disks) {
  // Each inner vector holds the blocks of one record. Record ids are fixed so tests can look them
  // up: 1 is the group, 2 to 4 the disks, and 10, 20 and 30 the volumes, each followed by its plex
  // and subdisks. With two disks the highest id is 23.
  std::vector<std::vector<LdmRig::Block>> out;
  uint32_t number = 1;
  // The running number is separate from the record id inside the body: the first volume has id 10
  // but takes number 4 when there are two disks.
  auto add = [&](uint8_t flags, uint8_t kind, const LdmRig::Body& body) {
    out.push_back(LdmRig::Fragments(number++, flags, 3, kind, body));
  };
  add(0x08, 5, LdmRig::GroupBody(1, "Dg0", kGroupGuid));
  for (int i = 0; i < disks; ++i)
    add(0, 4, LdmRig::DiskBody(2 + i, "Disk" + std::to_string(i + 1), kGuids[i]));
  add(0, 1, LdmRig::VolumeBody(10, "Volume1", 0x800, 1));
  add(0, 2, LdmRig::PlexBody(11, "Volume1-01", 2, 1, 10));
  add(0, 3, LdmRig::SubDiskBody(12, "Disk1-01", 0x800, 0, 0x800, 11, 2));
  // The two halves of Volume2 are 0x400 long and start at volume offsets 0 and 0x400, which
  // together fill its size of 0x800. The last argument of each subdisk is the id of its disk
  // record, here 2 and 3.
  if (disks >= 2) {
    add(0, 1, LdmRig::VolumeBody(20, "Volume2", 0x800, 1));
    add(0, 2, LdmRig::PlexBody(21, "Volume2-01", 2, 2, 20));
    add(0, 3, LdmRig::SubDiskBody(22, "Disk1-02", 0x1000, 0, 0x400, 21, 2));
    add(0, 3, LdmRig::SubDiskBody(23, "Disk2-01", 0, 0x400, 0x400, 21, 3));
  }
  // Volume3 lies on the third disk alone, so a test that leaves that disk out gets a subdisk whose
  // only disk is missing.
  if (disks >= 3) {
    add(0, 1, LdmRig::VolumeBody(30, "Volume3", 0x1000, 1));
    add(0, 2, LdmRig::PlexBody(31, "Volume3-01", 2, 1, 30));
    add(0, 3, LdmRig::SubDiskBody(32, "Disk3-01", 0x800, 0, 0x1000, 31, 4));
  }
  return out;
}

// Builds one machine, loads it and checks it. Call Add for the devices first, then Load once, then
// ExpectNothingWritten, which depends on the snapshot Load takes.
struct Scenario {
  explicit Scenario(uint32_t sectorSize = 512) : sectorSize(sectorSize) {}

  // The database copy of member `member` of Dg0 with `disks` disk records.
  Database Member(int member, int disks) const {
    Database db;
    db.sectorSize = sectorSize;
    // Both sector sizes give a device of 8 MiB: 16384 * 512 = 2048 * 4096. The records are the
    // same in both cases, so only the loader's unit conversion makes the loaded numbers differ.
    db.diskSectors = sectorSize == 512 ? 16384 : 2048;
    db.diskId = kGuids[member];
    db.groupId = kGroupGuid;
    db.records = GroupRecords(disks);
    return db;
  }
  // Device ids count from 1, hence devices[id - 1]. The offline mark is not on the disk but in the
  // property bag kept under the device id, so it has to be set before Load reads the properties.
  uint32_t Add(const Database& db, bool offline = false) {
    uint32_t id = machine.AddDevice(db.diskSectors, db.sectorSize);
    machine.AddMbrEntry(id, 0x42, 1, db.diskSectors - 1);
    db.WriteTo(*machine.devices[id - 1]);
    if (offline) (void)properties.bags[id].Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), true);
    return id;
  }
  // No database is written here, so the device gives the loader a disk that must stay out of the
  // groups.
  uint32_t AddBasic() {
    uint32_t id = machine.AddDevice(4096, 512);
    machine.AddMbrEntry(id, 0x07, 2048, 2048);
    return id;
  }
  // `pairwise`: the groups made by the plain rule instead (PlainScan).
  Common::Error Load(bool pairwise = false) {
    // The map holds weak references only; the machine's own list keeps the devices alive during
    // the load.
    Fdisk::Ldm::DeviceMap devices;
    Fdisk::Ldm::RawPortionMap raw;
    for (uint32_t id = 1; id <= machine.devices.size(); ++id) {
      devices[id] = Fdisk::WeakObject<Fdisk::SimpleDisk>(Fdisk::WiseObject<Fdisk::SimpleDisk>(machine.devices[id - 1]));
      raw[LdmRig::Machine::RawPortion(id)] = id;
    }
    // The snapshot is appended, one entry per device in device order. A second Load on the same
    // scenario would add a second set, while the check would still compare with the first.
    for (const auto& d : machine.devices) before.push_back(d->bytes);
    // The real loader ends here. The pairwise path below shares with it only the creation of the
    // disks, the two filters and the final drop of groups, so the grouping itself is worked out
    // independently.
    if (!pairwise) return Fdisk::Ldm::InitLdm(machine.DriverLink(), devices, raw, properties);
    Fdisk::Ldm::CreateLdmDisks(machine.DriverLink(), devices, raw, properties);
    uint32_t counter = 0;
    const Fdisk::Ldm::OnlineDisksFilter online;
    const Fdisk::Ldm::OfflineDisksFilter offline;
    // Online disks are grouped before offline ones and share one counter, so with one group of
    // each the online group gets number 0 and the offline group number 1.
    for (const Fdisk::Ldm::DisksFilter* filter : {static_cast<const Fdisk::Ldm::DisksFilter*>(&online),
                                                  static_cast<const Fdisk::Ldm::DisksFilter*>(&offline)}) {
      std::vector<WiseObject<LdmDisk>> pool = filter->Apply(machine.driver->GetUngroupedDynamicDisks());
      // Disks that PlainScan lets go come back into the pool for the next round. A round keeps at
      // least its primary, or all its disks when no primary is found, so the pool shrinks and the
      // loop ends.
      while (!pool.empty()) {
        WiseObject<LdmDgAccess> group = Fdisk::MakeWise<LdmDgAccess>(*pool.front());
        group->groupNumber = counter++;
        for (const WiseObject<LdmDisk>& d : pool) group->AddDisk(d);
        // The result of the scan is dropped on purpose of the comparison: a group with corrupted
        // records stays in the driver as far as it was loaded, and the remaining disks are still
        // grouped.
        machine.driver->AddDiskGroup(group);
        (void)PlainScan(group);
        pool = filter->Apply(machine.driver->GetUngroupedDynamicDisks());
      }
    }
    // A group in which no disk had a valid database was left without a primary by PlainScan and
    // goes away here, after all rounds, so its disks were not offered to another group.
    Fdisk::Ldm::DropGroupsWithoutPrimary(machine.DriverLink());
    return Common::Error();
  }
  // The write count also catches a write that puts back the same bytes, which the comparison with
  // the snapshot would miss.
  void ExpectNothingWritten() const {
    for (size_t i = 0; i < machine.devices.size(); ++i) {
      EXPECT_EQ(machine.devices[i]->writes, 0u) << i;
      EXPECT_TRUE(machine.devices[i]->bytes == before[i]) << i;
      EXPECT_FALSE(machine.devices[i]->outside) << i;
    }
  }
  WiseObject<LdmDisk> DiskOfDevice(uint32_t id) const { return machine.driver->FindDiskByObjectId(id); }
  // The list has the group made last at the front, which is why tests find group number 0 at index
  // 1 when there are two groups.
  std::vector<WiseObject<LdmDgAccess>> Groups() const { return machine.driver->groups; }
  static WiseObject<LdmRecord> Volume(const WiseObject<LdmDgAccess>& g, const char* name) {
    return g->FindRecordByName(name);
  }

  // The plain rule for one group holding every ungrouped disk: each
  // database read, the newest valid VMDB (then header) elected, the
  // primary's records read, each disk record matched by a walk of the
  // group's disks (a disk of another commit replaced by a missing one),
  // units converted, and every disk no record names let go.
  Common::Error PlainScan(const WiseObject<LdmDgAccess>& group) {
    namespace L = Fdisk::Ldm;
    // A disk without the buffer counts as time 0, so the lambda can be called on a disk in any
    // database state. The stored times are big-endian.
    auto vmdbTime = [](const LdmDisk& d) {
      return d.GetVmdbBuffer() ? Common::GetBE64(d.GetVmdbBuffer()->bytes + L::Vmdb::kTimestamp) : 0;
    };
    auto privTime = [](const LdmDisk& d) {
      return d.GetPrivHead() ? Common::GetBE64(d.GetPrivHead()->bytes + L::Privhead::kTimestamp) : 0;
    };
    uint64_t newest = 0;
    // The newest time has to be known over all disks before a primary can be chosen, hence two
    // passes. Validation results are read from databaseState rather than from the returned error,
    // so one bad disk does not end the scan.
    for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) {
      (void)d->ValidateDatabase();
      if (d->databaseState == LdmDisk::kDbValid && vmdbTime(*d) > newest) newest = vmdbTime(*d);
    }
    WiseObject<LdmDisk> primary;
    // Only valid disks with the newest VMDB time compete, and the header time decides among them.
    // The comparison is strict, so on equal times the disk earlier in the list stays primary. With
    // VMDB times 5 and 6 the second disk wins even if its header is older.
    for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) {
      if (d->databaseState != LdmDisk::kDbValid || vmdbTime(*d) != newest) continue;
      if (!primary || privTime(*d) > privTime(*primary)) primary = d;
    }
    group->SetPrimaryDisk(primary);
    // No valid database is not an error here: the group stays without a primary and Load drops it
    // at the end.
    if (!primary) return Common::Error();
    if (!primary->GetVmdbBuffer()) return L::MakeError(0, L::Codes::kCorrupted);
    const uint8_t* vmdb = primary->GetVmdbBuffer()->bytes;
    // The VMDB carries two commit numbers and the group takes the larger one.
    group->commitCounter = std::max(Common::GetBE64(vmdb + L::Vmdb::kCommitId), Common::GetBE64(vmdb + L::Vmdb::kCommitId2));
    std::vector<Fdisk::VblkBlock> blocks;
    Common::Error error = group->ReadPrimaryVblkArea(blocks);
    if (error.Failed()) return error;
    error = group->LoadRecords(LdmDgAccess::GatherRecords(blocks));
    if (error.Failed()) return error;
    group->RelinkAll();
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
      if (r->GetKind() == Fdisk::LdmRecordData::kDiskGroup) {
        group->groupRecordRid = r->GetRid();
        // The two copies take their length from different sides: the GUID copy from the record's
        // field, the name copy from the group's field. Either text may fill its array without a
        // terminator, so the last byte is set to zero after each copy.
        std::memcpy(group->groupId, r->Data().group.guidText, sizeof r->Data().group.guidText);
        group->groupId[sizeof group->groupId - 1] = 0;
        std::memcpy(group->groupName, r->Data().name, sizeof group->groupName);
        group->groupName[sizeof group->groupName - 1] = 0;
      }
      if (r->GetKind() != Fdisk::LdmRecordData::kDisk) continue;
      WiseObject<LdmDisk> disk = group->FindDiskByRecord(r);
      // A disk that has no VMDB buffer is kept, as there is nothing to compare. A disk whose
      // header disagrees with the primary's, for example commit 0x99 against 0x30, belongs to
      // another state of the group and must not be used for this one.
      const bool keep =
          disk && (!disk->GetVmdbBuffer() || L::VmdbHeadersMatch(*group->GetPrimaryVmdb(), *disk->GetVmdbBuffer()));
      if (!keep) {
        // Detaching makes the disk ungrouped again, so a later round can build a second group
        // around its own database. The missing disk made from the record takes its place here and
        // must enter both the group's and the driver's list.
        if (disk) group->DetachDiskFromGroup(disk);
        disk = Fdisk::MakeWise<LdmDisk>(group, r);
        group->AddDisk(disk);
        machine.driver->AddDisk(disk);
      }
      // This link must be set for all disk records before the next loops run: subdisks find their
      // disk through this id, and the last loop uses it to tell which disks the records name.
      disk->diskRecordId = r->GetRid();
      disk->name = r->GetName();
    }
    group->nextRid = group->GetMaxRecordId() + 1;
    // A separate pass is needed because a volume or subdisk can only be converted once the disks
    // of the whole group are matched.
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
      const bool sub = r->GetKind() == Fdisk::LdmRecordData::kSubDisk;
      if (!sub && r->GetKind() != Fdisk::LdmRecordData::kVolume) continue;
      const WiseObject<LdmDisk> disk = sub ? group->FindDiskById(r->Data().subDisk.diskRid) : group->FindDiskOfVolume(r);
      // A subdisk may name a disk id that no record has. The scan stops at once, so records
      // already converted stay converted and the disks not named by a record stay in the group.
      if (!disk) return L::MakeError(0, L::Codes::kCorrupted);
      // Records count in units of 512 bytes. A sector size of 512 gives factor 1 and 4096 gives 8,
      // so a stored 0x800 becomes 0x100 device sectors.
      const uint64_t factor = disk->GetSectorSize() >> 9;
      // A missing disk has no device to take a sector size from, so its records keep the stored
      // units. The zero test guards the divisions below against a sector size under 512.
      if (disk->kind == LdmDisk::kMissing || factor == 0) continue;
      // The values are divided in place, so this pass may run only once over a group's records.
      if (sub) {
        Fdisk::LdmRecordData::SubDisk& d = r->Data().subDisk;
        d.diskStart /= factor;
        d.volumeOffset /= factor;
        d.size /= factor;
      } else {
        r->Data().volume.size /= factor;
        r->Data().volume.number40 /= factor;
      }
    }
    for (WiseObject<LdmDisk> d = group->GetDisks(); d;) {
      // The next disk is fetched first because detaching takes the current one out of the chain
      // being walked.
      const WiseObject<LdmDisk> next = d->GetNextDisk();
      if (!group->FindRecordById(d->diskRecordId)) {
        // The primary stays even if its own records do not name it, since the group was read from
        // its database; only its state is lowered. Without this exception the disk would return to
        // the pool and be elected again without end.
        if (d != primary)
          group->DetachDiskFromGroup(d);
        else
          d->databaseState = LdmDisk::kDbStarted;
      }
      d = next;
    }
    return Common::Error();
  }

  uint32_t sectorSize;
  LdmRig::Machine machine;
  Fakes::FakeLdmPropertySource properties;
  std::vector<std::vector<uint8_t>> before;
};

// Runs the same records over both sector sizes. The expected values are written in 512-byte units
// and divided by f, so with 4096-byte sectors the volume size 0x800 must load as 0x100, while ids,
// names and counters must not change.
TEST(LdmScan, LoadsAGroupIntoATreeInDeviceSectors) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    Scenario s(sectorSize);
    s.Add(s.Member(0, 2));
    s.Add(s.Member(1, 2));
    s.AddBasic();
    ASSERT_FALSE(s.Load().Failed());
    s.ExpectNothingWritten();
    EXPECT_EQ(s.DiskOfDevice(3)->kind, LdmDisk::kBasic);
    ASSERT_EQ(s.Groups().size(), 1u) << sectorSize;
    WiseObject<LdmDgAccess> g = s.Groups()[0];
    EXPECT_EQ(g->GetGroupName(), "Dg0");
    EXPECT_STREQ(g->groupId, kGroupGuid);
    EXPECT_EQ(g->groupRecordRid, 1u);
    EXPECT_EQ(g->groupNumber, 0u);
    EXPECT_EQ(g->commitCounter, 0x30u);
    // The highest id in the two-disk records is subdisk 23, so the next free one is 24.
    EXPECT_EQ(g->nextRid, 24u);
    // Equal times: the lowest device id is the primary.
    EXPECT_EQ(g->GetPrimaryDisk(), s.DiskOfDevice(1));
    EXPECT_EQ(s.DiskOfDevice(1)->name, "Disk1");
    EXPECT_EQ(s.DiskOfDevice(1)->diskRecordId, 2u);
    EXPECT_EQ(s.DiskOfDevice(2)->name, "Disk2");
    EXPECT_EQ(s.DiskOfDevice(2)->groupLink.Lock(), g);
    const uint64_t f = sectorSize / 512;
    WiseObject<LdmRecord> v1 = Scenario::Volume(g, "Volume1");
    WiseObject<LdmRecord> v2 = Scenario::Volume(g, "Volume2");
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(g->GetVolumeType(v1), LdmVolType::kSimpleRestricted);
    EXPECT_EQ(g->GetVolumeType(v2), LdmVolType::kSpanned);
    EXPECT_EQ(g->GetVolumeSize(v1), 0x800 / f);
    WiseObject<LdmRecord> sub = g->FindRecordById(23);
    EXPECT_EQ(sub->Data().subDisk.volumeOffset, 0x400 / f);
    EXPECT_EQ(sub->Data().subDisk.size, 0x400 / f);
    EXPECT_EQ(g->FindRecordById(22)->Data().subDisk.diskStart, 0x1000 / f);
    // Chains run in ascending group number.
    std::vector<uint64_t> rids;
    for (WiseObject<LdmRecord> r = v2->GetFirstChild()->GetFirstChild(); r; r = r->GetNextSibling())
      rids.push_back(r->GetRid());
    EXPECT_EQ(rids, (std::vector<uint64_t>{22, 23}));
  }
}

// Each case changes only the times or the validity of two otherwise matching members. In the last
// one a table-of-contents sequence of 0 makes the second database invalid, so its newer time 9
// must lose to 5.
TEST(LdmScan, ChoosesThePrimaryByVmdbTimeThenHeaderTime) {
  struct Case {
    const char* what;
    uint64_t vmdbTimes[2];
    uint64_t privTimes[2];
    bool secondBroken;
    uint32_t primary;
  } cases[] = {
      {"equal", {5, 5}, {1, 1}, false, 1},
      {"newer header", {5, 5}, {1, 2}, false, 2},
      {"newer VMDB", {5, 6}, {2, 1}, false, 2},
      {"newer but invalid", {5, 9}, {1, 1}, true, 1},
  };
  for (const Case& c : cases) {
    Scenario s;
    for (int i = 0; i < 2; ++i) {
      Database db = s.Member(i, 2);
      db.vmdbTime = c.vmdbTimes[i];
      db.privTime = c.privTimes[i];
      if (i == 1 && c.secondBroken) db.tocSequence = 0;
      s.Add(db);
    }
    ASSERT_FALSE(s.Load().Failed());
    ASSERT_FALSE(s.Groups().empty()) << c.what;
    // The group made first is the last in the list, so back() is the group formed while both disks
    // were still available.
    EXPECT_EQ(s.Groups().back()->GetPrimaryDisk(), s.DiskOfDevice(c.primary)) << c.what;
  }
}

TEST(LdmScan, AbsentAndForeignMembersBecomeMissingDisks) {
  // Three disk records; the third disk is not here, and the second holds a
  // copy of another commit.
  Scenario s(4096);
  s.Add(s.Member(0, 3));
  // Both copies have equal times, so device 1 leads the first group and device 2, with its other
  // commit, is put out and leads a group of its own. Each group then replaces the two disks it
  // lacks.
  Database other = s.Member(1, 3);
  other.commitId = 0x99;
  s.Add(other);
  ASSERT_FALSE(s.Load().Failed());
  s.ExpectNothingWritten();
  ASSERT_EQ(s.Groups().size(), 2u);
  WiseObject<LdmDgAccess> first = s.Groups()[1];
  WiseObject<LdmDgAccess> second = s.Groups()[0];
  EXPECT_EQ(first->groupNumber, 0u);
  EXPECT_EQ(second->groupNumber, 1u);
  EXPECT_EQ(first->GetPrimaryDisk(), s.DiskOfDevice(1));
  EXPECT_EQ(second->GetPrimaryDisk(), s.DiskOfDevice(2));
  EXPECT_EQ(s.DiskOfDevice(2)->groupLink.Lock(), second);
  std::vector<std::string> missing;
  for (WiseObject<LdmDisk> d = first->GetDisks(); d; d = d->GetNextDisk())
    if (d->kind == LdmDisk::kMissing) missing.push_back(d->name);
  // The names are sorted because the test makes no claim about the order of missing disks in the
  // group.
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"Disk2", "Disk3"}));
  // Missing disks are in the driver's list too, and their records keep the
  // stored units.
  size_t listed = 0;
  for (const WiseObject<LdmDisk>& d : s.machine.driver->disks) listed += d->kind == LdmDisk::kMissing;
  EXPECT_EQ(listed, 2u + 2u);  // the second group misses its Disk1 and Disk3
  // Subdisk 32 lies on the absent third disk and keeps 0x1000, while subdisk 12 lies on a present
  // disk with 4096-byte sectors and goes from 0x800 to 0x100.
  WiseObject<LdmRecord> onMissing = first->FindRecordById(32);
  EXPECT_EQ(onMissing->Data().subDisk.size, 0x1000u);
  EXPECT_EQ(first->FindRecordById(12)->Data().subDisk.size, 0x100u);
}

// Both disks carry the same group id and matching databases; the offline property alone must keep
// them apart.
TEST(LdmScan, OfflineDisksFormGroupsOfTheirOwn) {
  Scenario s;
  s.Add(s.Member(0, 2));
  s.Add(s.Member(1, 2), true);
  ASSERT_FALSE(s.Load().Failed());
  ASSERT_EQ(s.Groups().size(), 2u);
  WiseObject<LdmDgAccess> online = s.Groups()[1];
  WiseObject<LdmDgAccess> offline = s.Groups()[0];
  EXPECT_EQ(online->GetPrimaryDisk(), s.DiskOfDevice(1));
  EXPECT_EQ(offline->GetPrimaryDisk(), s.DiskOfDevice(2));
  EXPECT_EQ(offline->groupNumber, 1u);
  EXPECT_TRUE(offline->IsPrimaryDiskOffline());
  EXPECT_FALSE(online->HasOfflineDisk());
}

// The version cases change one minor number each, and header 2.12 shows the last accepted value
// beside the refused 2.13. The final part damages only the header signature, which must give a
// corrupted disk, not an incompatible one.
TEST(LdmScan, DamagedAndIncompatibleDisksStayOutOfGroups) {
  struct Case {
    const char* what;
    void (*spoil)(Database&);
    uint32_t kind;
  } cases[] = {
      {"VMDB 4.11", [](Database& d) { d.vmdbMinor = 11; }, LdmDisk::kIncompatible},
      {"header 2.13", [](Database& d) { d.privMinor = 13; }, LdmDisk::kIncompatible},
      {"header 2.12", [](Database& d) { d.privMinor = 12; }, LdmDisk::kDynamic},
  };
  for (const Case& c : cases) {
    Scenario s;
    Database db = s.Member(0, 1);
    c.spoil(db);
    s.Add(db);
    ASSERT_FALSE(s.Load().Failed()) << c.what;
    EXPECT_EQ(s.DiskOfDevice(1)->kind, c.kind) << c.what;
    EXPECT_EQ(s.Groups().size(), c.kind == LdmDisk::kDynamic ? 1u : 0u) << c.what;
  }
  Scenario s;
  s.Add(s.Member(0, 1));
  std::memcpy(s.machine.devices[0]->At(6), "XRIVHEAD", 8);
  ASSERT_FALSE(s.Load().Failed());
  EXPECT_EQ(s.DiskOfDevice(1)->kind, LdmDisk::kCorrupted);
  EXPECT_TRUE(s.Groups().empty());
}

TEST(LdmScan, RecordsOfDisksWithoutADeviceKeepTheirUnits) {
  LdmRig::Machine machine;
  machine.AddDevice(64, 4096);
  machine.AddDevice(64, 4096);
  WiseObject<LdmDisk> big = machine.Disk(1);
  WiseObject<LdmDisk> gone = machine.Disk(2);
  big->kind = gone->kind = LdmDisk::kDynamic;
  big->diskRecordId = 2;
  gone->diskRecordId = 3;
  // Dropping the device after its disk object was made leaves a disk that still has its kind and
  // record id but no device to ask for a sector size.
  machine.devices.pop_back();
  WiseObject<LdmDgAccess> group = Fdisk::MakeWise<LdmDgAccess>(*big);
  group->AddDisk(big);
  group->AddDisk(gone);
  for (uint64_t disk : {2u, 3u}) {
    Fdisk::LdmRecordData d;
    d.kind = Fdisk::LdmRecordData::kSubDisk;
    // Disk records 2 and 3 get subdisks 12 and 13 with equal numbers, so any difference after the
    // conversion comes from the disk alone: 0x800 / 8 = 0x100 for the first, unchanged for the
    // second.
    d.rid = 10 + disk;
    d.subDisk.diskRid = disk;
    d.subDisk.diskStart = 0x800;
    d.subDisk.size = 0x1000;
    group->AddRecord(LdmRecord::MakeShared(d));
  }
  ASSERT_FALSE(Fdisk::Ldm::ConvertRecordUnits(*group).Failed());
  EXPECT_EQ(group->FindRecordById(12)->Data().subDisk.diskStart, 0x100u);
  EXPECT_EQ(group->FindRecordById(12)->Data().subDisk.size, 0x200u);
  EXPECT_EQ(group->FindRecordById(13)->Data().subDisk.diskStart, 0x800u);
  EXPECT_EQ(group->FindRecordById(13)->Data().subDisk.size, 0x1000u);
  Fdisk::LdmRecordData stray;
  stray.kind = Fdisk::LdmRecordData::kSubDisk;
  stray.rid = 40;
  // No disk of the group has record id 99, so the conversion must fail instead of skipping the
  // record.
  stray.subDisk.diskRid = 99;
  group->AddRecord(LdmRecord::MakeShared(stray));
  EXPECT_EQ(Fdisk::Ldm::ConvertRecordUnits(*group).Code(), 0x101C06u);
}

TEST(LdmScan, DetectionNeedsALiveDriver) {
  Fdisk::WiseObject<LdmDisk> disk;
  LdmRig::Machine keep;
  keep.AddDevice(64, 512);
  {
    LdmRig::Machine machine;
    machine.AddDevice(64, 512);
    disk = machine.Disk(1);
    // The device comes from the machine that outlives the block, so after the block only the
    // driver is gone and the error can be put down to that.
    disk->device = Fdisk::WiseObject<Fdisk::SimpleDisk>(keep.devices[0]);
  }
  EXPECT_EQ(disk->DetectKind().Code(), 0x100C01u);
  Fdisk::Ldm::DeviceMap devices;
  Fakes::FakeLdmPropertySource properties;
  Fdisk::WeakObject<Fdisk::LdmDriverSide> expired;
  EXPECT_THROW(Fdisk::Ldm::InitLdm(expired, devices, {}, properties), Fdisk::BadWeakPtr);
}

TEST(LdmScan, GptDisksKeepTheirDatabaseInTheMetadataPartition) {
  Scenario s;
  Database db = s.Member(0, 1);
  // The device is set up by hand because Scenario::Add would write an MBR entry. The data
  // partition fills sectors 34 up to the database and the metadata partition covers the database
  // itself.
  uint32_t id = s.machine.AddDevice(db.diskSectors, 512);
  s.machine.AddGptEntry(id, LdmRig::kLdmDataType, 34, db.DbStart() - 34);
  s.machine.AddGptEntry(id, LdmRig::kLdmMetadataType, db.DbStart(), db.DbSize());
  db.WriteTo(*s.machine.devices[0]);
  // This must follow WriteTo, which would put the header back. With the sector cleared, the load
  // can only succeed through the metadata partition.
  std::memset(s.machine.devices[0]->At(6), 0, 512);  // no header at sector 6 on GPT
  ASSERT_FALSE(s.Load().Failed());
  WiseObject<LdmDisk> disk = s.DiskOfDevice(1);
  EXPECT_TRUE(disk->IsGpt());
  EXPECT_EQ(disk->kind, LdmDisk::kDynamic);
  EXPECT_EQ(disk->databaseStart, db.DbStart());
  ASSERT_EQ(s.Groups().size(), 1u);
  EXPECT_TRUE(s.Groups()[0]->HasGptDisk());
}

}  // namespace

namespace {

// Everything the grouping decides, as text: each group in the driver's
// order with its disks in list order, and each disk of the driver.
std::string Grouping(const Scenario& s) {
  // Missing disks take their ids from a count the whole process shares.
  auto id = [](const LdmDisk& d) { return d.kind == LdmDisk::kMissing ? 0u : d.GetId().GetNumber(); };
  // Two loads of equal machines must give equal text, so whatever differs between runs without
  // meaning has to stay out of it; missing disks are therefore printed with id 0.
  std::ostringstream out;
  for (const WiseObject<LdmDgAccess>& g : s.Groups()) {
    out << "group " << g->groupNumber << " " << g->groupId << " " << g->GetGroupName() << " commit "
        << g->commitCounter << " next " << g->nextRid << " primary "
        << (g->GetPrimaryDisk() ? g->GetPrimaryDisk()->GetId().GetNumber() : 0) << "\n";
    for (WiseObject<LdmDisk> d = g->GetDisks(); d; d = d->GetNextDisk())
      out << "  disk " << id(*d) << " " << d->diskId << " kind " << d->kind << " record "
          << d->diskRecordId << " db " << d->databaseState << " " << d->name << "\n";
    for (WiseObject<LdmRecord> r = g->GetRecords(); r; r = r->GetNext()) {
      out << "  record " << r->GetRid() << " kind " << r->GetKind();
      // The subdisk size is printed because it shows whether the units of that record were
      // converted.
      if (r->GetKind() == Fdisk::LdmRecordData::kSubDisk) out << " size " << r->Data().subDisk.size;
      out << "\n";
    }
  }
  for (const WiseObject<LdmDisk>& d : s.machine.driver->disks) {
    const WiseObject<LdmDgAccess> g = d->groupLink.Lock();
    // A disk outside any group prints -1; the group number is widened to a signed type so both
    // cases share one.
    out << "driver disk " << id(*d) << " " << d->diskId << " kind " << d->kind << " db "
        << d->databaseState << " record " << d->diskRecordId << " in " << (g ? int64_t(g->groupNumber) : -1) << "\n";
  }
  return out.str();
}

std::string GuidText(uint32_t a, uint32_t b) {
  char text[40];
  // The text is 36 characters plus the terminator, which fits the buffer. Group ids use a first
  // number from 0x9000 up, which keeps them apart from the small numbers used for disks.
  std::snprintf(text, sizeof text, "%08x-aaaa-4bbb-8ccc-%012x", a, b);
  return text;
}

// A machine of a few groups whose members may be of another commit, damaged,
// offline, foreign to the records, clones of another member, or named by a
// subdisk of a disk the records lack.
struct RandomMachine {
  // All choices are drawn straight from the generator in a fixed order, without library
  // distributions, so one seed gives the same machine every time. Adding or moving a draw changes
  // every machine after it.
  RandomMachine(uint32_t seed, uint32_t devices) : random(seed) {
    const uint32_t groups = 1 + random() % 4;
    std::vector<std::vector<std::vector<LdmRig::Block>>> records(groups);
    std::vector<uint32_t> members(groups);
    std::vector<uint32_t> dangling(groups);
    for (uint32_t g = 0; g < groups; ++g) {
      members[g] = 1 + random() % 4;
      dangling[g] = random() % 6 == 0;
      uint32_t number = 1;
      auto add = [&](uint8_t flags, uint8_t kind, const LdmRig::Body& body) {
        records[g].push_back(LdmRig::Fragments(number++, flags, 3, kind, body));
      };
      add(0x08, 5, LdmRig::GroupBody(1, "Dg" + std::to_string(g), GuidText(0x9000 + g, 0)));
      for (uint32_t j = 0; j < members[g]; ++j)
        add(0, 4, LdmRig::DiskBody(2 + j, "Disk" + std::to_string(j + 1), GuidText(g, j)));
      for (uint32_t j = 0; j < members[g]; ++j) {
        const uint64_t volume = 100 + 10 * j;
        add(0, 1, LdmRig::VolumeBody(volume, "Volume" + std::to_string(j + 1), 0x800, 1));
        add(0, 2, LdmRig::PlexBody(volume + 1, "Volume" + std::to_string(j + 1) + "-01", 2, 1, volume));
        // In a dangling group the last member's subdisk names disk 90, which has no record, and so
        // leads the scan into its corrupted result.
        const uint64_t disk = dangling[g] && j + 1 == members[g] ? 90 : 2 + j;
        add(0, 3, LdmRig::SubDiskBody(volume + 2, "Disk-01", 0x800, 0, 0x800, volume + 1, disk));
      }
    }
    for (uint32_t i = 0; i < devices; ++i) {
      const uint32_t g = random() % groups;
      Database db;
      db.sectorSize = random() % 5 == 0 ? 4096 : 512;
      db.diskSectors = db.sectorSize == 512 ? 16384 : 2048;
      // The range includes members[g] itself, which stands for a disk the records do not name; it
      // gets number 50 or 51. Devices that draw the same group and member become clones.
      const uint32_t j = random() % (members[g] + 1);
      // One past the records: a disk they do not name.
      db.diskId = GuidText(g, j == members[g] ? 50 + random() % 2 : j);
      db.groupId = GuidText(0x9000 + g, 0);
      db.groupName = "Dg" + std::to_string(g);
      db.records = records[g];
      // Only three values are possible for each time, so ties are frequent and the order of the
      // disks often decides the primary.
      db.vmdbTime = 200 + random() % 3;
      db.privTime = 100 + random() % 3;
      if (random() % 4 == 0) db.commitId = 0x31;
      if (random() % 8 == 0) db.tocSequence = 0;
      s.Add(db, random() % 6 == 0);
    }
  }
  std::mt19937 random;
  Scenario s;
};

TEST(LdmScan, GroupsAsThePlainRuleOnRandomMachines) {
  uint32_t groups = 0, multi = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const uint32_t devices = 1 + seed % 9;
    // Loading changes the driver and its disks, so each rule needs its own machine, built from the
    // same seed.
    RandomMachine grouped(seed, devices);
    RandomMachine plain(seed, devices);
    ASSERT_FALSE(grouped.s.Load().Failed()) << seed;
    ASSERT_FALSE(plain.s.Load(true).Failed()) << seed;
    const std::string got = Grouping(grouped.s);
    ASSERT_EQ(got, Grouping(plain.s)) << "seed " << seed;
    grouped.s.ExpectNothingWritten();
    groups += grouped.s.Groups().size();
    multi += grouped.s.Groups().size() > 1;
  }
  // These floors make sure the comparison stays meaningful: if the random machines shrank to one
  // group or none, equal texts would prove little.
  EXPECT_GT(groups, 400u);
  EXPECT_GT(multi, 100u);
}

// Many groups of one or two disks: the grouping steps over each disk and
// each record a bounded number of times, never over every disk per group.
TEST(LdmScan, GroupingStepsGrowWithTheDisks) {
  for (const uint32_t count : {40u, 160u}) {
    Scenario s;
    uint32_t records = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Database db = s.Member(0, 1);
      db.diskId = GuidText(i, 0);
      // Disks pair up by i / 2, and both databases of a pair name the same two disks: for i = 5
      // the records name disks 4 and 5.
      db.groupId = GuidText(0x9000 + i / 2, 0);
      db.records.clear();
      db.records.push_back(LdmRig::Fragments(1, 0x08, 3, 5, LdmRig::GroupBody(1, "Dg", db.groupId)));
      db.records.push_back(LdmRig::Fragments(2, 0, 3, 4, LdmRig::DiskBody(2, "Disk1", GuidText(i - i % 2, 0))));
      db.records.push_back(LdmRig::Fragments(3, 0, 3, 4, LdmRig::DiskBody(3, "Disk2", GuidText(i - i % 2 + 1, 0))));
      records += 3;
      s.Add(db);
    }
    // The step counter keeps running across loads, so only the difference belongs to this one.
    const uint64_t before = Fdisk::Ldm::GroupingSteps();
    ASSERT_FALSE(s.Load().Failed());
    const uint64_t steps = Fdisk::Ldm::GroupingSteps() - before;
    EXPECT_EQ(s.Groups().size(), count / 2);
    // For 160 disks and 480 records the limit is 3840 steps, while visiting all disks for each of
    // the 80 groups would already take 12800.
    EXPECT_LE(steps, 6 * (count + records)) << count << " disks";
  }
}

// One group of many disks, each database naming them all: the disks are
// matched to their records through indexes, not by a walk of the group per
// record.
TEST(LdmScan, OneLargeGroupStepsGrowWithItsDisksAndRecords) {
  // With 120 disks there are 121 records and the limit is 2410 steps; a full walk of the group for
  // each disk record would need 14400.
  for (const uint32_t count : {30u, 120u}) {
    Scenario s;
    std::vector<LdmRig::Block> group = LdmRig::Fragments(1, 0x08, 3, 5, LdmRig::GroupBody(1, "Dg", GuidText(0x9000, 0)));
    std::vector<std::vector<LdmRig::Block>> records{group};
    for (uint32_t i = 0; i < count; ++i)
      records.push_back(LdmRig::Fragments(2 + i, 0, 3, 4, LdmRig::DiskBody(2 + i, "Disk", GuidText(i, 0))));
    for (uint32_t i = 0; i < count; ++i) {
      Database db = s.Member(0, 1);
      db.diskId = GuidText(i, 0);
      db.groupId = GuidText(0x9000, 0);
      db.records = records;
      s.Add(db);
    }
    const uint64_t before = Fdisk::Ldm::GroupingSteps();
    ASSERT_FALSE(s.Load().Failed());
    const uint64_t steps = Fdisk::Ldm::GroupingSteps() - before;
    ASSERT_EQ(s.Groups().size(), 1u);
    uint32_t members = 0;
    for (WiseObject<LdmDisk> d = s.Groups()[0]->GetDisks(); d; d = d->GetNextDisk()) ++members;
    EXPECT_EQ(members, count);
    EXPECT_LE(steps, 10 * (count + records.size())) << count << " disks";
  }
}

}  // namespace
