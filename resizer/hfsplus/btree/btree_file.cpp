#include "resizer/hfsplus/btree/btree_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/detail/bit_order.h"

namespace resizer {
namespace hfsplus {

namespace {

[[noreturn]] void ThrowLevel() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level"); }
[[noreturn]] void ThrowCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
}
[[noreturn]] void ThrowInvalidKey() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key"); }

uint32_t EvenUp(uint32_t size) { return (size + 1u) & ~1u; }
uint32_t KeySizeOf(const uint8_t* key) { return Common::GetBE16(key) + 2u; }
int8_t KindOf(NodeBlock& node) { return static_cast<int8_t>(node.GetNodeDescriptor()[8]); }

// The child number of an index record: the u32 after its key.
uint32_t ChildOf(const uint8_t* record) { return Common::GetBE32(record + EvenUp(KeySizeOf(record))); }

}  // namespace

BTreeFile::BTreeFile(uint16_t nodeSize, uint8_t slotCount, uint32_t maxKeySize, uint32_t maxDataSize,
                     KeyCompare compare, bool fixedKeys)
    : BTree(nodeSize, slotCount, maxKeySize, maxDataSize), compare_(compare), fixedKeys_(fixedKeys) {}

void BTreeFile::OpenNodes(uint32_t fileNodes) {
  if (nodeSize_ < 512 || (nodeSize_ & (nodeSize_ - 1)) != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  try {
    MakeHeaderNode();
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  LoadNode(0, headerNode_);
  if (!headerNode_.Get().IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  // A header claiming nodes its file does not hold would send reads past
  // the file's end.
  const uint32_t total = TotalNodes();
  if (total == 0 || total > fileNodes || Common::GetBE16(HeaderRecord() + header_record::kNodeSize) != nodeSize_)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  SetNodeCount(total);
  try {
    cache_.Initialize(total);
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  MakeNodeObjects(1, total);
}

void BTreeFile::ReserveNodes(uint32_t nodes) {
  const uint64_t end = static_cast<uint64_t>(nodeCount_) + nodes;
  if (end > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
  if (cache_.NodeCount() < end) {
    try {
      cache_.Enlarge(static_cast<uint32_t>(end));
    } catch (const std::bad_alloc&) {
      throw NotEnoughMemory(COMMON_LINE_TAG);
    }
  }
  MakeNodeObjects(nodeCount_, static_cast<uint32_t>(end));
}

void BTreeFile::MakeNodeObjects(uint32_t from, uint32_t to) {
  try {
    for (uint32_t n = from; n < to; ++n) {
      TemplatePtr<NodeBlock>& holder = cache_.GetNodeEntry(n);
      if (holder.IsEmpty()) holder.Reset(new NodeBlock(nodeSize_));
    }
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
}

void BTreeFile::AddNodes(uint32_t nodes) {
  ReserveNodes(nodes);
  SetTotalNodes(TotalNodes() + nodes);
  SetFreeNodes(FreeNodes() + nodes);
  SetNodeCount(nodeCount_ + nodes);
}

void BTreeFile::LoadNode(uint32_t number, TemplatePtr<NodeBlock>& holder) {
  if (holder.IsEmpty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Node object is not constructed");
  NodeBlock& node = holder.Get();
  ReadNodeBytes(number, node.GetBuffer());
  node.SetLoaded(true);
  if (number == 0) return;
  // Keys and records are read out of the node: only from one laid out right.
  if (!node.IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (node.HasDescription()) return;
  DescribeFromDescriptor(node, number);
  const int8_t kind = KindOf(node);
  if ((kind == kIndexNode || kind == kLeafNode) && node.GetRecordsCount() != 0) DescribeNode(node);
}

void BTreeFile::Commit() {
  if (!cache_.HasNodes() || headerNode_.IsEmpty()) return;
  // An eviction while the map nodes are written finds nothing else left
  // modified.
  if (committing_) return;
  committing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{committing_};
  NodeBlock& header = headerNode_.Get();
  uint32_t placed = 0;
  if (mapModified_) {
    PlaceMap(header, header.GetRecord(2), header.GetRecordSize(2), placed);
    if (map_.RecordCount() == 1) mapModified_ = false;
  }
  if (header.IsModified()) Write(0, header);
  for (uint8_t slot = 0; slot < cache_.GetUsedSlots(); ++slot) {
    uint32_t number = 0;
    NodeBlock& node = cache_.GetNodeBySlot(slot, number);
    if (node.IsModified()) Write(number, node);
  }
  if (!mapModified_) return;
  for (uint32_t k = 1; k < map_.RecordCount(); ++k) {
    const uint32_t m = map_.MapNode(k);
    NodeBlock& node = GetNode(m);
    if (KindOf(node) != kMapNode) ThrowCorrupted();
    PlaceMap(node, node.GetRecord(0), node.GetRecordSize(0), placed);
    Write(m, node);
  }
  mapModified_ = false;
}

// Down by the index keys to the node of the level that covers the key,
// then along the level as far as the key goes: a node whose index record
// is still to come lies to the right of the one the index names.
RecordPosition BTreeFile::FindRecordPosition(const uint8_t* key, uint32_t keySize, uint32_t level) {
  if (level < 1) ThrowLevel();
  if (key == nullptr) ThrowNullPointer();
  if (keySize < KeySizeOf(key)) ThrowNoFreeSpace();
  const KeyCopy k(key, keySize);
  const uint32_t depth = TreeDepth();
  if (level > depth || RootNode() == 0) return RecordPosition();
  uint32_t node = Child(RootNode());
  for (uint32_t l = depth; l > level; --l) {
    NodeBlock& index = GetNode(node);
    const uint32_t count = index.GetRecordsCount();
    if (KindOf(index) != kIndexNode || count == 0) ThrowCorrupted();
    // The last record whose key is not above the one searched.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (compare_(index.GetRecord(static_cast<uint16_t>(mid)), k.bytes) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    node = Child(ChildOf(index.GetRecord(static_cast<uint16_t>(lo == 0 ? 0 : lo - 1))));
  }
  const int8_t kind = level == 1 ? kLeafNode : kIndexNode;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > nodeCount_) ThrowCorrupted();
    NodeBlock& n = GetNode(node);
    if (KindOf(n) != kind) ThrowCorrupted();
    const uint32_t count = n.GetRecordsCount();
    // The node is in: its description comes without another load.
    const uint32_t next = GetNodeDescription(node).fLink;
    // The first record whose key is not below the one searched.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (compare_(n.GetRecord(static_cast<uint16_t>(mid)), k.bytes) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < count || next == 0) return RecordPosition(node, lo);
    node = Child(next);
  }
}

bool BTreeFile::IsEndPosition(const RecordPosition& position, uint32_t level) {
  if (level < 1) ThrowLevel();
  if (level > TreeDepth() || position.IsEmpty()) return true;
  return position.index == GetNode(position.node).GetRecordsCount();
}

void BTreeFile::RefreshNodeDescription(uint32_t number) {
  GetNodeDescription(number);
  DescribeNode(GetNode(number));
}

bool BTreeFile::RootHasForwardLink() { return GetNodeDescription(RootNode()).fLink != 0; }
bool BTreeFile::IsRootLevelSplit() { return TreeDepth() != 0 && RootHasForwardLink(); }

void BTreeFile::AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) {
  uint32_t child = firstChild;
  // A chain longer than the tree has nodes loops.
  for (uint32_t steps = 0; child != 0; ++steps) {
    if (steps > nodeCount_) ThrowCorrupted();
    SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(child);
    const uint32_t keySize = d.keyLimits.lower.KeySize();
    const uint32_t size = EvenUp(keySize) + 4;
    if (keySize > kKeyBufferBytes || size > 0xFFFF) ThrowNoFreeSpace();
    queue.Append(nullptr, static_cast<uint16_t>(size));
    const PointerAndLength record = queue.Get(static_cast<uint16_t>(queue.Count() - 1));
    if (record.length < size) ThrowNoFreeSpace();
    std::memset(record.pointer, 0, size);
    std::memcpy(record.pointer, d.keyLimits.lower.Bytes(), keySize);
    Common::PutBE32(record.pointer + EvenUp(keySize), child);
    const uint32_t next = d.fLink;
    GetNode(parent).AppendRecords(queue);
    if (queue.Count() != 0) {
      while (queue.Count() != 0) queue.Remove(0);
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot add record into BTree");
    }
    child = next;
  }
  RefreshNodeDescription(parent);
}

uint32_t BTreeFile::LastNodeAtLevel(uint32_t level) {
  if (level < 1) ThrowLevel();
  const uint32_t depth = TreeDepth();
  uint32_t node = RootNode();
  // An empty tree has a first leaf to come and no level above it.
  if (node == 0) {
    if (level == 1) return 0;
    ThrowLevel();
  }
  if (level > depth) return node;
  for (uint32_t l = depth; l > level; --l) node = Child(GetNodeDescription(node).keyLimits.upper.nodeIndex);
  return node;
}

void BTreeFile::UpdateParentKeys(uint32_t node, uint32_t level, const uint8_t* oldKey, uint32_t keySize) {
  if (oldKey == nullptr) ThrowNullPointer();
  if (level < 1) ThrowLevel();
  if (keySize < KeySizeOf(oldKey)) ThrowInvalidKey();
  const KeyCopy old(oldKey, keySize);
  const uint32_t depth = TreeDepth();
  for (uint32_t l = level; l < TreeDepth();) {
    ++l;
    const RecordPosition p = FindRecordPosition(old.bytes, old.size, l);
    if (p.IsEmpty() || IsEndPosition(p, l)) ThrowCorrupted();
    if (compare_(GetNode(p.node).GetRecord(static_cast<uint16_t>(p.index)), old.bytes) != 0) {
      // A root that a longer key split off took its records from the level
      // below as it is now: no old key is left above.
      if (l > depth) return;
      ThrowCorrupted();
    }
    const KeyCopy first(FirstKey(node), FirstKeySize(node));
    if (fixedKeys_)
      ReplaceParentKey(p, first.bytes, first.size);
    else
      ReplaceParentRecord(p, l, first.bytes, first.size);
    if (p.index != 0) return;
    node = p.node;
  }
}

void BTreeFile::ReplaceParentKey(const RecordPosition& p, const uint8_t* key, uint32_t keySize) {
  NodeBlock& parent = GetNode(p.node);
  uint8_t* record = parent.GetRecord(static_cast<uint16_t>(p.index));
  if (KeySizeOf(record) != keySize) ThrowInvalidKey();
  std::memcpy(record, key, keySize);
  parent.SetModified(true);
  RefreshNodeDescription(p.node);
}

// The parent record found by the old key gives way to one of the node's
// new first key and the same child.
void BTreeFile::ReplaceParentRecord(const RecordPosition& p, uint32_t level, const uint8_t* key, uint32_t keySize) {
  while (queues_.LevelCount() <= level) queues_.AddLevel();
  RecordBufferArray& queue = queues_.Level(level);
  if (queue.Count() != 0) ThrowLevel();
  NodeBlock& parent = GetNode(p.node);
  const uint32_t child = ChildOf(parent.GetRecord(static_cast<uint16_t>(p.index)));
  const bool wasLast = p.index + 1 == parent.GetRecordsCount();
  parent.RemoveRecord(p.index);
  const uint32_t size = EvenUp(keySize) + 4;
  queue.Append(nullptr, static_cast<uint16_t>(size));
  const PointerAndLength made = queue.Get(0);
  std::memset(made.pointer, 0, size);
  std::memcpy(made.pointer, key, keySize);
  Common::PutBE32(made.pointer + EvenUp(keySize), child);
  try {
    NodeBlock& target = GetNode(p.node);
    if (wasLast || p.index >= target.GetRecordsCount()) {
      target.AppendRecords(queue);
    } else if (target.CanInsertAt(p.index, size)) {
      target.InsertRecordsAt(p.index, queue);
    } else {
      // No tail the node gives up makes room for the longer record: it goes
      // on with the whole tail behind it to the nodes after this one, so the
      // level keeps its order.
      while (target.GetRecordsCount() > p.index) {
        const uint16_t i = static_cast<uint16_t>(p.index);
        queue.Append(target.GetRecord(i), target.GetRecordSize(i));
        target.RemoveRecord(i);
      }
    }
    target.SetModified(true);
    RefreshNodeDescription(p.node);
    if (queue.Count() != 0) PlaceOverflow(level, p.node);
  } catch (...) {
    while (queue.Count() != 0) queue.Remove(0);
    throw;
  }
}

const uint8_t* BTreeFile::FirstKey(uint32_t number) { return GetNode(number).GetRecord(0); }
uint32_t BTreeFile::FirstKeySize(uint32_t number) { return KeySizeOf(GetNode(number).GetRecord(0)); }

uint32_t BTreeFile::Child(uint32_t number) const {
  if (number == 0 || number >= nodeCount_) ThrowCorrupted();
  return number;
}

void BTreeFile::DescribeNode(NodeBlock& node) {
  SpecialFileWithBTreeNodeDescription& d = node.GetDescription();
  const int8_t kind = KindOf(node);
  const uint16_t count = node.GetRecordsCount();
  if (count == 0 || (kind != kLeafNode && kind != kIndexNode)) {
    d.keyLimits.lower = KeyAndNodeIndexRecord();
    d.keyLimits.upper = KeyAndNodeIndexRecord();
    return;
  }
  auto limit = [&](uint16_t i) {
    const uint8_t* record = node.GetRecord(i);
    return KeyAndNodeIndexRecord(record, kind == kIndexNode ? ChildOf(record) : KeyAndNodeIndexRecord::kNoNode);
  };
  d.keyLimits.lower = limit(0);
  d.keyLimits.upper = limit(static_cast<uint16_t>(count - 1));
}

// The in-memory map numbers bits from the least significant one, the disk
// from the most significant one.
void BTreeFile::PlaceMap(NodeBlock& node, uint8_t* record, uint32_t size, uint32_t& placed) {
  const uint32_t available = map_.Bits().BitCount() / 8;
  const uint32_t copied = placed < available ? std::min(size, available - placed) : 0;
  if (copied != 0) std::memcpy(record, map_.Bits().Bytes() + placed, copied);
  std::memset(record + copied, 0, size - copied);
  ReverseBitOrder(record, size);
  placed += size;
  node.SetModified(true);
}

void BTreeFile::Write(uint32_t number, NodeBlock& node) {
  WriteNodeBytes(number, node.GetBuffer());
  node.SetModified(false);
}

}  // namespace hfsplus
}  // namespace resizer
