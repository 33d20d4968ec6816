#pragma once
// The node objects of one tree and the few buffers they share. A node that
// is worked on borrows a buffer; when every buffer is lent the node in
// slot 0 gives its buffer up, and every hit moves a node one slot away from
// slot 0, so the nodes used most keep theirs.
#include <cstdint>
#include <memory>

#include "resizer/hfsplus/btree/node_block.h"
#include "resizer/hfsplus/containers/buffers.h"

namespace resizer {
namespace hfsplus {

class NodesCache {
 public:
  static constexpr uint32_t kFreeSlot = 0xFFFFFFFFu;

  NodesCache(uint8_t slotCount, uint16_t nodeSize);
  virtual ~NodesCache();
  NodesCache(const NodesCache&) = delete;
  NodesCache& operator=(const NodesCache&) = delete;

  void Initialize(uint32_t count);
  void Enlarge(uint32_t count);

  bool HasNodes() const { return nodes_ != nullptr; }
  uint32_t NodeCount() const { return nodeCount_; }
  uint8_t SlotCount() const { return slotCount_; }
  bool IsFull() const { return full_; }
  // The node in a slot, kFreeSlot for none; for tests and walks.
  uint32_t SlotNode(uint8_t slot) const;
  uint8_t SlotBuffer(uint8_t slot) const;
  bool HoldsNode(uint32_t number) const;

  TemplatePtr<NodeBlock>& GetNodeEntry(uint32_t number);
  TemplatePtr<NodeBlock>& Acquire(uint32_t number);
  NodeBlock& GetNodeBySlot(uint8_t slot, uint32_t& number);
  uint8_t GetUsedSlots() const;

 private:
  struct Slot {
    uint32_t node = kFreeSlot;
    uint8_t buffer = 0;
  };

  void Release();
  void Lend(Slot& slot, uint32_t number);
  static void Swap(Slot& a, Slot& b);

  std::unique_ptr<TemplatePtr<NodeBlock>[]> nodes_;
  uint32_t nodeCount_ = 0;
  std::unique_ptr<Slot[]> slots_;
  uint8_t slotCount_;
  MemoryBuffer buffers_;
  bool full_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
