// The attributes file's reading side over trees built in memory with the
// engine: inline values and their limits, names unit by unit, fork
// attributes completed from their extents records. (Key names over 127
// units, which the engine will not insert, are refused where a key's name
// is read: HfsPlusNames.AttributeKeyNamesBoundedAndInsideTheKey.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/attributes_file.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "tests/fakes/fake_hfsplus_special_file.h"

namespace {

using hfsplus::HFSPlusString;
using hfsplus_test::CodeOf;

// The claimed size at byte 12 is independent of the value bytes from 16 on, so claimed 32768 with
// stored 100 makes a value that runs past its record.
std::vector<uint8_t> Inline(uint32_t claimed, uint32_t stored) {
  std::vector<uint8_t> d(16 + stored, 'v');
  Common::PutBE32(d.data(), hfsplus::kInlineAttribute);
  Common::PutBE32(d.data() + 12, claimed);
  return d;
}

// The fork data starts at byte 8: logical size, then total blocks at 20, then eight extent slots
// from 24 to the end at 88. inlineExtents must therefore not exceed 8. Each extent is one block
// long and starts 10 after the one before, so no two adjoin. The total is written as given and may
// disagree with the extents, which the broken-fork cases use.
std::vector<uint8_t> ForkData(uint64_t bytes, uint32_t total, uint32_t inlineExtents, uint32_t firstStart) {
  std::vector<uint8_t> d(88, 0);
  Common::PutBE32(d.data(), hfsplus::kForkAttribute);
  Common::PutBE64(d.data() + 8, bytes);
  Common::PutBE32(d.data() + 8 + 12, total);
  for (uint32_t i = 0; i < inlineExtents; ++i) {
    Common::PutBE32(d.data() + 24 + 8 * i, firstStart + 10 * i);
    Common::PutBE32(d.data() + 28 + 8 * i, 1);
  }
  return d;
}

// Eight bytes of header and eight slots of eight bytes make 72, so count must not exceed 8.
std::vector<uint8_t> ExtentsRecord(uint32_t count, uint32_t firstStart) {
  std::vector<uint8_t> d(72, 0);
  Common::PutBE32(d.data(), hfsplus::kExtentsAttribute);
  for (uint32_t i = 0; i < count; ++i) {
    Common::PutBE32(d.data() + 8 + 8 * i, firstStart + 10 * i);
    Common::PutBE32(d.data() + 12 + 8 * i, 1);
  }
  return d;
}

struct Tree {
  Tree() : file(hfsplus_test::EmptyTreeImage(8192, 64, 1024)), tree(file, hfsplus::KeyOrder::kAttributes) {}
  void Put(uint32_t id, uint32_t start, const std::u16string& name, const std::vector<uint8_t>& data) {
    // Key and data sizes are narrowed to 16 bits below, so both must stay under 65,536 bytes.
    const std::vector<uint8_t> key = hfsplus::AttributeKey(id, start, HFSPlusString::FromUnits(name));
    tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), static_cast<uint16_t>(data.size()));
  }
  // Must stay declared before tree: members are built in this order and destroyed in reverse, and
  // the tree works on this file for its whole life.
  fakes::FakeHfsPlusSpecialFile file;
  hfsplus::BTree tree;
};

TEST(HfsPlusAttributes, InlineValuesForksAndNamesUnitByUnit) {
  Tree t;
  t.Put(20, 0, u"A", Inline(3, 3));
  t.Put(20, 0, u"a", Inline(5, 5));
  // Twenty one-block extents in three records: 8 inline, 8 under start block 8, 4 under start
  // block 16. Each later key's start is the number of blocks that come before it.
  t.Put(20, 0, u"big", ForkData(20 * 4096, 20, 8, 100));
  t.Put(20, 8, u"big", ExtentsRecord(8, 200));
  t.Put(20, 16, u"big", ExtentsRecord(4, 300));
  t.Put(20, 0, u"limit", Inline(32768, 100));
  t.Put(20, 0, u"over", Inline(32769, 100));
  t.Put(20, 0, u"claims", Inline(40000, 100));
  t.Put(21, 0, u"other", Inline(1, 1));
  hfsplus::AttributesFile attributes(t.tree);
  const auto list = attributes.ListAttributes(20);
  std::vector<std::u16string> names;
  for (const auto& p : list) names.push_back(p.name.ToHost());
  // The three records of "big" give one name, file 21's attribute stays out, and 'A' sorts before
  // 'a' because names compare by unit value.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"a", u"big", u"claims", u"limit", u"over"}));
  EXPECT_EQ(list[2].type, hfsplus::kForkAttribute);
  EXPECT_EQ(attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"A")).size(), 3u);
  EXPECT_EQ(attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"a")).size(), 5u);
  const hfsplus::ExtentsDescriptorArray extents = attributes.LoadAttributeExtents(20, HFSPlusString::FromUnits(u"big"));
  EXPECT_EQ(extents.TotalBlocks(), 20u);
  EXPECT_EQ(extents.Extents().size(), 20u);
  // Index 8 is the first extent past the eight inline ones, so 200 shows that the records were
  // joined in order.
  EXPECT_EQ(extents.Extents()[8].startBlock, 200u);
  EXPECT_TRUE(attributes.ListAttributes(19).empty());
  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t code;
  } cases[] = {
      // The claimed size decides before the record's own bytes do.
      {"value past its record", [&] { attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"limit")); },
       Common::kErrFileCorrupted},
      {"32,769 bytes", [&] { attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"over")); },
       Common::kErrFileCorrupted},
      {"40,000 bytes", [&] { attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"claims")); },
       Common::kErrFileCorrupted},
      {"absent", [&] { attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"B")); }, Common::kErrFileNotFound},
      {"fork read inline", [&] { attributes.GetInlineAttribute(20, HFSPlusString::FromUnits(u"big")); },
       Common::kErrFileCorrupted},
      {"inline read as fork", [&] { attributes.GetForkAttribute(20, HFSPlusString::FromUnits(u"a")); },
       Common::kErrFileCorrupted},
  };
  // Asking for the wrong kind of attribute counts as corruption, while a missing name has its own
  // code, which callers can tell apart.
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.call), c.code) << c.what;
}

TEST(HfsPlusAttributes, BrokenForksAreCorruptedAndLongNamesRefused) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> fill;
    std::function<void(hfsplus::AttributesFile&)> call;
  } cases[] = {
      {"extents record missing",
       [](Tree& t) {
         // The fork claims 20 blocks but only 8 + 8 = 16 can be found, since nothing is stored
         // under start block 16.
         t.Put(20, 0, u"f", ForkData(20 * 4096, 20, 8, 100));
         t.Put(20, 8, u"f", ExtentsRecord(8, 200));
       },
       [](hfsplus::AttributesFile& a) { a.LoadAttributeExtents(20, HFSPlusString::FromUnits(u"f")); }},
      {"extents past the total",
       [](Tree& t) {
         // Here the total is 10, and the second record brings the extents to 16.
         t.Put(20, 0, u"f", ForkData(10 * 4096, 10, 8, 100));
         t.Put(20, 8, u"f", ExtentsRecord(8, 200));
       },
       [](hfsplus::AttributesFile& a) { a.LoadAttributeExtents(20, HFSPlusString::FromUnits(u"f")); }},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case, since both insert the same keys.
    Tree t;
    c.fill(t);
    hfsplus::AttributesFile attributes(t.tree);
    EXPECT_EQ(CodeOf([&] { c.call(attributes); }), Common::kErrFileCorrupted) << c.what;
  }
  // One unit over the 127 limit is refused while the key is being built, before a tree is
  // involved, and as unsupported rather than corrupted.
  EXPECT_EQ(CodeOf([] { hfsplus::AttributeKey(1, 0, HFSPlusString::FromUnits(std::u16string(128, u'x'))); }),
            Common::kErrNotSupported);
}

}  // namespace
