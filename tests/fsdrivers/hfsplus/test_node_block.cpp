/*
 * Checks B-tree nodes against real buffers, along with the cache that lends buffers to nodes and
 * the record arrays that carry records in and out of them. Most node tests build a Leaf, whose
 * node works directly on the bytes vector, so a test can read or spoil the raw layout and then ask
 * the node about it. Records reach a node through a RecordBufferArray, which is emptied on append
 * and receives the displaced tail on insert. Refusals are compared as numeric codes through
 * CodeOf, where 0 means that nothing was refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/node_block.h"
#include "fsdrivers/hfsplus/btree/nodes_cache.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;

// A leaf over its own buffer, filled with records of the given lengths;
// record i is filled with the byte i + 1.
struct Leaf {
  // The node works on the storage of bytes, so the vector must not be resized or reallocated while
  // the node is in use. The buffer is attached before InitDescriptor because the descriptor is
  // written into it.
  explicit Leaf(uint16_t size = 512, KeyStyle keys = KeyStyle::kFixed) : bytes(size), node(size, keys) {
    node.AttachBuffer(bytes.data());
    node.InitDescriptor(kLeafNode, 0, 0, 1);
  }
  // One array serves the whole loop, which relies on AppendRecordsFrom taking the record out
  // again; a leftover would be stored a second time on the next pass.
  void Add(std::vector<uint16_t> lengths) {
    RecordBufferArray records(1, 32768);
    for (uint16_t length : lengths) {
      std::vector<uint8_t> r(length, static_cast<uint8_t>(++filled));
      records.Append(r.data(), length);
      node.AppendRecordsFrom(records);
    }
  }
  // The first byte of every record, which names it.
  std::vector<int> Names() {
    std::vector<int> out;
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i) out.push_back(node.GetRecord(i)[0]);
    return out;
  }
  std::vector<uint8_t> bytes;
  NodeBlock node;
  int filled = 0;
};

TEST(NodeBlock, FreshDescriptorAndTheSpaceRule) {
  for (uint16_t size : {512, 4096, 8192, 32768}) {
    Leaf leaf(size);
    EXPECT_EQ(leaf.node.GetRecordCount(), 0);
    // The offset table grows down from the end of the node, so the last two bytes hold the offset
    // of record 0, which is 14, right behind the descriptor. An empty node also keeps the offset
    // of its free space there, hence size - 16 free bytes.
    EXPECT_EQ(Common::GetBE16(leaf.bytes.data() + size - 2), 14);
    EXPECT_EQ(leaf.node.GetFreeSpace(), size - 16);
    const uint16_t free = leaf.node.GetFreeSpace();
    // A record costs its length plus a two-byte offset. With 512 bytes, 496 are free: 494 fits and
    // 495 does not.
    EXPECT_TRUE(leaf.node.Fits(free - 2u));
    EXPECT_FALSE(leaf.node.Fits(free - 1u));
    leaf.Add({static_cast<uint16_t>(free - 2)});
    EXPECT_EQ(leaf.node.GetRecordCount(), 1);
    EXPECT_EQ(leaf.node.GetFreeSpace(), 0);
    leaf.node.CheckLayout();
  }
  Leaf leaf;
  EXPECT_EQ(CodeOf([&] { leaf.node.InitDescriptor(3, 0, 0, 1); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { leaf.node.GetRecord(0); }), 0x40011u);
  NodeBlock bare(512, KeyStyle::kFixed);
  EXPECT_EQ(CodeOf([&] { bare.GetRecordCount(); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { bare.AttachBuffer(nullptr); }), 0x4000Eu);
}

TEST(NodeBlock, RemoveRecordCases) {
  struct Case {
    std::vector<uint16_t> lengths;
    uint16_t remove;
    std::vector<int> left;
  } cases[] = {
      {{20}, 0, {}},
      {{20, 30, 40}, 0, {2, 3}},
      {{20, 30, 40}, 1, {1, 3}},
      {{20, 30, 40}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    Leaf leaf;
    leaf.Add(c.lengths);
    const uint16_t freeBefore = leaf.node.GetFreeSpace();
    // Read before the removal, since afterwards the same index names the following record or none.
    const uint16_t removed = leaf.node.GetRecordLength(c.remove);
    leaf.node.RemoveRecord(c.remove);
    EXPECT_EQ(leaf.Names(), c.left);
    // Removing the 30-byte record from {20, 30, 40} raises the free space from 400 to 432: its 30
    // bytes plus its offset entry.
    EXPECT_EQ(leaf.node.GetFreeSpace(), freeBefore + removed + 2);
    EXPECT_EQ(Common::GetBE16(leaf.bytes.data() + 510), 14);
    leaf.node.CheckLayout();
    // The freed bytes are zero: nothing of the old record stays behind.
    uint32_t end = 14;
    for (uint16_t i = 0; i < leaf.node.GetRecordCount(); ++i) end += leaf.node.GetRecordLength(i);
    // The range ends where the shortened offset table starts, so the entry given up by the removal
    // must be zero too. With two records left, that table starts at 506 and the old entry at 504
    // is covered.
    for (uint32_t at = end; at < 512 - 2u * (leaf.node.GetRecordCount() + 1); ++at) ASSERT_EQ(leaf.bytes[at], 0);
  }
  Leaf empty;
  EXPECT_EQ(CodeOf([&] { empty.node.RemoveRecord(0); }), 0x4000Du);
}

TEST(NodeBlock, SplitIndexAndCanInsert) {
  Leaf leaf;
  leaf.Add({100, 100, 100, 100});  // free 512 - 14 - 400 - 10 = 88
  ASSERT_EQ(leaf.node.GetFreeSpace(), 88);
  struct Case {
    uint32_t length;
    uint16_t split;
  } cases[] = {{80, 3}, {188, 3}, {189, 2}, {288, 2}, {488, 0}};
  // The index is the last one from which the tail can leave and make enough room: 88 free + 100
  // gives 188, so 189 must also push out record 2. Length 80 would fit without a split and still
  // yields 3. All four records give 488, which is why 489 is refused below.
  for (const Case& c : cases) EXPECT_EQ(leaf.node.FindSplitIndex(c.length), c.split) << c.length;
  EXPECT_EQ(CodeOf([&] { leaf.node.FindSplitIndex(489); }), 0x4000Du);
  // At the end there is no tail to push out, so the limit is the 88 free bytes less 2 for the
  // offset.
  EXPECT_TRUE(leaf.node.CanInsert(4, 86));
  EXPECT_FALSE(leaf.node.CanInsert(4, 87));
  // Records 2 and 3 may leave, giving 88 + 200; from index 3 a single record may, giving 188, one
  // too few.
  EXPECT_TRUE(leaf.node.CanInsert(2, 189));
  EXPECT_FALSE(leaf.node.CanInsert(3, 189));
  EXPECT_FALSE(leaf.node.CanInsert(0, 489));
  Leaf none;
  // An empty node has no index to split at and answers 0xFFFF instead of failing.
  EXPECT_EQ(none.node.FindSplitIndex(10), 0xFFFF);
}

TEST(NodeBlock, InsertPushesTheTailOut) {
  struct Case {
    uint16_t at, length;
    std::vector<int> kept;     // names left in the node, 9 = the new record
    std::vector<int> pushed;   // names left in the buffer, in order
  } cases[] = {
      {0, 50, {9, 1, 2, 3, 4}, {}},
      {2, 50, {1, 2, 9, 3, 4}, {}},
      {1, 150, {1, 9, 2, 3}, {4}},
      {1, 250, {1, 9, 2}, {3, 4}},
      {3, 150, {1, 2, 3, 9}, {4}},
  };
  for (const Case& c : cases) {
    Leaf leaf;
    leaf.Add({100, 100, 100, 100});
    RecordBufferArray records(8, 766);
    std::vector<uint8_t> r(c.length, 9);
    records.Append(r.data(), c.length);
    // The array works both ways: the new record leaves it and the displaced tail takes its place.
    // For length 250 at index 1, 252 bytes are needed; pushing out record 4 gives 88 + 102 = 190,
    // so record 3 has to go as well, giving 292.
    leaf.node.InsertRecordsAt(c.at, records);
    EXPECT_EQ(leaf.Names(), c.kept) << c.at << "/" << c.length;
    std::vector<int> pushed;
    for (uint32_t i = 0; i < records.GetRecordCount(); ++i) pushed.push_back(records.GetRecord(i).pointer[0]);
    EXPECT_EQ(pushed, c.pushed);
    leaf.node.CheckLayout();
    EXPECT_EQ(leaf.node.GetRecordLength(c.at), c.length);
  }
  Leaf leaf;
  leaf.Add({10});
  RecordBufferArray records(8, 100);
  records.AppendEmpty(4);
  EXPECT_EQ(CodeOf([&] { leaf.node.InsertRecordsAt(1, records); }), 0x4000Du);
}

TEST(NodeBlock, KeysAndDataOfBothStyles) {
  // A catalog-style key of odd length 7: data starts at 7 + 2 + 1.
  Leaf leaf(512, KeyStyle::kLengthPrefixed);
  std::vector<uint8_t> record = {0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0xAA, 0xBB};
  RecordBufferArray records(8, 100);
  records.Append(record.data(), static_cast<uint16_t>(record.size()));
  leaf.node.AppendRecordsFrom(records);
  // The key length counts the two-byte prefix but not the padding byte: 2 + 7 = 9, while the data
  // starts at 10.
  EXPECT_EQ(leaf.node.GetFirstKeyLength(), 9);
  EXPECT_EQ(leaf.node.GetRecordData(0)[0], 0xAA);
  EXPECT_EQ(leaf.node.GetRecordDataLength(0), 2);
  // A key length past its record is refused.
  Leaf bad(512, KeyStyle::kLengthPrefixed);
  // The prefix reads 0x0258, a key of 600 bytes in a record of 4.
  std::vector<uint8_t> hostile = {0x02, 0x58, 1, 2};
  records.Append(hostile.data(), 4);
  bad.node.AppendRecordsFrom(records);
  EXPECT_EQ(CodeOf([&] { bad.node.GetFirstKeyLength(); }), 0x4000Du);
  Leaf fixed(512, KeyStyle::kFixed);
  fixed.Add({12 + 8});
  // With fixed keys the length does not come from the record; its first two bytes are 1, 1 here
  // and would read as 257.
  EXPECT_EQ(fixed.node.GetFirstKeyLength(), 12);
  EXPECT_EQ(fixed.node.GetRecordDataLength(0), 8);
}

TEST(NodeBlock, BuildRecordPadsOddParts) {
  const uint8_t key[3] = {0, 1, 0x41}, data[3] = {7, 8, 9};
  EXPECT_EQ(GetPaddedRecordSize(3, 3), 8u);
  std::vector<uint8_t> out(10, 0xEE);
  BuildRecord(out.data(), 10, key, 3, data, 3);
  // Both parts are padded to 4 bytes, and the two bytes beyond the 8 used are cleared as well.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 0x41, 0, 7, 8, 9, 0, 0, 0}));
  std::vector<uint8_t> small(7, 0xEE);
  EXPECT_EQ(CodeOf([&] { BuildRecord(small.data(), 7, key, 3, data, 3); }), 0x40006u);
  // The size is checked before anything is written, so a refused build leaves the target
  // untouched.
  EXPECT_EQ(small, std::vector<uint8_t>(7, 0xEE));
}

// Hostile descriptors and offset tables: refused before any record is used.
TEST(NodeBlock, CheckLayoutRefusesHostileNodes) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"kind 3", [](std::vector<uint8_t>& b) { b[8] = 3; }},
      {"records over the offset table", [](std::vector<uint8_t>& b) { Common::PutBE16(b.data() + 10, 300); }},
      {"first offset not 14", [](std::vector<uint8_t>& b) { Common::PutBE16(b.data() + 510, 16); }},
      {"offsets falling", [](std::vector<uint8_t>& b) { Common::PutBE16(b.data() + 508, 13); }},
      {"free offset in the table", [](std::vector<uint8_t>& b) { Common::PutBE16(b.data() + 506, 510); }},
  };
  for (const Case& c : cases) {
    Leaf leaf;
    // Offsets are now 14, 34 and 54, stored at 510, 508 and 506; each case spoils the descriptor
    // or one of these entries directly in the buffer.
    leaf.Add({20, 20});
    c.spoil(leaf.bytes);
    EXPECT_EQ(CodeOf([&] { leaf.node.CheckLayout(); }), 0x4000Du) << c.what;
  }
}

TEST(NodesCache, TranspositionOrderAndDirtyVictim) {
  NodesCache cache(8, 512);
  cache.SetNodeCount(20);
  for (uint32_t n = 1; n < 20; ++n) cache.GetNodeSlot(n) = std::make_unique<NodeBlock>(512, KeyStyle::kFixed);
  for (uint32_t n = 1; n <= 8; ++n) {
    EXPECT_FALSE(cache.IsFull());
    cache.Acquire(n);
  }
  EXPECT_TRUE(cache.IsFull());
  auto order = [&] {
    std::vector<uint32_t> o;
    for (uint32_t i = 0; i < 8; ++i) o.push_back(cache.SlotNode(i));
    return o;
  };
  EXPECT_EQ(order(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Once the cache is full, a hit swaps the node with its next neighbour, away from entry 0, where
  // the victim is taken.
  cache.Acquire(4);  // entry 3 moves to entry 4
  EXPECT_EQ(order(), (std::vector<uint32_t>{1, 2, 3, 5, 4, 6, 7, 8}));
  cache.Acquire(8);  // entry 7 stays
  EXPECT_EQ(order(), (std::vector<uint32_t>{1, 2, 3, 5, 4, 6, 7, 8}));
  // The newcomer takes entry 0 itself, so it is the next victim unless a hit moves it on first.
  cache.Acquire(9);  // the node in entry 0 loses its buffer
  EXPECT_EQ(order(), (std::vector<uint32_t>{9, 2, 3, 5, 4, 6, 7, 8}));
  EXPECT_FALSE(cache.GetNodeSlot(1)->HasBuffer());
  EXPECT_TRUE(cache.GetNodeSlot(9)->HasBuffer());
  // A dirty node keeps its buffer: the next miss is refused before the order or any buffer
  // changes.
  cache.GetNodeSlot(9)->SetDirty(true);
  EXPECT_EQ(CodeOf([&] { cache.Acquire(10); }), 0x4000Du);
  EXPECT_EQ(order(), (std::vector<uint32_t>{9, 2, 3, 5, 4, 6, 7, 8})) << "a refused eviction changes nothing";
  EXPECT_TRUE(cache.GetNodeSlot(9)->HasBuffer());
  // Filling phase: a hit moves towards the front.
  NodesCache filling(8, 512);
  filling.SetNodeCount(5);
  for (uint32_t n = 1; n < 5; ++n) filling.GetNodeSlot(n) = std::make_unique<NodeBlock>(512, KeyStyle::kFixed);
  filling.Acquire(1);
  filling.Acquire(2);
  filling.Acquire(2);
  EXPECT_EQ(filling.SlotNode(0), 2u);
  EXPECT_EQ(filling.GetUsedSlotCount(), 2u);
  EXPECT_EQ(CodeOf([&] { filling.Grow(5); }), 0u);
  // Growing to the present count is accepted, shrinking is not; node numbers stay below the count,
  // so 5 is refused next.
  EXPECT_EQ(CodeOf([&] { filling.Grow(4); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { filling.Acquire(5); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([] { NodesCache none(0, 512); }), 0x4000Eu);
}

TEST(RecordBuffers, SlotsAreReusedAndLevelsBounded) {
  RecordBufferArray array(8, 16);
  // Nine records go into an array made with 8, so that number is no upper limit on the count.
  for (uint8_t i = 0; i < 9; ++i) array.Append(&i, 1);
  EXPECT_EQ(array.GetRecordCount(), 9u);
  const uint8_t* ninth = array.GetRecord(8).pointer;
  array.RemoveAt(0);
  const uint8_t marker = 42;
  array.Append(&marker, 1);
  // Slot 0 is reused while the record goes to the end of the list.
  EXPECT_EQ(array.GetRecord(8).pointer[0], 42);
  EXPECT_EQ(array.GetRecord(0).pointer[0], 1);
  // Removal shifts the indexes but not the bytes: the ninth record is now at index 7 under its old
  // address.
  EXPECT_EQ(array.GetRecord(7).pointer, ninth);
  EXPECT_EQ(CodeOf([&] { array.AppendEmpty(17); }), 0x40006u);
  EXPECT_EQ(CodeOf([&] { array.GetRecord(9); }), 0x4000Du);
  RecordBufferTree tree(2, 8, 76);
  // Two levels allow indexes 0 and 1; index 2 becomes valid after AddLevel.
  EXPECT_EQ(CodeOf([&] { tree.GetLevel(2); }), 0x4000Du);
  tree.AddLevel();
  EXPECT_EQ(CodeOf([&] { tree.GetLevel(2); }), 0u);
}

}  // namespace
