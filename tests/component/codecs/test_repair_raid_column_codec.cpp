// Repairing a RAID-5 column: the volume, the optional system and column, the
// new column's disks as requests in sectors of the first listed disk, and
// what decoding gives back (the volume twice, never the column).
#include <gtest/gtest.h>

#include "component/codecs/repair_raid_column_codec.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/convert_copy_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using ConvertCopyTesting::CodeOf;
using ConvertCopyTesting::Sym;
using Fdisk::NamedVars::VarContainer;

// A record whose computer holds disk 0x21 of 4096-byte sectors and disk
// 0x22 of 512-byte sectors in one group.
View RecordWithDisks() {
  View record = CodecTesting::RecordWithComputer();
  auto group = boost::make_shared<DiskGroup>();
  group->ID = MakeId(0x20);
  for (const auto& disk : {std::make_pair(0x21, 4096u), std::make_pair(0x22, 512u)}) {
    auto made = boost::make_shared<Disk>();
    made->ID = MakeId(static_cast<uint8_t>(disk.first));
    made->GroupID = group->ID;
    made->SectorSize = disk.second;
    group->Disks.push_back(made);
  }
  record.Target->Groups.push_back(group);
  return record;
}

PreferableDiskSpace On(uint8_t disk, Optional<uint64_t> size = Optional<uint64_t>()) {
  PreferableDiskSpace space;
  space.DiskID = MakeId(disk);
  space.Size = size;
  return space;
}

TEST(RepairRaidColumnCodec, AVolumeAloneEncodesToThreeParameters) {
  View record = RecordWithDisks();
  ViewPair pair{record, nullptr};
  RepairRaidColumnContext context;
  context.TargetSpaceId = MakeId(0x30);
  const CommandList made = RepairRaidColumnCodec().Encode(pair, context);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_STREQ(made.front()->GetName(), "ReplaceColumn");
  const VarContainer& bag = made.front()->GetParameters();
  EXPECT_EQ(bag.Size(), 3u);
  EXPECT_EQ(bag.Get(Zoapi::VmTagPortionSymbol), Sym(0x30));
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Sym(0xC0));
  EXPECT_TRUE(bag.Get(Fdisk::LdmKeys::ReplaceColumn));
  ConvertCopyTesting::ExpectSameThroughText(*made.front());
}

TEST(RepairRaidColumnCodec, EncodesTheColumnSystemAndDisksWhenSet) {
  View record = RecordWithDisks();
  ViewPair pair{record, nullptr};
  RepairRaidColumnContext context;
  context.TargetSpaceId = MakeId(0x30);
  context.OperatingSystemID = MakeId(0x40);
  // Set to 0 still travels.
  context.ColumnIndex = 0u;
  // Sizes in sectors of the first disk (4096 bytes), truncated; no size is 0.
  context.PreferableSpace = std::list<PreferableDiskSpace>{On(0x21, 10 * 4096 + 5), On(0x22, 8192), On(0x22)};
  const CommandList made = RepairRaidColumnCodec().Encode(pair, context);
  const VarContainer& bag = made.front()->GetParameters();
  EXPECT_EQ(bag.Size(), 6u);
  EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol), Sym(0x40));
  EXPECT_EQ(bag.Get(Fdisk::LdmKeys::StripeIndex), 0u);
  const Zoapi::LdmOpRequestList requests = bag.Get(Zoapi::VmTagLdmOpRequestList);
  ASSERT_EQ(requests.size(), 3u);
  const uint64_t sectors[] = {10, 2, 0};
  size_t i = 0;
  for (const Zoapi::LdmOpRequest& request : requests) {
    EXPECT_EQ(request.device, Sym(i == 0 ? 0x21 : 0x22));
    EXPECT_EQ(request.first, sectors[i]);
    // No plex index for a RAID-5 column, nothing else either.
    EXPECT_EQ(request.second, 0u);
    EXPECT_EQ(request.third, 0u);
    EXPECT_EQ(request.fourth, 0u);
    ++i;
  }
  ConvertCopyTesting::ExpectSameThroughText(*made.front());

  // An empty list is an empty request list, with no disk to look up.
  context.PreferableSpace = std::list<PreferableDiskSpace>();
  context.ColumnIndex = 7u;
  const CommandList empty = RepairRaidColumnCodec().Encode(pair, context);
  EXPECT_TRUE(empty.front()->GetParameters().Get(Zoapi::VmTagLdmOpRequestList).empty());
  EXPECT_EQ(empty.front()->GetParameters().Get(Fdisk::LdmKeys::StripeIndex), 7u);
}

TEST(RepairRaidColumnCodec, DecodesTheVolumeTwiceAndKeepsTheColumn) {
  View record = RecordWithDisks();
  ViewPair pair{record, nullptr};
  RepairRaidColumnContext context;
  context.TargetSpaceId = MakeId(0x30);
  context.OperatingSystemID = MakeId(0x40);
  context.ColumnIndex = 2u;
  context.PreferableSpace = std::list<PreferableDiskSpace>{On(0x22, 4096 + 100), On(0x21)};
  const CommandList made = RepairRaidColumnCodec().Encode(pair, context);

  RepairRaidColumnContext decoded;
  decoded.ColumnIndex = 5u;
  RepairRaidColumnCodec().Decode(pair, made, decoded);
  EXPECT_EQ(decoded.TargetSpaceId.Value, MakeId(0x30));
  EXPECT_TRUE(decoded.ResultPartitionId.IsInit);
  EXPECT_EQ(decoded.ResultPartitionId.Value, MakeId(0x30));
  EXPECT_EQ(decoded.OperatingSystemID.Value, MakeId(0x40));
  EXPECT_EQ(decoded.ColumnIndex.Value, 5u);
  ASSERT_TRUE(decoded.PreferableSpace.IsInit);
  ASSERT_EQ(decoded.PreferableSpace.Value.size(), 2u);
  // Whole sectors of the first disk (512 bytes); a zero count has no size.
  EXPECT_EQ(decoded.PreferableSpace.Value.front().DiskID, MakeId(0x22));
  EXPECT_EQ(decoded.PreferableSpace.Value.front().Size.Value, 8u * 512);
  EXPECT_EQ(decoded.PreferableSpace.Value.back().DiskID, MakeId(0x21));
  EXPECT_FALSE(decoded.PreferableSpace.Value.back().Size.IsInit);

  // A bare command clears the volume, the result, the system and the disks.
  RepairRaidColumnCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::ReplaceColumn>(VarContainer())}, decoded);
  EXPECT_FALSE(decoded.TargetSpaceId.IsInit);
  EXPECT_FALSE(decoded.ResultPartitionId.IsInit);
  EXPECT_FALSE(decoded.OperatingSystemID.IsInit);
  EXPECT_FALSE(decoded.PreferableSpace.IsInit);
  EXPECT_TRUE(decoded.PreferableSpace.Value.empty());
  EXPECT_EQ(decoded.ColumnIndex.Value, 5u);
}

TEST(RepairRaidColumnCodec, RefusesMissingVolumeComputerOrDisk) {
  View record = RecordWithDisks();
  ViewPair pair{record, nullptr};
  View bare;
  ViewPair noComputer{bare, nullptr};
  RepairRaidColumnContext noVolume;
  // The refusal of a missing volume carries a bare record of its code.
  try {
    RepairRaidColumnCodec().Encode(pair, noVolume);
    ADD_FAILURE() << "encoded without a volume";
  } catch (const Common::Error& e) {
    EXPECT_EQ(ExecutionTests::ChainCodes(e), (std::vector<uint32_t>{0x950001u, 0x950001u}));
  }
  RepairRaidColumnContext context;
  context.TargetSpaceId = MakeId(0x30);
  EXPECT_EQ(CodeOf([&] { RepairRaidColumnCodec().Encode(noComputer, context); }), 0x950001u);
  // The first listed disk must be known; later ones are not looked up.
  context.PreferableSpace = std::list<PreferableDiskSpace>{On(0x99, 4096)};
  EXPECT_EQ(CodeOf([&] { RepairRaidColumnCodec().Encode(pair, context); }), 0x950001u);
  context.PreferableSpace = std::list<PreferableDiskSpace>{On(0x21, 4096), On(0x99, 4096)};
  EXPECT_EQ(CodeOf([&] { RepairRaidColumnCodec().Encode(pair, context); }), 0u);
  CopyDiskContext other;
  EXPECT_EQ(CodeOf([&] { RepairRaidColumnCodec().Encode(pair, other); }), 0x950033u);

  const CommandList made = RepairRaidColumnCodec().Encode(pair, context);
  EXPECT_EQ(CodeOf([&] { RepairRaidColumnCodec().Decode(pair, made, other); }), 0x950033u);
  // Decoding without a computer fails after the volume and system are read.
  RepairRaidColumnContext partial;
  EXPECT_EQ(CodeOf([&] { RepairRaidColumnCodec().Decode(noComputer, made, partial); }), 0x950001u);
  EXPECT_EQ(partial.TargetSpaceId.Value, MakeId(0x30));
  EXPECT_FALSE(partial.PreferableSpace.IsInit);
  // A request list of another type, a first request on an unknown disk.
  VarContainer bag = made.front()->GetParameters();
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>("VmTagLdmOpRequestList"), 1u);
  EXPECT_EQ(CodeOf([&] {
              RepairRaidColumnCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::ReplaceColumn>(bag)}, partial);
            }),
            0x100802u);
  Zoapi::LdmOpRequestList unknown(1);
  unknown.front().device = Sym(0x99);
  (void)bag.Set(Zoapi::VmTagLdmOpRequestList, unknown);
  EXPECT_EQ(CodeOf([&] {
              RepairRaidColumnCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::ReplaceColumn>(bag)}, partial);
            }),
            0x950001u);
  (void)bag.Set(Fdisk::NamedVars::VarKey<bool>("VmTagPortionSymbol"), true);
  EXPECT_EQ(CodeOf([&] {
              RepairRaidColumnCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::ReplaceColumn>(bag)}, partial);
            }),
            0x100802u);
}

TEST(RepairRaidColumnCodec, RowsRunFromPacketToCommandAndBack) {
  View record = RecordWithDisks();
  ViewPair pair{record, nullptr};
  struct PacketRow {
    bool system;
    bool column;
    Optional<std::list<PreferableDiskSpace>> spaces;
    Optional<std::list<PreferableDiskSpace>> decodedSpaces;
  };
  const PacketRow rows[] = {
      {false, false, {}, {}},
      {true, true, std::list<PreferableDiskSpace>{On(0x21, 3 * 4096 + 1), On(0x22)},
       std::list<PreferableDiskSpace>{On(0x21, 3 * 4096), On(0x22)}},
      {false, true, std::list<PreferableDiskSpace>(), std::list<PreferableDiskSpace>()},
  };
  for (const PacketRow& row : rows) {
    auto sent = boost::make_shared<RepairRaidColumnContext>();
    sent->TargetSpaceId = MakeId(0x30);
    if (row.system) sent->OperatingSystemID = MakeId(0x40);
    if (row.column) sent->ColumnIndex = 1u;
    sent->PreferableSpace = row.spaces;
    // Fields the codec neither reads nor writes stay at their defaults.
    sent->Label = std::u16string(u"ignored");
    auto expected = boost::make_shared<RepairRaidColumnContext>();
    expected->TargetSpaceId = MakeId(0x30);
    expected->ResultPartitionId = MakeId(0x30);
    if (row.system) expected->OperatingSystemID = MakeId(0x40);
    expected->PreferableSpace = row.decodedSpaces;
    ConvertCopyTesting::ExpectPacketRow(RepairRaidColumnCodec(), pair, sent, expected);
  }
}

}  // namespace
