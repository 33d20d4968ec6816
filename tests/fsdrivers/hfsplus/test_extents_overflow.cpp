#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "tests/fakes/fake_hfsplus_special_file.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;

// Eight descriptors of `count` extents, extent i at first + 10 i, 2 blocks.
std::vector<uint8_t> Group(uint32_t first, uint32_t count) {
  std::vector<uint8_t> d(64, 0);
  for (uint32_t i = 0; i < count; ++i) {
    Common::PutBE32(d.data() + 8 * i, first + 10 * i);
    Common::PutBE32(d.data() + 8 * i + 4, 2);
  }
  return d;
}

TEST(ExtentsOverflow, BothForksAcrossLeavesAndTheirRemoval) {
  std::vector<uint8_t> volume = hfsplus_test::SmallVolume({});
  hfsplus_test::OpenVolume open(volume);
  ExtentsOverflowFile& extents = *open.extents;
  // Neighbours on both sides, so the fork's records sit between others and
  // run over several 512-byte leaves (six records fill one).
  for (uint32_t g = 0; g < 5; ++g) extents.AddExtentRecord(40, kDataForkType, 16 * g, Group(9000 + 100 * g, 8).data());
  for (uint32_t g = 0; g < 20; ++g) {
    extents.AddExtentRecord(41, kDataForkType, 16 + 16 * g, Group(1000 + 100 * g, g == 19 ? 3 : 8).data());
    extents.AddExtentRecord(41, kResourceForkType, 16 + 16 * g, Group(5000 + 100 * g, 8).data());
  }
  extents.AddExtentRecord(42, kDataForkType, 16, Group(7000, 8).data());
  EXPECT_GE(extents.Tree().Header().depth, 2);
  ExtentsDescriptorArray data, resource, none;
  extents.AppendForkExtents(41, kDataForkType, data);
  extents.AppendForkExtents(41, kResourceForkType, resource);
  extents.AppendForkExtents(43, kDataForkType, none);
  ASSERT_EQ(data.Extents().size(), 19u * 8 + 3);
  EXPECT_EQ(data.Extents().front().startBlock, 1000u);
  EXPECT_EQ(data.Extents().back().startBlock, 1000u + 1900 + 20);
  EXPECT_EQ(data.TotalBlocks(), 2u * (19 * 8 + 3));
  EXPECT_EQ(resource.Extents().size(), 160u);
  EXPECT_EQ(resource.Extents().front().startBlock, 5000u);
  EXPECT_TRUE(none.Extents().empty());
  EXPECT_EQ(data.GetArea(1), AreaLimits<uint32_t>(1001, 1001));
  EXPECT_EQ(data.GetArea(2), AreaLimits<uint32_t>(1010, 1011));
  EXPECT_EQ(CodeOf([&] { data.GetArea(2 * 155); }), 0x4000Du);
  // A file without records between two that have some.
  EXPECT_TRUE(extents.FindFirstExtentRecord(41, kDataForkType).IsNull()) << "its records start at block 16";
  EXPECT_FALSE(extents.FindFirstExtentRecord(40, kDataForkType).IsNull());
  EXPECT_EQ(CodeOf([&] { extents.AddExtentRecord(kExtentsFileId, 0, 8, Group(1, 8).data()); }), 0x4000Eu);
  extents.RemoveExtentRecords(41, kDataForkType);
  ExtentsDescriptorArray gone, kept;
  extents.AppendForkExtents(41, kDataForkType, gone);
  extents.AppendForkExtents(41, kResourceForkType, kept);
  EXPECT_TRUE(gone.Extents().empty());
  EXPECT_EQ(kept.Extents().size(), 160u);
  extents.Flush();
}

// A record below the fork's first key met on the way is a damaged tree:
// refused rather than walked over or stalled on, and nothing is written.
TEST(ExtentsOverflow, ASmallerKeyInTheWalkIsRefused) {
  fakes::FakeHfsPlusSpecialFile file(hfsplus_test::EmptyTreeImage(512, 8, 10));
  {
    ExtentsOverflowFile extents(file);
    for (uint32_t g = 0; g < 12; ++g) extents.AddExtentRecord(41, kDataForkType, 16 + 16 * g, Group(1000, 8).data());
    extents.Flush();
  }
  std::vector<uint8_t> bytes = file.Bytes();
  const uint32_t lastLeaf = Common::GetBE32(bytes.data() + 14 + 14);
  // The last leaf's first record now names file 40.
  uint8_t* leaf = bytes.data() + 512u * lastLeaf;
  Common::PutBE32(leaf + Common::GetBE16(leaf + 510) + 4, 40);
  fakes::FakeHfsPlusSpecialFile spoiled(bytes);
  ExtentsOverflowFile extents(spoiled);
  ExtentsDescriptorArray list;
  EXPECT_EQ(CodeOf([&] { extents.AppendForkExtents(41, kDataForkType, list); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { extents.RemoveExtentRecords(41, kDataForkType); }), 0x4000Du);
  EXPECT_EQ(spoiled.writes, 0u);
}

TEST(ExtentsOverflow, DescriptorGroupsAndRefusals) {
  // Nineteen extents: groups of eight as records hold them, the last padded.
  ExtentsDescriptorArray groups;
  for (uint32_t i = 0; i < 19; ++i) groups.Append({100 + 10 * i, i + 1});
  ASSERT_EQ(groups.GroupCount(), 3u);
  EXPECT_EQ(groups.GroupStart(0), 0u);
  EXPECT_EQ(groups.GroupStart(1), 36u);
  EXPECT_EQ(groups.GroupStart(2), 136u);
  uint8_t group[64];
  groups.GetGroup(2, group);
  EXPECT_EQ(Common::GetBE32(group), 260u);
  EXPECT_EQ(Common::GetBE32(group + 4), 17u);
  EXPECT_EQ(Common::GetBE32(group + 8 * 3 + 4), 0u);
  EXPECT_EQ(CodeOf([&] { groups.GetGroup(3, group); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { groups.Append({0, 4}); }), 0x4000Du);

  ExtentsDescriptorArray list;
  std::vector<uint8_t> d = Group(100, 2);
  Common::PutBE32(d.data() + 8, 0);  // a start of 0 with a count
  EXPECT_EQ(CodeOf([&] { list.AppendDescriptors(d.data(), 8); }), 0x4000Du);
  d = Group(100, 2);
  Common::PutBE32(d.data() + 12, 0);  // a count of 0 with a start
  ExtentsDescriptorArray other;
  EXPECT_EQ(CodeOf([&] { other.AppendDescriptors(d.data(), 8); }), 0x4000Du);
}

}  // namespace
