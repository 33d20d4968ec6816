// The records that travel as parameter values, their order, and the one-word
// volume value types.
#include <gtest/gtest.h>

#include "api/commandbase/parameter_types.h"
#include "api/commandbase/volume_value_types.h"
#include "common/guid.h"
#include "engine/core/parameter_keys.h"

namespace {

// Pins down the ordering and equality of the values that travel in parameter bags. Sym builds
// symbols that differ only in the first GUID field and the last byte, so the tests can tell which
// part decides a comparison.
Zoapi::Symbol Sym(uint32_t data1, uint8_t last = 0) {
  Common::Guid guid;
  guid.data1 = data1;
  guid.data4[7] = last;
  return Zoapi::Symbol(guid);
}

TEST(Symbols, OrderByFieldsThenBytes) {
  EXPECT_TRUE(Sym(1) < Sym(2));
  EXPECT_TRUE(Sym(0xFFFFFFFF) < Sym(0xFFFFFFFF, 1));
  // The first field decides before the trailing bytes are looked at, so 2 is not below 1 even
  // though the latter ends in 9.
  EXPECT_FALSE(Sym(2) < Sym(1, 9));
  EXPECT_TRUE(Zoapi::Symbol().IsNull());
  EXPECT_EQ(Zoapi::Symbol(), Zoapi::Symbol::Null);
}

TEST(DiskRanges, AttributesTakeNoPartInTheOrder) {
  Zoapi::DiskRangeSet set;
  set.insert({Sym(1), 0, 100, 1, 2});
  // Same device, begin and end as the entry before, so the set treats it as a duplicate and keeps
  // the first one, with attribute1 still 1.
  set.insert({Sym(1), 0, 100, 3, 4});
  set.insert({Sym(1), 0, 50, 3, 4});
  set.insert({Sym(0), 10, 20, 0, 0});
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.begin()->device, Sym(0));
  EXPECT_EQ(std::next(set.begin())->end, 50u);
  EXPECT_EQ(set.rbegin()->attribute1, 1u);
}

TEST(NestedBags, AnAbsentSourceIsAnEmptyBag) {
  const Fdisk::NamedVars::VarContainer bag;
  EXPECT_TRUE(bag.GetOr(Fdisk::OperationKeys::Source, Fdisk::NamedVars::VarContainer()).Empty());
  EXPECT_TRUE(bag.Empty());
}

TEST(VolumeValueTypes, EntryKindFromFlagOrValue) {
  // A signed argument acts as a flag, so 5 collapses to 1, while an unsigned one is kept as it is:
  // 2u stays different from 1.
  EXPECT_EQ(Zoapi::MbrEntryKind(5), Zoapi::MbrEntryKind(1u));
  EXPECT_FALSE(Zoapi::MbrEntryKind(5).IsPrimary());
  EXPECT_TRUE(Zoapi::MbrEntryKind(0).IsPrimary());
  EXPECT_TRUE(Zoapi::MbrEntryKind(0u).IsPrimary());
  EXPECT_FALSE(Zoapi::MbrEntryKind(2u).IsPrimary());
  EXPECT_FALSE(Zoapi::MbrEntryKind(2u) == Zoapi::MbrEntryKind(1));
  EXPECT_EQ(Zoapi::MbrPartitionType(0x83).GetValue(), 0x83u);
  EXPECT_EQ(Zoapi::LdmVolumeType(5), Zoapi::LdmVolumeType(Fdisk::LdmVolType::kMirror));
  EXPECT_FALSE(Zoapi::LdmVolumeType(5) == Zoapi::LdmVolumeType(6));
}

}  // namespace
