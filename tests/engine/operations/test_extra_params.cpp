// The record of a volume's scheme-specific details that a backup stores:
// its setters' limits and the extent table it owns.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "engine/operations/extra_params.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ExtraParams;
using Description = ExtraParams::ExtentDescription;

// The table pointer sits at a 4-byte offset of the packed record: tests read
// it by value, never bind a reference to it.
const ExtraParams::DiskGroup* Groups(const ExtraParams& record) { return record.groups; }

// Splits each 64-bit sector number into the low and high 32-bit halves that the description takes:
// 0x100000000 becomes low 0 and high 1. The end is exclusive, so first 100 and end 150 give a
// length of 50. The fixed 0 and 99 do not appear in what Table() returns.
Description Describe(uint32_t value, uint64_t first, uint64_t end, uint32_t key) {
  return Description{value, uint32_t(first), uint32_t(first >> 32), uint32_t(end), uint32_t(end >> 32), 0, key, 99};
}

// One extent with the key of its group, held by value, so that the nested table can be compared
// with a literal list.
struct Flat {
  uint32_t key;
  uint64_t first;
  uint64_t length;
  uint32_t value;
  bool operator==(const Flat& other) const {
    return key == other.key && first == other.first && length == other.length && value == other.value;
  }
};

// Lets gtest print a mismatch readably: key 7, first sector 100, length 50 and value 3 come out as
// 7:100+50#3.
std::ostream& operator<<(std::ostream& out, const Flat& flat) {
  return out << flat.key << ":" << flat.first << "+" << flat.length << "#" << flat.value;
}

// Keeps the stored order of groups and of extents within a group, so a comparison checks the order
// as well as the contents. With a group count of zero the table pointer is not touched.
std::vector<Flat> Table(const ExtraParams& record) {
  std::vector<Flat> flat;
  for (uint32_t i = 0; i < record.groupCount; ++i)
    for (uint32_t j = 0; j < record.groups[i].extentCount; ++j) {
      const ExtraParams::Extent& extent = record.groups[i].extents[j];
      flat.push_back(Flat{record.groups[i].key, extent.firstSector, extent.length, extent.value});
    }
  return flat;
}

// Reads the raw bytes, so the group count and the table pointer must be zero along with the other
// fields.
bool AllZero(const ExtraParams& record) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (size_t i = 0; i < sizeof(record); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(ExtraParams, ANewRecordIsZero) {
  const ExtraParams record;
  EXPECT_TRUE(AllZero(record));
}

TEST(ExtraParams, TextsAreCutToTheirFieldsAndEndWithAZero) {
  ExtraParams record;
  // 300 characters go in and 255 come out. Reading the field back as a string stops at the first
  // zero, so a missing terminator would show up as extra text.
  record.SetName(std::u16string(300, u'n'));
  EXPECT_EQ(std::u16string(record.name), std::u16string(255, u'n'));
  record.SetGptName(std::u16string(40, u'g'));
  EXPECT_EQ(std::u16string(record.scheme.gpt.name), std::u16string(36, u'g'));

  ExtraParams apple;
  // U+0141 sits at index 3 and keeps only its low byte, 0x41. The whole text has 44 characters and
  // is cut to 32.
  apple.SetAppleName(u"Mac\u0141" + std::u16string(40, u'a'));
  EXPECT_EQ(static_cast<unsigned char>(apple.scheme.apple.name[3]), 0x41) << "only the low byte";
  EXPECT_EQ(std::strlen(apple.scheme.apple.name), 32u);
  apple.SetAppleType(u"Apple_HFS");
  EXPECT_STREQ(apple.scheme.apple.type, "Apple_HFS");
}

TEST(ExtraParams, TheFieldsLandAtTheirOffsets) {
  ExtraParams record;
  record.SetPrimary(1);
  record.SetActive(0x80);
  record.SetHidden(1);
  record.SetTypeId(0x07);
  // Index 8 lands in byte 17, so the refused index 9 further down would fall on byte 18, which is
  // checked to be still zero.
  record.SetIndexedFlag(8, 'E');
  record.SetSchemeKind(8);
  // The lowest and the highest bit are set, so bytes 660 and 667 show both ends of the
  // little-endian 64-bit field.
  record.SetGptAttributes(0x8000000000000001ull);
  Common::Guid guid;
  ASSERT_TRUE(Common::Guid::FromString(guid, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"));
  record.SetGptTypeGuid(guid);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 0x80);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[8], 0x07);
  EXPECT_EQ(bytes[17], 'E');
  EXPECT_EQ(bytes[564], 8);
  // The stored form of a GUID: data1 little-endian first.
  EXPECT_EQ(bytes[642], 0xAF);
  EXPECT_EQ(bytes[645], 0x0F);
  EXPECT_EQ(bytes[660], 0x01);
  EXPECT_EQ(bytes[667], 0x80);

  EXPECT_EQ(TestSupport::CodeOf([&] { record.SetIndexedFlag(9, 1); }), 0x10047Fu);
  EXPECT_EQ(bytes[18], 0) << "a refused index changes nothing";
}

TEST(ExtraParams, MergedExtentsAreGroupedByKeyInAscendingOrder) {
  ExtraParams record;
  // Keys arrive as 7, 2, 7 and come out as groups 2 and 7, with the extents of group 7 in the
  // order given. The extent of key 2 starts above 32 bits, so it is right only if both halves are
  // joined.
  record.MergeExtentTable({Describe(3, 100, 150, 7), Describe(1, 0x100000000ull, 0x100000010ull, 2),
                           Describe(4, 200, 260, 7)});
  EXPECT_EQ(Table(record), (std::vector<Flat>{{2, 0x100000000ull, 0x10, 1}, {7, 100, 50, 3}, {7, 200, 60, 4}}));
  // Merging the same extents again gives each one twice in its group, the
  // held ones first.
  record.MergeExtentTable({Describe(3, 100, 150, 7), Describe(1, 0x100000000ull, 0x100000010ull, 2),
                           Describe(4, 200, 260, 7)});
  EXPECT_EQ(Table(record), (std::vector<Flat>{{2, 0x100000000ull, 0x10, 1},
                                              {2, 0x100000000ull, 0x10, 1},
                                              {7, 100, 50, 3},
                                              {7, 200, 60, 4},
                                              {7, 100, 50, 3},
                                              {7, 200, 60, 4}}));
  // The second merge extends the two existing groups and adds no new ones.
  EXPECT_EQ(record.groupCount, 2u);
  EXPECT_EQ(record.ldmWord, 0u);
}

TEST(ExtraParams, FreeingAndClearingLeaveNoTableBehind) {
  ExtraParams empty;
  // Freeing a record that never had a table must be harmless, and merging an empty list must not
  // allocate one.
  empty.FreeExtentTable();
  EXPECT_EQ(empty.groupCount, 0u);
  EXPECT_EQ(Groups(empty), nullptr);
  empty.MergeExtentTable({});
  EXPECT_EQ(Groups(empty), nullptr);

  ExtraParams record;
  record.SetTypeId(7);
  record.MergeExtentTable({Describe(1, 0, 8, 1), Describe(2, 8, 16, 2)});
  record.FreeExtentTable();
  EXPECT_EQ(record.groupCount, 0u);
  EXPECT_EQ(Groups(record), nullptr);
  EXPECT_EQ(record.typeId, 7) << "only the table goes";

  record.MergeExtentTable({Describe(1, 0, 8, 1)});
  // The type id set earlier is still in the record here, so Clear has to reset the plain fields as
  // well as drop the table.
  record.Clear();
  EXPECT_TRUE(AllZero(record));
}

TEST(ExtraParams, ACopyHoldsATableOfItsOwn) {
  ExtraParams original;
  original.SetSchemeKind(16);
  original.MergeExtentTable({Describe(1, 0, 8, 1), Describe(2, 8, 16, 2)});
  ExtraParams copy(original);
  ASSERT_NE(Groups(copy), Groups(original));
  EXPECT_EQ(Table(copy), Table(original));
  EXPECT_EQ(copy.schemeKind, 16u);

  ExtraParams assigned;
  // The target already owns a table with key 5, which the assignment has to replace, not extend.
  assigned.MergeExtentTable({Describe(5, 0, 1, 5)});
  assigned = original;
  // The original gives up its table before the assigned record is read, so a shared pointer would
  // be caught here.
  original.Clear();
  EXPECT_EQ(Table(assigned), (std::vector<Flat>{{1, 0, 8, 1}, {2, 8, 8, 2}}));
  // Self-assignment must not free the table before copying from it.
  assigned = assigned;
  EXPECT_EQ(assigned.groupCount, 2u);
}

}  // namespace
