// The read side of the B-trees: header and map refusals, node reading
// through extents and the overflow tree, the search, and name conversion;
// over hand-laid volumes and over xorriso's, whose catalog order and
// contents (as 7z lists them) our search must agree with.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree/node_block.h"
#include "resizer/hfsplus/btree_node_view.h"
#include "resizer/hfsplus/name_conversion.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_fixtures.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using HfsSynthetic::Extent;
using HfsSynthetic::kTreeBlock;
using HfsSynthetic::Loaded;
using HfsSynthetic::OneLeaf;
using HfsSynthetic::TreeHeader;
using HfsSynthetic::TreeVolume;
using HfsTestSupport::Opened;
using HfsTestSupport::TextOfCall;
using resizer::HFSPlusProcessor;
namespace hfs = resizer::hfsplus;

TEST(HfsReadSide, HeaderRefusals) {
  const TestSupport::TempDir dir("hfsplus-tree-header");
  // Each row spoils one point of a valid two-node tree. Where it can, it keeps the other numbers
  // in step: "header node free" marks one node used and one free, so the count agrees and only the
  // check of bit 0 can refuse it. The "accepted" row shows that the unedited tree passes.
  const struct {
    const char* name;
    std::function<void(TreeHeader&)> edit;
    uint32_t firstBlock;
    const char* text;
  } cases[] = {
      {"two records", [](TreeHeader& h) { h.records = 2; }, kTreeBlock,
       "Internal error: BTree node descriptor is corrupted"},
      {"height one", [](TreeHeader& h) { h.height = 1; }, kTreeBlock, "Internal error: BTree node descriptor is corrupted"},
      {"node size 3072", [](TreeHeader& h) { h.nodeSize = 3072; }, kTreeBlock,
       "Internal error: BTree node descriptor is corrupted"},
      {"depth nine", [](TreeHeader& h) { h.depth = 9; }, kTreeBlock, "Internal error: BTree node descriptor is corrupted"},
      {"no big keys", [](TreeHeader& h) { h.attributes = 4; }, kTreeBlock,
       "Internal error: BTree node descriptor is corrupted"},
      {"forward link at total", [](TreeHeader& h) { h.fLink = 2; }, kTreeBlock,
       "Internal error: BTree node descriptor is corrupted"},
      {"last leaf past first + total", [](TreeHeader& h) { h.lastLeaf = 4; }, kTreeBlock,
       "Internal error: BTree node descriptor is corrupted"},
      {"more nodes than the file holds", [](TreeHeader& h) { h.totalNodes = 3; h.freeNodes = 1; }, kTreeBlock,
       "Internal error: BTree node descriptor is corrupted"},
      {"used bits one over", [](TreeHeader& h) { h.freeNodes = 1; }, kTreeBlock, "Internal error: BTree map is corrupted"},
      {"used bits one under", [](TreeHeader& h) { h.used = {0}; }, kTreeBlock, "Internal error: BTree map is corrupted"},
      {"header node free", [](TreeHeader& h) { h.used = {1}; h.freeNodes = 1; }, kTreeBlock,
       "Internal error: BTree map is corrupted"},
      {"in the header blocks", [](TreeHeader&) {}, 2, "Internal error: Extent is corrupted"},
      {"past the volume", [](TreeHeader&) {}, 256, "Internal error: Extent is corrupted"},
      {"accepted", [](TreeHeader&) {}, kTreeBlock, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeHeader h = OneLeaf(0);
    c.edit(h);
    // Built with the edited node size, so the leaf still has the size that the header claims.
    const std::vector<uint8_t> leaf = HfsSynthetic::Node(h.nodeSize, -1, 1, 0, {});
    Loaded l(dir, TreeVolume(3, h, {leaf}), c.name);
    // The volume has 256 blocks, so a first block of 256 is the first number past the end.
    l.p().extentsTree.SetFile(3, c.firstBlock);
    EXPECT_EQ(TextOfCall([&] { l.p().ReadBTreeHeader(l.p().extentsTree); }), c.text);
    // Reading must never write, whether the header is accepted or refused.
    EXPECT_EQ(l.opened.Writes(), 0u);
  }
}

TEST(HfsReadSide, MapNodesFollowTheHeader) {
  const TestSupport::TempDir dir("hfsplus-map-nodes");
  // 40000 nodes of 4096 bytes: 5000 map bytes, 3840 in the header node.
  for (const int8_t mapKind : {int8_t{2}, int8_t{1}}) {
    SCOPED_TRACE(mapKind);
    TreeHeader h;
    h.nodeSize = 4096;
    h.totalNodes = 40000;
    // Three nodes are in use: the header, the map node and node 39999. The free count must match
    // the bits set over both pieces of the map.
    h.freeNodes = 40000 - 3;
    // The forward link of the header node leads to the map node, node 1.
    h.fLink = 1;
    h.used = {0, 1};
    // The 20 bytes kept back hold the 14-byte descriptor and two 2-byte offsets, with two to
    // spare.
    std::vector<uint8_t> mapRecord(4096 - 20, 0);
    // Byte 39999 / 8 = 4999 of the map is byte 4999 - 3840 = 1159 of this record. Bits count from
    // the high end, so bit 39999 % 8 = 7 is 0x01.
    mapRecord[(39999 / 8) - 3840] = 0x01;  // node 39999 in use
    const std::vector<uint8_t> mapNode = HfsSynthetic::Node(4096, mapKind, 0, 0, {mapRecord});
    // The tree's file holds all 40000 nodes; only its first two are stored.
    HfsSynthetic::Volume v(4096, 40064, 64 * 4096);
    v.SetFork(HfsSynthetic::kExtents, {{kTreeBlock, 40000}});
    v.PutNode(kTreeBlock, 4096, 0, HfsSynthetic::HeaderNode(h));
    v.PutNode(kTreeBlock, 4096, 1, mapNode);
    Loaded l(dir, v, "map" + std::to_string(mapKind));
    l.p().extentsTree.SetFile(3, kTreeBlock);
    // Kind 2 is a map node. Kind 1 marks a header node, which must be refused where the chain
    // expects a map, even though the bits in it are right.
    if (mapKind == 2) {
      TestSupport::Checked([&] { l.p().ReadBTreeHeader(l.p().extentsTree); });
      const resizer::Bitmap& map = l.p().extentsTree.nodeMap;
      EXPECT_EQ(map.BitCount(), 40000u);
      EXPECT_TRUE(map.Test(0) && map.Test(1) && map.Test(39999));
      // The neighbours of the used nodes catch a map whose second piece was joined on one bit or
      // byte off.
      EXPECT_FALSE(map.Test(2) || map.Test(39998));
    } else {
      EXPECT_EQ(TextOfCall([&] { l.p().ReadBTreeHeader(l.p().extentsTree); }),
                "Internal error: BTree node descriptor is corrupted");
    }
  }
}

// An extents tree holding one leaf with the records given.
std::unique_ptr<Loaded> ExtentsVolume(const TestSupport::TempDir& dir,
                                      const std::vector<std::vector<uint8_t>>& records, const std::string& name) {
  // The leaf record count in the header follows the records given, which may be none.
  TreeHeader h = OneLeaf(static_cast<uint32_t>(records.size()));
  std::unique_ptr<Loaded> l(new Loaded(dir, TreeVolume(3, h, {HfsSynthetic::Node(512, -1, 1, 0, records)}), name));
  // SetFile comes first: ReadBTreeHeader uses the file number and first block stored in the
  // description.
  l->p().extentsTree.SetFile(3, kTreeBlock);
  l->p().ReadBTreeHeader(l->p().extentsTree);
  return l;
}

TEST(HfsReadSide, SearchFindsTheFirstGreaterOnlyInTheExtentsTree) {
  const TestSupport::TempDir dir("hfsplus-search");
  using HfsSynthetic::ExtentKey;
  using HfsSynthetic::ExtentRecord;
  using HfsSynthetic::Record;
  auto l = ExtentsVolume(dir,
                           {Record(ExtentKey(0, 20, 16), ExtentRecord({{100, 4}})),
                            Record(ExtentKey(0xFF, 20, 0), ExtentRecord({{120, 4}}))},
                           "extents");
  HFSPlusProcessor& p = l->p();
  const hfs::ExtentsOverflowFileKey miss(hfs::kDataFork, 20, 8);
  // Node and level go in as the starting point, the root and its depth, and come out as the place
  // found. The 0xFFFF shows that index 0 was really written.
  uint32_t node = p.extentsTree.rootNode, level = p.extentsTree.treeDepth, data = 0, index = 0xFFFF;
  // No record starts at block 8. In this tree Search still succeeds and gives the first record
  // with a greater key, the one for block 16.
  ASSERT_TRUE(p.Search(p.extentsTree, miss.Bytes(), node, level, data, index));
  EXPECT_EQ(node, 1u);
  EXPECT_EQ(index, 0u);
  // The data follow the 14-byte node descriptor and the 12-byte key, two of length and ten of
  // content.
  EXPECT_EQ(data, 14u + 12u);
  // The callers take only the record of the start block they asked for.
  hfs::SearchPosition position;
  EXPECT_EQ(p.FindOverflowExtents(hfs::kDataFork, 20, 8, position), nullptr);
  hfs::SearchPosition exact;
  // Keys go by file, then fork, then start block, so the resource fork record stands after the
  // data fork record of file 20, although its start block is lower.
  const uint8_t* extents = p.FindOverflowExtents(hfs::kResourceFork, 20, 0, exact);
  ASSERT_NE(extents, nullptr);
  EXPECT_EQ(Common::GetBE32(extents), 120u);
  hfs::SearchPosition past;
  // File 21 sorts after both records, so there isn't even a greater one to reject.
  EXPECT_EQ(p.FindOverflowExtents(hfs::kDataFork, 21, 0, past), nullptr);

  // A file of 8 blocks in its fork and its ninth block in a record of
  // another start block is refused; with the right start block it maps.
  std::vector<uint8_t> fork(80, 0);
  // The extents start at byte 16 of the fork data, eight bytes each: start block, then length.
  // They lie at blocks 30, 32 and so on to 44, one block long and never adjacent, so none can be
  // merged.
  for (uint32_t i = 0; i < 8; ++i) {
    Common::PutBE32(fork.data() + 16 + 8 * i, 30 + 2 * i);
    Common::PutBE32(fork.data() + 20 + 8 * i, 1);
  }
  // Position 8 is the first past the fork's own extents, and the only data fork record starts at
  // 16. Taking it would map the position to a wrong block.
  EXPECT_EQ(TextOfCall([&] { p.MapFilePosition(fork.data(), 20, hfs::kDataFork, 8, 512); }),
            "Internal error: Extents overflow file is corrupted");
  const hfs::FilePosition in = p.MapFilePosition(fork.data(), 20, hfs::kDataFork, 7, 512);
  EXPECT_EQ(in.block, 44u);
  EXPECT_EQ(in.blocksLeft, 1u);
  EXPECT_EQ(in.sector, 44u);
  auto right = ExtentsVolume(dir, {Record(ExtentKey(0, 20, 8), ExtentRecord({{100, 4}}))}, "right");
  // The fork covers positions 0 to 7, so position 10 is the third block of the record's extent:
  // 100 + 2 = 102, with 4 - 2 = 2 blocks left.
  const hfs::FilePosition over = right->p().MapFilePosition(fork.data(), 20, hfs::kDataFork, 10, 512);
  EXPECT_EQ(over.block, 102u);
  EXPECT_EQ(over.blocksLeft, 2u);
  // 8 + 4 = 12 is the first position past the record, and no record starts there.
  EXPECT_EQ(TextOfCall([&] { right->p().MapFilePosition(fork.data(), 20, hfs::kDataFork, 12, 512); }),
            "Internal error: Extents overflow file is corrupted");
  // A record that covers nothing would be met again and again.
  auto empty = ExtentsVolume(dir, {Record(ExtentKey(0, 20, 8), ExtentRecord({}))}, "empty");
  EXPECT_EQ(TextOfCall([&] { empty->p().MapFilePosition(fork.data(), 20, hfs::kDataFork, 9, 512); }),
            "Internal error: Extents overflow file is corrupted");
  EXPECT_EQ(l->opened.Writes() + right->opened.Writes() + empty->opened.Writes(), 0u);
}

TEST(HfsReadSide, OverflowWalkAcrossLeavesOfATwoLevelTree) {
  const TestSupport::TempDir dir("hfsplus-overflow-walk");
  using HfsSynthetic::ExtentKey;
  using HfsSynthetic::ExtentRecord;
  using HfsSynthetic::Record;
  // File 20: eight one-block extents in its fork (blocks 100-107), then
  // fifteen overflow records of eight one-block extents each (from block
  // 120), five records a leaf under one index node.
  std::vector<std::vector<uint8_t>> leaves;
  std::vector<std::vector<uint8_t>> indexRecords;
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t k = 5 * leaf; k < 5 * leaf + 5; ++k) {
      std::vector<Extent> extents;
      // Record k covers blocks 120 + 8k to 127 + 8k, so file order is also disk order and the
      // expected block can be computed from the position.
      for (uint32_t i = 0; i < 8; ++i) extents.push_back({120 + 8 * k + i, 1});
      records.push_back(Record(ExtentKey(0, 20, 8 + 8 * k), ExtentRecord(extents)));
    }
    // An index record repeats the first key of its child: start blocks 8, 48 and 88 for nodes 1, 2
    // and 3.
    indexRecords.push_back(HfsSynthetic::IndexRecord(ExtentKey(0, 20, 8 + 40 * leaf), leaf + 1));
    // Leaves are linked 1 to 2 to 3, and the last one carries 0 for no successor.
    leaves.push_back(HfsSynthetic::Node(512, -1, 1, leaf < 2 ? leaf + 2 : 0, records));
  }
  // The index node is stored after the three leaves, which makes it node 4, the root set below.
  leaves.push_back(HfsSynthetic::Node(512, 0, 2, 0, indexRecords));
  TreeHeader h;
  h.depth = 2;
  h.root = 4;
  h.leafRecords = 15;
  h.firstLeaf = 1;
  h.lastLeaf = 3;
  h.totalNodes = 5;
  h.used = {0, 1, 2, 3, 4};
  Loaded l(dir, TreeVolume(3, h, leaves), "walk");
  HFSPlusProcessor& p = l.p();
  p.extentsTree.SetFile(3, kTreeBlock);
  p.ReadBTreeHeader(p.extentsTree);
  std::vector<uint8_t> fork(80, 0);
  for (uint32_t i = 0; i < 8; ++i) {
    Common::PutBE32(fork.data() + 16 + 8 * i, 100 + i);
    Common::PutBE32(fork.data() + 20 + 8 * i, 1);
  }
  // The fork holds 8 blocks and the records 15 * 8 = 120, 128 in all. Position 47 is the last in
  // leaf 1 (block 159), and 48 is the first in leaf 2 (block 160), so the walk must cross without
  // a gap or a repeat.
  for (uint32_t n = 0; n < 128; ++n) {
    const hfs::FilePosition at = p.MapFilePosition(fork.data(), 20, hfs::kDataFork, n, 512);
    EXPECT_EQ(at.block, n < 8 ? 100 + n : 120 + (n - 8)) << n;
    EXPECT_EQ(at.blocksLeft, 1u);
  }
  EXPECT_EQ(TextOfCall([&] { p.MapFilePosition(fork.data(), 20, hfs::kDataFork, 128, 512); }),
            "Internal error: Extents overflow file is corrupted");
  // The resource fork of the same file has no records.
  EXPECT_EQ(TextOfCall([&] { p.MapFilePosition(fork.data(), 20, hfs::kResourceFork, 8, 512); }),
            "Internal error: Extents overflow file is corrupted");
  EXPECT_EQ(l.opened.Writes(), 0u);
}

TEST(HfsReadSide, NodesSmallerThanASectorAndNodesSplitBetweenExtents) {
  const TestSupport::TempDir dir("hfsplus-node-places");
  using HfsSynthetic::ExtentKey;
  using HfsSynthetic::ExtentRecord;
  using HfsSynthetic::Record;
  const std::vector<std::vector<uint8_t>> records = {Record(ExtentKey(0, 20, 8), ExtentRecord({{100, 4}})),
                                                     Record(ExtentKey(0, 21, 0), ExtentRecord({{110, 4}}))};
  // 512-byte nodes inside 4096-byte sectors: the leaf is the second node
  // of the tree's first sector.
  {
    TreeHeader h = OneLeaf(2);
    Loaded l(dir, TreeVolume(3, h, {HfsSynthetic::Node(512, -1, 1, 0, records)}, 4096, 256), "small", 4096);
    HFSPlusProcessor& p = l.p();
    p.extentsTree.SetFile(3, kTreeBlock);
    TestSupport::Checked([&] { p.ReadBTreeHeader(p.extentsTree); });
    hfs::SearchPosition at;
    // Finding the second record shows that the node was taken from byte 512 of the sector and not
    // from its start, where the header node lies.
    const uint8_t* extents = p.FindOverflowExtents(hfs::kDataFork, 21, 0, at);
    ASSERT_NE(extents, nullptr);
    EXPECT_EQ(Common::GetBE32(extents), 110u);
  }
  // 4096-byte nodes over 512-byte blocks in extents of 12 and 4 blocks:
  // the leaf's records lie in the first, its offset table in the second.
  {
    TreeHeader h = OneLeaf(2);
    h.nodeSize = 4096;
    HfsSynthetic::Volume v(512, 256);
    // 12 + 4 = 16 blocks of 512 bytes hold exactly two nodes of 4096. The header node takes blocks
    // 20 to 27, the leaf 28 to 31 and then 40 to 43.
    v.SetFork(HfsSynthetic::kExtents, {{20, 12}, {40, 4}});
    const std::vector<uint8_t> leaf = HfsSynthetic::Node(4096, -1, 1, 0, records);
    v.PutBytes(20 * 512, HfsSynthetic::HeaderNode(h));
    v.PutBytes(28 * 512, std::vector<uint8_t>(leaf.begin(), leaf.begin() + 4 * 512));
    v.PutBytes(40 * 512, std::vector<uint8_t>(leaf.begin() + 4 * 512, leaf.end()));
    Loaded l(dir, v, "split");
    HFSPlusProcessor& p = l.p();
    // The first block must be that of the first extent in the fork, 20 here and not kTreeBlock.
    p.extentsTree.SetFile(3, 20);
    TestSupport::Checked([&] { p.ReadBTreeHeader(p.extentsTree); });
    EXPECT_TRUE(p.extentsTree.nodeMap.Test(1));
    hfs::SearchPosition at;
    // The offset table at the end of the node points to records at its front, so the lookup works
    // only if both halves were read into one buffer in the right order.
    const uint8_t* extents = p.FindOverflowExtents(hfs::kDataFork, 20, 8, at);
    ASSERT_NE(extents, nullptr);
    EXPECT_EQ(Common::GetBE32(extents), 100u);
  }
}

TEST(HfsReadSide, ExtentsThatEndAtTheLastBlockMapEveryNode) {
  const TestSupport::TempDir dir("hfsplus-last-block");
  std::vector<uint8_t> fork(80, 0);
  // One extent of six blocks, 250 to 255, ends exactly at the last of the volume's 256 blocks.
  Common::PutBE32(fork.data() + 16, 250);
  Common::PutBE32(fork.data() + 20, 6);
  // The tree has no records, so each position must be answered from the fork alone.
  auto l = ExtentsVolume(dir, {}, "last");
  for (uint32_t n = 0; n < 6; ++n) {
    const hfs::FilePosition at = l->p().MapFilePosition(fork.data(), 30, hfs::kDataFork, n, 512);
    EXPECT_EQ(at.block, 250 + n);
    EXPECT_EQ(at.blocksLeft, 6 - n);
  }
  Common::PutBE32(fork.data() + 20, 7);
  // With seven blocks the extent would end at block 256. It is refused even for position 0, whose
  // own block is valid: the whole extent is checked, not just the block asked for.
  EXPECT_EQ(TextOfCall([&] { l->p().MapFilePosition(fork.data(), 30, hfs::kDataFork, 0, 512); }),
            "Internal error: Extent is corrupted");
}

TEST(HfsReadSide, CatalogSearchAndNodeRefusals) {
  const TestSupport::TempDir dir("hfsplus-catalog-search");
  using HfsSynthetic::CatalogKey;
  using HfsSynthetic::Record;
  // Filler for the record data; the search compares keys only.
  const std::vector<uint8_t> data(4, 0x77);
  // A two-level tree: an index node over two leaves.
  TreeHeader h;
  h.depth = 2;
  // Nodes are numbered in the order given to TreeVolume, after the header node 0: the leaves are 1
  // and 2, the index node is 3.
  h.root = 3;
  h.leafRecords = 4;
  h.firstLeaf = 1;
  h.lastLeaf = 2;
  h.totalNodes = 4;
  h.used = {0, 1, 2, 3};
  const std::vector<uint8_t> leaf1 = HfsSynthetic::Node(512, -1, 1, 2, {Record(CatalogKey(2, u"b"), data),
                                                                       Record(CatalogKey(2, u"d"), data)});
  const std::vector<uint8_t> leaf2 = HfsSynthetic::Node(512, -1, 1, 0, {Record(CatalogKey(2, u"f"), data),
                                                                       Record(CatalogKey(5, u"a"), data)});
  const std::vector<uint8_t> index = HfsSynthetic::Node(
      512, 0, 2, 0, {HfsSynthetic::IndexRecord(CatalogKey(2, u"b"), 1), HfsSynthetic::IndexRecord(CatalogKey(2, u"f"), 2)});
  Loaded l(dir, TreeVolume(4, h, {leaf1, leaf2, index}), "catalog");
  HFSPlusProcessor& p = l.p();
  p.catalogTree.SetFile(4, kTreeBlock);
  p.ReadBTreeHeader(p.catalogTree);
  // Upper-case names must find the lower-case records, as HFS+ ignores case here. The misses fall
  // before the first key (a), between two records of a leaf (c), between two leaves (e) and past
  // the last key (parent 9).
  const struct {
    uint32_t parent;
    std::u16string name;
    bool found;
    uint32_t node, index;
  } cases[] = {
      {2, u"B", true, 1, 0}, {2, u"d", true, 1, 1}, {2, u"F", true, 2, 0}, {5, u"A", true, 2, 1},
      {2, u"a", false, 0, 0}, {2, u"c", false, 0, 0}, {2, u"e", false, 0, 0}, {9, u"a", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    const std::vector<uint8_t> key = CatalogKey(c.parent, c.name);
    hfs::SearchPosition at;
    // Unlike the extents tree, the catalog reports a miss as false and not as the next greater
    // record.
    EXPECT_EQ(p.Search(p.catalogTree, key.data(), at), c.found);
    if (c.found) {
      EXPECT_EQ(at.node, c.node);
      EXPECT_EQ(at.recordIndex, c.index);
      EXPECT_EQ(at.level, 1u);
    }
  }
  // A walk goes on from the last record found, past the end of a leaf.
  hfs::SearchPosition walk;
  ASSERT_TRUE(p.Search(p.catalogTree, CatalogKey(2, u"d").data(), walk));
  // The position still stands in leaf 1, which ends at "d", so the search has to move on to node
  // 2.
  ASSERT_TRUE(p.Search(p.catalogTree, CatalogKey(2, u"f").data(), walk));
  EXPECT_EQ(walk.node, 2u);

  // Hostile nodes: each refusal, nothing written.
  const struct {
    // The edits hit fixed places in a 512-byte node: kind at byte 8, height at 9, record count at
    // 10, first key length at 14 and first record offset at 510. An offset of 4 would fall inside
    // the 14-byte descriptor, and 300 records would need 600 bytes of offsets, more than the node
    // has.
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* text;
  } refusals[] = {
      {"record offset inside the descriptor", [](std::vector<uint8_t>& n) { Common::PutBE16(n.data() + 510, 4); },
       "Internal error: BTree node content is corrupted"},
      {"key past the offset table", [](std::vector<uint8_t>& n) { Common::PutBE16(n.data() + 14, 600); },
       "Internal error: BTree node content is corrupted"},
      {"record count past the node", [](std::vector<uint8_t>& n) { Common::PutBE16(n.data() + 10, 300); },
       "Internal error: BTree node content is corrupted"},
      {"wrong height", [](std::vector<uint8_t>& n) { n[9] = 2; }, "Internal error: Invalid btree level"},
      {"map node in the tree", [](std::vector<uint8_t>& n) { n[8] = 2; },
       "Internal error: BTree node descriptor is corrupted"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> bad = leaf1;
    r.edit(bad);
    Loaded b(dir, TreeVolume(4, h, {bad, leaf2, index}), r.name);
    b.p().catalogTree.SetFile(4, kTreeBlock);
    // Reading the header accepts the tree, since it doesn't look into the leaves; the damage comes
    // to light when a search reaches the node.
    b.p().ReadBTreeHeader(b.p().catalogTree);
    hfs::SearchPosition at;
    // "c" sorts between "b" and "f", so the index node sends the search to leaf 1, the damaged
    // one.
    EXPECT_EQ(TextOfCall([&] { b.p().Search(b.p().catalogTree, CatalogKey(2, u"c").data(), at); }), r.text);
    EXPECT_EQ(b.opened.Writes(), 0u);
  }
  // A child past totalNodes, and a node the map says is free.
  std::vector<uint8_t> badIndex = HfsSynthetic::Node(
      512, 0, 2, 0, {HfsSynthetic::IndexRecord(CatalogKey(2, u"b"), 1), HfsSynthetic::IndexRecord(CatalogKey(2, u"f"), 9)});
  Loaded c(dir, TreeVolume(4, h, {leaf1, leaf2, badIndex}), "child");
  c.p().catalogTree.SetFile(4, kTreeBlock);
  c.p().ReadBTreeHeader(c.p().catalogTree);
  hfs::SearchPosition at;
  // "g" sorts after "f" and so follows the second index record, which names node 9 in a tree of
  // four.
  EXPECT_EQ(TextOfCall([&] { c.p().Search(c.p().catalogTree, CatalogKey(2, u"g").data(), at); }),
            "Internal error: Invalid node number");
  TreeHeader freeLeaf = h;
  // Node 2 is marked free and the free count raised to match, so the header read passes and the
  // refusal comes from the search, on its way down to that node.
  freeLeaf.used = {0, 1, 3};
  freeLeaf.freeNodes = 1;
  Loaded f(dir, TreeVolume(4, freeLeaf, {leaf1, leaf2, index}), "free");
  f.p().catalogTree.SetFile(4, kTreeBlock);
  f.p().ReadBTreeHeader(f.p().catalogTree);
  hfs::SearchPosition at2;
  EXPECT_EQ(TextOfCall([&] { f.p().Search(f.p().catalogTree, CatalogKey(2, u"g").data(), at2); }),
            "Internal error: Invalid node number");
  // Only the three trees have an order.
  hfs::BTreeDescription other;
  // No header is read for this description: file 20 has no key order to search by, and that alone
  // is refused.
  other.SetFile(20, kTreeBlock);
  hfs::SearchPosition at3;
  EXPECT_EQ(TextOfCall([&] { p.Search(other, CatalogKey(2, u"g").data(), at3); }),
            "Internal error: BTree metadata is corrupted");
}

TEST(HfsReadSide, DescriptionCopiesAndLevelBuffers) {
  const TestSupport::TempDir dir("hfsplus-descriptions");
  using HfsSynthetic::ExtentKey;
  using HfsSynthetic::ExtentRecord;
  using HfsSynthetic::Record;
  auto l = ExtentsVolume(dir, {Record(ExtentKey(0, 20, 8), ExtentRecord({{100, 4}}))}, "copies");
  HFSPlusProcessor& p = l->p();
  hfs::BTreeDescription copy;
  // The copy gets its own buffers before the assignment, to show that assigning takes over the
  // description and map but leaves the target's buffers in place.
  copy.nodeBuffers.reset(new resizer::NodesBuffersArray());
  resizer::NodesBuffersArray* own = copy.nodeBuffers.get();
  copy = p.extentsTree;
  EXPECT_EQ(copy.nodeBuffers.get(), own);
  EXPECT_EQ(copy.fileId, 3u);
  EXPECT_EQ(copy.rootNode, 1u);
  EXPECT_EQ(copy.nodeSize, 512u);
  EXPECT_EQ(copy.totalNodes, 2u);
  EXPECT_EQ(std::memcmp(copy.header, p.extentsTree.header, sizeof copy.header), 0);
  EXPECT_EQ(copy.nodeMap.BitCount(), 2u);
  EXPECT_TRUE(copy.nodeMap.Test(0) && copy.nodeMap.Test(1));

  // The rows run in order on one tree of depth 1 with nodes 0 and 1, so level 1 is the only valid
  // level and node 2 lies past the end.
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"level 0", [&] { p.GetNodeBuffer(p.extentsTree, 1, 0); }, "Internal error: Invalid btree level"},
      {"level past the depth", [&] { p.GetNodeBuffer(p.extentsTree, 1, 2); }, "Internal error: Invalid btree level"},
      {"a free node", [&] { p.GetNodeBuffer(p.extentsTree, 2, 1); }, "Internal error: Invalid node number"},
      {"the node held", [&] { p.GetNodeBuffer(p.extentsTree, 1, 1); }, ""},
      {"another node over a pinned buffer",
       [&] {
         // Each level has one buffer. While the reference pins it, loading node 0 there would
         // overwrite the bytes that its holder still uses, so the call is refused.
         const resizer::NodeBufferReference pin(p.GetNodeBuffer(p.extentsTree, 1, 1));
         p.GetNodeBuffer(p.extentsTree, 0, 1);
       },
       "Internal error: Invalid node number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOfCall(c.call), c.text);
  }
  // The pin is gone with its reference; the buffer holds node 1 still.
  resizer::NodeBuffer& held = p.GetNodeBuffer(p.extentsTree, 1, 1);
  EXPECT_EQ(held.pinCount, 0u);
  EXPECT_EQ(held.nodeNumber, 1u);
  p.ReleaseNodeBuffers();
  EXPECT_TRUE(p.extentsTree.nodeBuffers->IsEmpty());
  // Released buffers are set up again on demand, so releasing doesn't end the use of the tree.
  // References taken before the release must not be used after it.
  EXPECT_EQ(p.GetNodeBuffer(p.extentsTree, 1, 1).nodeNumber, 1u);
}

TEST(HfsReadSide, ConvertName) {
  // A colon becomes a slash, and text past the capacity is cut without an error. Sequences of two
  // and three bytes are decoded: E2 82 AC gives 0x20AC. Refused are a four-byte sequence, a stray
  // continuation byte, a string that ends inside a sequence, and a sequence broken by an ordinary
  // letter.
  const struct {
    std::string text;
    uint32_t capacity;
    std::u16string units;
    const char* error;
  } cases[] = {
      {"a:b", 255, u"a/b", ""},
      {"", 255, u"", ""},
      {"\xC3\xA9t\xC3\xA9", 255, u"\u00E9t\u00E9", ""},
      {"\xE2\x82\xAC", 255, u"\u20AC", ""},
      {std::string(300, 'x'), 255, std::u16string(255, u'x'), ""},
      {"abc", 2, u"ab", ""},
      {"\xF0\x9F\x98\x80", 255, u"", "Internal error: UTF-8 string is corrupted"},
      {"a\x80", 255, u"", "Internal error: UTF-8 string is corrupted"},
      {"\xC3", 255, u"", "Internal error: UTF-8 string is corrupted"},
      {"\xE2\x82z", 255, u"", "Internal error: UTF-8 string is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Room for 300 units and one more, above the largest capacity of 255.
    std::vector<uint8_t> out(2 * 300 + 2, 0xEE);
    uint32_t n = 0;
    EXPECT_EQ(TextOfCall([&] { n = hfs::ConvertName(c.text.c_str(), out.data(), c.capacity); }), c.error);
    // After a refusal only the message is checked; the count and output aren't looked at.
    if (*c.error != 0) continue;
    // The result counts 16-bit units, not bytes; unit i is stored big-endian at byte 2 * i.
    ASSERT_EQ(n, c.units.size());
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(Common::GetBE16(out.data() + 2 * i), c.units[i]) << i;
  }
}

}  // namespace
