// Volume changes of a group built in memory: the checks, space planning and
// records of a new volume, deletion and the disk removal, retain questions,
// health, shrinking, the layout list and the growth requests.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "tests/engine/schemes/ldm/ldm_memory_rig.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"
#include "tests/support/error_testing.h"

namespace {

using namespace LdmMemory;

TEST(LdmVolumeCreate, RequestChecksRefuseByCountLayoutAndDisk) {
  struct Case {
    LdmVolType layout;
    size_t disks;
    uint32_t mirrors;
    uint64_t stripe;
    uint32_t code;
    uint32_t message;  // 0: success
  } cases[] = {
      {LdmVolType::kRaid5, 5, 0, 64, 0x10902E, 2634},
      {LdmVolType::kRaid5NT4, 3, 0, 64, 0, 0},
      {LdmVolType::kRaid5, 2, 0, 128, 0x10900E, 2546},
      {LdmVolType::kRaid5, 1, 0, 128, 0x10902F, 2635},
      {LdmVolType::kRaid01, 6, 1, 128, 0, 0},
      {LdmVolType::kRaid01, 5, 1, 128, 0x10900E, 2548},
      {LdmVolType::kRaid01, 2, 1, 128, 0x10900E, 2547},
      {LdmVolType::kMirror, 2, 0, 0, 0x10902A, 2630},
      {LdmVolType::kMirror, 1, 0, 0, 0x10902A, 2630},
      {LdmVolType::kMirror, 1, 1, 0, 0x10900E, 2545},
      {LdmVolType::kSimple, 2, 0, 0, 0x10900E, 2540},
      {LdmVolType::kSpanned, 1, 0, 0, 0x10900E, 2543},
      {LdmVolType::kStripe, 2, 0, 64, 0x109026, 2627},
      {LdmVolType::kStripe, 1, 0, 128, 0x10900E, 2544},
      {LdmVolType::kOther, 1, 0, 0, 0x10900E, 2549},
      {LdmVolType::kSpanned, 0, 0, 0, 0x109022, 2623},
      {LdmVolType::kOther, 33, 0, 0, 0x109023, 2624},
  };
  Rig rig(std::vector<uint64_t>(6, 4096));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + " over " + std::to_string(c.disks));
    Requests requests;
    for (size_t i = 0; i < c.disks; ++i) requests.push_back(rig.On({i % 6})[0]);
    const Common::Error error = rig.group->CheckCreateVolume(c.layout, c.mirrors, c.stripe, requests);
    EXPECT_EQ(error.Code(), c.code);
    if (c.message != 0) {
      EXPECT_TRUE(error.Text() == Common::Msg(c.message));
    }
  }

  // The disks themselves, in the order of the checks.
  Rig kinds({4096, 4096});
  struct DiskCase {
    uint32_t kind;
    uint32_t code;
    uint32_t message;
  } diskCases[] = {{LdmDisk::kMissing, 0x10900D, 2551},      {LdmDisk::kIncompatible, 0x109005, 2683},
                   {LdmDisk::kCorrupted, 0x109002, 2471},    {LdmDisk::kBasic, 0x1090D5, 2525},
                   {LdmDisk::kStalled, 0, 0},                {LdmDisk::kDynamic, 0, 0}};
  for (const DiskCase& c : diskCases) {
    SCOPED_TRACE(c.kind);
    kinds.disks[1]->kind = c.kind;
    EXPECT_EQ(kinds.group->CheckCreateVolume(LdmVolType::kSpanned, 0, 0, kinds.On({0, 1})).Code(), c.code);
    EXPECT_EQ(kinds.group->CheckDisksForAllocation(kinds.On({0, 1})).Code(), c.code);
  }
  Requests stray = kinds.On({0});
  stray[0].diskRid = 999;
  EXPECT_EQ(kinds.group->CheckDisksForAllocation(stray).Code(), 0x10900Cu);
  EXPECT_EQ(kinds.group->CheckDisksForAllocation({}).Code(), 0x109009u);
  // A disk without its record.
  kinds.group->RemoveRecord(kinds.records[1]);
  EXPECT_EQ(kinds.group->CheckDisksForAllocation(kinds.On({1})).Code(), 0x109007u);
}

TEST(LdmVolumeCreate, StripedSizesRoundToWholeStripesAcrossTheDataColumns) {
  struct Case {
    LdmVolType layout;
    size_t disks;
    uint32_t mirrors;
    uint64_t wanted, column, size;
  } cases[] = {
      {LdmVolType::kStripe, 3, 0, 1000, 384, 1152},
      {LdmVolType::kRaid5, 4, 0, 1000, 384, 1152},
      {LdmVolType::kRaid5NT4, 3, 0, 1000, 512, 1024},
      {LdmVolType::kRaid01, 4, 1, 1000, 512, 1024},
      {LdmVolType::kMirror, 2, 1, 1000, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    EXPECT_EQ(LdmDgAccess::GetColumnSize(c.layout, c.wanted, c.mirrors, c.layout == LdmVolType::kMirror ? 0 : 128,
                                         c.disks),
              c.column);
    Rig rig(std::vector<uint64_t>(c.disks, 8192));
    std::vector<size_t> which;
    std::vector<uint32_t> plexes;
    for (size_t i = 0; i < c.disks; ++i) {
      which.push_back(i);
      plexes.push_back(c.layout == LdmVolType::kRaid01 ? static_cast<uint32_t>(i / 2)
                       : c.layout == LdmVolType::kMirror ? static_cast<uint32_t>(i)
                                                          : 0);
    }
    LdmVolType layout = c.layout;
    uint64_t size = c.wanted;
    Record v;
    ASSERT_FALSE(rig.Create(layout, size, c.mirrors, 0, rig.On(which, plexes), &v).Failed());
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(rig.group->GetVolumeSize(v), c.size);
    EXPECT_EQ(rig.group->GetVolumeType(v), c.layout);
    for (const Record& s : SubDisks(v)) EXPECT_EQ(s->Data().subDisk.size, c.column);
    for (size_t i = 0; i < c.disks; ++i) EXPECT_EQ(rig.Free(i), 8192 - c.column);
  }
}

TEST(LdmVolumeCreate, Raid01NumbersColumnsPerPlexAndMakesOnePlexPerIndex) {
  Rig rig(std::vector<uint64_t>(4, 4096));
  Requests requests = rig.On({0, 1, 2, 3}, {0, 0, 1, 1});
  LdmDgAccess::AssignColumnIndexes(LdmVolType::kRaid01, requests);
  std::vector<uint32_t> columns;
  for (const LdmDiskRequest& r : requests) columns.push_back(r.columnIndex);
  EXPECT_EQ(columns, (std::vector<uint32_t>{0, 1, 0, 1}));
  Requests spanned = requests;
  LdmDgAccess::AssignColumnIndexes(LdmVolType::kSpanned, spanned);
  for (const LdmDiskRequest& r : spanned) EXPECT_EQ(r.columnIndex, 0u);

  const Record v = rig.Make(LdmVolType::kRaid01, 1000, {0, 1, 2, 3}, 1, {0, 0, 1, 1});
  ASSERT_TRUE(v);
  EXPECT_EQ(rig.group->GetVolumeType(v), LdmVolType::kRaid01);
  EXPECT_EQ(rig.group->GetNumberOfPlexes(v), 2u);
  EXPECT_EQ(rig.group->GetVolumeSize(v), 1024u);
  for (const Record& p : Plexes(v)) {
    EXPECT_EQ(p->Data().plex.columnCount, 2u);
    EXPECT_EQ(p->Data().plex.stripeSize, 128u);
    EXPECT_EQ(rig.group->GetPlexColumns(p), (std::set<uint32_t>{0, 1}));
  }
  // A second plex index on a layout without mirrors is an internal fault,
  // and nothing of the change stays.
  const size_t before = rig.Count(LdmRecordData::kVolume);
  const uint8_t zero[16] = {};
  EXPECT_EQ(TestSupport::CodeOf([&] {
              rig.group->CreateVolume(LdmVolType::kStripe, 512, 0, 128, rig.On({0, 1}, {0, 1}), 7, Plain(), zero);
            }),
            0x109001u);
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), before);
  EXPECT_EQ(rig.Count(LdmRecordData::kPlex), 2u);
  // No request: no plex, no volume record left.
  EXPECT_EQ(rig.group->CreateVolume(LdmVolType::kMirror, 512, 1, 0, {}, 7, Plain(), zero).Code(), 0x109001u);
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), before);
  EXPECT_THROW(LdmDgAccess::IsMirroredType(LdmVolType::kOther), Fdisk::Ldm::Error);
}

TEST(LdmVolumeCreate, PlanningDropsFullDisksAndLowersTheSizeToWhatFits) {
  // Spanned over three disks, the second full: it spans the first and third.
  {
    Rig rig({1000, 1000, 1000});
    rig.Make(LdmVolType::kSimple, 1000, {1});
    LdmVolType layout = LdmVolType::kSpanned;
    uint64_t size = 1500;
    Record v;
    ASSERT_FALSE(rig.Create(layout, size, 0, 0, rig.On({0, 1, 2}), &v).Failed());
    EXPECT_EQ(layout, LdmVolType::kSpanned);
    EXPECT_EQ(size, 1500u);
    const std::vector<Record> subs = SubDisks(v);
    ASSERT_EQ(subs.size(), 2u);
    std::map<uint64_t, uint64_t> offsets;
    for (const Record& s : subs) offsets[s->Data().subDisk.volumeOffset] = s->Data().subDisk.diskRid;
    EXPECT_EQ(offsets, (std::map<uint64_t, uint64_t>{{0, rig.Rid(0)}, {1000, rig.Rid(2)}}));
    EXPECT_EQ(rig.group->GetVolumeType(v), LdmVolType::kSpanned);
  }
  // Only one disk keeps room: the layout turns Simple.
  {
    Rig rig({1000, 1000});
    rig.Make(LdmVolType::kSimple, 1000, {1});
    LdmVolType layout = LdmVolType::kSpanned;
    uint64_t size = 1500;
    Requests requests = rig.On({0, 1});
    EXPECT_FALSE(rig.group->PlanVolumeSpace(layout, size, 0, 0, requests, Plain()).Failed());
    EXPECT_EQ(layout, LdmVolType::kSimple);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(requests.size(), 1u);
  }
  // Simple larger than the room: a smaller volume.
  {
    Rig rig({700});
    LdmVolType layout = LdmVolType::kSimple;
    uint64_t size = 5000;
    Record v;
    ASSERT_FALSE(rig.Create(layout, size, 0, 0, rig.On({0}), &v).Failed());
    EXPECT_EQ(rig.group->GetVolumeSize(v), 700u);
  }
  // SimpleRestricted that only fits in two separate extents.
  {
    Rig rig({4000});
    rig.Make(LdmVolType::kSimple, 1000, {0});
    Record middle = rig.Make(LdmVolType::kSimple, 1000, {0});
    rig.Make(LdmVolType::kSimple, 500, {0});
    rig.group->DeleteVolume(middle);
    LdmVolType layout = LdmVolType::kSimpleRestricted;
    uint64_t size = 1800;
    Requests requests = rig.On({0});
    const Common::Error error = rig.group->PlanVolumeSpace(layout, size, 0, 0, requests, Plain());
    EXPECT_EQ(error.Code(), 0x10900Bu);
    EXPECT_TRUE(error.Text() == Common::Msg(2574));
    size = 1000;
    EXPECT_FALSE(rig.group->PlanVolumeSpace(layout, size, 0, 0, requests, Plain()).Failed());
  }
  // Mirror over 500 and 800 free sectors: two plexes of 500.
  {
    Rig rig({500, 800});
    Record v = rig.Make(LdmVolType::kMirror, 1000, {0, 1}, 1, {0, 1});
    ASSERT_TRUE(v);
    EXPECT_EQ(rig.group->GetVolumeSize(v), 500u);
    ASSERT_EQ(Plexes(v).size(), 2u);
    for (const Record& s : SubDisks(v)) EXPECT_EQ(s->Data().subDisk.size, 500u);
  }
  // Refusals of the planning, in the order of its checks.
  {
    Rig rig({1000, 1000});
    struct Case {
      std::function<void(Rig&)> set;
      LdmVolType layout;
      uint64_t size;
      uint32_t code, message;
    } cases[] = {
        {[](Rig&) {}, LdmVolType::kSimple, 0, 0x109021, 2622},
        {[](Rig& r) { r.disks[1]->kind = LdmDisk::kMissing; }, LdmVolType::kSpanned, 100, 0x10900D, 2552},
        {[](Rig& r) { r.disks[1]->kind = LdmDisk::kStalled; }, LdmVolType::kSpanned, 100, 0x10900A, 2674},
        {[](Rig& r) { r.Make(LdmVolType::kSimple, 1000, {1}); }, LdmVolType::kStripe, 100, 0x10900B, 2578},
    };
    for (const Case& c : cases) {
      Rig fresh({1000, 1000});
      c.set(fresh);
      LdmVolType layout = c.layout;
      uint64_t size = c.size;
      Requests requests = fresh.On({0, 1});
      const Common::Error error = fresh.group->PlanVolumeSpace(layout, size, 0, 128, requests, Plain());
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_TRUE(error.Text() == Common::Msg(c.message));
    }
    Requests none;
    LdmVolType layout = LdmVolType::kSimple;
    uint64_t size = 10;
    EXPECT_EQ(rig.group->PlanVolumeSpace(layout, size, 0, 0, none, Plain()).Code(), 0x109001u);
  }
}

TEST(LdmVolumeCreate, AFailedPlexLeavesNoRecordAndNamesFollowTheGroup) {
  Rig rig({2000, 800});
  const uint8_t zero[16] = {};
  Requests requests = rig.On({0, 1}, {0, 1});
  // Past the planning: the second plex cannot get its 1000 sectors.
  const Common::Error error =
      rig.group->CreateVolume(LdmVolType::kMirror, 1000, 1, 0, requests, 7, Plain(), zero);
  EXPECT_EQ(error.Code(), 0x10900Fu);
  EXPECT_TRUE(error.Text() == Common::Msg(2522));
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kPlex), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kSubDisk), 0u);
  EXPECT_EQ(rig.Free(0), 2000u);

  const Record v = rig.Make(LdmVolType::kSimple, 100, {0});
  EXPECT_EQ(v->GetName(), "Volume1");
  EXPECT_EQ(v->Data().volume.number, 5u);
  EXPECT_EQ(Plexes(v)[0]->GetName(), "Volume1-01");
  EXPECT_EQ(SubDisks(v)[0]->GetName(), "Disk1-01");
  EXPECT_EQ(SubDisks(v)[0]->Data().subDisk.diskStart, 0u);
  EXPECT_EQ(v->GetChangedMark(), 0u);
  // The volume's stamps are the newest of the change.
  EXPECT_GT(v->Data().volume.commitId, v->Data().volume.commitId2);
  EXPECT_GT(v->Data().volume.commitId2, Plexes(v)[0]->Data().plex.commitId);
  const Record stripe = rig.Make(LdmVolType::kStripe, 256, {0, 1});
  EXPECT_EQ(stripe->GetName(), "Stripe1");
  EXPECT_EQ(stripe->Data().volume.number, 6u);
}

TEST(LdmVolumeCreate, APlacementWindowIsAFirstSectorAndALength) {
  struct Case {
    uint64_t start, length;
    uint64_t first;  // where the sub-disk begins, from the logical start
    uint32_t code;
  } cases[] = {
      {kLogicalStart + 1000, 500, 1000, 0},
      {kLogicalStart + 3000, 2000, 3000, 0},
      {0, 0, 0, 0},  // no window
      // Too small for the request: the allocation finds nothing inside.
      {kLogicalStart + 1000, 100, 0, 0x10047F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Rig rig({8192});
    Requests requests = rig.On({0});
    requests[0].windowStart = c.start;
    requests[0].windowLength = c.length;
    LdmVolType layout = LdmVolType::kSimple;
    uint64_t size = 400;
    Record v;
    uint32_t code = 0;
    const uint32_t raised = TestSupport::CodeOf([&] { code = rig.Create(layout, size, 0, 0, requests, &v).Code(); });
    EXPECT_EQ(code | raised, c.code);
    if (c.code != 0) {
      EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
      continue;
    }
    ASSERT_EQ(SubDisks(v).size(), 1u);
    EXPECT_EQ(SubDisks(v)[0]->Data().subDisk.diskStart, c.first);
    EXPECT_EQ(SubDisks(v)[0]->Data().subDisk.size, 400u);
  }
  // Past the planning the same window fails inside the change, rolled back.
  Rig rig({8192});
  Requests requests = rig.On({0});
  requests[0].windowStart = kLogicalStart + 100;
  requests[0].windowLength = 300;
  requests[0].size = 400;
  const uint8_t zero[16] = {};
  EXPECT_EQ(TestSupport::CodeOf([&] {
              rig.group->CreateVolume(LdmVolType::kSimple, 400, 0, 0, requests, 7, Plain(), zero);
            }),
            0x10047Fu);
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kPlex), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kSubDisk), 0u);
  EXPECT_EQ(rig.Free(0), 8192u);
}

TEST(LdmVolumeCreate, VolumeOverAPartitionTakesItsPlaceAndFlags) {
  Rig rig({8192});
  const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Fdisk::InternalID id;
  ASSERT_FALSE(rig.group->CreateVolumeStrictlyByPartition(rig.disks[0], kLogicalStart + 2048, 1024, 7, guid, &id, 0x800011)
                   .Failed());
  Record v = rig.group->FindVolumeByGuid(guid);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetObjectId(), id);
  EXPECT_EQ(v->Data().volume.flags, 0x800011u);
  EXPECT_EQ(rig.group->GetVolumeType(v), LdmVolType::kSimpleRestricted);
  EXPECT_EQ(SubDisks(v)[0]->Data().subDisk.diskStart, 2048u);
  EXPECT_EQ(rig.Free(0), 8192u - 1024u);
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 1u);
  // A disk whose record is gone: nothing stays.
  rig.disks[0]->diskRecordId = 777;
  const uint8_t other[16] = {9};
  EXPECT_EQ(rig.group->CreateVolumeStrictlyByPartition(rig.disks[0], kLogicalStart, 100, 7, other, nullptr, 0).Code(),
            0x109007u);
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 1u);
  EXPECT_EQ(rig.Count(LdmRecordData::kPlex), 1u);
}

TEST(LdmVolumeCreate, CapacityAndPlexEndsFollowTheColumns) {
  Rig rig({8192, 8192, 8192});
  const Record raid = rig.Make(LdmVolType::kRaid5, 2000, {0, 1, 2});
  EXPECT_EQ(rig.group->GetVolumeCapacity(raid), 2048u);
  const Record plex = Plexes(raid)[0];
  EXPECT_EQ(rig.group->GetPlexEnd(plex, 1), 1024u);
  EXPECT_EQ(rig.group->GetColumnOfDisk(plex, rig.Rid(2)), 2);
  EXPECT_EQ(rig.group->GetColumnOfDisk(plex, 999), -1);
  const Record mirror = rig.Make(LdmVolType::kMirror, 1000, {0, 1}, 1, {0, 1});
  EXPECT_EQ(rig.group->GetVolumeCapacity(mirror), 1000u);
  Requests requests = rig.On({0, 1, 2});
  EXPECT_EQ(LdmDgAccess::TakeRequestForDisk(requests, rig.Rid(1)).diskRid, rig.Rid(1));
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(LdmDgAccess::TakeRequestForDisk(requests, 999).diskRid, 0u);
  EXPECT_EQ(LdmDgAccess::TakeFirstRequest(requests).diskRid, rig.Rid(0));
  EXPECT_EQ(rig.group->GetGroupFreeSpace(0, Plain()), 3u * 8192 - 1024 * 3 - 2000);
  const Fdisk::LdmWordRange grown =
      rig.group->ExtendToFreeExtent(rig.disks[2], kLogicalStart + 10, kLogicalStart + 1024, 5);
  EXPECT_EQ(grown.first, kLogicalStart + 10);
  EXPECT_EQ(grown.end, kLogicalStart + 8192);
  EXPECT_EQ(grown.word, 5u);
}

// --- deletion and retain ---

TEST(LdmVolumeDelete, DeletingGivesTheSpaceBack) {
  Rig rig({1000, 1000, 1000});
  Record v = rig.Make(LdmVolType::kSpanned, 2400, {0, 1, 2});
  for (size_t i = 0; i < 3; ++i) EXPECT_LT(rig.Free(i), 1000u);
  rig.group->DeleteVolume(v);
  EXPECT_FALSE(v);
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kPlex), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kSubDisk), 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rig.Free(i), 1000u);
  EXPECT_EQ(rig.records[0]->GetChildCount(), 0u);
  // A volume without plexes is just its record.
  const uint8_t zero[16] = {};
  Record bare = rig.group->NewVolumeRecord(LdmVolType::kSimple, 5, 7, zero);
  EXPECT_FALSE(rig.group->DeleteVolumeRecords(bare).Failed());
  EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
  EXPECT_EQ(rig.Count(LdmRecordData::kDisk), 3u);
}

TEST(LdmVolumeDelete, ALeavingDiskTakesWhatItCarries) {
  // Two-way mirror: the plex on the disk goes, then the volume.
  {
    Rig rig({1000, 1000});
    const Record v = rig.Make(LdmVolType::kMirror, 500, {0, 1}, 1, {0, 1});
    EXPECT_FALSE(rig.group->RemoveDiskFromVolume(v, rig.Rid(1)).Failed());
    EXPECT_EQ(Plexes(v).size(), 1u);
    EXPECT_EQ(rig.group->GetVolumeType(v), LdmVolType::kSimpleRestricted);
    EXPECT_EQ(rig.Free(1), 1000u);
    EXPECT_FALSE(rig.group->RemoveDiskFromVolume(v, rig.Rid(0)).Failed());
    EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
  }
  // Four-column RAID-5: one column may go, a second takes the volume.
  {
    Rig rig(std::vector<uint64_t>(4, 2048));
    const Record v = rig.Make(LdmVolType::kRaid5, 1536, {0, 1, 2, 3});
    EXPECT_FALSE(rig.group->RemoveDiskFromVolume(v, rig.Rid(2)).Failed());
    EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 1u);
    EXPECT_EQ(rig.group->GetPlexColumns(Plexes(v)[0]), (std::set<uint32_t>{0, 1, 3}));
    EXPECT_EQ(rig.Free(2), 2048u);
    EXPECT_FALSE(rig.group->RemoveDiskFromVolume(v, rig.Rid(0)).Failed());
    EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 0u);
    EXPECT_EQ(rig.Count(LdmRecordData::kSubDisk), 0u);
  }
  // Stripe and spanned volumes go whole; a disk under three volumes leaves
  // all three.
  {
    Rig rig({4096, 8192, 4096});
    rig.Make(LdmVolType::kStripe, 512, {0, 1});
    rig.Make(LdmVolType::kSpanned, 6000, {2, 1});
    const Record mirror = rig.Make(LdmVolType::kMirror, 300, {1, 0}, 1, {0, 1});
    const Record other = rig.Make(LdmVolType::kSimple, 100, {0});
    EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 4u);
    EXPECT_FALSE(rig.group->RemoveDiskFromVolumes(rig.disks[1]).Failed());
    EXPECT_EQ(rig.Count(LdmRecordData::kVolume), 2u);
    EXPECT_EQ(Plexes(mirror).size(), 1u);
    EXPECT_FALSE(rig.group->VolumeUsesDisk(mirror, rig.Rid(1)));
    EXPECT_TRUE(rig.group->VolumeUsesDisk(other, rig.Rid(0)));
    EXPECT_EQ(rig.Free(1), 8192u);
    EXPECT_EQ(rig.Free(2), 4096u);
  }
}

TEST(LdmVolumeDelete, RetainTakesSimpleAndMirroredVolumesOfOneSubdiskPerPlex) {
  Rig rig({4096, 4096, 4096});
  const Record simple = rig.Make(LdmVolType::kSimple, 100, {0});
  const Record mirror = rig.Make(LdmVolType::kMirror, 100, {0, 1}, 1, {0, 1});
  const Record stripe = rig.Make(LdmVolType::kStripe, 256, {0, 1});
  const Record spanned = rig.Make(LdmVolType::kSpanned, 6000, {0, 1});
  // Two sub-disks on one disk: a simple volume over two free extents.
  rig.Make(LdmVolType::kSimple, 300, {2});
  Record gap = rig.Make(LdmVolType::kSimple, 300, {2});
  rig.Make(LdmVolType::kSimple, 300, {2});
  rig.group->DeleteVolume(gap);
  const Record split = rig.Make(LdmVolType::kSimple, 3400, {2});
  ASSERT_EQ(SubDisks(split).size(), 2u);
  EXPECT_EQ(rig.group->GetVolumeType(split), LdmVolType::kSimple);
  EXPECT_EQ(rig.group->GetVolumeType(spanned), LdmVolType::kSpanned);
  struct Case {
    const char* what;
    Record volume;
    uint32_t code, message;
  } cases[] = {{"simple", simple, 0, 0},          {"mirror", mirror, 0, 0},
               {"spanned", spanned, 0x1090C3, 2557}, {"stripe", stripe, 0x1090C3, 2557},
               {"two sub-disks", split, 0x1090C4, 2556}, {"not a volume", rig.records[0], 0, 0},
               {"nothing", Record(), 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Common::Error error = rig.group->CheckRetain(c.volume);
    EXPECT_EQ(error.Code(), c.code);
    if (c.message != 0) {
      EXPECT_TRUE(error.Text() == Common::Msg(c.message));
    }
  }
  const std::set<Fdisk::Platform::DiskRange> ranges = rig.group->GetVolumeDiskRanges(mirror);
  ASSERT_EQ(ranges.size(), 2u);
  std::set<uint32_t> disks;
  for (const auto& r : ranges) {
    disks.insert(r.GetDisk());
    EXPECT_EQ(r.GetSize(), 100u);
    EXPECT_GE(r.GetBegin(), kLogicalStart);
  }
  EXPECT_EQ(disks, (std::set<uint32_t>{1, 2}));
  EXPECT_TRUE(rig.group->GetVolumeDiskRanges(rig.records[0]).empty());
}

// --- state, shrink, layout ---

TEST(LdmVolumeState, HealthFollowsDisksColumnsAndFlags) {
  struct Case {
    const char* what;
    LdmVolType layout;
    std::function<void(Rig&, const Record&)> set;
    LdmVolumeState state;
  } cases[] = {
      {"healthy mirror", LdmVolType::kMirror, [](Rig&, const Record&) {}, LdmVolumeState::kHealthy},
      {"mirror, second plex stalled", LdmVolType::kMirror,
       [](Rig& r, const Record&) { r.disks[1]->kind = LdmDisk::kStalled; }, LdmVolumeState::kFailedRedundancy},
      {"mirror, both stalled", LdmVolType::kMirror,
       [](Rig& r, const Record&) { r.disks[0]->kind = r.disks[1]->kind = LdmDisk::kStalled; }, LdmVolumeState::kFailed},
      {"mirror plex awaiting resync", LdmVolType::kMirror,
       [](Rig&, const Record& v) { Plexes(v)[0]->Data().plex.flags = 0x2; }, LdmVolumeState::kFailedRedundancy},
      {"spanned on a stalled disk", LdmVolType::kSpanned,
       [](Rig& r, const Record&) { r.disks[1]->kind = LdmDisk::kStalled; }, LdmVolumeState::kHealthy},
      {"spanned on a missing disk", LdmVolType::kSpanned,
       [](Rig& r, const Record&) { r.disks[1]->kind = LdmDisk::kMissing; }, LdmVolumeState::kFailed},
      {"spanned on a disk that has gone", LdmVolType::kSpanned,
       [](Rig& r, const Record&) { r.disks[1]->diskRecordId = 999; }, LdmVolumeState::kUndetermined},
      {"RAID-5, one column missing", LdmVolType::kRaid5,
       [](Rig& r, const Record&) { r.disks[2]->kind = LdmDisk::kMissing; }, LdmVolumeState::kFailedRedundancy},
      {"RAID-5, two columns missing", LdmVolType::kRaid5,
       [](Rig& r, const Record&) { r.disks[2]->kind = r.disks[0]->kind = LdmDisk::kMissing; },
       LdmVolumeState::kFailed},
      {"RAID-5, a column awaiting regeneration", LdmVolType::kRaid5,
       [](Rig&, const Record& v) { SubDisks(v)[0]->Data().subDisk.flags = 0x08; }, LdmVolumeState::kFailedRedundancy},
      {"RAID-5, a disk record flagged 0x200", LdmVolType::kRaid5,
       [](Rig& r, const Record&) { r.records[1]->Data().disk.flags = 0x200; }, LdmVolumeState::kFailedRedundancy},
      {"RAID-5, a disk record flagged 0x214", LdmVolType::kRaid5,
       [](Rig& r, const Record&) { r.records[1]->Data().disk.flags = 0x214; }, LdmVolumeState::kHealthy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({4096, 4096, 4096});
    Record v = c.layout == LdmVolType::kMirror  ? rig.Make(c.layout, 500, {0, 1}, 1, {0, 1})
               : c.layout == LdmVolType::kRaid5 ? rig.Make(c.layout, 1024, {0, 1, 2})
                                                 : rig.Make(c.layout, 5000, {0, 1});
    c.set(rig, v);
    EXPECT_EQ(rig.group->GetVolumeState(v), c.state);
    const uint32_t modifiable = rig.group->CheckVolumeModifiable(v).Code();
    EXPECT_EQ(modifiable, c.state == LdmVolumeState::kHealthy ? 0u : 0x1090E6u);
  }
  Rig rig({4096, 4096, 4096});
  const Record v = rig.Make(LdmVolType::kRaid5, 1024, {0, 1, 2});
  std::memcpy(v->Data().volume.state, "SYNCHRONIZE", 11);
  const Common::Error syncing = rig.group->CheckVolumeModifiable(v);
  EXPECT_EQ(syncing.Code(), 0x1090E3u);
  EXPECT_TRUE(syncing.Text() == u"Failed to the replace the column. Volume synchronization is in progress.");
  EXPECT_EQ(rig.group->GetFailedColumns(v).size(), 0u);
  const Record simple = rig.Make(LdmVolType::kSimple, 10, {0});
  EXPECT_EQ(TestSupport::CodeOf([&] { rig.group->GetFailedColumns(simple); }), 0x10047Fu);
  uint64_t zero = 0, same = rig.group->GetVolumeSize(simple), less = 5;
  EXPECT_EQ(rig.group->CheckShrinkVolume(simple, zero).Code(), 0x109001u);
  EXPECT_EQ(rig.group->CheckShrinkVolume(simple, same).Code(), 0x109001u);
  EXPECT_EQ(rig.group->CheckShrinkVolume(simple, less).Code(), 0u);
}

// A spanned volume of sub-disks 0+1000, 1000+2000, 3000+500 over three
// disks.
Record SpannedOfThree(Rig& rig) {
  return rig.Make(LdmVolType::kSpanned, 3500, {0, 1, 2});
}

TEST(LdmVolumeShrink, CutsAtTheNewEndAndKeepsWhatTheAlignerCannotPlace) {
  using Range = Fdisk::SectorRange;
  struct Case {
    const char* what;
    TestAligner::Fit fit;
    uint64_t secondSize;  // of the cut sub-disk
  } cases[] = {
      {"fit as asked", nullptr, 500},
      {"fit that ends later", [](Range b, Range w) { return Range(w.begin, std::min(b.end, w.end + 24)); }, 524},
      {"fit that starts elsewhere", [](Range, Range w) { return Range(w.begin + 8, w.end + 40); }, 500},
      {"fit that ends short", [](Range, Range w) { return Range(w.begin, w.end - 16); }, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({1000, 2000, 500});
    const Record v = SpannedOfThree(rig);
    ASSERT_EQ(rig.group->GetVolumeSize(v), 3500u);
    const WiseObject<Fdisk::AlignerFactory> factory(new TestFactory(c.fit));
    ASSERT_FALSE(rig.group->ShrinkVolume(v, 1500, factory).Failed());
    std::map<uint64_t, uint64_t> sizes;
    for (const Record& s : SubDisks(v)) sizes[s->Data().subDisk.volumeOffset] = s->Data().subDisk.size;
    EXPECT_EQ(sizes, (std::map<uint64_t, uint64_t>{{0, 1000}, {1000, c.secondSize}}));
    EXPECT_EQ(rig.group->GetVolumeSize(v), 1000 + c.secondSize);
    EXPECT_GE(rig.group->GetVolumeSize(v), 1500u);
    EXPECT_EQ(rig.Free(2), 500u);
    EXPECT_EQ(rig.Free(1), 2000 - c.secondSize);
    EXPECT_EQ(v->Data().volume.number80, 0u);
  }
  Rig rig({1000, 2000, 500});
  const Record v = SpannedOfThree(rig);
  EXPECT_EQ(rig.group->ShrinkVolume(v, 3500, Plain()).Code(), 0x109009u);
  EXPECT_EQ(rig.group->ShrinkVolume(v, 9000, Plain()).Code(), 0x109009u);
  const uint8_t zero[16] = {};
  const Record bare = rig.group->NewVolumeRecord(LdmVolType::kSimple, 10, 7, zero);
  EXPECT_EQ(rig.group->ShrinkVolume(bare, 5, Plain()).Code(), 0x10900Eu);
}

TEST(LdmVolumeShrink, StripedPlexesShrinkByWholeStripesPerColumn) {
  struct Case {
    LdmVolType layout;
    size_t disks;
    uint64_t newSize, column, size;
  } cases[] = {
      {LdmVolType::kStripe, 3, 10000, 3456, 3 * 3456},
      {LdmVolType::kRaid5, 3, 10000, 5120, 2 * 5120},
      {LdmVolType::kRaid01, 4, 10000, 5120, 2 * 5120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Rig rig(std::vector<uint64_t>(c.disks, 8192));
    std::vector<size_t> which;
    for (size_t i = 0; i < c.disks; ++i) which.push_back(i);
    const Record v = c.layout == LdmVolType::kRaid01 ? rig.Make(c.layout, 16384, which, 1, {0, 0, 1, 1})
                                                     : rig.Make(c.layout, 8192 * (c.disks - 1), which);
    ASSERT_TRUE(v);
    ASSERT_FALSE(rig.group->ShrinkVolume(v, c.newSize, Plain()).Failed());
    for (const Record& s : SubDisks(v)) EXPECT_EQ(s->Data().subDisk.size, c.column);
    EXPECT_EQ(rig.group->GetVolumeSize(v), c.size);
  }
  // A plex whose stripes span nothing is refused and left whole.
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how);
    Rig rig({8192, 8192, 8192});
    const Record v = how == 0 ? rig.Make(LdmVolType::kStripe, 3072, {0, 1, 2}) : rig.Make(LdmVolType::kRaid5, 2048, {0, 1, 2});
    const Record plex = Plexes(v)[0];
    if (how == 0)
      plex->Data().plex.stripeSize = 0;
    else
      plex->Data().plex.columnCount = 1;
    const uint64_t size = rig.group->GetVolumeSize(v);
    const Common::Error error = rig.group->ShrinkVolume(v, 512, Plain());
    EXPECT_EQ(error.Code(), 0x10900Eu);
    EXPECT_TRUE(error.Text() == u"An invalid volume type.");
    EXPECT_EQ(SubDisks(v).size(), 3u);
    EXPECT_EQ(rig.group->GetVolumeSize(v), size);
  }
}

TEST(LdmVolumeLayout, EntriesSortByDiskGuidThenStartAndNameTheDiskKind) {
  Rig rig({4096, 4096, 4096});
  // disk GUIDs rise with the index; the volume spans 2, 0, 1 in that order.
  const Record v = rig.Make(LdmVolType::kSpanned, 9000, {2, 0, 1});
  std::vector<Fdisk::LdmLayoutEntry> list;
  ASSERT_FALSE(rig.group->GetVolumeLayout(v, list).Failed());
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].disk, rig.disks[i]);
  EXPECT_EQ(list[0].volumeOffset, 4096u);
  EXPECT_EQ(list[2].volumeOffset, 0u);
  EXPECT_TRUE(list[0].absolute);
  EXPECT_EQ(list[0].start, kLogicalStart);
  EXPECT_EQ(list[0].plexNumber, 1u);
  EXPECT_EQ(list[0].diskKind, 3u);
  // Missing and corrupted disks report as missing, at the recorded start.
  SubDisks(v)[0]->Data().subDisk.flags = 0x08;
  Plexes(v)[0]->Data().plex.flags = 0x2;
  rig.disks[1]->kind = LdmDisk::kMissing;
  rig.disks[2]->kind = LdmDisk::kCorrupted;
  rig.disks[0]->kind = LdmDisk::kStalled;
  list.clear();
  ASSERT_FALSE(rig.group->GetVolumeLayout(v, list).Failed());
  EXPECT_EQ(list[0].diskKind, 6u);
  EXPECT_TRUE(list[0].absolute);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i].diskKind, 5u);
    EXPECT_FALSE(list[i].absolute);
    EXPECT_EQ(list[i].start, 0u);
    EXPECT_EQ(list[i].resync, 1u);
  }
  uint32_t regenerating = 0;
  for (const auto& e : list) regenerating += e.regenerate;
  EXPECT_EQ(regenerating, 1u);
  // On one disk by start.
  Rig one({4096});
  one.Make(LdmVolType::kSimple, 300, {0});
  Record a = one.Make(LdmVolType::kSimple, 300, {0});
  one.Make(LdmVolType::kSimple, 300, {0});
  one.group->DeleteVolume(a);
  const Record two = one.Make(LdmVolType::kSimple, 3600, {0});
  list.clear();
  ASSERT_FALSE(one.group->GetVolumeLayout(two, list).Failed());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].start, list[1].start);
  // A sub-disk whose disk is not in the group.
  rig.disks[1]->diskRecordId = 999;
  list.clear();
  EXPECT_EQ(rig.group->GetVolumeLayout(v, list).Code(), 0x109002u);
  EXPECT_EQ(TestSupport::CodeOf([&] { rig.group->GetSubdiskExtent(v); }), 0x10047Fu);
  const Fdisk::LdmExtent gone = rig.group->GetSubdiskExtent(SubDisks(v)[0]->Data().subDisk.diskRid == rig.Rid(1)
                                                                 ? SubDisks(v)[0]
                                                                 : SubDisks(v)[1]->Data().subDisk.diskRid == rig.Rid(1)
                                                                       ? SubDisks(v)[1]
                                                                       : SubDisks(v)[2]);
  EXPECT_EQ(gone, Fdisk::LdmExtent{});
  EXPECT_EQ(rig.group->FindPlexByNumber(v, 1), Plexes(v)[0]);
  EXPECT_FALSE(rig.group->FindPlexByNumber(v, 2));
}

TEST(LdmVolumeLayout, GrowRequestsContinueEachColumnOnItsDisk) {
  // Spanned whose last sub-disk is on B: requests for A, B, C give B, A, C.
  {
    Rig rig({4096, 4096, 4096});
    const Record v = rig.Make(LdmVolType::kSpanned, 5000, {0, 1});
    Requests requests = rig.On({0, 1, 2});
    for (LdmDiskRequest& r : requests) r.size = 10;
    const Requests out =
        rig.group->BuildGrowRequests(LdmVolType::kSpanned, rig.group->GetPlexLayout(v), requests);
    std::vector<uint64_t> rids;
    for (const LdmDiskRequest& r : out) {
      rids.push_back(r.diskRid);
      EXPECT_EQ(r.plexIndex, 1u);
      EXPECT_EQ(r.columnIndex, 0u);
    }
    EXPECT_EQ(rids, (std::vector<uint64_t>{rig.Rid(1), rig.Rid(0), rig.Rid(2)}));
  }
  // Stripe on A and B with requests for C and B.
  {
    Rig rig({4096, 4096, 4096});
    const Record v = rig.Make(LdmVolType::kStripe, 512, {0, 1});
    Requests requests = rig.On({2, 1});
    for (LdmDiskRequest& r : requests) r.size = 128;
    const Requests out = rig.group->BuildGrowRequests(LdmVolType::kStripe, rig.group->GetPlexLayout(v), requests);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].diskRid, rig.Rid(2));
    EXPECT_EQ(out[0].columnIndex, 0u);
    EXPECT_EQ(out[1].diskRid, rig.Rid(1));
    EXPECT_EQ(out[1].columnIndex, 1u);
    Requests one = rig.On({2});
    one[0].size = 128;
    EXPECT_EQ(TestSupport::CodeOf([&] {
                rig.group->BuildGrowRequests(LdmVolType::kStripe, rig.group->GetPlexLayout(v), one);
              }),
              0x10047Fu);
  }
}

}  // namespace
