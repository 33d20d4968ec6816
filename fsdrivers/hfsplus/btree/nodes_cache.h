#pragma once
// The few node buffers a tree keeps, lent to the node objects in use, and
// the record lists that carry records between nodes while they are edited.
#include <cstdint>
#include <memory>
#include <vector>

#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/paged_arrays.h"

namespace hfsplus {

class NodeBlock;

class MemoryBuffer {
 public:
  MemoryBuffer(uint16_t count, uint16_t itemSize);
  uint8_t* GetItem(uint32_t index);
  uint32_t TotalSize() const { return static_cast<uint32_t>(count_) * itemSize_; }

 private:
  uint16_t count_, itemSize_;
  std::unique_ptr<uint8_t[]> data_;
};

struct PointerAndLength {
  uint8_t* pointer;
  uint16_t length;
};

struct PositionAndLength {
  uint16_t buffer;
  uint16_t item;
  uint16_t length;
};

// Records in key order, each in a fixed slot reused once freed.
class RecordBufferArray {
 public:
  RecordBufferArray(uint16_t slotsPerBuffer, uint16_t slotSize);

  // data may be null: a zero-filled record the caller fills.
  void Append(const uint8_t* data, uint16_t length);
  void AppendEmpty(uint16_t length) { Append(nullptr, length); }
  PointerAndLength GetRecord(uint32_t index);
  void RemoveAt(uint32_t index);
  uint32_t GetRecordCount() const { return occupancy_->SetCount(); }
  uint16_t SlotSize() const { return slotSize_; }
  // The bytes all records take in a node with their offset entries.
  uint32_t TotalWithOffsets();

 private:
  uint16_t slotSize_, slotsPerBuffer_;
  ObjectsByPointersHolder<MemoryBuffer, uint16_t> buffers_{1};
  DataPool<PositionAndLength, uint32_t> locators_{8};
  std::unique_ptr<Bitset> occupancy_;
};

// One record list per tree level; level 0 is scratch.
class RecordBufferTree {
 public:
  RecordBufferTree(uint8_t levels, uint16_t slotsPerBuffer, uint16_t slotSize);
  RecordBufferArray& GetLevel(uint32_t level);
  void AddLevel();
  uint32_t LevelCount() const { return levels_.Count(); }

 private:
  uint16_t slotsPerBuffer_, slotSize_;
  ObjectsByPointersHolder<RecordBufferArray, uint8_t> levels_{8};
};

class NodesCache {
 public:
  NodesCache(uint8_t capacity, uint16_t nodeSize);
  ~NodesCache();
  NodesCache(const NodesCache&) = delete;
  NodesCache& operator=(const NodesCache&) = delete;

  // Creates the node table: n empty entries.
  void SetNodeCount(uint32_t n);
  void Grow(uint32_t n);
  uint32_t NodeCount() const { return static_cast<uint32_t>(nodes_.size()); }
  bool HasNodeTable() const { return !nodes_.empty(); }
  std::unique_ptr<NodeBlock>& GetNodeSlot(uint32_t node);
  // The entry, its node holding a buffer; a miss in a full cache reuses the
  // least recent buffer, refused while that node is dirty.
  std::unique_ptr<NodeBlock>& Acquire(uint32_t node);
  bool IsCached(uint32_t node) const;
  bool IsFull() const { return full_; }
  uint32_t GetUsedSlotCount() const;
  // The node of entry i and its number.
  NodeBlock& GetCachedNode(uint32_t i, uint32_t* number);
  uint8_t Capacity() const { return capacity_; }
  uint32_t SlotNode(uint32_t i) const { return slots_.at(i).node; }

 private:
  struct Slot {
    uint32_t node;
    uint8_t buffer;
  };
  void Attach(uint32_t node, uint8_t buffer);

  uint8_t capacity_;
  uint16_t nodeSize_;
  std::vector<std::unique_ptr<NodeBlock>> nodes_;
  std::vector<Slot> slots_;
  std::unique_ptr<MemoryBuffer> store_;
  bool full_ = false;
};

}  // namespace hfsplus
