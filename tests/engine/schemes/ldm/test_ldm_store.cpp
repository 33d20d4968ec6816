// Storing a group's database: the packing of records into blocks and the
// VMDB values, a store of loaded generator images that the engine and
// ldmtool read back, and power cuts over the store of a one-disk and a
// two-disk group.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using Fdisk::LdmDgAccess;
using LdmRig::Records;
using LdmRig::Sha256;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::VblkBlock;
using Fdisk::WiseObject;

constexpr auto& Data = LdmRig::RecordData;

// A group over one memory disk of `ss`-byte sectors with a VMDB buffer.
struct PackRig {
  // Takes the sector size because packing scales sub-disk units by it. The body wires one disk
  // into the group by hand, with no image behind it.
  explicit PackRig(uint32_t ss) {
    machine.AddDevice(4096, ss);
    disk = machine.Disk(1);
    group = Fdisk::MakeWise<LdmDgAccess>(*disk);
    group->AddDisk(disk);
    group->SetPrimaryDisk(disk);
    disk->kind = LdmDisk::kDynamic;
    // Sub-disks find their disk through this id: a record with diskRid 2 packs even when no disk
    // record has been added, and one with diskRid 77 is refused.
    disk->diskRecordId = 2;
    WiseObject<Fdisk::LdmVmdb> vmdb = Fdisk::MakeWise<Fdisk::LdmVmdb>();
    // Big-endian commit id held by the VMDB buffer. It is the floor for GetDatabaseCommitId: with
    // only lower ids in the records the result is 0x520 + 1.
    Common::PutBE64(vmdb->bytes + 0x75, 0x520);
    disk->SetVmdbBuffer(vmdb);
  }
  // Hands back the record that the group now holds, so a test can check that packing left its
  // in-memory data alone.
  WiseObject<LdmRecord> Add(const LdmRecordData& d) {
    WiseObject<LdmRecord> r = LdmRecord::MakeShared(d);
    group->AddRecord(r);
    return r;
  }
  // Declared first and so destroyed last, once the group and disk references below have been
  // released.
  LdmRig::Machine machine;
  WiseObject<LdmDisk> disk;
  WiseObject<LdmDgAccess> group;
};

// Packs three records by hand-checked numbers, then the commit id rule, then the cases where a
// sub-disk's units cannot or must not be converted.
TEST(LdmStorePack, BlockHeadersUnitsAndCommitIds) {
  PackRig rig(4096);
  // Added at the head: the list runs sub-disk, long disk record, group.
  LdmRecordData g = Data(LdmRecordData::kDiskGroup, 1, "Dg0");
  g.group.commitId = 0x51C;
  rig.Add(g);
  LdmRecordData d = Data(LdmRecordData::kDisk, 2, "Disk1");
  // A block carries 112 bytes after its 16-byte header, so 120 bytes of name alone force this
  // record into two blocks.
  std::memset(d.disk.altName, 'a', 120);
  d.disk.commitId = 0x100;
  rig.Add(d);
  LdmRecordData s = Data(LdmRecordData::kSubDisk, 3, "Disk1-01");
  s.subDisk.diskRid = 2;
  s.subDisk.diskStart = 0x100;
  s.subDisk.size = 0x200;
  s.subDisk.commitId = 0x10;
  const WiseObject<LdmRecord> sub = rig.Add(s);

  std::vector<VblkBlock> blocks;
  uint32_t counts[4];
  ASSERT_FALSE(rig.group->PackRecords(blocks, counts).Failed());
  struct Header {
    uint32_t sequence, group;
    uint16_t index, count;
  };
  // Sequence numbers start at 4 and run on over all blocks, while the group number goes up once
  // per record. The long disk record is group 2 and takes sequences 5 and 6 as parts 0 and 1 of 2.
  const std::vector<Header> expected = {{4, 1, 0, 1}, {5, 2, 0, 2}, {6, 2, 1, 2}, {7, 3, 0, 1}};
  ASSERT_EQ(blocks.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(blocks[i].data(), "VBLK", 4), 0);
    EXPECT_EQ(Common::GetBE32(blocks[i].data() + 4), expected[i].sequence);
    EXPECT_EQ(Common::GetBE32(blocks[i].data() + 8), expected[i].group);
    EXPECT_EQ(Common::GetBE16(blocks[i].data() + 12), expected[i].index);
    EXPECT_EQ(Common::GetBE16(blocks[i].data() + 14), expected[i].count);
  }
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(counts[3], 1u);
  // The sub-disk in 512-byte units on disk, in sectors in memory.
  Fdisk::LdmRecordCodec codec;
  const LdmRecordData written = codec.Decode({blocks[0]});
  // A 4096-byte sector is eight 512-byte units, so start 0x100 becomes 0x800 and size 0x200
  // becomes 0x1000.
  EXPECT_EQ(written.subDisk.diskStart, 0x800u);
  EXPECT_EQ(written.subDisk.volumeOffset, 0u);
  EXPECT_EQ(written.subDisk.size, 0x1000u);
  // Conversion must work on a copy. Were the record itself scaled, a second store would multiply
  // by eight again.
  EXPECT_EQ(sub->Data().subDisk.diskStart, 0x100u);
  EXPECT_EQ(sub->Data().subDisk.size, 0x200u);

  // The record ids 0x51C, 0x100 and 0x10 are all below the buffer's 0x520, so the buffer's id plus
  // one wins. Once a record carries 0x530, that value is returned as it is, without adding one.
  EXPECT_EQ(rig.group->GetDatabaseCommitId(), 0x521u);
  LdmRecordData later = Data(LdmRecordData::kPlex, 9, "p");
  later.plex.commitId = 0x530;
  rig.Add(later);
  EXPECT_EQ(rig.group->GetDatabaseCommitId(), 0x530u);

  // A disk that is missing, or whose device has gone, keeps its units.
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how);
    PackRig gone(4096);
    gone.Add(s);
    if (how == 0) {
      gone.disk->kind = LdmDisk::kMissing;
    } else {
      gone.machine.devices.clear();
      gone.disk->device = Fdisk::WeakObject<Fdisk::SimpleDisk>();
    }
    ASSERT_FALSE(gone.group->PackRecords(blocks, counts).Failed());
    // Still 0x100, not 0x800. The vector was filled by the earlier packing, so this also shows
    // that PackRecords replaces its contents and does not append.
    EXPECT_EQ(codec.Decode({blocks[0]}).subDisk.diskStart, 0x100u);
  }
  // A sub-disk of no disk of the group stops the store before any write.
  PackRig orphan(512);
  LdmRecordData lost = s;
  lost.subDisk.diskRid = 77;
  orphan.Add(lost);
  EXPECT_EQ(orphan.group->PackRecords(blocks, counts).Code(), 0x101C06u);
  EXPECT_EQ(orphan.group->PackAndStoreDB().Code(), 0x101C06u);
  // The error must come out of packing, ahead of the first device write, so a group that cannot be
  // packed leaves its disks as they were.
  EXPECT_EQ(orphan.machine.devices[0]->writes, 0u);
}

// Each record's block bodies (past the 16-byte headers) by group number,
// from one image's VBLK area as the format lays it out.
std::multiset<std::string> RecordBodies(const std::string& image, uint32_t ss) {
  const std::string bytes = LdmRig::FileBytes(image);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* head = b + 6ull * ss;
  uint64_t start = Common::GetBE64(head + 0x12B);
  if (std::memcmp(head, "PRIVHEAD", 8) != 0) return {"no header"};
  const uint8_t* toc = b + (start + Common::GetBE64(head + 0x13B)) * ss;
  const uint8_t* vmdb = b + (start + Common::GetBE64(toc + 0x24 + 10)) * ss;
  // Ordered by group number, then by part index, so a record's parts join correctly even if its
  // blocks lie out of order.
  std::map<uint32_t, std::map<uint16_t, std::string>> records;
  // The count at offset 4 includes the first four 128-byte slots, which are the 512 bytes skipped
  // below. Adding 4 to k keeps a count under 4 from wrapping round as an unsigned subtraction
  // would.
  for (uint32_t k = 0; k + 4 < Common::GetBE32(vmdb + 4); ++k) {
    const uint8_t* block = vmdb + 512 + 128ull * k;
    // A part count of zero marks a slot that holds no record.
    if (Common::GetBE16(block + 14) == 0) continue;
    records[Common::GetBE32(block + 8)][Common::GetBE16(block + 12)] =
        std::string(reinterpret_cast<const char*>(block) + 16, 112);
  }
  std::multiset<std::string> out;
  for (const auto& r : records) {
    std::string body;
    for (const auto& f : r.second) body += f.second;
    out.insert(body);
  }
  return out;
}

// The parameter is the sector size in bytes.
class LdmStore : public ::testing::TestWithParam<uint32_t> {};

// Stores twice, first unchanged and then with one volume renamed. Each load sits in its own scope,
// so it has ended before the images are read again or loaded afresh.
TEST_P(LdmStore, StoredGroupReadsBackInTheEngineAndInLdmtool) {
  const uint32_t ss = GetParam();
  TestSupport::TempDir dir("ldm-store");
  LdmTest::Scenario s =
      LdmTest::detail::EveryLayout(ss == 512 ? 81 : 82, "store", LdmTest::Table::kMbr, ss, 3, ss == 4096);
  LdmTest::Generate(s, dir.Path());
  const std::string guid = s.groups[0].guid;
  // Taken before any store, as the reference for the unchanged store.
  std::vector<std::multiset<std::string>> generated;
  for (const LdmTest::Disk& d : s.disks) generated.push_back(RecordBodies(d.image, ss));

  std::map<uint64_t, LdmRecordData> before;
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(guid).at(0);
    before = Records(*group);
    // Looking writes nothing: the load, a volume view read and a packing.
    {
      const std::string sum = Sha256(LdmRig::FileBytes(s.disks[0].image));
      const WiseObject<LdmRecord> v = group->FindRecordByName("Volume5");
      Fdisk::DM::LdmSimpleDisk view(WiseObject<Fdisk::LdmDriverSide>(load.driver), LdmRig::VolumeExtents(*group, v),
                                    group->GetVolumeType(v), group->GetVolumeSize(v),
                                    static_cast<uint32_t>(group->GetVolumeStripeSize(v)), {}, ss);
      std::vector<uint8_t> buffer(16 * ss);
      EXPECT_FALSE(view.IoOp(Fdisk::DiskOp::Read, 0, buffer.data(), 16).Failed());
      std::vector<VblkBlock> blocks;
      uint32_t counts[4];
      EXPECT_FALSE(group->PackRecords(blocks, counts).Failed());
      EXPECT_EQ(Sha256(LdmRig::FileBytes(s.disks[0].image)), sum);
    }
    EXPECT_FALSE(group->StoreDB().Failed());
  }
  // The same content stored: every record's bytes as the generator wrote
  // them, on every disk.
  for (size_t i = 0; i < s.disks.size(); ++i) EXPECT_TRUE(RecordBodies(s.disks[i].image, ss) == generated[i]) << i;

  // Renamed, stored again: the engine and ldmtool read the new name.
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(guid).at(0);
    EXPECT_TRUE(Records(*group) == before);
    const WiseObject<LdmRecord> v = group->FindRecordByName("Volume2");
    ASSERT_TRUE(v);
    // Edits the group's own record in place; StoreDB then packs the new name.
    std::strcpy(v->Data().name, "Renamed2");
    EXPECT_FALSE(group->StoreDB().Failed());
  }
  LdmRig::Load load(s);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(guid).at(0);
  std::map<uint64_t, LdmRecordData> after = Records(*group);
  EXPECT_EQ(std::string(after.at(group->FindRecordByName("Renamed2")->GetRid()).name), "Renamed2");
  // The map holds copies, so the group still answers to the new name. With the old name put back,
  // comparing the maps checks that the rename altered no other record.
  std::strcpy(after.at(group->FindRecordByName("Renamed2")->GetRid()).name, "Volume2");
  EXPECT_TRUE(after == before);
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk()) EXPECT_EQ(d->databaseState, 0u);

  LdmTest::LdmtoolView view(s);
  // Without ldmtool the test returns here, so the engine checks have to stay above this point.
  if (!view.Skip().empty()) {
    std::printf("ldmtool comparison left out: %s\n", view.Skip().c_str());
    return;
  }
  const LdmTest::ReaderGroup shown = view.Group(guid);
  EXPECT_EQ(shown.disks.size(), 3u);
  std::set<std::string> names;
  for (const LdmTest::ReaderVolume& rv : shown.volumes) {
    names.insert(rv.name);
    const WiseObject<LdmRecord> r = group->FindRecordByName(rv.name);
    ASSERT_TRUE(r) << rv.name;
    // ldmtool's size is in 512-byte units and the engine's in sectors, hence a factor of 8 at 4096
    // bytes.
    EXPECT_EQ(rv.size, group->GetVolumeSize(r) * (ss / 512)) << rv.name;
  }
  EXPECT_EQ(names.count("Renamed2"), 1u);
  // The loop only proves that each volume shown is known to the engine; the number of distinct
  // names proves that none is left out.
  EXPECT_EQ(names.size(), s.groups[0].volumes.size());
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmStore, ::testing::Values(512u, 4096u));

TEST(LdmStoreMembers, MissingMemberIsSkippedAndTheOthersWritten) {
  TestSupport::TempDir dir("ldm-store-missing");
  LdmTest::Scenario s = LdmTest::detail::Pair(86, "storemissing", LdmTest::Table::kGpt,
                                              [](LdmTest::Scenario&, LdmTest::Disk& d) { d.present = false; });
  LdmTest::Generate(s, dir.Path());
  const std::string guid = s.groups[0].guid;
  const std::string before = LdmRig::FileBytes(s.disks[0].image);
  std::map<uint64_t, LdmRecordData> held;
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(guid).at(0);
    held = Records(*group);
    WiseObject<LdmDisk> missing;
    for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk())
      if (d->kind == LdmDisk::kMissing) missing = d;
    ASSERT_TRUE(missing);
    // Asked for directly, a missing disk is an error. StoreDB below meets the same disk, passes
    // over it and still succeeds.
    EXPECT_EQ(group->ReplicateDB(missing).Code(), 0x109008u);
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume) r->Data().name[0] = 'W';
    EXPECT_FALSE(group->StoreDB().Failed());
  }
  // Needed beside the final comparison: had nothing been written, names would still begin with 'V'
  // and the maps would match anyway.
  EXPECT_NE(LdmRig::FileBytes(s.disks[0].image), before);
  LdmRig::Load load(s, false);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(guid).at(0);
  std::map<uint64_t, LdmRecordData> stored = Records(*group);
  for (auto& r : stored)
    if (r.second.kind == LdmRecordData::kVolume) r.second.name[0] = 'V';
  // The missing disk's sub-disks kept their units; everything reads as held.
  EXPECT_TRUE(stored == held);
}

}  // namespace

namespace {

// Renames every volume.
std::string Rename(LdmRig::Load&, LdmDgAccess& group) {
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume) r->Data().name[0] = 'W';
  return std::string();
}

// The parameter is the sector size in bytes.
class LdmStorePowerCuts : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LdmStorePowerCuts, OneDiskGroupIsOldNewOrShowsNoVolume) {
  const uint32_t ss = GetParam();
  TestSupport::TempDir dir("ldm-store-cuts");
  LdmTest::detail::Builder b(ss == 512 ? 83 : 85, "cut1");
  const size_t g = b.AddGroup("CorvDgCut1");
  const size_t d = b.AddDisk(g, LdmTest::Table::kMbr, ss);
  b.D(d).shiftedToc = ss == 4096;
  // Scaled so that both sector sizes give the same bytes: 2048 sectors of 512 or 256 of 4096 are 1
  // MiB. The second volume is half that.
  b.AddVolume(g, LdmTest::Layout::kSimple, {d}, 2048 * 512 / ss);
  b.AddVolume(g, LdmTest::Layout::kSimple, {d}, 1024 * 512 / ss);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  // The reason is passed on and does not end the test, so the cuts run even where ldmtool cannot
  // be used.
  const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
  if (!readerSkip.empty()) std::printf("ldmtool comparison left out: %s\n", readerSkip.c_str());
  LdmRig::OneDiskCuts("one-disk store", s, ss, Rename, readerSkip);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmStorePowerCuts, ::testing::Values(512u, 4096u));

TEST(LdmStorePowerCutsPair, TwoDiskGroupReadsOldOrNewAtEveryCut) {
  TestSupport::TempDir dir("ldm-store-cuts2");
  // The empty callback changes neither disk, unlike the missing-member test, which uses it to take
  // one away.
  LdmTest::Scenario s = LdmTest::detail::Pair(84, "cut2", LdmTest::Table::kMbr, [](LdmTest::Scenario&, LdmTest::Disk&) {});
  LdmTest::Generate(s, dir.Path());
  LdmRig::PairCuts(s, Rename);
}

}  // namespace
