// The B-tree engine over a tree file in memory: the node cache, node
// allocation with map growth, record editing inside a node, insertion with
// tail pushing, new nodes and root growth, removal down to an empty tree,
// and seeded random sequences against a std::map, every node written
// checked by a checker written from the format.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree/nodes_cache.h"
#include "tests/fakes/fake_btree_file.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using resizer::hfsplus::NodeBlock;
using resizer::hfsplus::NodesCache;
using resizer::hfsplus::RecordBufferArray;
using resizer::hfsplus::RecordPosition;
using resizer::hfsplus::SpecialFileWithBTreeNodeDescription;
using HfsTestSupport::TextOfCall;
using TestFakes::FakeBTreeFile;
using TestFakes::FakeTreeShape;
using Bytes = std::vector<uint8_t>;

Bytes ExtentKey(uint32_t fileId, uint32_t start, uint8_t fork = 0) {
  Bytes key(12, 0);
  Common::PutBE16(key.data(), 10);
  key[2] = fork;
  Common::PutBE32(key.data() + 4, fileId);
  Common::PutBE32(key.data() + 8, start);
  return key;
}

Bytes CatalogKey(uint32_t parent, const std::string& name) {
  Bytes key(8 + 2 * name.size(), 0);
  Common::PutBE16(key.data(), static_cast<uint16_t>(6 + 2 * name.size()));
  Common::PutBE32(key.data() + 2, parent);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 8 + 2 * i, static_cast<uint8_t>(name[i]));
  return key;
}

Bytes Data(size_t size, uint32_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 31 + i);
  return data;
}

struct Tree {
  explicit Tree(bool extents, uint16_t nodeSize = 512, uint32_t totalNodes = 8, uint32_t headerMapBytes = 0,
                uint32_t clump = 8) {
    shape.nodeSize = nodeSize;
    shape.totalNodes = totalNodes;
    shape.headerMapBytes = headerMapBytes;
    shape.maxKeySize = extents ? 12 : 80;
    shape.maxDataSize = extents ? 64 : 40;
    kind = extents ? BTreeCheck::KeyKind::Extents : BTreeCheck::KeyKind::CatalogBinary;
    tree.reset(new FakeBTreeFile(TestFakes::MakeEmptyTreeFile(shape), shape,
                                 extents ? resizer::hfsplus::CompareExtentKeys
                                         : resizer::hfsplus::CompareCatalogKeysBinary,
                                 extents, clump));
    tree->onWrite = [this](uint32_t number, const uint8_t* bytes) {
      const std::string e = BTreeCheck::CheckNode(bytes, shape.nodeSize, kind);
      if (!e.empty()) ADD_FAILURE() << "node " << number << " written: " << e;
      ++written;
    };
  }
  void Insert(const Bytes& key, const Bytes& data) {
    tree->InsertRecord(key.data(), static_cast<uint32_t>(key.size()), data.data(), static_cast<uint32_t>(data.size()), 1);
  }
  void Remove(const Bytes& key) {
    const RecordPosition at = tree->FindRecordPosition(key.data(), static_cast<uint32_t>(key.size()), 1);
    tree->RemoveRecordAt(key.data(), static_cast<uint32_t>(key.size()), at);
  }
  BTreeCheck::TreeReport Check() {
    tree->Commit();
    return BTreeCheck::CheckTree(tree->File(), shape.nodeSize, kind);
  }
  FakeTreeShape shape;
  BTreeCheck::KeyKind kind;
  std::unique_ptr<FakeBTreeFile> tree;
  uint32_t written = 0;
};

// The model's order is the checker's, not the engine's.
struct KeyOrder {
  BTreeCheck::KeyKind kind;
  bool operator()(const Bytes& a, const Bytes& b) const { return BTreeCheck::CompareKeys(kind, a.data(), b.data()) < 0; }
};

// ---- cache ----

TEST(HfsBTreeEngine, CacheFillsPromotesAndEvicts) {
  EXPECT_EQ(TextOfCall([] { NodesCache bad(0, 512); }), "Internal error: Cannot create nodes cache");
  NodesCache cache(8, 512);
  cache.Initialize(20);
  for (uint32_t n = 1; n < 20; ++n) cache.GetNodeEntry(n).Reset(new NodeBlock(512));
  auto order = [&] {
    std::vector<uint32_t> slots;
    for (uint8_t s = 0; s < 8; ++s) slots.push_back(cache.SlotNode(s));
    return slots;
  };
  const uint32_t F = NodesCache::kFreeSlot;
  const struct {
    uint32_t node;
    std::vector<uint32_t> slots;
    bool full;
  } steps[] = {
      {5, {5, F, F, F, F, F, F, F}, false},        {6, {5, 6, F, F, F, F, F, F}, false},
      {7, {5, 6, 7, F, F, F, F, F}, false},        {7, {5, 7, 6, F, F, F, F, F}, false},
      {5, {5, 7, 6, F, F, F, F, F}, false},        {8, {5, 7, 6, 8, F, F, F, F}, false},
      {9, {5, 7, 6, 8, 9, F, F, F}, false},        {10, {5, 7, 6, 8, 9, 10, F, F}, false},
      {11, {5, 7, 6, 8, 9, 10, 11, F}, false},     {12, {5, 7, 6, 8, 9, 10, 11, 12}, true},
      {13, {13, 7, 6, 8, 9, 10, 11, 12}, true},    {8, {13, 7, 6, 9, 8, 10, 11, 12}, true},
      {12, {13, 7, 6, 9, 8, 10, 11, 12}, true},    {13, {7, 13, 6, 9, 8, 10, 11, 12}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.node);
    NodeBlock& node = cache.Acquire(step.node).Get();
    EXPECT_NE(node.GetBuffer(), nullptr);
    EXPECT_EQ(order(), step.slots);
    EXPECT_EQ(cache.IsFull(), step.full);
  }
  EXPECT_EQ(cache.GetUsedSlots(), 8);
  // Buffers travel with their slots; each node holds its slot's buffer.
  for (uint8_t s = 0; s < 8; ++s) {
    uint32_t number = 0;
    NodeBlock& node = cache.GetNodeBySlot(s, number);
    EXPECT_EQ(number, cache.SlotNode(s));
    EXPECT_TRUE(node.HasBuffer());
  }
  EXPECT_FALSE(cache.GetNodeEntry(5).Get().HasBuffer());
  // A modified node in slot 0 is not evicted: nothing changes.
  cache.GetNodeEntry(7).Get().SetModified(true);
  const std::vector<uint32_t> before = order();
  EXPECT_EQ(TextOfCall([&] { cache.Acquire(14); }), "Internal error: Node in cache is modified yet");
  EXPECT_EQ(order(), before);
  EXPECT_EQ(TextOfCall([&] { cache.Acquire(20); }), "Internal error: Index of the node in cache is out of order");
  EXPECT_EQ(TextOfCall([&] { cache.GetNodeEntry(20); }), "Internal error: Index of the node in cache is out of order");
  EXPECT_EQ(TextOfCall([&] { cache.Enlarge(19); }), "Internal error: Nodes cache must increase only");
  NodeBlock* kept = &cache.GetNodeEntry(9).Get();
  cache.Enlarge(20);
  cache.Enlarge(30);
  EXPECT_EQ(cache.NodeCount(), 30u);
  EXPECT_EQ(&cache.GetNodeEntry(9).Get(), kept);
  EXPECT_TRUE(cache.GetNodeEntry(25).IsEmpty());
  NodesCache empty(8, 512);
  empty.Initialize(4);
  uint32_t number = 0;
  EXPECT_EQ(empty.GetUsedSlots(), 0);
  EXPECT_EQ(TextOfCall([&] { empty.GetNodeBySlot(0, number); }),
            "Internal error: Index of the node in cache is out of order");
}

TEST(HfsBTreeEngine, TreeReachesNodesThroughTheCache) {
  Tree t(true, 512, 64);
  for (uint32_t i = 0; i < 60; ++i) t.Insert(ExtentKey(i, 0), Data(64, i));
  ASSERT_EQ(t.Check().error, "");
  FakeBTreeFile& tree = *t.tree;
  EXPECT_EQ(TextOfCall([&] { tree.GetNode(tree.NodeCount()); }), "Internal error: Invalid node number");
  EXPECT_EQ(TextOfCall([&] { tree.GetNode(0); }), "Internal error: Node object is not constructed");
  // A node that lost its buffer keeps its description: no read.
  std::vector<uint32_t> used;
  for (uint32_t n = 1; n < tree.NodeCount(); ++n)
    if (tree.Map().Bits().Test(n)) used.push_back(n);
  ASSERT_GE(used.size(), 10u);
  for (uint32_t n : used) tree.GetNode(n);
  ASSERT_TRUE(tree.Cache().IsFull());
  // The node in slot 0 loses its buffer to the next miss.
  const uint32_t victim = tree.Cache().SlotNode(0);
  uint32_t missed = 0;
  for (uint32_t n : used)
    if (!tree.Cache().HoldsNode(n)) missed = n;
  ASSERT_NE(missed, 0u);
  tree.GetNode(missed);
  EXPECT_EQ(tree.Cache().SlotNode(0), missed);
  ASSERT_FALSE(tree.Cache().GetNodeEntry(victim).Get().HasBuffer());
  const uint32_t reads = tree.reads;
  SpecialFileWithBTreeNodeDescription& d = tree.GetNodeDescription(victim);
  EXPECT_EQ(tree.reads, reads);
  EXPECT_EQ(d.nodeNumber, victim);
  // Through the tree, the first leaf's description carries its first key.
  SpecialFileWithBTreeNodeDescription& leaf = tree.GetNodeDescription(tree.FirstLeafNode());
  EXPECT_EQ(leaf.kind, -1);
  EXPECT_EQ(Bytes(leaf.keyLimits.lower.Bytes(), leaf.keyLimits.lower.Bytes() + 12), ExtentKey(0, 0));
  // Modified nodes are committed before one of them could be evicted.
  const uint32_t writes = tree.writes;
  for (uint32_t n : used) tree.GetNode(n).SetModified(true);
  EXPECT_GT(tree.writes, writes);
  // A free node's zeroed bytes are no node to edit.
  const uint32_t freeNode = tree.NodeCount() - 1;
  ASSERT_FALSE(tree.Map().Bits().Test(freeNode));
  try {
    tree.GetNode(freeNode);
    ADD_FAILURE() << "a zeroed node loaded";
  } catch (const resizer::InvalidFileSystem& e) {
    EXPECT_EQ(e.Code(), 0x70005u);
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Invalid format");
  }
  EXPECT_EQ(t.Check().error, "");
}

// ---- node records ----

TEST(HfsBTreeEngine, NodeRecordEditing) {
  std::vector<uint8_t> buffer(512);
  NodeBlock node(512);
  node.AttachBuffer(buffer.data());
  node.SetLoaded(true);
  node.InitNodeDescriptor(-1, 0, 0, 1);
  RecordBufferArray queue(8, 200);
  // Key length 0, then the fill that tells the records apart.
  auto record = [](uint8_t fill, uint16_t size) {
    Bytes r(size, fill);
    r[0] = r[1] = 0;
    return r;
  };
  auto sizes = [&] {
    std::vector<uint32_t> out;
    for (uint16_t i = 0; i < node.GetRecordsCount(); ++i) out.push_back(node.GetRecordSize(i) * 1000u + node.GetRecord(i)[2]);
    return out;
  };
  EXPECT_EQ(node.GetFreeSpace(), 512 - 16);
  EXPECT_EQ(node.FindSplitIndex(10), 0xFFFF);
  EXPECT_TRUE(node.CanInsertAt(0, 200));
  // Appending stops at the first record that does not fit.
  for (uint8_t f = 1; f <= 3; ++f) queue.Append(record(f, 150).data(), 150);
  queue.Append(record(4, 40).data(), 40);
  node.AppendRecords(queue);
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{150001, 150002, 150003}));
  EXPECT_EQ(node.GetFreeSpace(), 512 - 14 - 450 - 8);
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_FALSE(node.IsModified());
  // Shortest tail making room, and where a record can go.
  const struct {
    uint32_t size, index;
    uint16_t split;
    bool can;
  } cases[] = {{30, 1, 2, true}, {100, 2, 2, true}, {100, 3, 2, false}, {200, 1, 1, true}, {200, 2, 1, false},
               {400, 0, 0, true}, {400, 1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(node.FindSplitIndex(c.size), c.split);
    EXPECT_EQ(node.CanInsertAt(c.index, c.size), c.can);
  }
  EXPECT_EQ(node.FindSplitIndex(490), 0);
  EXPECT_EQ(TextOfCall([&] { node.FindSplitIndex(491); }), "Internal error: Invalid record");
  EXPECT_FALSE(node.CanInsertAt(0, 491));
  // 40 bytes and an entry do not fit the 40 free: the last record goes back
  // to the queue.
  node.InsertRecordsAt(1, queue);
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{150001, 40004, 150002}));
  ASSERT_EQ(queue.Count(), 1u);
  EXPECT_EQ(queue.Get(0).pointer[2], 3);
  queue.Remove(0);
  // Several queued records go in one after another while they fit.
  queue.Append(record(5, 100).data(), 100);
  queue.Append(record(6, 20).data(), 20);
  node.InsertRecordsAt(1, queue);
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{150001, 100005, 20006, 40004, 150002}));
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(node.GetFreeSpace(), 26);
  queue.Append(record(7, 100).data(), 100);
  node.InsertRecordsAt(1, queue);
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{150001, 100007, 100005, 20006, 40004}));
  ASSERT_EQ(queue.Count(), 1u);
  EXPECT_EQ(queue.Get(0).length, 150);
  EXPECT_EQ(queue.Get(0).pointer[2], 2);
  EXPECT_TRUE(node.IsWellFormed());
  EXPECT_EQ(TextOfCall([&] { node.InsertRecordsAt(5, queue); }), "Internal error: Invalid record offset");
  queue.Remove(0);
  node.RemoveRecord(1);
  EXPECT_TRUE(node.IsModified());
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{150001, 100005, 20006, 40004}));
  node.RemoveRecord(3);
  node.RemoveRecord(0);
  EXPECT_EQ(sizes(), (std::vector<uint32_t>{100005, 20006}));
  for (uint32_t i = 14 + 120; i < 512 - 6; ++i) ASSERT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(TextOfCall([&] { node.RemoveRecord(2); }), "Internal error: Invalid record offset");
  node.RemoveRecord(0);
  node.RemoveRecord(0);
  EXPECT_EQ(node.GetRecordsCount(), 0);
  EXPECT_EQ(node.GetFreeSpace(), 512 - 16);
  EXPECT_EQ(TextOfCall([&] { node.RemoveRecord(0); }), "Internal error: Invalid record offset");
  node.DetachBuffer();
  EXPECT_EQ(TextOfCall([&] { node.AppendRecords(queue); }), "Internal error: BTree node buffer is not set");
}

// ---- allocation and the map ----

TEST(HfsBTreeEngine, AllocationGrowsTheFileAndTheMap) {
  // A header map of 2 bytes covers 16 nodes; map nodes carry the rest.
  Tree t(true, 512, 8, 2, 8);
  FakeBTreeFile& tree = *t.tree;
  EXPECT_EQ(TextOfCall([&] { tree.AllocateNode(1, 0, 0); }), "Internal error: Invalid node kind");
  const uint32_t first = tree.AllocateNode(-1, 1, 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(tree.TreeDepth(), 1);
  EXPECT_EQ(tree.RootNode(), first);
  EXPECT_EQ(tree.FirstLeafNode(), first);
  EXPECT_EQ(tree.LastLeafNode(), first);
  EXPECT_EQ(tree.FreeNodes(), 6u);
  // With freeNodes 2 nothing grows; with 1 the file grows first.
  std::vector<uint32_t> chain{first};
  while (tree.FreeNodes() > 2) chain.push_back(tree.AllocateNode(-1, 1, chain.back()));
  EXPECT_EQ(tree.NodeCount(), 8u);
  chain.push_back(tree.AllocateNode(-1, 1, chain.back()));
  EXPECT_EQ(tree.NodeCount(), 8u);
  EXPECT_EQ(tree.FreeNodes(), 1u);
  chain.push_back(tree.AllocateNode(-1, 1, chain.back()));
  EXPECT_EQ(tree.NodeCount(), 16u);
  EXPECT_EQ(tree.TotalNodes(), 16u);
  EXPECT_EQ(tree.LastLeafNode(), chain.back());
  EXPECT_EQ(tree.GetNodeDescription(chain[1]).bLink, chain[0]);
  EXPECT_EQ(tree.GetNodeDescription(chain[0]).fLink, chain[1]);
  // Past node 15 the map needs a map node, linked from the header.
  while (tree.NodeCount() < 40) chain.push_back(tree.AllocateNode(-1, 1, chain.back()));
  EXPECT_EQ(tree.Map().RecordCount(), 2u);
  const uint32_t mapNode = tree.Map().MapNode(1);
  EXPECT_EQ(mapNode, 16u);
  EXPECT_EQ(Common::GetBE32(tree.HeaderNode().GetNodeDescriptor()), mapNode);
  // Leaves freed in the middle are reused lowest first.
  for (uint32_t n : {chain[5], chain[3]}) {
    tree.GetNode(n);
    tree.FreeNode(n);
  }
  tree.FreeNode(chain[3]);  // a clear bit: nothing happens
  EXPECT_EQ(tree.AllocateNode(-1, 1, tree.LastLeafNode()), chain[3]);
  EXPECT_EQ(tree.AllocateNode(-1, 1, tree.LastLeafNode()), chain[5]);
  // The leaves hold no records, so the checker sees no tree; the map and
  // its chain it does check.
  tree.Commit();
  Bytes map(tree.File().begin() + 512 * 16 + 14, tree.File().begin() + 512 * 16 + 14 + 8);
  EXPECT_EQ(tree.File()[512 * 16 + 8], 2);
  EXPECT_EQ(Common::GetBE16(tree.File().data() + 512 * 17 - 4), 14 + resizer::hfsplus::MapNodeRecordBytes(512));
  // Bits 16 .. : the map node itself and the leaves after it.
  EXPECT_EQ(map[0] & 0x80, 0x80);
}

TEST(HfsBTreeEngine, MapGrowsIntoChainedMapNodes) {
  // Insertions over a header map of one byte: the tree reaches its map node.
  {
    Tree t(true, 512, 8, 1, 64);
    for (uint32_t i = 0; i < 600; ++i) t.Insert(ExtentKey(i, 0), Data(64, i));
    const BTreeCheck::TreeReport report = t.Check();
    ASSERT_EQ(report.error, "");
    EXPECT_EQ(report.mapNodes, 1u);
    EXPECT_EQ(report.leaves.size(), 600u);
    EXPECT_GE(report.depth, 3u);
    // Reopened from its bytes, the tree reads the same map.
    FakeBTreeFile reopened(t.tree->File(), t.shape, resizer::hfsplus::CompareExtentKeys, true);
    EXPECT_EQ(reopened.Map().RecordCount(), 2u);
    uint32_t set = 0;
    for (uint32_t n = 0; n < reopened.NodeCount(); ++n) set += reopened.Map().Bits().Test(n) ? 1 : 0;
    EXPECT_EQ(set, report.usedNodes);
  }
  // Allocation past the first map node's reach chains a second one to it.
  Tree t(true, 512, 8, 1, 512);
  FakeBTreeFile& tree = *t.tree;
  uint32_t previous = 0;
  const uint32_t reach = 8 + resizer::hfsplus::MapNodeRecordBytes(512) * 8;
  while (tree.Map().RecordCount() < 3) previous = tree.AllocateNode(-1, 1, previous);
  tree.Commit();
  const uint32_t first = tree.Map().MapNode(1);
  const uint32_t second = tree.Map().MapNode(2);
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(second, reach);
  const Bytes& file = tree.File();
  EXPECT_EQ(Common::GetBE32(file.data()), first);
  EXPECT_EQ(Common::GetBE32(file.data() + 512 * first), second);
  EXPECT_EQ(Common::GetBE32(file.data() + 512 * static_cast<size_t>(second)), 0u);
  EXPECT_EQ(Common::GetBE32(file.data() + 512 * static_cast<size_t>(second) + 4), first);
  FakeBTreeFile reopened(file, t.shape, resizer::hfsplus::CompareExtentKeys, true);
  ASSERT_EQ(reopened.Map().RecordCount(), 3u);
  for (uint32_t n = 0; n < tree.NodeCount(); ++n)
    ASSERT_EQ(reopened.Map().Bits().Test(n), tree.Map().Bits().Test(n)) << n;
  EXPECT_TRUE(reopened.Map().Bits().Test(second));
  EXPECT_EQ(reopened.FreeNodes(), tree.NodeCount() - (previous + 1) + 0u);
}

TEST(HfsBTreeEngine, NodeManagementRefusals) {
  Tree t(true);
  FakeBTreeFile& tree = *t.tree;
  for (uint32_t i = 0; i < 3; ++i) t.Insert(ExtentKey(i, 0), Data(64, i));
  const uint32_t root = tree.RootNode();
  const uint32_t leaf = tree.FirstLeafNode();
  EXPECT_EQ(TextOfCall([&] { tree.InsertNodeAfter(root, 0); }), "Internal error: BTree header is corrupted");
  EXPECT_EQ(TextOfCall([&] { tree.InsertNodeAfter(leaf, 0); }), "Internal error: BTree node descriptor is corrupted");
  EXPECT_EQ(TextOfCall([&] { tree.InsertNodeAfter(7, -1); }), "Internal error: Invalid node number");
  EXPECT_EQ(TextOfCall([&] { tree.InsertNodeAfter(leaf, 3); }), "Internal error: Invalid node kind");
  EXPECT_EQ(TextOfCall([&] { tree.FreeNode(leaf); }), "Internal error: Node has some records yet");
  EXPECT_EQ(TextOfCall([&] { tree.InsertRecord(ExtentKey(9, 0).data(), 12, Data(4, 0).data(), 4, 0); }),
            "Internal error: Invalid btree level");
  EXPECT_EQ(TextOfCall([&] { tree.PlaceOverflow(1, 99); }), "Internal error: Invalid node number");
  EXPECT_EQ(t.Check().error, "");
  // InsertNodeAfter in the middle of the leaf chain keeps the last leaf.
  const uint32_t last = tree.LastLeafNode();
  const uint32_t added = tree.InsertNodeAfter(leaf, -1);
  if (leaf != last) {
    EXPECT_EQ(tree.LastLeafNode(), last);
  }
  EXPECT_EQ(tree.GetNodeDescription(added).bLink, leaf);
  tree.FreeNode(added);
  EXPECT_EQ(t.Check().error, "");
  // Freeing roots: an emptied index root hands the root to the one leaf,
  // and that leaf's freeing empties the header.
  Tree two(true);
  two.Insert(ExtentKey(1, 0), Data(64, 1));
  two.Insert(ExtentKey(2, 0), Data(64, 2));
  FakeBTreeFile& small = *two.tree;
  const uint32_t indexRoot = small.RootNode();
  const uint32_t onlyLeaf = small.FirstLeafNode();
  ASSERT_EQ(small.TreeDepth(), 2);
  small.GetNode(indexRoot).RemoveRecord(0);
  small.FreeNode(indexRoot);
  EXPECT_EQ(small.RootNode(), onlyLeaf);
  EXPECT_EQ(small.TreeDepth(), 1);
  EXPECT_EQ(two.Check().error, "");
  two.Remove(ExtentKey(1, 0));
  two.Remove(ExtentKey(2, 0));
  EXPECT_EQ(small.TreeDepth(), 0);
  EXPECT_EQ(small.RootNode(), 0u);
  EXPECT_EQ(small.FirstLeafNode(), 0u);
  EXPECT_EQ(small.LastLeafNode(), 0u);
  EXPECT_EQ(small.LeafRecords(), 0u);
  EXPECT_EQ(two.Check().error, "");
  // Removing from a tree without leaf records.
  Tree empty(true);
  empty.tree->Cache();
  EXPECT_EQ(TextOfCall([&] { empty.tree->RemoveRecordAt(ExtentKey(1, 0).data(), 12, RecordPosition(1, 0)); }),
            "Internal error: Invalid record");
}

// ---- insertion and removal ----

TEST(HfsBTreeEngine, FirstRecordsMakeLeafThenIndexRoot) {
  Tree t(true);
  FakeBTreeFile& tree = *t.tree;
  t.Insert(ExtentKey(5, 0), Data(64, 1));
  EXPECT_EQ(tree.TreeDepth(), 1);
  EXPECT_EQ(tree.LeafRecords(), 1u);
  EXPECT_EQ(tree.RootNode(), tree.FirstLeafNode());
  EXPECT_EQ(tree.RootNode(), tree.LastLeafNode());
  EXPECT_TRUE(tree.IsRootLeaf());
  EXPECT_EQ(t.Check().error, "");
  const uint32_t leaf = tree.RootNode();
  t.Insert(ExtentKey(7, 0), Data(64, 2));
  EXPECT_EQ(tree.TreeDepth(), 2);
  EXPECT_FALSE(tree.IsRootLeaf());
  NodeBlock& root = tree.GetNode(tree.RootNode());
  ASSERT_EQ(root.GetRecordsCount(), 1);
  EXPECT_EQ(Bytes(root.GetRecord(0), root.GetRecord(0) + 12), ExtentKey(5, 0));
  EXPECT_EQ(Common::GetBE32(root.GetRecord(0) + 12), leaf);
  // A key below the leaf's first becomes its first key and the parent's.
  t.Insert(ExtentKey(3, 0), Data(64, 3));
  NodeBlock& again = tree.GetNode(tree.RootNode());
  EXPECT_EQ(Bytes(again.GetRecord(0), again.GetRecord(0) + 12), ExtentKey(3, 0));
  const BTreeCheck::TreeReport report = t.Check();
  ASSERT_EQ(report.error, "");
  ASSERT_EQ(report.leaves.size(), 3u);
  EXPECT_EQ(report.leaves[1].second, Data(64, 1));
}

TEST(HfsBTreeEngine, TailPushingNewNodesAndRootGrowth) {
  // 512-byte leaves hold 6 extents records of 76 bytes.
  const struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t depth;
  } cases[] = {
      {"rising", [] {
         std::vector<uint32_t> k;
         for (uint32_t i = 0; i < 400; ++i) k.push_back(i * 2);
         return k;
       }(),
       3},
      // Filling a leaf then inserting into its middle pushes its tail into a
      // new node (no sibling) or into the sibling when that has room.
      {"middle", {10, 20, 30, 40, 50, 60, 35, 36, 37, 70, 80, 38, 39, 41, 42, 43, 44, 45, 1, 2, 3, 4}, 2},
      {"falling", [] {
         std::vector<uint32_t> k;
         for (uint32_t i = 0; i < 120; ++i) k.push_back(1000 - i);
         return k;
       }(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(true);
    std::map<Bytes, Bytes, KeyOrder> model(KeyOrder{t.kind});
    for (uint32_t k : c.keys) {
      t.Insert(ExtentKey(k, 0), Data(64, k));
      model[ExtentKey(k, 0)] = Data(64, k);
    }
    const BTreeCheck::TreeReport report = t.Check();
    ASSERT_EQ(report.error, "");
    EXPECT_GE(report.depth, c.depth);
    ASSERT_EQ(report.leaves.size(), model.size());
    size_t i = 0;
    for (const auto& entry : model) {
      EXPECT_EQ(report.leaves[i].first, entry.first);
      EXPECT_EQ(report.leaves[i].second, entry.second);
      ++i;
    }
  }
}

// Where a key is or belongs, read off the level's chain with the checker's
// order: the first record not below it, empty nodes passed, else the end of
// the last node.
RecordPosition ExpectedPosition(FakeBTreeFile& tree, uint32_t first, const Bytes& key, BTreeCheck::KeyKind kind) {
  uint32_t last = first;
  for (uint32_t n = first; n != 0; n = tree.GetNode(n).GetForwardLink()) {
    last = n;
    NodeBlock& node = tree.GetNode(n);
    for (uint16_t i = 0; i < node.GetRecordsCount(); ++i)
      if (BTreeCheck::CompareKeys(kind, node.GetRecord(i), key.data()) >= 0) return RecordPosition(n, i);
  }
  return RecordPosition(last, tree.GetNode(last).GetRecordsCount());
}

TEST(HfsBTreeEngine, SearchGoesDownByKeysThenAlongTheLevel) {
  const struct {
    const char* name;
    bool extents;
    uint16_t nodeSize;
    uint32_t records;
    uint32_t depth;
  } cases[] = {{"fixed keys", true, 512, 400, 3}, {"keys of varying size", false, 1024, 120, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(c.extents, c.nodeSize, 8);
    auto key = [&](uint32_t n) { return c.extents ? ExtentKey(n, 0) : CatalogKey(n, std::string(1 + n % 5, 'k')); };
    // Every third number stays out, so probes fall inside, between and
    // beyond the nodes' keys.
    for (uint32_t i = 1; i <= c.records; ++i) t.Insert(key(i * 3), Data(c.extents ? 64 : 1 + i % 30, i));
    ASSERT_EQ(t.Check().error, "");
    FakeBTreeFile& tree = *t.tree;
    ASSERT_EQ(tree.TreeDepth(), c.depth);
    auto probeAll = [&](const char* when) {
      SCOPED_TRACE(when);
      for (uint32_t level = 1; level <= tree.TreeDepth(); ++level) {
        // The first node of the level, down the first children.
        uint32_t first = tree.RootNode();
        for (uint32_t l = tree.TreeDepth(); l > level; --l) {
          const uint8_t* record = tree.GetNode(first).GetRecord(0);
          first = Common::GetBE32(record + ((Common::GetBE16(record) + 3u) & ~1u));
        }
        for (uint32_t n = 0; n <= c.records * 3 + 4; ++n) {
          const Bytes k = key(n);
          const RecordPosition want = ExpectedPosition(tree, first, k, t.kind);
          const RecordPosition got = tree.FindRecordPosition(k.data(), static_cast<uint32_t>(k.size()), level);
          ASSERT_EQ(got.node, want.node) << "level " << level << " key " << n;
          ASSERT_EQ(got.index, want.index) << "level " << level << " key " << n;
        }
      }
    };
    probeAll("as built");
    // A leaf with no index record yet, empty, after the first leaf: a key
    // above that leaf's keys belongs at the front of the next leaf with
    // records, not in the empty one, which is not the level's end.
    const uint32_t firstLeaf = tree.FirstLeafNode();
    const uint32_t second = tree.GetNode(firstLeaf).GetForwardLink();
    ASSERT_NE(second, 0u);
    const uint32_t empty = tree.InsertNodeAfter(firstLeaf, resizer::hfsplus::kLeafNode);
    ASSERT_EQ(tree.GetNode(empty).GetForwardLink(), second);
    probeAll("an empty leaf in the chain");
    const uint16_t count = tree.GetNode(firstLeaf).GetRecordsCount();
    const Bytes lastKey(tree.GetNode(firstLeaf).GetRecord(static_cast<uint16_t>(count - 1)),
                        tree.GetNode(firstLeaf).GetRecord(static_cast<uint16_t>(count - 1)) + tree.FirstKeySize(firstLeaf));
    Bytes between = lastKey;
    Common::PutBE32(between.data() + (c.extents ? 4 : 2), Common::GetBE32(between.data() + (c.extents ? 4 : 2)) + 1);
    const RecordPosition p = tree.FindRecordPosition(between.data(), static_cast<uint32_t>(between.size()), 1);
    EXPECT_EQ(p.node, second);
    EXPECT_EQ(p.index, 0u);
    EXPECT_FALSE(tree.IsEndPosition(p, 1));
  }
}

TEST(HfsBTreeEngine, OverflowBeyondOneNodeGoesToFurtherNodesInOrder) {
  Tree t(true);
  FakeBTreeFile& tree = *t.tree;
  for (uint32_t k : {0u, 1u, 2u, 3u, 4u, 5u, 1000u, 1001u, 1002u, 1003u, 1004u, 1005u})
    t.Insert(ExtentKey(k, 0), Data(64, k));
  ASSERT_EQ(t.Check().error, "");
  const uint32_t leaf = tree.FirstLeafNode();
  ASSERT_EQ(tree.GetNode(leaf).GetRecordsCount(), 6);
  // Twenty records between the two full leaves: four new nodes' worth.
  RecordBufferArray& queue = tree.Queues().Level(1);
  for (uint32_t k = 10; k < 30; ++k) {
    queue.Append(nullptr, 76);
    const Bytes key = ExtentKey(k, 0);
    resizer::hfsplus::BuildRecord(queue.Get(static_cast<uint16_t>(queue.Count() - 1)).pointer, 76, key.data(), 12,
                                  Data(64, k).data(), 64);
  }
  tree.PlaceOverflow(1, leaf);
  EXPECT_EQ(queue.Count(), 0u);
  tree.SetLeafRecords(tree.LeafRecords() + 20);
  const BTreeCheck::TreeReport report = t.Check();
  ASSERT_EQ(report.error, "");
  ASSERT_EQ(report.leaves.size(), 32u);
  EXPECT_EQ(report.leaves[6].first, ExtentKey(10, 0));
  EXPECT_EQ(report.leaves[25].first, ExtentKey(29, 0));
}

TEST(HfsBTreeEngine, RootLeafFullOfRecordsGetsItsIndexRecordBeforeASibling) {
  // A one-leaf tree as a fresh volume has it: depth 1, a full root leaf.
  FakeTreeShape shape;
  Bytes file = TestFakes::MakeEmptyTreeFile(shape);
  uint8_t* leaf = file.data() + 512;
  leaf[8] = 0xFF;
  leaf[9] = 1;
  uint32_t offset = 14;
  for (uint16_t i = 0; i < 6; ++i) {
    const Bytes key = ExtentKey(10 + i, 0);
    std::memcpy(leaf + offset, key.data(), 12);
    std::memset(leaf + offset + 12, i, 64);
    Common::PutBE16(leaf + 512 - 2 * (i + 1), static_cast<uint16_t>(offset));
    offset += 76;
  }
  Common::PutBE16(leaf + 512 - 14, static_cast<uint16_t>(offset));
  Common::PutBE16(leaf + 10, 6);
  uint8_t* h = file.data() + 14;
  Common::PutBE16(h, 1);
  Common::PutBE32(h + 2, 1);
  Common::PutBE32(h + 6, 6);
  Common::PutBE32(h + 10, 1);
  Common::PutBE32(h + 14, 1);
  Common::PutBE32(h + 26, 6);
  file[14 + 106 + 128] = 0xC0;
  ASSERT_EQ(BTreeCheck::CheckTree(file, 512, BTreeCheck::KeyKind::Extents).error, "");
  FakeBTreeFile tree(file, shape, resizer::hfsplus::CompareExtentKeys, true);
  const Bytes key = ExtentKey(99, 0);
  tree.InsertRecord(key.data(), 12, Data(64, 9).data(), 64, 1);
  tree.Commit();
  const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(tree.File(), 512, BTreeCheck::KeyKind::Extents);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.depth, 2u);
  EXPECT_EQ(report.leaves.size(), 7u);
}

TEST(HfsBTreeEngine, RootLeafThatCannotTakeARecordInsideSplits) {
  // A one-leaf tree of depth 1 whose leaf cannot make room for a record
  // between its two: no tail of it frees enough, so the root itself splits.
  FakeTreeShape shape;
  shape.maxKeySize = 80;
  shape.maxDataSize = 290;
  Bytes file = TestFakes::MakeEmptyTreeFile(shape);
  uint8_t* leaf = file.data() + 512;
  leaf[8] = 0xFF;
  leaf[9] = 1;
  uint32_t offset = 14;
  const struct {
    const char* name;
    size_t data;
  } records[] = {{"a", 290}, {"c", 90}};
  for (uint16_t i = 0; i < 2; ++i) {
    const Bytes key = CatalogKey(2, records[i].name);
    std::memcpy(leaf + offset, key.data(), key.size());
    const Bytes data = Data(records[i].data, i);
    std::memcpy(leaf + offset + key.size(), data.data(), data.size());
    Common::PutBE16(leaf + 512 - 2 * (i + 1), static_cast<uint16_t>(offset));
    offset += static_cast<uint32_t>(key.size() + data.size());
  }
  Common::PutBE16(leaf + 512 - 6, static_cast<uint16_t>(offset));
  Common::PutBE16(leaf + 10, 2);
  uint8_t* h = file.data() + 14;
  Common::PutBE16(h, 1);
  Common::PutBE32(h + 2, 1);
  Common::PutBE32(h + 6, 2);
  Common::PutBE32(h + 10, 1);
  Common::PutBE32(h + 14, 1);
  Common::PutBE32(h + 26, 6);
  file[14 + 106 + 128] = 0xC0;
  ASSERT_EQ(BTreeCheck::CheckTree(file, 512, BTreeCheck::KeyKind::CatalogBinary).error, "");
  FakeBTreeFile tree(file, shape, resizer::hfsplus::CompareCatalogKeysBinary, false);
  const Bytes key = CatalogKey(2, "b");
  tree.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), Data(240, 9).data(), 240, 1);
  tree.Commit();
  const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(tree.File(), 512, BTreeCheck::KeyKind::CatalogBinary);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.depth, 2u);
  ASSERT_EQ(report.leaves.size(), 3u);
  EXPECT_EQ(report.leaves[0].first, CatalogKey(2, "a"));
  EXPECT_EQ(report.leaves[1].first, CatalogKey(2, "b"));
  EXPECT_EQ(report.leaves[2].first, CatalogKey(2, "c"));
  EXPECT_EQ(report.leaves[1].second, Data(240, 9));
}

TEST(HfsBTreeEngine, RemovalDownToAnEmptyTree) {
  Tree t(true);
  FakeBTreeFile& tree = *t.tree;
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 200; ++i) keys.push_back(i);
  for (uint32_t k : keys) t.Insert(ExtentKey(k, 0), Data(64, k));
  ASSERT_EQ(t.Check().error, "");
  ASSERT_GE(tree.TreeDepth(), 3);
  // First records of leaves (parent keys change), then the rest.
  std::mt19937 random(7);
  std::shuffle(keys.begin(), keys.end(), random);
  for (size_t i = 0; i < keys.size(); ++i) {
    t.Remove(ExtentKey(keys[i], 0));
    if (i % 25 == 0) {
      ASSERT_EQ(t.Check().error, "") << i;
    }
  }
  EXPECT_EQ(tree.TreeDepth(), 0);
  EXPECT_EQ(tree.RootNode(), 0u);
  EXPECT_EQ(tree.FirstLeafNode(), 0u);
  EXPECT_EQ(tree.LastLeafNode(), 0u);
  EXPECT_EQ(tree.LeafRecords(), 0u);
  const BTreeCheck::TreeReport report = t.Check();
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.usedNodes, 1 + report.mapNodes);
  // The emptied tree takes records again.
  t.Insert(ExtentKey(1, 0), Data(64, 1));
  EXPECT_EQ(t.Check().leaves.size(), 1u);
}

TEST(HfsBTreeEngine, InsertionRefusals) {
  FakeTreeShape shape;
  shape.maxKeySize = 516;
  shape.maxDataSize = 40;
  FakeBTreeFile tree(TestFakes::MakeEmptyTreeFile(shape), shape, resizer::hfsplus::CompareCatalogKeysBinary, false);
  for (const char* name : {"a", "c"}) {
    const Bytes key = CatalogKey(2, name);
    tree.InsertRecord(key.data(), static_cast<uint32_t>(key.size()), Data(40, 1).data(), 40, 1);
  }
  // A record larger than a node less its descriptor and two entries.
  const Bytes huge = CatalogKey(2, "b" + std::string(249, 'x'));
  EXPECT_EQ(TextOfCall([&] { tree.InsertRecord(huge.data(), static_cast<uint32_t>(huge.size()), Data(40, 1).data(), 40, 1); }),
            "Internal error: Invalid record");
  EXPECT_EQ(tree.Queues().Level(1).Count(), 0u);
  EXPECT_EQ(TextOfCall([&] { tree.InsertRecord(nullptr, 12, Data(4, 0).data(), 4, 1); }),
            "Internal error: Pointer has NULL value");
  tree.Commit();
  const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(tree.File(), 512, BTreeCheck::KeyKind::CatalogBinary);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.leaves.size(), 2u);

  // A two-level tree whose root fills from inside: the root gets a sibling
  // and a new root above them, and no record pushed out of it is lost.
  Tree t(true);
  uint32_t inserted = 0;
  for (uint32_t i = 0; i < 120; ++i, ++inserted) t.Insert(ExtentKey(i * 100, 0), Data(64, i));
  ASSERT_EQ(t.tree->TreeDepth(), 2);
  for (uint32_t i = 1; i < 600; ++i, ++inserted) {
    const std::string error = TextOfCall([&] { t.Insert(ExtentKey((i % 50) * 100 + i / 50 + 1, 0), Data(64, i)); });
    ASSERT_EQ(error, "") << i;
  }
  EXPECT_GE(t.tree->TreeDepth(), 3);
  const BTreeCheck::TreeReport filled = t.Check();
  ASSERT_EQ(filled.error, "");
  EXPECT_EQ(filled.leaves.size(), inserted);
}

// Leaf data as it lies in the node: an odd size gets its pad byte.
Bytes Padded(Bytes data) {
  if (data.size() % 2) data.push_back(0);
  return data;
}

// ---- first keys of nodes ----

// The leaf records the checker reads match the model, key and data.
void ExpectLeaves(const BTreeCheck::TreeReport& report, const std::map<Bytes, Bytes, KeyOrder>& model) {
  ASSERT_EQ(report.leaves.size(), model.size());
  size_t i = 0;
  for (const auto& entry : model) {
    ASSERT_EQ(report.leaves[i].first, entry.first) << i;
    ASSERT_EQ(report.leaves[i].second, entry.second) << i;
    ++i;
  }
}

// A longer first key of a leaf under an index root that has no byte to
// spare: the root's record for the leaf grows and what the root cannot keep
// goes to a new sibling, with a new root above both.
TEST(HfsBTreeEngine, LongerFirstKeyUnderAFullRootKeepsEveryIndexKey) {
  const struct {
    const char* what;
    std::vector<Bytes> removed;
    Bytes inserted;
    std::vector<Bytes> rootKeys;
  } cases[] = {
      // The root's first record grows; its last moves to the sibling. The
      // update must end at the new root, whose keys are already the nodes'.
      {"the tree's first record out, one from inside a leaf, a first key two bytes longer",
       {CatalogKey(0, "a"), CatalogKey(11264, "a")},
       CatalogKey(0, "aa"),
       {CatalogKey(0, "aa"), CatalogKey(28800, "a")}},
      // The record for the next to last leaf outgrows all the root could
      // free behind it: it moves to the sibling ahead of the last one.
      {"a key 29 units longer in front of the next to last leaf",
       {},
       CatalogKey(27800, std::string(30, 'z')),
       {CatalogKey(0, "a"), CatalogKey(27800, std::string(30, 'z'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 464 rising records fill 31 leaves; the root holds their 31 records of
    // 14 bytes.
    Tree t(false, 512, 8, 3, 8);
    std::map<Bytes, Bytes, KeyOrder> model(KeyOrder{t.kind});
    for (uint32_t i = 0; i < 464; ++i) {
      t.Insert(CatalogKey(i * 64, "a"), Data(20, i));
      model[CatalogKey(i * 64, "a")] = Data(20, i);
    }
    ASSERT_EQ(t.Check().error, "");
    FakeBTreeFile& tree = *t.tree;
    ASSERT_EQ(tree.TreeDepth(), 2);
    ASSERT_EQ(tree.GetNode(tree.RootNode()).GetRecordsCount(), 31);
    ASSERT_EQ(tree.GetNode(tree.RootNode()).GetFreeSpace(), 0u);
    for (const Bytes& key : c.removed) {
      t.Remove(key);
      model.erase(key);
      ASSERT_EQ(t.Check().error, "");
    }
    t.Insert(c.inserted, Data(1, 9));
    model[c.inserted] = Padded(Data(1, 9));
    const BTreeCheck::TreeReport report = t.Check();
    ASSERT_EQ(report.error, "");
    EXPECT_EQ(report.depth, 3u);
    ExpectLeaves(report, model);
    NodeBlock& root = tree.GetNode(tree.RootNode());
    ASSERT_EQ(root.GetRecordsCount(), c.rootKeys.size());
    for (uint16_t i = 0; i < root.GetRecordsCount(); ++i)
      EXPECT_EQ(Bytes(root.GetRecord(i), root.GetRecord(i) + Common::GetBE16(root.GetRecord(i)) + 2), c.rootKeys[i]) << i;
  }
}

// The first keys an index root lists, changed again and again from a root
// with no room left: a leaf's first record taken out, a key put in front of
// it, one replaced by a key of another size, a leaf emptied record by record
// and refilled, among removals and insertions elsewhere that keep the tree
// near its size. Every written node and, after every step, the whole tree
// are checked.
TEST(HfsBTreeEngine, FirstRecordsOfLeavesChangingUnderAFullRootAgainstAModel) {
  const struct {
    bool extents;
    uint16_t nodeSize;
    uint32_t seed;
    uint32_t rounds;
  } cases[] = {{false, 512, 11, 12}, {false, 1024, 12, 6}, {false, 2048, 13, 2}, {true, 512, 14, 4}};
  const uint32_t steps = 80;
  uint32_t rootSplits = 0;
  for (const auto& c : cases) {
    std::mt19937 random(c.seed);
    for (uint32_t round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "seed " << c.seed << " round " << round);
      Tree t(c.extents, c.nodeSize, 8, 4, 8);
      FakeBTreeFile& tree = *t.tree;
      std::map<Bytes, Bytes, KeyOrder> model(KeyOrder{t.kind});
      const uint32_t ids = 100000;
      // Catalog names of 1 to 36 units, index records from 12 to 84 bytes;
      // one unit while the tree grows.
      bool growing = true;
      auto makeKey = [&](uint32_t id) {
        if (c.extents) return ExtentKey(id, random() % 4, random() % 2 ? 0xFF : 0);
        const uint32_t units = growing ? 1 : 1 + (random() % 3 == 0 ? random() % 36 : random() % 3);
        return CatalogKey(id, std::string(units, static_cast<char>('a' + random() % 3)));
      };
      auto idOf = [&](const Bytes& key) { return Common::GetBE32(key.data() + (c.extents ? 4 : 2)); };
      auto insert = [&](const Bytes& key) {
        if (model.count(key)) return;
        const Bytes data = Data(c.extents ? 64 : 1 + random() % 40, static_cast<uint32_t>(random()));
        const std::string error = TextOfCall([&] { t.Insert(key, data); });
        ASSERT_EQ(error, "");
        model[key] = Padded(data);
      };
      auto remove = [&](const Bytes& key) {
        t.Remove(key);
        model.erase(key);
      };
      // A key below `at`'s and above the one before it in the model.
      auto keyBefore = [&](std::map<Bytes, Bytes, KeyOrder>::iterator at, Bytes& made) {
        const uint32_t high = idOf(at->first);
        const uint32_t low = at == model.begin() ? 0 : idOf(std::prev(at)->first);
        for (int attempt = 0; attempt < 40; ++attempt) {
          const Bytes key = makeKey(low + static_cast<uint32_t>(random() % (high - low + 1)));
          if (!model.key_comp()(key, at->first)) continue;
          if (at != model.begin() && !model.key_comp()(std::prev(at)->first, key)) continue;
          made = key;
          return true;
        }
        return false;
      };
      // Grown until the index root one level above the leaves has no room
      // for another record.
      while (tree.TreeDepth() < 2 || tree.GetNode(tree.RootNode()).GetFreeSpace() >= (c.extents ? 18u : 14u)) {
        ASSERT_LE(tree.TreeDepth(), 2) << "the root split before it filled";
        insert(makeKey(static_cast<uint32_t>(random() % ids)));
      }
      ASSERT_EQ(t.Check().error, "");
      growing = false;
      const size_t size = model.size();
      for (uint32_t step = 0; step < steps; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        ASSERT_FALSE(model.empty());
        // The first leaf, whose first key every level lists first, one of
        // the last, whose index records have little behind them to push out,
        // or one anywhere along the chain; and its first record.
        std::vector<uint32_t> leaves;
        for (uint32_t n = tree.FirstLeafNode(); n != 0; n = tree.GetNode(n).GetForwardLink()) leaves.push_back(n);
        const uint32_t pick = random() % 3;
        const size_t last = leaves.size() - 1;
        const uint32_t leaf = pick == 0   ? leaves.front()
                              : pick == 1 ? leaves[last - std::min<size_t>(last, random() % 3)]
                                          : leaves[random() % leaves.size()];
        const Bytes first(tree.FirstKey(leaf), tree.FirstKey(leaf) + tree.FirstKeySize(leaf));
        auto at = model.find(first);
        ASSERT_TRUE(at != model.end());
        const uint32_t depth = tree.TreeDepth();
        Bytes key;
        const uint32_t op = random() % 6;
        if (op == 0 && model.size() > 1) {
          remove(first);
        } else if (op == 1) {
          if (keyBefore(at, key)) insert(key);
        } else if (op == 2 && model.size() > 1) {
          // The first record replaced by one of another size in its place.
          const auto next = std::next(at);
          remove(first);
          if (next != model.end() && keyBefore(next, key)) insert(key);
        } else if (op == 3 && model.size() > 40) {
          // The leaf emptied from the front, then refilled over its range.
          const uint16_t count = tree.GetNode(leaf).GetRecordsCount();
          const uint32_t low = idOf(first);
          const uint32_t high = Common::GetBE32(tree.GetNode(leaf).GetRecord(static_cast<uint16_t>(count - 1)) +
                                                (c.extents ? 4 : 2));
          for (uint16_t r = 0; r < count; ++r)
            remove(Bytes(tree.FirstKey(leaf), tree.FirstKey(leaf) + tree.FirstKeySize(leaf)));
          for (uint32_t r = 0; r < count; ++r) insert(makeKey(low + static_cast<uint32_t>(random() % (high - low + 1))));
        } else if (model.size() > size) {
          auto it = model.begin();
          std::advance(it, random() % model.size());
          remove(it->first);
        } else {
          insert(makeKey(static_cast<uint32_t>(random() % ids)));
        }
        const BTreeCheck::TreeReport report = t.Check();
        ASSERT_EQ(report.error, "");
        ExpectLeaves(report, model);
        if (op <= 3 && report.depth > depth) ++rootSplits;
      }
      EXPECT_GT(t.written, 0u);
    }
  }
  // The sequences reach what they are for: a full root split by a change
  // of first keys.
  EXPECT_GT(rootSplits, 0u);
}

// ---- seeded random sequences against a model ----

TEST(HfsBTreeEngine, RandomSequencesAgainstAModel) {
  const struct {
    bool extents;
    uint16_t nodeSize;
    uint32_t seed;
    uint32_t operations;
    uint32_t bulk;
  } cases[] = {{true, 512, 1, 1500, 300}, {true, 512, 2, 1500, 300}, {false, 1024, 3, 1500, 3000},
               {true, 1024, 4, 1500, 800}, {false, 1024, 5, 1500, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    Tree t(c.extents, c.nodeSize, 8, 4, 8);
    std::mt19937 random(c.seed);
    std::map<Bytes, Bytes, KeyOrder> model(KeyOrder{t.kind});
    // A rising bulk first, so the later random keys land inside a deep tree.
    for (uint32_t i = 0; i < c.bulk; ++i) {
      const Bytes key = c.extents ? ExtentKey(i * 10, 0) : CatalogKey(i * 10, "n");
      const Bytes data = Data(c.extents ? 64 : 1 + i % 40, i);
      t.Insert(key, data);
      model[key] = Padded(data);
    }
    for (uint32_t op = 0; op < c.operations; ++op) {
      const bool remove = !model.empty() && random() % 100 < 45;
      if (remove) {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        t.Remove(it->first);
        model.erase(it);
      } else {
        const uint32_t n = random() % 3000;
        const Bytes key = c.extents ? ExtentKey(n, random() % 3, random() % 2 ? 0xFF : 0)
                                    : CatalogKey(n, std::string(1 + random() % 8, static_cast<char>('a' + random() % 26)));
        if (model.count(key)) continue;
        const Bytes data = Data(c.extents ? 64 : 1 + random() % 40, op);
        const std::string error = TextOfCall([&] { t.Insert(key, data); });
        ASSERT_EQ(error, "") << "op " << op << " depth " << t.tree->TreeDepth() << " leaves " << model.size() << " root height " << int(t.tree->GetNodeDescription(t.tree->RootNode()).height) << " root records " << t.tree->GetNode(t.tree->RootNode()).GetRecordsCount();
        model[key] = Padded(data);
      }
      if (op % 100 == 99) {
        const BTreeCheck::TreeReport report = t.Check();
        ASSERT_EQ(report.error, "") << "op " << op;
        ASSERT_EQ(report.leaves.size(), model.size());
      }
    }
    const BTreeCheck::TreeReport report = t.Check();
    ASSERT_EQ(report.error, "");
    ExpectLeaves(report, model);
    EXPECT_GT(t.written, 0u);
  }
}

}  // namespace
