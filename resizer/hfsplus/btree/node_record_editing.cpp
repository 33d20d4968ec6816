// Records moved in and out of one node: appended from a queue, inserted
// with the node's tail pushed back into the queue, removed with the node
// compacted.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/node_block.h"

namespace resizer {
namespace hfsplus {

namespace {

[[noreturn]] void ThrowInvalidRecord() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record"); }
[[noreturn]] void ThrowInvalidOffset() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record offset"); }

}  // namespace

bool NodeBlock::IsWellFormed() {
  if (buffer_ == nullptr || !loaded_) return false;
  const uint32_t count = Common::GetBE16(descriptor_ + 10);
  const int8_t kind = static_cast<int8_t>(descriptor_[8]);
  if (kind < kLeafNode || kind > kMapNode) return false;
  if (kNodeDescriptorBytes + 2u * count + 2u > nodeSize_) return false;
  const uint32_t tableStart = nodeSize_ - 2u * (count + 1u);
  uint32_t previous = kNodeDescriptorBytes;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t offset = OffsetEntry(i);
    if (offset < previous || offset > tableStart) return false;
    if (i > 0 && (kind == kLeafNode || kind == kIndexNode)) {
      const uint32_t start = OffsetEntry(i - 1);
      const uint32_t size = offset - start;
      if (size < 2) return false;
      const uint32_t keySize = Common::GetBE16(buffer_ + start) + 2u;
      if (keySize > size || keySize > kKeyBufferBytes) return false;
      if (kind == kIndexNode && ((keySize + 1u) & ~1u) + 4u > size) return false;
    }
    previous = offset;
  }
  return true;
}

void NodeBlock::AppendRecords(RecordBufferArray& queue) {
  CheckUsable();
  const uint32_t rounds = queue.Count();
  for (uint32_t round = 0; round < rounds; ++round) {
    const PointerAndLength record = queue.Get(0);
    // The record and its offset entry must both fit.
    if (static_cast<uint32_t>(record.length) + 2u > GetFreeSpace()) return;
    const uint16_t count = GetRecordsCount();
    const uint16_t start = OffsetEntry(count);
    std::memcpy(buffer_ + start, record.pointer, record.length);
    Common::PutBE16(descriptor_ + 10, static_cast<uint16_t>(count + 1));
    Common::PutBE16(offsetTableEnd_ - 2u * (count + 1u), static_cast<uint16_t>(start + record.length));
    queue.Remove(0);
  }
}

uint16_t NodeBlock::FindSplitIndex(uint32_t size) {
  CheckUsable();
  const uint16_t count = GetRecordsCount();
  if (count == 0) return 0xFFFF;
  const uint32_t free = GetFreeSpace();
  uint32_t sum = 0;
  for (uint32_t i = count; i > 0; --i) {
    sum += GetRecordSize(static_cast<uint16_t>(i - 1));
    if (size <= free + sum) return static_cast<uint16_t>(i - 1);
  }
  ThrowInvalidRecord();
}

bool NodeBlock::CanInsertAt(uint32_t index, uint32_t size) {
  CheckUsable();
  const uint16_t count = GetRecordsCount();
  const uint32_t free = GetFreeSpace();
  if (index >= count) return size + 2u <= free;
  if (size + 2u <= free) return true;
  // The shortest tail that makes room must begin at or after the index; a
  // record that no tail makes room for cannot go in.
  uint32_t sum = 0;
  for (uint32_t i = count; i > index; --i) {
    sum += GetRecordSize(static_cast<uint16_t>(i - 1));
    if (size <= free + sum) return true;
  }
  return false;
}

void NodeBlock::InsertRecordsAt(uint32_t index, RecordBufferArray& queue) {
  CheckUsable();
  if (index >= GetRecordsCount()) ThrowInvalidOffset();
  const uint32_t rounds = queue.Count();
  for (uint32_t k = 0; k < rounds; ++k) {
    const uint32_t q = index + k;
    const uint32_t count = GetRecordsCount();
    if (q == count) return;
    const PointerAndLength record = queue.Get(0);
    const uint32_t s = record.length;
    uint32_t kept = count;  // records q .. kept - 1 stay and shift
    if (s + 2u > GetFreeSpace()) {
      if (!CanInsertAt(q, s)) return;
      const uint32_t t = FindSplitIndex(s);
      if (t < q) ThrowInvalidRecord();
      // The tail goes to the queue's end, in order, before its bytes move.
      for (uint32_t e = t; e < count; ++e) queue.Append(GetRecord(static_cast<uint16_t>(e)), GetRecordSize(static_cast<uint16_t>(e)));
      kept = t;
    }
    const uint32_t oldFree = OffsetEntry(count);
    const uint32_t at = OffsetEntry(q);
    const uint32_t keptEnd = OffsetEntry(kept);
    std::memmove(buffer_ + at + s, buffer_ + at, keptEnd - at);
    std::memcpy(buffer_ + at, record.pointer, s);
    // Bytes the evicted tail leaves behind.
    if (keptEnd + s < oldFree) std::memset(buffer_ + keptEnd + s, 0, oldFree - keptEnd - s);
    const uint32_t newCount = kept + 1;
    for (uint32_t j = kept; j > q; --j)
      Common::PutBE16(offsetTableEnd_ - 2u * j, static_cast<uint16_t>(OffsetEntry(j - 1) + s));
    Common::PutBE16(offsetTableEnd_ - 2u * newCount, static_cast<uint16_t>(keptEnd + s));
    // Entries past the new free-space entry are stale.
    for (uint32_t j = newCount + 1; j <= count; ++j) Common::PutBE16(offsetTableEnd_ - 2u * j, 0);
    Common::PutBE16(descriptor_ + 10, static_cast<uint16_t>(newCount));
    queue.Remove(0);
  }
}

void NodeBlock::RemoveRecord(uint32_t index) {
  CheckUsable();
  const uint32_t count = GetRecordsCount();
  if (count == 0 || index >= count) ThrowInvalidOffset();
  const uint32_t start = OffsetEntry(index);
  const uint32_t end = OffsetEntry(index + 1);
  const uint32_t size = end - start;
  const uint32_t oldFree = OffsetEntry(count);
  std::memmove(buffer_ + start, buffer_ + end, oldFree - end);
  std::memset(buffer_ + oldFree - size, 0, size);
  for (uint32_t j = index + 1; j < count; ++j)
    Common::PutBE16(offsetTableEnd_ - 2u * j, static_cast<uint16_t>(OffsetEntry(j + 1) - size));
  Common::PutBE16(offsetTableEnd_ - 2u * count, 0);
  Common::PutBE16(descriptor_ + 10, static_cast<uint16_t>(count - 1));
  modified_ = true;
}

}  // namespace hfsplus
}  // namespace resizer
