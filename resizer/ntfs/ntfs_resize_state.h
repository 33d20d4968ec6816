#pragma once
// What an NTFS resize keeps between planning and writing: the counter that
// answers "how many used blocks below b" and "where is the n-th used or free
// block", and the two lists of writes deferred until the data has moved
// (whole record images, and attribute-list clusters with the clusters they
// release).
#include <cstdint>
#include <memory>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {
namespace ntfs {

// Used blocks of a volume whose clusters are `ratio` blocks each: counts
// and searches go through the cluster bitmap's running counts, never a
// scan from its start.
class BlockCounter {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  BlockCounter(const BitmapCounter& clusters, const Bitmap& bitmap, uint32_t ratio);

  // Used blocks in [first, end).
  uint64_t CountUsed(uint64_t first, uint64_t end) const;
  // The n-th (from 0) used block at or after `from` and below
  // min(limit, bit count x ratio); kNone when there is none.
  uint32_t FindUsed(uint32_t from, uint32_t n, uint32_t limit) const;
  // The n-th (from 0) free block at or after `from`, blocks beyond the
  // bitmap counting as free; kNone when it would pass kNone.
  uint32_t FindFree(uint32_t from, uint32_t n) const;
  bool IsUsed(uint32_t block) const;
  uint32_t Ratio() const { return ratio_; }
  uint64_t BlockEnd() const { return uint64_t{bitmap_.BitCount()} * ratio_; }

 private:
  const BitmapCounter& clusters_;
  const Bitmap& bitmap_;
  uint32_t ratio_;
};

// Two bitmaps trade their bits and storage: how a bitmap is handed out.
void ExchangeBitmaps(Bitmap& a, Bitmap& b);

// One record as it will be written to the destination's MFT, fixups
// applied.
struct PendingRecordImage {
  std::unique_ptr<PendingRecordImage> next;
  uint32_t number = 0;
  std::vector<uint8_t> image;
};

// Clusters of a rebuilt attribute list: the first `written` of `clusters`
// receive `data` (one destination cluster each), the rest are released in
// the destination's bitmap.
struct AttrListPatch {
  std::unique_ptr<AttrListPatch> next;
  uint32_t written = 0;
  std::vector<uint32_t> clusters;  // ascending
  std::vector<uint8_t> data;       // written x destination cluster bytes
  uint32_t Total() const { return static_cast<uint32_t>(clusters.size()); }
};

// A singly linked list appended at its tail, kept in insertion order.
template <class Node>
class PendingList {
 public:
  PendingList() = default;
  ~PendingList() { Clear(); }
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;

  Node& Append(std::unique_ptr<Node> node) {
    Node* raw = node.get();
    if (tail_ == nullptr)
      head_ = std::move(node);
    else
      tail_->next = std::move(node);
    tail_ = raw;
    ++count_;
    return *raw;
  }
  // Unlinks node by node: a long list must not recurse in its destructor.
  void Clear() {
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
    count_ = 0;
  }
  Node* First() const { return head_.get(); }
  static Node* Next(const Node* node) { return node->next.get(); }
  uint32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }

 private:
  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace ntfs
}  // namespace resizer
