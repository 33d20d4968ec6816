/*
 * Changes the structure of a B-tree in memory: it allocates, links and frees nodes and keeps the
 * header's counters and the node map in step. ReadMap comes first, as it loads the header node and
 * joins the map records into the one bitmap that AllocateNode and FreeNode work on. Other nodes
 * pass through a cache, and bringing one into a full cache calls Commit. A node's links exist
 * twice, in its descriptor bytes and in its description object, and the linking code updates both.
 */
#include "resizer/hfsplus/btree/btree.h"

#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/detail/bit_order.h"

namespace resizer {
namespace hfsplus {

namespace {

constexpr uint16_t kRecordsPerQueueBuffer = 8;
constexpr uint32_t kMapPageEntries = 64;

// Record sizes are kept in 16 bits, so a larger one is reported as lack of space before the cast
// could cut it.
uint16_t EvenSum(uint32_t keySize, uint32_t dataSize) {
  const uint32_t size = RecordSize(keySize, dataSize);
  if (size > 0xFFFF) ThrowNoFreeSpace();
  return static_cast<uint16_t>(size);
}

[[noreturn]] void ThrowNoCache() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Nodes cache is not constructed"); }
[[noreturn]] void ThrowInvalidNode() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number"); }
[[noreturn]] void ThrowInvalidKind() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node kind"); }
[[noreturn]] void ThrowContentCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node content is corrupted");
}
[[noreturn]] void ThrowDescriptorCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
}

}  // namespace

// ---- map ----

BTreeMap::BTreeMap() : mapNodes_(kMapPageEntries), recordBytes_(kMapPageEntries) {}

// Adds one map record's bits behind those already held. The grown bitmap is built aside and
// swapped in last, and the first array's entry is taken back if the second cannot be added, so a
// throw leaves the map as it was.
void BTreeMap::AppendRecord(const uint8_t* record, uint32_t size, uint32_t nodeNumber) {
  const uint32_t oldBits = bits_.BitCount();
  const uint64_t newBits = static_cast<uint64_t>(oldBits) + 8ull * size;
  if (newBits > 0xFFFFFFFFull) ThrowNoFreeSpace();
  Bitmap grown;
  grown.Reset(static_cast<uint32_t>(newBits));
  // The bit count is a multiple of 8, since every record adds whole bytes. Records of 256 and 492
  // bytes give 2048 and then 5984 bits.
  if (oldBits != 0) std::memcpy(grown.Bytes(), bits_.Bytes(), oldBits / 8);
  if (size != 0) {
    std::memcpy(grown.Bytes() + oldBits / 8, record, size);
    // Only the new bytes are turned from the volume's order, highest bit first, to Bitmap's; the
    // earlier ones were turned when they were added.
    ReverseBitOrder(grown.Bytes() + oldBits / 8, size);
  }
  std::unique_ptr<uint32_t> number(new uint32_t(nodeNumber));
  std::unique_ptr<uint32_t> bytes(new uint32_t(size));
  mapNodes_.Add(number.get());
  number.release();
  try {
    recordBytes_.Add(bytes.get());
  } catch (...) {
    mapNodes_.Remove(mapNodes_.Count() - 1);
    throw;
  }
  bytes.release();
  bits_.Swap(grown);
  ++recordCount_;
  // LowestClear starts at clearFrom_, so that place must not lie beyond a clear bit. The new bits
  // may contain one.
  if (clearFrom_ > oldBits) clearFrom_ = oldBits;
}

uint32_t BTreeMap::RecordBytes(uint32_t record) { return *recordBytes_.Get(record); }

// Byte offset of a record within the joined bitmap: behind records of 256 and 492 bytes, record 2
// starts at 748.
uint32_t BTreeMap::RecordOffset(uint32_t record) {
  uint32_t offset = 0;
  for (uint32_t r = 0; r < record; ++r) offset += RecordBytes(r);
  return offset;
}

// Finds the first clear bit below end, or returns end, cut to the bitmap's size, when there is
// none. Bytes 0xFF 0x07 give 11: the first byte is skipped whole, then bits 8 to 10 are stepped
// over.
uint32_t BTreeMap::LowestClear(uint32_t end) {
  if (end > bits_.BitCount()) end = bits_.BitCount();
  uint32_t bit = clearFrom_ < end ? clearFrom_ : end;
  const uint8_t* bytes = bits_.Bytes();
  while (bit < end) {
    if ((bit & 7) == 0 && bytes[bit >> 3] == 0xFF && bit + 8 <= end) {
      bit += 8;
      continue;
    }
    if (((bytes[bit >> 3] >> (bit & 7)) & 1) == 0) break;
    ++bit;
  }
  // A search that finds nothing before an end short of the bitmap keeps clearFrom_. It may already
  // lie past that end, and storing the end would move it back over bits known to be used.
  if (bit < end || end == bits_.BitCount()) clearFrom_ = bit;
  return bit;
}

// Marking a node used needs no change to clearFrom_, as the next search steps over it. Freeing one
// below it has to pull it back.
void BTreeMap::Set(uint32_t node, bool used) {
  bits_.Set(node, used);
  if (!used && node < clearFrom_) clearFrom_ = node;
}

// ---- queues ----

RecordBufferTree::RecordBufferTree(uint16_t recordsPerBuffer, uint16_t recordSize)
    : recordsPerBuffer_(recordsPerBuffer), recordSize_(recordSize), levels_(8) {
  AddLevel();
  AddLevel();
}

void RecordBufferTree::AddLevel() {
  // Level narrows its index to 8 bits, so the number of levels must not grow past 255.
  if (levels_.Count() == 0xFF) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level");
  std::unique_ptr<RecordBufferArray> level(new RecordBufferArray(recordsPerBuffer_, recordSize_));
  levels_.Add(level.get());
  level.release();
}

RecordBufferArray& RecordBufferTree::Level(uint32_t level) {
  if (level >= levels_.Count()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level");
  return *levels_.Get(static_cast<uint8_t>(level));
}

// ---- tree ----

namespace {
uint16_t QueueSlotSize(uint32_t maxKeySize, uint32_t maxDataSize) { return EvenSum(maxKeySize, maxDataSize); }
}  // namespace

// Every queue slot holds the largest possible record. The scratch slots for index records need
// only 4 bytes of data, the child's node number.
BTree::BTree(uint16_t nodeSize, uint8_t slotCount, uint32_t maxKeySize, uint32_t maxDataSize)
    : cache_(slotCount, nodeSize),
      headerBuffer_(1, nodeSize),
      nodeSize_(nodeSize),
      queues_(kRecordsPerQueueBuffer, QueueSlotSize(maxKeySize, maxDataSize)),
      indexScratch_(kRecordsPerQueueBuffer, QueueSlotSize(maxKeySize, 4)) {}

BTree::~BTree() {
  // The header node works on memory that belongs to headerBuffer_, so it gives the buffer up
  // before the members are destroyed.
  if (!headerNode_.IsEmpty()) headerNode_.Get().DetachBuffer();
}

void BTree::CheckCache() const {
  if (!cache_.HasNodes()) ThrowNoCache();
}

// The header node has its own buffer outside the cache, so bringing in other nodes does not take
// its place.
void BTree::MakeHeaderNode() {
  if (headerNode_.IsEmpty()) headerNode_.Reset(new NodeBlock(nodeSize_));
  headerNode_.Get().AttachBuffer(headerBuffer_.Get(0));
}

// Gives a pointer into the header node's buffer, so the setters below edit the node's bytes
// directly and the getters see a change at once. The size is checked on each access, before a
// field is touched.
uint8_t* BTree::HeaderRecord() {
  NodeBlock& header = headerNode_.Get();
  if (header.GetRecordSize(0) < kHeaderRecordBytes) ThrowContentCorrupted();
  return header.GetRecord(0);
}

uint16_t BTree::TreeDepth() { return Common::GetBE16(HeaderRecord() + header_record::kTreeDepth); }
uint32_t BTree::RootNode() { return Common::GetBE32(HeaderRecord() + header_record::kRootNode); }
uint32_t BTree::LeafRecords() { return Common::GetBE32(HeaderRecord() + header_record::kLeafRecords); }
uint32_t BTree::FirstLeafNode() { return Common::GetBE32(HeaderRecord() + header_record::kFirstLeafNode); }
uint32_t BTree::LastLeafNode() { return Common::GetBE32(HeaderRecord() + header_record::kLastLeafNode); }
uint32_t BTree::TotalNodes() { return Common::GetBE32(HeaderRecord() + header_record::kTotalNodes); }
uint32_t BTree::FreeNodes() { return Common::GetBE32(HeaderRecord() + header_record::kFreeNodes); }

void BTree::SetTreeDepth(uint16_t value) {
  Common::PutBE16(HeaderRecord() + header_record::kTreeDepth, value);
  MarkHeader();
}
void BTree::SetRootNode(uint32_t value) {
  Common::PutBE32(HeaderRecord() + header_record::kRootNode, value);
  MarkHeader();
}
void BTree::SetLeafRecords(uint32_t value) {
  Common::PutBE32(HeaderRecord() + header_record::kLeafRecords, value);
  MarkHeader();
}
void BTree::SetFirstLeafNode(uint32_t value) {
  Common::PutBE32(HeaderRecord() + header_record::kFirstLeafNode, value);
  MarkHeader();
}
void BTree::SetLastLeafNode(uint32_t value) {
  Common::PutBE32(HeaderRecord() + header_record::kLastLeafNode, value);
  MarkHeader();
}
void BTree::SetTotalNodes(uint32_t value) {
  Common::PutBE32(HeaderRecord() + header_record::kTotalNodes, value);
  MarkHeader();
}
void BTree::SetFreeNodes(uint32_t value) {
  Common::PutBE32(HeaderRecord() + header_record::kFreeNodes, value);
  MarkHeader();
}

// Makes a node available in the cache. Room is made by Commit only when the node is not already
// held, so any call for another node can trigger one; the linking code fetches nodes again after
// that. With load false the buffer is handed out unread, for a caller that fills it.
NodeBlock& BTree::BringIn(uint32_t number, bool load) {
  if (!cache_.HoldsNode(number) && cache_.IsFull()) Commit();
  TemplatePtr<NodeBlock>& holder = cache_.Acquire(number);
  if (holder.IsEmpty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Node object is not constructed");
  NodeBlock& node = holder.Get();
  node.GetBuffer();
  if (node.IsLoaded() || !load) return node;
  LoadNode(number, holder);
  // Node bytes from the volume are edited in place: refuse a layout the
  // editing could step outside of.
  if (!node.IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  return node;
}

NodeBlock& BTree::GetNode(uint32_t number) {
  CheckCache();
  if (number >= nodeCount_) ThrowInvalidNode();
  return BringIn(number, true);
}

// A description already present answers without reading the node. A loaded node that lacks one
// gets it from its descriptor bytes; otherwise the node is brought in first.
SpecialFileWithBTreeNodeDescription& BTree::GetNodeDescription(uint32_t number) {
  CheckCache();
  if (number >= nodeCount_) ThrowInvalidNode();
  TemplatePtr<NodeBlock>& holder = cache_.GetNodeEntry(number);
  if (holder.IsEmpty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Node object is not constructed");
  NodeBlock& node = holder.Get();
  if (node.IsLoaded() && !node.HasDescription()) DescribeFromDescriptor(node, number);
  if (node.HasDescription()) return node.GetDescription();
  return BringIn(number, true).GetDescription();
}

// Copies the big-endian forward link, back link, kind and height from bytes 0, 4, 8 and 9 of the
// descriptor.
void BTree::DescribeFromDescriptor(NodeBlock& node, uint32_t number) {
  const uint8_t* d = node.GetNodeDescriptor();
  std::unique_ptr<SpecialFileWithBTreeNodeDescription> made(new SpecialFileWithBTreeNodeDescription);
  made->nodeNumber = number;
  made->fLink = Common::GetBE32(d);
  made->bLink = Common::GetBE32(d + 4);
  made->kind = static_cast<int8_t>(d[8]);
  made->height = d[9];
  node.SetDescription(made.release());
  if (!node.HasDescription())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Node description object is not constructed");
}

void BTree::ReadMap() {
  if (headerNode_.IsEmpty()) {
    MakeHeaderNode();
    LoadNode(0, headerNode_);
    if (!headerNode_.Get().IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  }
  NodeBlock& header = headerNode_.Get();
  // The map starts in the header node's third record and goes on in record 0 of each map node
  // along the forward links. Node numbers follow from the order of the records, so they must be
  // appended in chain order, to a map that is still empty.
  map_.AppendRecord(header.GetRecord(2), header.GetRecordSize(2), 0);
  uint32_t next = Common::GetBE32(header.GetNodeDescriptor());
  // A chain longer than the tree has nodes loops.
  for (uint32_t steps = 0; next != 0; ++steps) {
    if (steps >= nodeCount_) ThrowDescriptorCorrupted();
    NodeBlock& node = GetNode(next);
    if (static_cast<int8_t>(node.GetNodeDescriptor()[8]) != kMapNode) ThrowDescriptorCorrupted();
    map_.AppendRecord(node.GetRecord(0), node.GetRecordSize(0), next);
    next = node.GetForwardLink();
  }
}

bool BTree::IsRootLeaf() { return GetNodeDescription(RootNode()).kind == kLeafNode; }

// Takes the lowest free node, sets up an empty one of the given kind and returns its number. With
// previous given, it is linked behind that node.
uint32_t BTree::AllocateNode(int8_t kind, uint8_t height, uint32_t previous) {
  CheckCache();
  if (kind != kLeafNode && kind != kIndexNode && kind != kMapNode) ThrowInvalidKind();
  // Two free nodes are wanted because the request may also need a map node.
  if (FreeNodes() < 2) Grow();
  const uint32_t bits = map_.Bits().BitCount();
  // A used last bit is taken as the sign that the map is full, and a map node is added before the
  // wanted node is chosen. The inner call asks for a map node and so does not come here again.
  if (kind != kMapNode && bits != 0 && map_.Bits().Test(bits - 1)) {
    if (map_.RecordCount() == 0) ThrowIndexOutOfOrder();
    AllocateNode(kMapNode, 0, map_.MapNode(map_.RecordCount() - 1));
  }
  // The map may have more or fewer bits than the tree has nodes, and only the smaller range can be
  // searched. With 2048 bits, all used, and 3000 nodes, a new map node gets number 2048, the first
  // its own record describes.
  const uint32_t covered = map_.Bits().BitCount() < nodeCount_ ? map_.Bits().BitCount() : nodeCount_;
  uint32_t number = map_.LowestClear(covered);
  if (number == covered) {
    // A map node may be the first node past the map: its own record
    // covers it.
    if (kind != kMapNode || covered >= nodeCount_) ThrowInvalidNode();
  }
  // The first leaf also becomes the root of a tree of depth 1. Every new leaf is entered as the
  // last one; InsertNodeAfter corrects that when it inserts in the middle.
  if (kind == kLeafNode) {
    if (RootNode() == 0) {
      SetTreeDepth(1);
      SetRootNode(number);
      SetFirstLeafNode(number);
    }
    SetLastLeafNode(number);
  }
  SetFreeNodes(FreeNodes() - 1);

  {
    std::unique_ptr<SpecialFileWithBTreeNodeDescription> made(new SpecialFileWithBTreeNodeDescription);
    made->nodeNumber = number;
    made->kind = kind;
    made->height = height;
    cache_.GetNodeEntry(number).Get().SetDescription(made.release());
  }
  NodeBlock& node = BringIn(number, false);
  // The node was not read, so whatever the buffer held is cleared. Marking it loaded keeps a later
  // GetNode from reading the volume over the new contents.
  std::memset(node.GetBuffer(), 0, nodeSize_);
  node.SetLoaded(true);
  node.InitNodeDescriptor(kind, previous, 0, height);
  node.SetModified(true);
  if (kind == kMapNode) {
    const uint32_t size = MapNodeRecordBytes(nodeSize_);
    uint8_t* d = node.GetNodeDescriptor();
    // A map node has exactly one record. Its end, where the free space begins, goes into the
    // second 16-bit word from the end of the node.
    Common::PutBE16(d + 10, 1);
    Common::PutBE16(node.GetBuffer() + nodeSize_ - 4, static_cast<uint16_t>(kNodeDescriptorBytes + size));
    // The chain the map is read along must reach the new node first.
    if (previous == 0) {
      Common::PutBE32(headerNode_.Get().GetNodeDescriptor(), number);
      MarkHeader();
    }
    map_.AppendRecord(node.GetRecord(0), size, number);
  }
  // Comes after AppendRecord, because a new map node's number can lie past the old end of the map.
  map_.Set(number, true);
  mapModified_ = true;
  MarkHeader();
  if (previous != 0) {
    NodeBlock& before = GetNode(previous);
    Common::PutBE32(before.GetNodeDescriptor(), number);
    before.SetModified(true);
    GetNodeDescription(previous).fLink = number;
    GetNodeDescription(number).bLink = previous;
  }
  return number;
}

// Puts a new node between number and its successor: with 4 linked to 12, adding 9 after 4 gives 4,
// 9, 12 in both directions. The checks of the existing links come before the allocation, so a
// broken chain is refused before a node is taken. The root is refused because it has no siblings.
uint32_t BTree::InsertNodeAfter(uint32_t number, int8_t kind) {
  CheckCache();
  if (number >= map_.Bits().BitCount() || !map_.Bits().Test(number)) ThrowInvalidNode();
  if (kind < kLeafNode || kind > kMapNode) ThrowInvalidKind();
  if (GetNodeDescription(number).kind != kind) ThrowDescriptorCorrupted();
  const uint32_t root = RootNode();
  if (root == 0 || number == root) ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree header is corrupted");
  const uint8_t height = GetNodeDescription(number).height;
  const uint32_t successor = GetNode(number).GetForwardLink();
  if (successor != 0 && Common::GetBE32(GetNode(successor).GetNodeDescriptor() + 4) != number)
    ThrowDescriptorCorrupted();

  // AllocateNode names each new leaf the last one. The old value is kept here and put back when a
  // successor follows the new leaf.
  const uint32_t lastLeaf = LastLeafNode();
  const uint32_t added = AllocateNode(kind, height, 0);
  if (successor != 0) {
    NodeBlock& next = GetNode(successor);
    Common::PutBE32(next.GetNodeDescriptor() + 4, added);
    next.SetModified(true);
    GetNodeDescription(successor).bLink = added;
    NodeBlock& made = GetNode(added);
    Common::PutBE32(made.GetNodeDescriptor(), successor);
    made.SetModified(true);
    GetNodeDescription(added).fLink = successor;
    if (kind == kLeafNode) SetLastLeafNode(lastLeaf);
  }
  NodeBlock& node = GetNode(number);
  Common::PutBE32(node.GetNodeDescriptor(), added);
  node.SetModified(true);
  GetNodeDescription(number).fLink = added;
  NodeBlock& made = GetNode(added);
  Common::PutBE32(made.GetNodeDescriptor() + 4, number);
  made.SetModified(true);
  GetNodeDescription(added).bLink = number;
  return added;
}

// Takes an empty node out of its chain and gives its number back to the map. A number that is not
// in use is ignored, while a node that still holds records is refused.
void BTree::FreeNode(uint32_t number) {
  CheckCache();
  if (number >= map_.Bits().BitCount() || !map_.Bits().Test(number)) return;
  if (GetNode(number).GetRecordsCount() != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: Node has some records yet");
  const int8_t kind = static_cast<int8_t>(GetNode(number).GetNodeDescriptor()[8]);
  // The root may go only when at most one leaf is left. A leaf as root leaves an empty tree with
  // all its fields zero; an index node as root hands over to the single leaf, and the depth
  // becomes 1.
  if (number == RootNode()) {
    if (FirstLeafNode() != LastLeafNode()) ThrowContentCorrupted();
    if (kind == kLeafNode) {
      SetTreeDepth(0);
      SetRootNode(0);
      SetLeafRecords(0);
      SetFirstLeafNode(0);
      SetLastLeafNode(0);
    } else if (kind == kIndexNode) {
      const uint32_t first = FirstLeafNode();
      SetRootNode(first);
      SetTreeDepth(first != 0 ? 1 : 0);
    } else {
      ThrowContentCorrupted();
    }
  }
  // Joins the two neighbours, each of which must still point at this node. The header names only
  // leaves, so just a leaf at either end of its chain changes the first or last leaf there.
  const uint32_t f = GetNode(number).GetForwardLink();
  const uint32_t b = Common::GetBE32(GetNode(number).GetNodeDescriptor() + 4);
  const bool leaf = kind == kLeafNode;
  if (b != 0) {
    NodeBlock& before = GetNode(b);
    if (before.GetForwardLink() != number) ThrowContentCorrupted();
    Common::PutBE32(before.GetNodeDescriptor(), f);
    before.SetModified(true);
    GetNodeDescription(b).fLink = f;
  } else if (f != 0 && leaf) {
    if (FirstLeafNode() != number) ThrowContentCorrupted();
    SetFirstLeafNode(f);
  }
  if (f != 0) {
    NodeBlock& after = GetNode(f);
    if (Common::GetBE32(after.GetNodeDescriptor() + 4) != number) ThrowContentCorrupted();
    Common::PutBE32(after.GetNodeDescriptor() + 4, b);
    after.SetModified(true);
    GetNodeDescription(f).bLink = b;
  } else if (b != 0 && leaf) {
    if (LastLeafNode() != number) ThrowContentCorrupted();
    SetLastLeafNode(b);
  } else if (b == 0 && leaf) {
    if (FirstLeafNode() != LastLeafNode()) ThrowContentCorrupted();
    SetFirstLeafNode(0);
    SetLastLeafNode(0);
  }
  // The count and the map bit change only after the links have passed their checks.
  SetFreeNodes(FreeNodes() + 1);
  map_.Set(number, false);
  mapModified_ = true;
  // Fetched again, since the neighbours were brought in meanwhile. The zeroed bytes are marked
  // modified, and the description is dropped so that the old kind and links do not answer for this
  // number later.
  NodeBlock& node = GetNode(number);
  std::memset(node.GetBuffer(), 0, nodeSize_);
  node.SetModified(true);
  node.SetDescription(nullptr);
}

}  // namespace hfsplus
}  // namespace resizer
