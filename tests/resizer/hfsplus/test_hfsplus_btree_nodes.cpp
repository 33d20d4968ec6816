// B-tree nodes, records and keys: node refusals and arithmetic, the record
// layout, and the key orders of both catalog kinds and the extents tree.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree/node_block.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using namespace resizer::hfsplus;
using HfsTestSupport::TextOfCall;

// A catalog key of parent and UTF-16 units, as on disk.
std::vector<uint8_t> CatalogKey(uint32_t parent, const std::u16string& name) {
  // The key length at byte 0 leaves out its own two bytes, so "abc" stores 6 + 2 * 3 = 12 in a
  // buffer of 14 bytes: length, four bytes of parent, two of unit count, then the units, all
  // big-endian.
  std::vector<uint8_t> key(8 + 2 * name.size());
  Common::PutBE16(key.data(), static_cast<uint16_t>(6 + 2 * name.size()));
  Common::PutBE32(key.data() + 2, parent);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 8 + 2 * i, name[i]);
  return key;
}

// Reduces a compare result to -1, 0 or 1, so the tables fix only the order and not the size of the
// value returned.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(HfsBTreeKeys, CatalogOrdersInBothKinds) {
  const struct {
    uint32_t parentA;
    std::u16string a;
    uint32_t parentB;
    std::u16string b;
    int folding, binary;
  } cases[] = {
      {2, u"ABC", 2, u"abc", 0, -1},
      {2, u"ab", 2, u"abc", -1, -1},
      {2, u"abc", 2, u"abd", -1, -1},
      {1, u"zzz", 2, u"a", -1, -1},              // parent first
      {0xFFFFFFF0, u"a", 2, u"b", 1, 1},          // parents unsigned
      {2, u"a\u200Db", 2, u"ab", 0, 1},          // an ignorable unit
      {2, u"\uFEFFab", 2, u"AB", 0, 1},
      {2, u"\u00C9t\u00C9", 2, u"\u00E9t\u00E9", 0, -1},  // accented capitals
      {2, u"\u0391", 2, u"\u03B1", 0, -1},       // Greek
      {2, u"\u0416", 2, u"\u0436", 0, -1},       // Cyrillic
      {2, u"\uFF21", 2, u"\uFF41", 0, -1},       // full-width
      {2, u"\u2160", 2, u"\u2170", 0, -1},       // Roman numerals
      {2, u"a", 2, u"\u4E00", -1, -1},           // a unit without a page is kept
      {2, u"\u10A0", 2, u"\u10D0", 0, -1},       // Georgian capitals fold in their own block
      {2, u"\u212A", 2, u"k", 1, 1},             // the Kelvin sign keeps its case
      {2, u"\u0400", 2, u"\u0450", -1, -1},       // letters newer than the table keep theirs
      {2, u"", 2, u"a", -1, -1},
      {2, u"", 2, u"", 0, 0},
      {2, std::u16string(1, u'\0'), 2, u"z", 1, -1},  // 0 folds above every unit
  };
  for (const auto& c : cases) {
    // Units are narrowed to char here, so names outside Latin-1 come out garbled in the trace; it
    // is only a label and does not affect the comparison.
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " / " + std::string(c.b.begin(), c.b.end()));
    const std::vector<uint8_t> a = CatalogKey(c.parentA, c.a);
    const std::vector<uint8_t> b = CatalogKey(c.parentB, c.b);
    // Both argument orders are checked, since a tree search relies on swapping the keys to negate
    // the result exactly.
    EXPECT_EQ(Sign(CompareCatalogKeysFolding(a.data(), b.data())), c.folding);
    EXPECT_EQ(Sign(CompareCatalogKeysFolding(b.data(), a.data())), -c.folding);
    EXPECT_EQ(Sign(CompareCatalogKeysBinary(a.data(), b.data())), c.binary);
    EXPECT_EQ(Sign(CompareCatalogKeysBinary(b.data(), a.data())), -c.binary);
    // The compare type given to the constructor picks the order that the key's operators use: 0xCF
    // must agree with the folding column, kBinaryKeyCompare with the binary one.
    const CatalogFileKey folding(a.data(), 0xCF);
    const CatalogFileKey binary(a.data(), kBinaryKeyCompare);
    EXPECT_EQ(folding == b.data(), c.folding == 0);
    EXPECT_EQ(folding < b.data(), c.folding < 0);
    EXPECT_EQ(folding > b.data(), c.folding > 0);
    EXPECT_EQ(binary != b.data(), c.binary != 0);
    EXPECT_EQ(binary < b.data(), c.binary < 0);
  }
}

TEST(HfsBTreeKeys, CatalogKeyFromNameAndCopies) {
  // The name is passed as it lies on disk, a big-endian unit count followed by the units, so the
  // constructor takes the length from the data itself.
  uint8_t name[2 + 2 * 3] = {0, 3, 0, 'a', 0, 'b', 0, 'c'};
  const CatalogFileKey key(77, name, 0xCF);
  EXPECT_EQ(key.KeyLength(), 12u);
  EXPECT_EQ(key.ParentId(), 77u);
  EXPECT_EQ(key.NameLength(), 3u);
  // 14 bytes are the 12 that the key length counts plus the length field.
  EXPECT_EQ(std::vector<uint8_t>(key.Bytes(), key.Bytes() + 14), CatalogKey(77, u"abc"));
  const CatalogFileKey copy(key);
  // "abc" equals "ABC" only when folding, so this also shows that the copy keeps the compare type
  // along with the bytes.
  EXPECT_TRUE(copy == CatalogKey(77, u"ABC").data());
  // A name length beyond the key length reads only what the key holds.
  std::vector<uint8_t> lying = CatalogKey(2, u"ab");
  // The key length stays 10, which leaves (10 - 6) / 2 = 2 units for the name. The claimed 200
  // must be cut to that, or a compare would read past the end of the vector.
  Common::PutBE16(lying.data() + 6, 200);
  EXPECT_EQ(CatalogNameLength(lying.data()), 2u);
  EXPECT_EQ(CompareCatalogKeysBinary(lying.data(), CatalogKey(2, u"ab").data()), 0);
}

TEST(HfsBTreeKeys, ExtentAndAttributeOrders) {
  // File ID decides first, then fork, then start block: file 20 sorts after file 19 whatever the
  // fork, and in file 19 data block 900 still comes before resource block 0. The last row needs an
  // unsigned compare, as 0xFFFFFFFF would otherwise sort below 0.
  const struct {
    ExtentsOverflowFileKey a, b;
    int order;
  } cases[] = {
      {{kDataFork, 20, 8}, {kDataFork, 20, 16}, -1},
      {{kDataFork, 20, 16}, {kDataFork, 20, 16}, 0},
      {{kDataFork, 20, 0}, {kResourceFork, 19, 100}, 1},
      {{kDataFork, 19, 900}, {kResourceFork, 19, 0}, -1},
      {{kDataFork, 1, 0xFFFFFFFF}, {kDataFork, 1, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(CompareExtentKeys(c.a.Bytes(), c.b.Bytes())), c.order);
    EXPECT_EQ(c.a == c.b.Bytes(), c.order == 0);
    EXPECT_EQ(c.a < c.b.Bytes(), c.order < 0);
    EXPECT_EQ(c.a > c.b.Bytes(), c.order > 0);
  }
  // Distinct byte values show each field's place and byte order: length 10, fork 0xFF, a zero pad
  // byte, file ID, start block.
  const ExtentsOverflowFileKey k(kResourceFork, 0x01020304, 0x0A0B0C0D);
  EXPECT_EQ(std::vector<uint8_t>(k.Bytes(), k.Bytes() + 12),
            (std::vector<uint8_t>{0, 10, 0xFF, 0, 1, 2, 3, 4, 0xA, 0xB, 0xC, 0xD}));

  // Builds an attribute key: length, two bytes left zero, file ID at 4, start block at 8, unit
  // count at 12 and units from 14. The length again excludes its own two bytes.
  auto attr = [](uint32_t file, uint32_t start, const std::u16string& name) {
    std::vector<uint8_t> key(14 + 2 * name.size());
    Common::PutBE16(key.data(), static_cast<uint16_t>(12 + 2 * name.size()));
    Common::PutBE32(key.data() + 4, file);
    Common::PutBE32(key.data() + 8, start);
    Common::PutBE16(key.data() + 12, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 14 + 2 * i, name[i]);
    return key;
  };
  // The three checks rank the fields as file, name, start block. Each of the first two gives the
  // lower key the higher start block, so comparing that field too early would fail. "A" below "a"
  // also shows that names are not folded.
  EXPECT_LT(CompareAttributeKeys(attr(5, 9, u"b").data(), attr(6, 0, u"a").data()), 0);
  EXPECT_LT(CompareAttributeKeys(attr(5, 9, u"A").data(), attr(5, 0, u"a").data()), 0);
  EXPECT_LT(CompareAttributeKeys(attr(5, 0, u"a").data(), attr(5, 1, u"a").data()), 0);
  EXPECT_EQ(CompareAttributeKeys(attr(5, 1, u"a").data(), attr(5, 1, u"a").data()), 0);
}

TEST(HfsBTreeKeys, KeyCopiesAndEmptyLimits) {
  const std::vector<uint8_t> raw = CatalogKey(9, u"xyz");
  const SpecialFileWithBTreeKey key(raw.data());
  // Only a pointer is passed in, so the size has to come from the length field: 12 + 2 = 14 bytes.
  EXPECT_EQ(key.KeySize(), raw.size());
  SpecialFileWithBTreeKey other;
  EXPECT_TRUE(other.IsEmpty());
  other = key;
  EXPECT_EQ(std::vector<uint8_t>(other.Bytes(), other.Bytes() + raw.size()), raw);
  const SpecialFileWithBTreeNodeDescription description;
  EXPECT_TRUE(description.keyLimits.lower.IsEmpty());
  EXPECT_EQ(description.keyLimits.lower.nodeIndex, 0xFFFFFFFFu);
  EXPECT_EQ(description.keyLimits.upper.nodeIndex, 0xFFFFFFFFu);
  RecordPosition position;
  EXPECT_TRUE(position.IsEmpty());
  // A zero second argument is still a real position; only a default or cleared one counts as
  // empty.
  position = RecordPosition(3, 0);
  EXPECT_FALSE(position.IsEmpty());
  position.Clear();
  EXPECT_TRUE(position.IsEmpty());
}

// A node of `size` bytes with the given records packed after the descriptor.
void FillNode(NodeBlock& node, int8_t kind, const std::vector<std::vector<uint8_t>>& records) {
  // The node must already have a buffer attached, and the records with their offset entries must
  // fit in it, as nothing below checks for room.
  node.InitNodeDescriptor(kind, 0, 0, kind == kLeafNode ? 1 : 0);
  uint8_t* b = node.GetBuffer();
  uint16_t at = kNodeDescriptorBytes;
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(b + at, records[i].data(), records[i].size());
    // Offsets grow backwards from the end of the node: in 512 bytes, record 0 has its entry at 510
    // and record 1 at 508.
    Common::PutBE16(b + node.NodeSize() - 2 * (i + 1), at);
    at = static_cast<uint16_t>(at + records[i].size());
  }
  // One entry more than there are records marks where free space starts. It also ends the last
  // record, whose size could not be worked out without it.
  Common::PutBE16(b + node.NodeSize() - 2 * (records.size() + 1), at);
  Common::PutBE16(b + 10, static_cast<uint16_t>(records.size()));
  // Record access is refused until the node is marked as loaded.
  node.SetLoaded(true);
}

TEST(HfsBTreeNodes, RefusalsInOrder) {
  std::vector<uint8_t> buffer(512, 0xEE);
  NodeBlock node(512);
  // The rows share one node and run in order, each building on the state left before it. The first
  // ones need a node without a buffer, "not loaded" attaches one, "record past the count" fills in
  // a single record for the rows after it, and the last row moves the free-space offset to 600,
  // beyond the 512 bytes.
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } refusals[] = {
      {"no buffer", [&] { node.GetRecordsCount(); }, "Internal error: BTree node buffer is not set"},
      {"no buffer for the descriptor", [&] { node.GetBuffer(); }, "Internal error: BTree node buffer is not set"},
      {"null buffer", [&] { node.AttachBuffer(nullptr); }, "Internal error: Pointer has NULL value"},
      {"no description", [&] { node.GetDescription(); }, "Internal error: Pointer has NULL value"},
      {"not loaded", [&] { node.AttachBuffer(buffer.data()); node.GetRecord(0); },
       "Internal error: BTree node is not loaded to buffer"},
      {"bad kind", [&] { node.InitNodeDescriptor(3, 0, 0, 0); }, "Internal error: Invalid node kind"},
      {"bad kind below", [&] { node.InitNodeDescriptor(-2, 0, 0, 0); }, "Internal error: Invalid node kind"},
      {"record past the count", [&] { FillNode(node, kLeafNode, {{0, 6, 1, 2, 3, 4, 5, 6}}); node.GetRecord(1); },
       "Internal error: Invalid record offset"},
      {"size past the count", [&] { node.GetRecordSize(1); }, "Internal error: Invalid record offset"},
      {"offset entry past the count", [&] { node.GetOffsetEntry(1); }, "Internal error: Invalid record offset"},
      {"free space past the node",
       [&] { Common::PutBE16(node.GetBuffer() + 512 - 4, 600); node.GetFreeSpace(); },
       "Internal error: BTree node content is corrupted"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(TextOfCall(r.call), r.text);
  }
}

TEST(HfsBTreeNodes, RecordsSizesAndViews) {
  std::vector<uint8_t> buffer(512);
  NodeBlock node(512);
  node.AttachBuffer(buffer.data());
  node.InitNodeDescriptor(kLeafNode, 0, 0, 1);
  node.SetLoaded(true);
  EXPECT_EQ(node.GetRecordsCount(), 0u);
  // Even an empty node loses 16 bytes: 14 for the descriptor and 2 for the free-space entry.
  EXPECT_EQ(node.GetFreeSpace(), 512u - 16u);
  EXPECT_EQ(Common::GetBE16(node.GetFreeSpaceEntry()), 14u);

  // An extents record, then a catalog-like record with an odd key length.
  ExtentsOverflowFileKey ek(kDataFork, 20, 8);
  std::vector<uint8_t> extentRecord(ek.Bytes(), ek.Bytes() + 12);
  extentRecord.resize(76, 0x11);
  // Key length 7 makes 9 key bytes, so a pad byte at index 9 brings the data to an even offset,
  // 10.
  std::vector<uint8_t> odd = {0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  FillNode(node, kLeafNode, {extentRecord, odd});
  EXPECT_EQ(node.GetRecordSize(0), 76u);
  EXPECT_EQ(node.GetRecordSize(1), odd.size());  // ends at the free-space entry
  // 512 - 104 - 6 = 402 bytes are free; two records take three offset entries.
  EXPECT_EQ(node.GetFreeSpace(), 512u - (14u + 76u + 14u) - 3u * 2u);
  // The typed views are references to the same node, so they read the records just filled in
  // without copying them.
  ExtentsOverflowFileLeafNode& extents = node;
  EXPECT_EQ(extents.GetExtentRecord(0)[0], 0x11);
  EXPECT_EQ(static_cast<ExtentsOverflowFileNode&>(node).GetFirstKeySize(), 12u);
  CatalogFileLeafNode& catalog = node;
  // keyLength 7: data after 9 key bytes and one pad byte.
  EXPECT_EQ(catalog.GetRecordData(1)[0], 0xAA);
  EXPECT_EQ(catalog.GetRecordDataSize(1), 4u);
  EXPECT_EQ(static_cast<CatalogFileNode&>(node).GetFirstKeySize(), 12u);
  AttributesFileLeafNode& attributes = node;
  EXPECT_EQ(attributes.GetRecordData(1)[0], 0xAA);
  // The same 402 free bytes are enough for one view and too few for the other, so being full
  // depends on the record type of the view.
  EXPECT_FALSE(extents.IsFull());
  EXPECT_TRUE(catalog.IsFull());

  node.SetDescription(new SpecialFileWithBTreeNodeDescription);
  node.SetModified(true);
  // Detaching zeroes the caller's buffer even when the node is marked modified, so changes have to
  // be saved first. The description survives, but the loaded mark does not, and attaching the same
  // buffer again does not restore it.
  node.DetachBuffer();
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(node.HasDescription());
  node.AttachBuffer(buffer.data());
  EXPECT_EQ(TextOfCall([&] { node.GetRecordsCount(); }), "Internal error: BTree node is not loaded to buffer");
}

TEST(HfsBTreeNodes, BuildRecordPadsKeyAndData) {
  const uint8_t key[3] = {0, 1, 9};
  const uint8_t data[3] = {7, 8, 9};
  // Key and data are each padded to an even size: 3 + 1 + 3 + 1 = 8, while 12 + 64 needs no
  // padding.
  EXPECT_EQ(RecordSize(3, 3), 8u);
  EXPECT_EQ(RecordSize(12, 64), 76u);
  std::vector<uint8_t> buffer(10, 0xEE);
  BuildRecord(buffer.data(), 10, key, 3, data, 3);
  // The two bytes after the 8-byte record change from 0xEE to 0, so the whole given size is
  // cleared and not just the record.
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 1, 9, 0, 7, 8, 9, 0, 0, 0}));
  // Seven bytes would hold the 6 unpadded ones, but the check uses the padded size of 8.
  EXPECT_EQ(TextOfCall([&] { BuildRecord(buffer.data(), 7, key, 3, data, 3); }),
            "Internal error: Buffer has no free space");
}

}  // namespace
