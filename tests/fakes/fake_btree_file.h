#pragma once
// Replaced by the B-tree special files (SpecialFileWithBTree and its catalog,
// extents overflow and attributes trees) once they exist.
//
// A B-tree file held in memory: nodes read from and written to a byte
// vector, the file grown by a fixed clump, and the key-dependent operations
// over a key order given as a function. Fixed-size keys update parent keys
// in place; keys of varying size replace the parent record through the
// tree's queues.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree.h"

namespace TestFakes {

using resizer::hfsplus::BTree;
using resizer::hfsplus::KeyAndNodeIndexRecord;
using resizer::hfsplus::NodeBlock;
using resizer::hfsplus::PointerAndLength;
using resizer::hfsplus::RecordBufferArray;
using resizer::hfsplus::RecordPosition;
using resizer::hfsplus::SpecialFileWithBTreeNodeDescription;
using resizer::hfsplus::TemplatePtr;

using KeyCompare = int (*)(const uint8_t*, const uint8_t*);

struct FakeTreeShape {
  uint16_t nodeSize = 512;
  uint32_t totalNodes = 8;
  // Bytes of the header's map record; 0 for all the header node leaves.
  uint32_t headerMapBytes = 0;
  uint32_t maxKeySize = 12;
  uint32_t maxDataSize = 64;
};

// An empty tree file: the header node and nothing else in use.
inline std::vector<uint8_t> MakeEmptyTreeFile(const FakeTreeShape& shape) {
  std::vector<uint8_t> file(static_cast<size_t>(shape.nodeSize) * shape.totalNodes, 0);
  uint8_t* h = file.data();
  const uint32_t fullMap = shape.nodeSize - 256u;
  const uint32_t mapBytes = shape.headerMapBytes == 0 ? fullMap : shape.headerMapBytes;
  h[8] = 1;
  Common::PutBE16(h + 10, 3);
  const uint32_t n = shape.nodeSize;
  Common::PutBE16(h + n - 2, 14);
  Common::PutBE16(h + n - 4, 14 + 106);
  Common::PutBE16(h + n - 6, 14 + 106 + 128);
  Common::PutBE16(h + n - 8, static_cast<uint16_t>(14 + 106 + 128 + mapBytes));
  uint8_t* r = h + 14;
  Common::PutBE16(r + 18, shape.nodeSize);
  Common::PutBE16(r + 20, static_cast<uint16_t>(shape.maxKeySize - 2));
  Common::PutBE32(r + 22, shape.totalNodes);
  Common::PutBE32(r + 26, shape.totalNodes - 1);
  h[14 + 106 + 128] = 0x80;  // node 0 in use
  return file;
}

class FakeBTreeFile : public BTree {
 public:
  FakeBTreeFile(std::vector<uint8_t> file, const FakeTreeShape& shape, KeyCompare compare, bool fixedKeys,
                uint32_t clumpNodes = 8, uint32_t maxNodes = 0xFFFFFFFFu)
      : BTree(shape.nodeSize, 8, shape.maxKeySize, shape.maxDataSize),
        file_(std::move(file)),
        compare_(compare),
        fixedKeys_(fixedKeys),
        clumpNodes_(clumpNodes),
        maxNodes_(maxNodes),
        maxRecord_(resizer::hfsplus::RecordSize(shape.maxKeySize, shape.maxDataSize)) {
    MakeHeaderNode();
    LoadNode(0, headerNode_);
    if (!headerNode_.Get().IsWellFormed()) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    uint32_t total = TotalNodes();
    const uint32_t held = static_cast<uint32_t>(file_.size() / nodeSize_);
    if (total > held || total == 0) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    SetNodeCount(total);
    cache_.Initialize(total);
    for (uint32_t i = 1; i < total; ++i) cache_.GetNodeEntry(i).Reset(new NodeBlock(nodeSize_));
    ReadMap();
  }

  // Called with every node written, before its bytes reach the file.
  std::function<void(uint32_t, const uint8_t*)> onWrite;
  uint32_t reads = 0;
  uint32_t writes = 0;
  const std::vector<uint8_t>& File() const { return file_; }

  void LoadNode(uint32_t number, TemplatePtr<NodeBlock>& holder) override {
    if (holder.IsEmpty()) resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Node object is not constructed");
    const uint64_t at = static_cast<uint64_t>(number) * nodeSize_;
    if (at + nodeSize_ > file_.size()) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    NodeBlock& node = holder.Get();
    std::memcpy(node.GetBuffer(), file_.data() + at, nodeSize_);
    node.SetLoaded(true);
    ++reads;
    if (number == 0) return;
    if (!node.IsWellFormed()) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    if (!node.HasDescription()) {
      GetNodeDescription(number);
      Describe(node);
    }
  }

  void Grow() override {
    const uint32_t added = clumpNodes_;
    if (nodeCount_ + static_cast<uint64_t>(added) > maxNodes_)
      resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
    cache_.Enlarge(nodeCount_ + added);
    for (uint32_t i = nodeCount_; i < nodeCount_ + added; ++i) cache_.GetNodeEntry(i).Reset(new NodeBlock(nodeSize_));
    file_.resize(static_cast<size_t>(nodeCount_ + added) * nodeSize_, 0);
    SetTotalNodes(TotalNodes() + added);
    SetFreeNodes(FreeNodes() + added);
    SetNodeCount(nodeCount_ + added);
  }

  void Commit() override {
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
      const uint32_t size = header.GetRecordSize(2);
      placed = PlaceMap(header.GetRecord(2), size, bits, 0);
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
        if (static_cast<int8_t>(node.GetNodeDescriptor()[8]) != resizer::hfsplus::kMapNode)
          resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
        placed += PlaceMap(node.GetRecord(0), node.GetRecordSize(0), bits, placed);
        Write(m, node);
      }
      mapModified_ = false;
    }
  }

  RecordPosition FindRecordPosition(const uint8_t* key, uint32_t keySize, uint32_t level) override {
    if (level < 1) ThrowLevel();
    if (keySize < Common::GetBE16(key) + 2u) resizer::hfsplus::ThrowNoFreeSpace();
    RecordPosition none;
    if (level > TreeDepth() || RootNode() == 0) return none;
    uint32_t node = FirstNodeAtLevel(level);
    for (uint32_t steps = 0; node != 0; ++steps) {
      if (steps > nodeCount_) ThrowCorrupted();
      SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(node);
      const uint32_t count = GetNode(node).GetRecordsCount();
      if (count == 0) {
        if (d.fLink == 0) return RecordPosition(node, 0);
        node = d.fLink;
        continue;
      }
      const int low = compare_(key, d.keyLimits.lower.Bytes());
      if (low <= 0) return RecordPosition(node, 0);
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

  bool IsEndPosition(const RecordPosition& position, uint32_t level) override {
    if (level < 1) ThrowLevel();
    if (level > TreeDepth() || position.IsEmpty()) return true;
    return position.index == GetNode(position.node).GetRecordsCount();
  }

  void RefreshNodeDescription(uint32_t number) override {
    GetNodeDescription(number);
    Describe(GetNode(number));
  }

  bool RootHasForwardLink() override { return GetNodeDescription(RootNode()).fLink != 0; }
  bool IsRootLevelSplit() override { return TreeDepth() != 0 && RootHasForwardLink(); }

  void AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) override {
    uint32_t child = firstChild;
    for (uint32_t steps = 0; child != 0; ++steps) {
      if (steps > nodeCount_) ThrowCorrupted();
      SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(child);
      const uint32_t keySize = d.keyLimits.lower.KeySize();
      const uint32_t size = ((keySize + 1) & ~1u) + 4;
      queue.Append(nullptr, static_cast<uint16_t>(size));
      PointerAndLength record = queue.Get(static_cast<uint16_t>(queue.Count() - 1));
      std::memcpy(record.pointer, d.keyLimits.lower.Bytes(), keySize);
      Common::PutBE32(record.pointer + ((keySize + 1) & ~1u), child);
      const uint32_t next = d.fLink;
      GetNode(parent).AppendRecords(queue);
      if (queue.Count() != 0) {
        while (queue.Count() != 0) queue.Remove(0);
        resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot add record into BTree");
      }
      child = next;
    }
    RefreshNodeDescription(parent);
  }

  uint32_t LastNodeAtLevel(uint32_t level) override {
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

  void UpdateParentKeys(uint32_t node, uint32_t level, const uint8_t* oldKey, uint32_t keySize) override {
    if (oldKey == nullptr) resizer::hfsplus::ThrowNullPointer();
    if (level < 1) ThrowLevel();
    if (keySize < Common::GetBE16(oldKey) + 2u)
      resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
    uint8_t old[resizer::hfsplus::kKeyBufferBytes];
    std::memcpy(old, oldKey, keySize);
    uint32_t l = level;
    while (l < TreeDepth()) {
      ++l;
      const RecordPosition p = FindRecordPosition(old, keySize, l);
      if (p.IsEmpty() || IsEndPosition(p, l)) ThrowCorrupted();
      uint8_t first[resizer::hfsplus::kKeyBufferBytes];
      const uint32_t firstSize = FirstKeySize(node);
      std::memcpy(first, FirstKey(node), firstSize);
      if (fixedKeys_) {
        std::memcpy(GetNode(p.node).GetRecord(static_cast<uint16_t>(p.index)), first, firstSize);
        GetNode(p.node).SetModified(true);
        RefreshNodeDescription(p.node);
      } else {
        while (queues_.LevelCount() <= l) queues_.AddLevel();
        RecordBufferArray& queue = queues_.Level(l);
        if (queue.Count() != 0) ThrowLevel();
        NodeBlock& parent = GetNode(p.node);
        const uint8_t* record = parent.GetRecord(static_cast<uint16_t>(p.index));
        const uint32_t oldSize = Common::GetBE16(record) + 2u;
        const uint32_t child = Common::GetBE32(record + ((oldSize + 1) & ~1u));
        const bool wasLast = p.index + 1 == parent.GetRecordsCount();
        parent.RemoveRecord(p.index);
        const uint32_t size = ((firstSize + 1) & ~1u) + 4;
        queue.Append(nullptr, static_cast<uint16_t>(size));
        PointerAndLength made = queue.Get(0);
        std::memcpy(made.pointer, first, firstSize);
        Common::PutBE32(made.pointer + ((firstSize + 1) & ~1u), child);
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

  bool IsNodeFull(uint32_t number) override {
    NodeBlock& node = GetNode(number);
    const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
    if (kind != resizer::hfsplus::kLeafNode && kind != resizer::hfsplus::kIndexNode) return true;
    return node.GetFreeSpace() < maxRecord_ + 2;
  }

  const uint8_t* FirstKey(uint32_t number) override { return GetNode(number).GetRecord(0); }
  uint32_t FirstKeySize(uint32_t number) override { return Common::GetBE16(GetNode(number).GetRecord(0)) + 2u; }

 private:
  [[noreturn]] static void ThrowLevel() {
    resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level");
  }
  [[noreturn]] static void ThrowCorrupted() {
    resizer::ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
  }
  uint32_t Child(uint32_t number) const {
    if (number == 0 || number >= nodeCount_) ThrowCorrupted();
    return number;
  }
  uint32_t FirstNodeAtLevel(uint32_t level) {
    uint32_t node = RootNode();
    for (uint32_t l = TreeDepth(); l > level; --l) node = Child(GetNodeDescription(node).keyLimits.lower.nodeIndex);
    return node;
  }
  // Key limits from the node's first and last records.
  void Describe(NodeBlock& node) {
    SpecialFileWithBTreeNodeDescription& d = node.GetDescription();
    const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
    const uint16_t count = node.GetRecordsCount();
    if (count == 0 || (kind != resizer::hfsplus::kLeafNode && kind != resizer::hfsplus::kIndexNode)) {
      d.keyLimits.lower = KeyAndNodeIndexRecord();
      d.keyLimits.upper = KeyAndNodeIndexRecord();
      return;
    }
    auto limit = [&](uint16_t i) {
      const uint8_t* record = node.GetRecord(i);
      uint32_t child = KeyAndNodeIndexRecord::kNoNode;
      if (kind == resizer::hfsplus::kIndexNode) {
        const uint32_t keySize = Common::GetBE16(record) + 2u;
        child = Common::GetBE32(record + ((keySize + 1) & ~1u));
      }
      return KeyAndNodeIndexRecord(record, child);
    };
    d.keyLimits.lower = limit(0);
    d.keyLimits.upper = limit(static_cast<uint16_t>(count - 1));
  }
  uint32_t PlaceMap(uint8_t* record, uint32_t size, const uint8_t* bits, uint32_t from) {
    const uint32_t available = map_.Bits().BitCount() / 8;
    for (uint32_t i = 0; i < size; ++i) {
      uint8_t value = from + i < available ? bits[from + i] : 0;
      uint8_t reversed = 0;
      for (int b = 0; b < 8; ++b)
        if (value & (1u << b)) reversed |= static_cast<uint8_t>(0x80u >> b);
      record[i] = reversed;
    }
    return size;
  }
  void Write(uint32_t number, NodeBlock& node) {
    if (onWrite) onWrite(number, node.GetBuffer());
    std::memcpy(file_.data() + static_cast<size_t>(number) * nodeSize_, node.GetBuffer(), nodeSize_);
    node.SetModified(false);
    ++writes;
  }

  std::vector<uint8_t> file_;
  KeyCompare compare_;
  bool fixedKeys_;
  uint32_t clumpNodes_;
  uint32_t maxNodes_;
  uint32_t maxRecord_;
  bool committing_ = false;
};

}  // namespace TestFakes
