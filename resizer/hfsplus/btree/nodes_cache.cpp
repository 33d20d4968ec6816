#include "resizer/hfsplus/btree/nodes_cache.h"

#include <new>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

namespace {

[[noreturn]] void ThrowOutOfOrder() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Index of the node in cache is out of order");
}

uint8_t CheckedSlotCount(uint8_t slotCount) {
  if (slotCount == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot create nodes cache");
  return slotCount;
}

}  // namespace

NodesCache::NodesCache(uint8_t slotCount, uint16_t nodeSize)
    : slotCount_(CheckedSlotCount(slotCount)), buffers_(slotCount, nodeSize) {}

NodesCache::~NodesCache() { Release(); }

void NodesCache::Release() {
  if (nodes_ != nullptr) {
    for (uint32_t i = 0; i < nodeCount_; ++i)
      if (!nodes_[i].IsEmpty()) nodes_[i].Get().DetachBuffer();
    for (uint32_t i = nodeCount_; i > 0; --i) nodes_[i - 1].Reset();
  }
  nodes_.reset();
  slots_.reset();
}

void NodesCache::Initialize(uint32_t count) {
  nodeCount_ = count;
  if (count == 0) return;
  try {
    nodes_.reset(new TemplatePtr<NodeBlock>[count]);
    slots_.reset(new Slot[slotCount_]);
  } catch (const std::bad_alloc&) {
    nodes_.reset();
    slots_.reset();
    throw NotEnoughMemory(COMMON_LINE_TAG);
  } catch (...) {
    nodes_.reset();
    slots_.reset();
    throw;
  }
  full_ = false;
  for (uint8_t j = 0; j < slotCount_; ++j) {
    slots_[j].node = kFreeSlot;
    slots_[j].buffer = j;
  }
}

void NodesCache::Enlarge(uint32_t count) {
  if (count < nodeCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Nodes cache must increase only");
  if (nodes_ == nullptr) {
    Initialize(count);
    return;
  }
  std::unique_ptr<TemplatePtr<NodeBlock>[]> grown;
  try {
    grown.reset(new TemplatePtr<NodeBlock>[count]);
  } catch (const std::bad_alloc&) {
    Release();
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  for (uint32_t i = 0; i < nodeCount_; ++i) grown[i].Reset(nodes_[i].Take());
  nodes_ = std::move(grown);
  nodeCount_ = count;
}

uint32_t NodesCache::SlotNode(uint8_t slot) const {
  if (slots_ == nullptr || slot >= slotCount_) ThrowOutOfOrder();
  return slots_[slot].node;
}

uint8_t NodesCache::SlotBuffer(uint8_t slot) const {
  if (slots_ == nullptr || slot >= slotCount_) ThrowOutOfOrder();
  return slots_[slot].buffer;
}

bool NodesCache::HoldsNode(uint32_t number) const {
  if (slots_ == nullptr) return false;
  for (uint8_t j = 0; j < slotCount_; ++j)
    if (slots_[j].node == number) return true;
  return false;
}

TemplatePtr<NodeBlock>& NodesCache::GetNodeEntry(uint32_t number) {
  if (nodes_ == nullptr || number >= nodeCount_) ThrowOutOfOrder();
  return nodes_[number];
}

void NodesCache::Swap(Slot& a, Slot& b) {
  const Slot kept = a;
  a = b;
  b = kept;
}

void NodesCache::Lend(Slot& slot, uint32_t number) {
  TemplatePtr<NodeBlock>& holder = nodes_[number];
  holder.Get().AttachBuffer(buffers_.Get(slot.buffer));
  slot.node = number;
}

TemplatePtr<NodeBlock>& NodesCache::Acquire(uint32_t number) {
  if (nodes_ == nullptr || slots_ == nullptr || number >= nodeCount_) ThrowOutOfOrder();
  TemplatePtr<NodeBlock>& holder = nodes_[number];
  // No object to lend to: the slots stay as they are and the caller says so.
  if (holder.IsEmpty()) return holder;
  const uint8_t last = static_cast<uint8_t>(slotCount_ - 1);
  if (!full_) {
    for (uint8_t j = 0; j < last; ++j) {
      if (slots_[j].node == number) {
        if (j > 0) Swap(slots_[j], slots_[j - 1]);
        return holder;
      }
      if (slots_[j].node == kFreeSlot) {
        Lend(slots_[j], number);
        return holder;
      }
    }
    if (slots_[last].node != kFreeSlot) ThrowInternal(COMMON_LINE_TAG, "Internal error: Nodes cache is corrupted");
    Lend(slots_[last], number);
    full_ = true;
    return holder;
  }
  if (slots_[last].node == number) return holder;
  for (uint8_t j = last; j > 0; --j) {
    if (slots_[j - 1].node == number) {
      Swap(slots_[j - 1], slots_[j]);
      return holder;
    }
  }
  TemplatePtr<NodeBlock>& evicted = nodes_[slots_[0].node];
  if (!evicted.IsEmpty()) {
    if (evicted.Get().IsModified()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Node in cache is modified yet");
    evicted.Get().DetachBuffer();
  }
  Lend(slots_[0], number);
  return holder;
}

NodeBlock& NodesCache::GetNodeBySlot(uint8_t slot, uint32_t& number) {
  if (slots_ == nullptr || slot >= slotCount_ || slots_[slot].node == kFreeSlot) ThrowOutOfOrder();
  number = slots_[slot].node;
  return nodes_[number].Get();
}

uint8_t NodesCache::GetUsedSlots() const {
  if (slotCount_ == 0 || slots_ == nullptr || slots_[0].node == kFreeSlot) return 0;
  uint8_t used = 0;
  while (used < slotCount_ && slots_[used].node != kFreeSlot) ++used;
  return used;
}

}  // namespace hfsplus
}  // namespace resizer
