#include "resizer/hfsplus/btree/btree_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

uint32_t EvenUp(uint32_t size) { return (size + 1u) & ~1u; }

// The child number of an index record: the u32 after its key.
uint32_t ChildOf(const uint8_t* record) { return Common::GetBE32(record + EvenUp(Common::GetBE16(record) + 2u)); }

}  // namespace

BTreeFile::BTreeFile(uint16_t nodeSize, uint8_t slotCount, uint32_t maxKeySize, uint32_t maxDataSize,
                     KeyCompare compare, bool fixedKeys)
    : BTree(nodeSize, slotCount, maxKeySize, maxDataSize), compare_(compare), fixedKeys_(fixedKeys) {}

void BTreeFile::Open(uint32_t fileNodes) {
  MakeHeaderNode();
  LoadNode(0, headerNode_);
  if (!headerNode_.Get().IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t total = TotalNodes();
  if (total == 0 || total > fileNodes) throw InvalidFileSystem(COMMON_LINE_TAG);
  SetNodeCount(total);
  cache_.Initialize(total);
  for (uint32_t i = 1; i < total; ++i) cache_.GetNodeEntry(i).Reset(new NodeBlock(nodeSize_));
  ReadMap();
}

void BTreeFile::AddNodes(uint32_t nodes) {
  cache_.Enlarge(nodeCount_ + nodes);
  for (uint32_t i = nodeCount_; i < nodeCount_ + nodes; ++i) cache_.GetNodeEntry(i).Reset(new NodeBlock(nodeSize_));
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
  if (!node.IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (!node.HasDescription()) {
    GetNodeDescription(number);
    Describe(node);
  }
}

void BTreeFile::Commit() {
  // An eviction inside this commit finds no modified node left.
  if (committing_) return;
  committing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{committing_};
  const uint8_t* bits = map_.Bits().Bytes();
  uint32_t placed = 0;
  if (mapModified_) {
    NodeBlock& header = headerNode_.Get();
    placed = PlaceMap(header.GetRecord(2), header.GetRecordSize(2), bits, 0);
    header.SetModified(true);
    if (map_.RecordCount() == 1) mapModified_ = false;
  }
  if (headerNode_.Get().IsModified()) Write(0, headerNode_.Get());
  for (uint8_t slot = 0; slot < cache_.GetUsedSlots(); ++slot) {
    uint32_t number = 0;
    NodeBlock& node = cache_.GetNodeBySlot(slot, number);
    if (node.IsModified()) Write(number, node);
  }
  if (mapModified_) {
    for (uint32_t k = 1; k < map_.RecordCount(); ++k) {
      const uint32_t m = map_.MapNode(k);
      NodeBlock& node = GetNode(m);
      if (static_cast<int8_t>(node.GetNodeDescriptor()[8]) != kMapNode) ThrowCorrupted();
      placed += PlaceMap(node.GetRecord(0), node.GetRecordSize(0), bits, placed);
      Write(m, node);
    }
    mapModified_ = false;
  }
}

// Down by the index keys to the node of the level that covers the key,
// then along the level as far as the key goes.
RecordPosition BTreeFile::FindRecordPosition(const uint8_t* key, uint32_t keySize, uint32_t level) {
  if (level < 1) ThrowLevel();
  if (keySize < Common::GetBE16(key) + 2u) ThrowNoFreeSpace();
  RecordPosition none;
  if (level > TreeDepth() || RootNode() == 0) return none;
  uint32_t node = RootNode();
  for (uint32_t l = TreeDepth(); l > level; --l) {
    NodeBlock& index = GetNode(node);
    if (static_cast<int8_t>(index.GetNodeDescriptor()[8]) != kIndexNode) ThrowCorrupted();
    const uint16_t count = index.GetRecordsCount();
    if (count == 0) ThrowCorrupted();
    uint16_t chosen = 0;
    for (uint16_t i = 1; i < count && compare_(index.GetRecord(i), key) <= 0; ++i) chosen = i;
    node = Child(ChildOf(index.GetRecord(chosen)));
  }
  for (uint32_t steps = 0; node != 0; ++steps) {
    if (steps > nodeCount_) ThrowCorrupted();
    SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(node);
    const uint32_t count = GetNode(node).GetRecordsCount();
    if (count == 0) {
      if (d.fLink == 0) return RecordPosition(node, 0);
      node = d.fLink;
      continue;
    }
    if (compare_(key, d.keyLimits.lower.Bytes()) <= 0) return RecordPosition(node, 0);
    const int high = compare_(key, d.keyLimits.upper.Bytes());
    if (high < 0) {
      for (uint32_t i = 1; i < count; ++i)
        if (compare_(GetNode(node).GetRecord(static_cast<uint16_t>(i)), key) >= 0) return RecordPosition(node, i);
      return RecordPosition(node, count - 1);
    }
    if (high == 0) return RecordPosition(node, count - 1);
    if (d.fLink == 0) return RecordPosition(node, count);
    node = d.fLink;
  }
  return none;
}

bool BTreeFile::IsEndPosition(const RecordPosition& position, uint32_t level) {
  if (level < 1) ThrowLevel();
  if (level > TreeDepth() || position.IsEmpty()) return true;
  return position.index == GetNode(position.node).GetRecordsCount();
}

void BTreeFile::RefreshNodeDescription(uint32_t number) {
  GetNodeDescription(number);
  Describe(GetNode(number));
}

bool BTreeFile::RootHasForwardLink() { return GetNodeDescription(RootNode()).fLink != 0; }
bool BTreeFile::IsRootLevelSplit() { return TreeDepth() != 0 && RootHasForwardLink(); }

void BTreeFile::AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) {
  uint32_t child = firstChild;
  for (uint32_t steps = 0; child != 0; ++steps) {
    if (steps > nodeCount_) ThrowCorrupted();
    SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(child);
    const uint32_t keySize = d.keyLimits.lower.KeySize();
    queue.Append(nullptr, static_cast<uint16_t>(EvenUp(keySize) + 4));
    const PointerAndLength record = queue.Get(static_cast<uint16_t>(queue.Count() - 1));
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
  if (level > depth) return RootNode();
  if (RootNode() == 0) {
    if (level == 1) return 0;
    ThrowLevel();
  }
  uint32_t node = RootNode();
  for (uint32_t l = depth; l > level; --l) node = Child(GetNodeDescription(node).keyLimits.upper.nodeIndex);
  return node;
}

void BTreeFile::UpdateParentKeys(uint32_t node, uint32_t level, const uint8_t* oldKey, uint32_t keySize) {
  if (oldKey == nullptr) ThrowNullPointer();
  if (level < 1) ThrowLevel();
  if (keySize < Common::GetBE16(oldKey) + 2u || keySize > kKeyBufferBytes)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  uint8_t old[kKeyBufferBytes];
  std::memcpy(old, oldKey, keySize);
  uint32_t l = level;
  while (l < TreeDepth()) {
    ++l;
    const RecordPosition p = FindRecordPosition(old, keySize, l);
    if (p.IsEmpty() || IsEndPosition(p, l)) ThrowCorrupted();
    uint8_t first[kKeyBufferBytes];
    const uint32_t firstSize = FirstKeySize(node);
    if (firstSize > sizeof first) ThrowCorrupted();
    std::memcpy(first, FirstKey(node), firstSize);
    if (fixedKeys_) {
      std::memcpy(GetNode(p.node).GetRecord(static_cast<uint16_t>(p.index)), first, firstSize);
      GetNode(p.node).SetModified(true);
      RefreshNodeDescription(p.node);
    } else {
      // The parent record found by the old key gives way to one of the
      // node's new first key and the same child.
      while (queues_.LevelCount() <= l) queues_.AddLevel();
      RecordBufferArray& queue = queues_.Level(l);
      if (queue.Count() != 0) ThrowLevel();
      NodeBlock& parent = GetNode(p.node);
      const uint32_t child = ChildOf(parent.GetRecord(static_cast<uint16_t>(p.index)));
      const bool wasLast = p.index + 1 == parent.GetRecordsCount();
      parent.RemoveRecord(p.index);
      queue.Append(nullptr, static_cast<uint16_t>(EvenUp(firstSize) + 4));
      const PointerAndLength made = queue.Get(0);
      std::memcpy(made.pointer, first, firstSize);
      Common::PutBE32(made.pointer + EvenUp(firstSize), child);
      if (wasLast || p.index >= GetNode(p.node).GetRecordsCount())
        GetNode(p.node).AppendRecords(queue);
      else
        GetNode(p.node).InsertRecordsAt(p.index, queue);
      GetNode(p.node).SetModified(true);
      RefreshNodeDescription(p.node);
      if (queue.Count() != 0) PlaceOverflow(l, p.node);
    }
    if (p.index != 0) return;
    node = p.node;
  }
}

const uint8_t* BTreeFile::FirstKey(uint32_t number) { return GetNode(number).GetRecord(0); }
uint32_t BTreeFile::FirstKeySize(uint32_t number) { return Common::GetBE16(GetNode(number).GetRecord(0)) + 2u; }

uint32_t BTreeFile::Child(uint32_t number) const {
  if (number == 0 || number >= nodeCount_) ThrowCorrupted();
  return number;
}

// Key limits from the node's first and last records.
void BTreeFile::Describe(NodeBlock& node) {
  SpecialFileWithBTreeNodeDescription& d = node.GetDescription();
  const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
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
uint32_t BTreeFile::PlaceMap(uint8_t* record, uint32_t size, const uint8_t* bits, uint32_t from) {
  const uint32_t available = map_.Bits().BitCount() / 8;
  const uint32_t copied = from < available ? std::min(size, available - from) : 0;
  if (copied != 0) std::memcpy(record, bits + from, copied);
  std::memset(record + copied, 0, size - copied);
  ReverseBitOrder(record, size);
  return size;
}

void BTreeFile::Write(uint32_t number, NodeBlock& node) {
  WriteNodeBytes(number, node.GetBuffer());
  node.SetModified(false);
}

}  // namespace hfsplus
}  // namespace resizer
