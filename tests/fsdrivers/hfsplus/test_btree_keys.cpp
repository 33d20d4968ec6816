/*
 * Checks how the extents, catalog and attributes B-tree keys order themselves, lay out their bytes
 * and refuse bad input. Small builders turn UTF-16 text into big-endian units and pass them to a
 * key constructor, and the order tests then compare pairs of the resulting keys. The refusal test
 * hands over-long names and damaged raw bytes to the constructors and compares the code CodeOf
 * reports, where 0 means nothing was refused. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree_keys.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;

// Each unit takes two bytes, high byte first: u"Ab" becomes 00 41 00 62.
std::vector<uint8_t> Units(const std::u16string& text) {
  std::vector<uint8_t> out(2 * text.size());
  for (size_t i = 0; i < text.size(); ++i) Common::PutBE16(out.data() + 2 * i, text[i]);
  return out;
}

// The unit buffer ends with this call, so the helper relies on the finished key not pointing into
// it. Binary and Attribute rely on the same.
CatalogFileCaseInsensitiveKey Folding(uint32_t parent, const std::u16string& name) {
  const std::vector<uint8_t> u = Units(name);
  return CatalogFileCaseInsensitiveKey(parent, static_cast<uint16_t>(name.size()), u.data());
}

CatalogFileBinaryKey Binary(uint32_t parent, const std::u16string& name) {
  const std::vector<uint8_t> u = Units(name);
  return CatalogFileBinaryKey(parent, static_cast<uint16_t>(name.size()), u.data());
}

// The start block comes last here but second in the constructor; swapping the two integers would
// still compile.
AttributeFileCaseSensitiveKey Attribute(uint32_t file, const std::u16string& name, uint32_t start) {
  const std::vector<uint8_t> u = Units(name);
  return AttributeFileCaseSensitiveKey(file, start, static_cast<uint16_t>(name.size()), u.data());
}

TEST(BTreeKeys, ExtentsOrder) {
  struct Case {
    ExtentsOverflowFileKey a, b;
    int want;
  } cases[] = {
      {{0, 20, 5}, {0, 20, 9}, -1},      // start block last
      {{0, 20, 5}, {0xFF, 20, 0}, -1},   // data fork before resource fork
      {{0xFF, 19, 9}, {0, 20, 0}, -1},   // file ID first
      {{0, 20, 5}, {0, 20, 5}, 0},
      {{0, 0x80000000u, 0}, {0, 1, 0}, 1},  // unsigned
  };
  // Comparing against want and -want pins the result to exactly -1, 0 or 1 as well as its sign,
  // and checks that swapping the operands mirrors it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
    EXPECT_EQ(c.a < c.b, c.want < 0);
    EXPECT_EQ(c.a == c.b, c.want == 0);
  }
  const ExtentsOverflowFileKey k(0xFF, 0x01020304, 0x0A0B0C0D);
  // The big-endian length 10 leaves out its own two bytes, hence 12 in all: length, fork type, a
  // zero byte, file ID, start block.
  const uint8_t want[12] = {0, 10, 0xFF, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::vector<uint8_t>(k.Raw(), k.Raw() + 12), std::vector<uint8_t>(want, want + 12));
  EXPECT_EQ(ExtentsOverflowFileKey(want), k);
}

TEST(BTreeKeys, CatalogOrders) {
  // One pair of names carries two expected results, because the folding and the binary order
  // disagree on several rows: u"B" against u"a" is 1 when folded but -1 by unit value, 0x42
  // against 0x61.
  struct Case {
    uint32_t pa;
    std::u16string a;
    uint32_t pb;
    std::u16string b;
    int folding, binary;
  } cases[] = {
      {1, u"zzz", 2, u"aaa", -1, -1},          // parent first
      {2, u"abc", 2, u"ABC", 0, 1},            // case folds away
      {2, u"", 2, u"a", -1, -1},               // the empty name first
      {2, u"a\u200Db", 2, u"ab", 0, 1},        // an ignorable unit
      {2, u"ab", 2, u"abc", -1, -1},           // a prefix first
      {2, u"\u00C9t\u00E9", 2, u"\u00E9T\u00C9", 0, -1},  // accented letters fold too
      {2, u"a", 2, std::u16string(1, 0), -1, 1},  // NUL folds past every letter
      {2, u"B", 2, u"a", 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Folding(c.pa, c.a).Compare(Folding(c.pb, c.b)), c.folding) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(Folding(c.pb, c.b).Compare(Folding(c.pa, c.a)), -c.folding);
    EXPECT_EQ(Binary(c.pa, c.a).Compare(Binary(c.pb, c.b)), c.binary) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(Binary(c.pa, c.a) != Binary(c.pb, c.b), c.binary != 0);
  }
  const CatalogFileKey bare(7);
  // Four bytes of parent ID and two of name length; the two-unit name below adds four more, giving
  // 10.
  EXPECT_EQ(bare.KeyLength(), 6);
  EXPECT_EQ(bare.NameLength(), 0);
  const CatalogFileCaseInsensitiveKey named = Folding(9, u"Ab");
  EXPECT_EQ(named.KeyLength(), 10);
  EXPECT_EQ(CatalogFileCaseInsensitiveKey(named.Raw()).Compare(named), 0);
}

TEST(BTreeKeys, AttributeOrder) {
  // File ID decides first, then the name, then the start block, so (4, "z", 9) sorts before (5,
  // "a", 0). Letter case counts: 'a' is 0x61, above 'A' at 0x41.
  EXPECT_LT(Attribute(5, u"a", 0).Compare(Attribute(5, u"aa", 0)), 0);
  EXPECT_GT(Attribute(5, u"a", 0).Compare(Attribute(5, u"A", 0)), 0);
  EXPECT_LT(Attribute(5, u"x", 0).Compare(Attribute(5, u"x", 10)), 0);
  EXPECT_LT(Attribute(4, u"z", 9).Compare(Attribute(5, u"a", 0)), 0);
  EXPECT_EQ(Attribute(5, u"x", 3).Compare(Attribute(5, u"x", 3)), 0);
  // Twelve fixed bytes after the length field plus two units of two bytes.
  EXPECT_EQ(Attribute(5, u"ab", 0).KeyLength(), 16);
}

TEST(BTreeKeys, Refusals) {
  // Holds 300 units, more than the largest count tried below, so the refusals come from the limits
  // and not from a short source.
  const std::vector<uint8_t> units(2 * 300, 0x41);
  // The last accepted and first refused lengths are 127 and 128 for attributes, 255 and 256 for
  // the catalog. Too long a name while building gives 0x4000E; damaged stored bytes give 0x4000D.
  EXPECT_EQ(CodeOf([&] { AttributeFileKey(1, 0, 127, units.data()); }), 0u);
  EXPECT_EQ(CodeOf([&] { AttributeFileKey(1, 0, 128, units.data()); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { CatalogFileKey(1, 255, units.data()); }), 0u);
  EXPECT_EQ(CodeOf([&] { CatalogFileKey(1, 256, units.data()); }), 0x4000Eu);
  // Stored keys whose length runs past the buffer or whose name runs past
  // the key are refused, never copied in part.
  struct Raw {
    std::vector<uint8_t> bytes;
    int tree;  // 0 extents, 1 catalog, 2 attributes
  } raws[] = {
      {{0x02, 0x58}, 1},                    // key length 600
      {{0x01, 0x0B}, 2},                    // 267 + 2 past the attribute buffer
      {{0x00, 0x08, 0, 0, 0, 1, 0, 5}, 1},  // a name of 5 units in 2 bytes
      {{0x00, 0x04}, 1},                    // shorter than a parent and a length
      {{0x00, 0x0C, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 9}, 2},
      {{0x00, 0x0B}, 0},                    // extents keys are 10 long
  };
  for (const Raw& r : raws) {
    // Zero filling supplies the bytes a row leaves out, and 1024 bytes cover even the row that
    // claims 600 plus its length field.
    std::vector<uint8_t> buffer(1024, 0);
    std::copy(r.bytes.begin(), r.bytes.end(), buffer.begin());
    const uint8_t* p = buffer.data();
    const uint32_t code = CodeOf([&] {
      // The keys are built only to see whether the constructor throws; each row picks the one
      // class its bytes are meant for.
      if (r.tree == 0) ExtentsOverflowFileKey k(p);
      if (r.tree == 1) CatalogFileCaseInsensitiveKey k(p);
      if (r.tree == 2) AttributeFileCaseSensitiveKey k(p);
    });
    EXPECT_EQ(code, 0x4000Du) << int(r.bytes[0]) << "," << int(r.bytes[1]);
  }
}

}  // namespace
