// The partitions below a dynamic disk: which portions are the disk's and
// what the GPT and MBR queries answer over them.
#include <gtest/gtest.h>

#include <vector>

#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"

namespace {

using Fdisk::LdmDisk;
using Fdisk::LdmRange;
using Fdisk::WiseObject;

// One GPT entry to put on the disk under test. Start and length are sectors, so an entry ends
// before start + length: 34 plus 1000 puts the next one at 1034. The free flag marks a portion as
// free space despite its type.
struct GptPart {
  const char* type;
  uint64_t start, length;
  bool free;
};

// Builds a machine with two disks and hands out the first. The second holds a single reserved
// partition, so a query that forgot to filter by disk would return a range even for an empty parts
// list.
struct Rig {
  explicit Rig(const std::vector<GptPart>& parts, uint64_t sectors = 1 << 20) {
    id = machine.AddDevice(64, 512);
    other = machine.AddDevice(64, 512);
    for (const GptPart& p : parts) machine.AddGptEntry(id, p.type, p.start, p.length, p.free);
    // A partition of another disk never counts.
    machine.AddGptEntry(other, LdmRig::kMsReservedType, 0, sectors);
    // Taken only after the entries are in, so the queries see a disk whose partitions already
    // exist.
    disk = machine.Disk(id);
  }
  // Declared before the disk handle, so the machine is destroyed after it.
  LdmRig::Machine machine;
  uint32_t id = 0, other = 0;
  WiseObject<LdmDisk> disk;
};

TEST(LdmLowerLayer, LogicalDiskRangeOfGptDisks) {
  using LdmRig::kBasicDataType;
  using LdmRig::kEfiType;
  using LdmRig::kLdmMetadataType;
  using LdmRig::kMsReservedType;
  struct Case {
    const char* what;
    std::vector<GptPart> parts;
    // The end is exclusive. In the first case the special partitions cut both sides and leave the
    // data partition: 3082 to 3082 + 10000 = 13082.
    LdmRange want;
  } cases[] = {
      {"EFI, reserved, data, metadata",
       {{kEfiType, 34, 1000, false},
        {kMsReservedType, 1034, 2048, false},
        {kBasicDataType, 3082, 10000, false},
        {kLdmMetadataType, 13082, 2048, false}},
       {3082, 13082}},
      {"free portions do not cut", {{kBasicDataType, 100, 900, false}, {kEfiType, 0, 50, true}}, {0, 1000}},
      // In key order the back partition comes first; the front one then
      // lies outside what is left and leaves it alone. The range starts at
      // the first portion, never at sector 0 before it.
      {"special partition outside the range",
       {{kLdmMetadataType, 9000, 1000, false}, {kMsReservedType, 8000, 2000, false}},
       {8000, 9000}},
      {"nothing", {}, {0, 0}},
  };
  for (const Case& c : cases) {
    Rig rig(c.parts);
    LdmRange range = Fdisk::GetGptLogicalDiskRange(*rig.disk);
    EXPECT_EQ(range.start, c.want.start) << c.what;
    EXPECT_EQ(range.end, c.want.end) << c.what;
    EXPECT_LE(range.start, range.end) << c.what;
  }
}

TEST(LdmLowerLayer, ReservedAndMetadataPartitions) {
  struct Case {
    // One sector below the smallest accepted length, then exactly that length. The metadata
    // partition must be found in both cases.
    uint64_t reservedLength;
    bool found;
  } cases[] = {{2047, false}, {2048, true}};
  for (const Case& c : cases) {
    Rig rig({{LdmRig::kMsReservedType, 34, c.reservedLength, false},
             {LdmRig::kLdmMetadataType, 5000, 2048, false}});
    LdmRange range = Fdisk::FindMsReservedPartitionRange(*rig.disk);
    EXPECT_EQ(range.Empty(), !c.found) << c.reservedLength;
    if (c.found) {
      EXPECT_EQ(range.end, 34 + c.reservedLength);
    }
    LdmRange meta = Fdisk::FindLdmMetadataPartitionRange(*rig.disk);
    EXPECT_EQ(meta.start, 5000u);
    EXPECT_EQ(meta.end, 7048u);
  }
  Rig none({});
  EXPECT_TRUE(Fdisk::FindLdmMetadataPartitionRange(*none.disk).Empty());
}

TEST(LdmLowerLayer, DetectionFromThePartitionTypes) {
  {
    // Metadata without data stays basic and keeps its database place.
    Rig rig({{LdmRig::kLdmMetadataType, 5000, 2048, false}});
    // A marker that matches no partition, so any write to the field during detection shows up.
    rig.disk->databaseStart = 77;
    Fdisk::DetectGptDiskKind(*rig.disk);
    EXPECT_EQ(rig.disk->kind, LdmDisk::kBasic);
    EXPECT_EQ(rig.disk->databaseStart, 77u);
  }
  {
    // With a data partition present the disk turns dynamic, and the database place is taken from
    // the metadata partition, not from the data partition.
    Rig rig({{LdmRig::kLdmDataType, 34, 4000, false}, {LdmRig::kLdmMetadataType, 5000, 2048, false}});
    Fdisk::DetectGptDiskKind(*rig.disk);
    EXPECT_EQ(rig.disk->kind, LdmDisk::kDynamic);
    EXPECT_EQ(rig.disk->databaseStart, 5000u);
    EXPECT_EQ(rig.disk->databaseSize, 2048u);
  }
  LdmRig::Machine machine;
  uint32_t id = machine.AddDevice(64, 512);
  // Type 0x07 alone leaves the disk basic; adding an entry of type 0x42 is enough to make it
  // dynamic.
  machine.AddMbrEntry(id, 0x07, 2048, 1000);
  WiseObject<LdmDisk> disk = machine.Disk(id);
  Fdisk::DetectMbrDiskKind(*disk);
  EXPECT_EQ(disk->kind, LdmDisk::kBasic);
  machine.AddMbrEntry(id, 0x42, 4096, 1000);
  // Fetched again so that detection and the overlap query run on a disk obtained after the second
  // entry was added.
  disk = machine.Disk(id);
  Fdisk::DetectMbrDiskKind(*disk);
  EXPECT_EQ(disk->kind, LdmDisk::kDynamic);
  // The last partition covers sectors 4096 to 5095. A database at 5096 only touches it, while one
  // at 5095 shares a sector and counts as overlapping.
  disk->databaseStart = 5096;
  EXPECT_FALSE(Fdisk::MbrPartitionsOverlapDatabase(*disk));
  disk->databaseStart = 5095;
  EXPECT_TRUE(Fdisk::MbrPartitionsOverlapDatabase(*disk));
}

TEST(LdmLowerLayer, VisitorTellsTheLocationKind) {
  LdmRig::Machine machine;
  uint32_t id = machine.AddDevice(64, 512);
  machine.AddMbrEntry(id, 0x42, 1, 10);
  Fdisk::LdmLowerLayerVisitor mbr(machine.driver->initialHead.begin()->second);
  EXPECT_TRUE(mbr.isMbr);
  EXPECT_FALSE(mbr.isOther);
  EXPECT_EQ(mbr.mbr->GetPartitionType(), 0x42u);
  Fdisk::LdmLowerLayerVisitor raw(machine.driver->initialRaw.begin()->second);
  EXPECT_TRUE(raw.isRaw);
  // A plain location is none of the partition kinds, so only the catch-all flag may be set.
  Fdisk::PS::Portion plain(Fdisk::InternalID(), 1, 0,
                           std::unique_ptr<Fdisk::PS::Portion::Location>(new Fdisk::PS::PlainLocation(0, 10, 1)));
  Fdisk::LdmLowerLayerVisitor other(plain);
  EXPECT_TRUE(other.isOther);
  EXPECT_FALSE(other.isMbr || other.isGpt || other.isRaw || other.isLdm || other.isMd || other.isApple);
}

}  // namespace
