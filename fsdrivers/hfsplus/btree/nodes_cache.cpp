/*
 * Lends a fixed set of node-sized buffers to node objects and keeps ordered lists of records on
 * their way between nodes. NodesCache holds a table of node objects by number and a short slot
 * list pairing a node number with a buffer; Acquire finds or assigns a slot and reorders the list
 * on hits. SetNodeCount must create the table, and the caller must fill a node's entry, before
 * that node can be acquired. RecordBufferArray keeps record bytes in fixed slots tracked by a
 * bitset, while a separate locator list holds their order.
 */
#include "fsdrivers/hfsplus/btree/nodes_cache.h"

#include <cstring>
#include <new>
#include <utility>

#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/btree/node_block.h"

namespace hfsplus {

namespace {
constexpr uint32_t kFreeSlot = 0xFFFFFFFF;
}

MemoryBuffer::MemoryBuffer(uint16_t count, uint16_t itemSize) : count_(count), itemSize_(itemSize) {
  // The trailing parentheses zero the storage. A zero count or size allocates nothing, and GetItem
  // then refuses every index.
  if (count && itemSize) data_.reset(new (std::nothrow) uint8_t[TotalSize()]());
  if (count && itemSize && !data_) HFSPLUS_NO_MEMORY();
}

uint8_t* MemoryBuffer::GetItem(uint32_t index) {
  if (index >= count_ || !data_) HFSPLUS_NOT_SUPPORTED();
  return data_.get() + index * static_cast<uint32_t>(itemSize_);
}

RecordBufferArray::RecordBufferArray(uint16_t slotsPerBuffer, uint16_t slotSize)
    : slotSize_(slotSize), slotsPerBuffer_(slotsPerBuffer) {
  if (slotsPerBuffer == 0 || slotSize == 0) HFSPLUS_NOT_SUPPORTED();
  buffers_.Append(new MemoryBuffer(slotsPerBuffer, slotSize));
  occupancy_ = std::make_unique<Bitset>(slotsPerBuffer);
}

// Adds the record at the end of the list, whichever slot its bytes land in. Each call sets one
// occupancy bit and adds one locator, and RemoveAt undoes both; GetRecordCount counts the bits, so
// the two must stay in step.
void RecordBufferArray::Append(const uint8_t* data, uint16_t length) {
  if (length > slotSize_) HFSPLUS_NO_MEMORY();
  uint32_t slot = occupancy_->FindFirstClear();
  if (slot == 0xFFFFFFFF) {
    buffers_.Append(new MemoryBuffer(slotsPerBuffer_, slotSize_));
    auto grown = std::make_unique<Bitset>(occupancy_->BitCount() + slotsPerBuffer_);
    // Growth happens only when no slot is clear, so all the old ones are marked as used and the
    // first clear bit falls in the new buffer.
    grown->SetRange(BlockArea(0, occupancy_->BitCount() - 1), true);
    if (occupancy_->BitCount() == 1) grown->SetBit(0, true);
    occupancy_ = std::move(grown);
    slot = occupancy_->FindFirstClear();
    if (slot == 0xFFFFFFFF) HFSPLUS_CORRUPTED();
  }
  // With 4 slots per buffer, slot 6 is item 2 of buffer 1; RemoveAt turns this back into 1 * 4 + 2
  // = 6.
  const uint16_t buffer = static_cast<uint16_t>(slot / slotsPerBuffer_), item = static_cast<uint16_t>(slot % slotsPerBuffer_);
  uint8_t* at = buffers_.Object(buffer).GetItem(item);
  std::memset(at, 0, slotSize_);
  if (data && length) std::memcpy(at, data, length);
  occupancy_->SetBit(slot, true);
  locators_.Append(PositionAndLength{buffer, item, length});
}

PointerAndLength RecordBufferArray::GetRecord(uint32_t index) {
  const PositionAndLength& where = locators_.At(index);
  if (where.buffer >= buffers_.Count()) HFSPLUS_NO_MEMORY();
  return PointerAndLength{buffers_.Object(where.buffer).GetItem(where.item), where.length};
}

void RecordBufferArray::RemoveAt(uint32_t index) {
  // Copied, not referenced, because the locator is removed before its last use below. Pointers got
  // earlier from GetRecord for this entry then show zeroes.
  const PositionAndLength where = locators_.At(index);
  std::memset(buffers_.Object(where.buffer).GetItem(where.item), 0, slotSize_);
  locators_.RemoveAt(index);
  occupancy_->SetBit(static_cast<uint32_t>(where.buffer) * slotsPerBuffer_ + where.item, false);
}

uint32_t RecordBufferArray::TotalWithOffsets() {
  uint32_t total = 0;
  // Two bytes are added per record for its offset entry: records of 20 and 30 bytes make 54.
  for (uint32_t i = 0; i < locators_.Count(); ++i) total += locators_.At(i).length + 2u;
  return total;
}

RecordBufferTree::RecordBufferTree(uint8_t levels, uint16_t slotsPerBuffer, uint16_t slotSize)
    : slotsPerBuffer_(slotsPerBuffer), slotSize_(slotSize) {
  for (uint8_t i = 0; i < levels; ++i) AddLevel();
}

RecordBufferArray& RecordBufferTree::GetLevel(uint32_t level) {
  if (level >= levels_.Count()) HFSPLUS_CORRUPTED();
  return levels_.Object(level);
}

void RecordBufferTree::AddLevel() { levels_.Append(new RecordBufferArray(slotsPerBuffer_, slotSize_)); }

NodesCache::NodesCache(uint8_t capacity, uint16_t nodeSize) : capacity_(capacity), nodeSize_(nodeSize) {
  if (capacity == 0) HFSPLUS_NOT_SUPPORTED();
  store_ = std::make_unique<MemoryBuffer>(capacity, nodeSize);
  // Each buffer number occurs in exactly one slot and moves with it when slots are swapped.
  for (uint8_t i = 0; i < capacity; ++i) slots_.push_back(Slot{kFreeSlot, i});
}

// Members are destroyed in reverse order, so store_ goes before nodes_. A node still attached
// would zero its buffer in its own destructor, after that memory was freed.
NodesCache::~NodesCache() {
  for (auto& node : nodes_)
    if (node) node->DetachBuffer();
}

void NodesCache::SetNodeCount(uint32_t n) {
  // Destroys the old nodes while their buffers still exist, dropping unsaved changes; the slots
  // are reset because their numbers refer to the old table.
  nodes_.clear();
  full_ = false;
  for (uint8_t i = 0; i < capacity_; ++i) slots_[i] = Slot{kFreeSlot, i};
  try {
    nodes_.resize(n);
  } catch (const std::bad_alloc&) {
    HFSPLUS_NO_MEMORY();
  }
}

// Keeps existing nodes and slots, adding empty entries. References returned by GetNodeSlot or
// Acquire point into this vector and may be invalidated.
void NodesCache::Grow(uint32_t n) {
  if (n < nodes_.size()) HFSPLUS_NOT_SUPPORTED();
  try {
    nodes_.resize(n);
  } catch (const std::bad_alloc&) {
    HFSPLUS_NO_MEMORY();
  }
}

std::unique_ptr<NodeBlock>& NodesCache::GetNodeSlot(uint32_t node) {
  if (node >= nodes_.size()) HFSPLUS_NOT_SUPPORTED();
  return nodes_[node];
}

bool NodesCache::IsCached(uint32_t node) const {
  for (const Slot& s : slots_)
    if (s.node == node) return true;
  return false;
}

void NodesCache::Attach(uint32_t node, uint8_t buffer) {
  if (!nodes_[node]) HFSPLUS_CORRUPTED();
  nodes_[node]->AttachBuffer(store_->GetItem(buffer));
}

// After a miss the node has a zeroed buffer and is not valid, so the caller must load or
// initialise it; after a hit its bytes are untouched.
std::unique_ptr<NodeBlock>& NodesCache::Acquire(uint32_t node) {
  if (node >= nodes_.size()) HFSPLUS_NOT_SUPPORTED();
  if (!nodes_[node]) HFSPLUS_CORRUPTED();
  if (!full_) {
    // Filling: a hit moves one place towards the front.
    for (uint32_t i = 0; i + 1 < capacity_; ++i) {
      if (slots_[i].node == node) {
        if (i > 0) std::swap(slots_[i - 1], slots_[i]);
        return nodes_[node];
      }
      // Used slots form an unbroken run from the front, so the first free one proves a miss.
      if (slots_[i].node == kFreeSlot) {
        slots_[i].node = node;
        Attach(node, slots_[i].buffer);
        return nodes_[node];
      }
    }
    // The last slot is handled apart from the loop because taking it ends the filling phase; with
    // a capacity of 1 the loop does not run at all.
    Slot& last = slots_[capacity_ - 1u];
    if (last.node == node) return nodes_[node];
    if (last.node != kFreeSlot) HFSPLUS_CORRUPTED();
    last.node = node;
    Attach(node, last.buffer);
    full_ = true;
    return nodes_[node];
  }
  // Full: a hit moves one place towards the back; entry 0 is the victim.
  if (slots_[capacity_ - 1u].node == node) return nodes_[node];
  // With slots 5, 6, 7 a hit on 5 gives 6, 5, 7, and a miss on 9 then replaces 6. Node 9 stays in
  // slot 0 and is the next victim until a hit moves a slot.
  for (int32_t i = capacity_ - 2; i >= 0; --i) {
    if (slots_[i].node == node) {
      std::swap(slots_[i], slots_[i + 1]);
      return nodes_[node];
    }
  }
  Slot& victim = slots_[0];
  NodeBlock& old = *nodes_[victim.node];
  // Detaching zeroes the buffer, so a dirty node must be written back and marked clean by the
  // caller first.
  if (old.IsDirty()) HFSPLUS_CORRUPTED();
  if (!nodes_[node]) HFSPLUS_CORRUPTED();
  // Must come before Attach: both nodes use the same buffer, and a later detach of the old one
  // would wipe the new one's bytes.
  old.DetachBuffer();
  victim.node = node;
  Attach(node, victim.buffer);
  return nodes_[node];
}

uint32_t NodesCache::GetUsedSlotCount() const {
  uint32_t n = 0;
  while (n < capacity_ && slots_[n].node != kFreeSlot) ++n;
  return n;
}

// Takes a slot position, not a node number, and leaves the slot order alone; number may be null.
NodeBlock& NodesCache::GetCachedNode(uint32_t i, uint32_t* number) {
  if (i >= capacity_ || slots_[i].node == kFreeSlot || !nodes_[slots_[i].node]) HFSPLUS_NOT_SUPPORTED();
  if (number) *number = slots_[i].node;
  return *nodes_[slots_[i].node];
}

}  // namespace hfsplus
