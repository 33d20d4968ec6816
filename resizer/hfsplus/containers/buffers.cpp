#include "resizer/hfsplus/containers/buffers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace resizer {
namespace hfsplus {

void SlabRoom::Grow(uint32_t slabs) {
  const size_t wanted = (static_cast<size_t>(slabs) + 63) / 64;
  if (!levels_.empty() && levels_[0].size() >= wanted) return;
  // Doubled and built aside, then swapped in: a failure changes nothing.
  size_t words = std::max<size_t>(wanted, levels_.empty() ? 1 : 2 * levels_[0].size());
  std::vector<std::vector<uint64_t>> grown;
  for (;;) {
    grown.emplace_back(words, 0);
    if (words == 1) break;
    words = (words + 63) / 64;
  }
  if (!levels_.empty()) std::copy(levels_[0].begin(), levels_[0].end(), grown[0].begin());
  for (size_t level = 1; level < grown.size(); ++level)
    for (size_t i = 0; i < grown[level - 1].size(); ++i)
      if (grown[level - 1][i] != 0) grown[level][i / 64] |= uint64_t{1} << (i % 64);
  levels_.swap(grown);
}

void SlabRoom::Mark(uint32_t slab, bool room) noexcept {
  size_t at = slab;
  for (std::vector<uint64_t>& level : levels_) {
    uint64_t& word = level[at / 64];
    const bool had = word != 0;
    if (room)
      word |= uint64_t{1} << (at % 64);
    else
      word &= ~(uint64_t{1} << (at % 64));
    // The level above changes only when this word turns empty or not.
    if (had == (word != 0)) return;
    at /= 64;
  }
}

uint32_t SlabRoom::Lowest(uint32_t none) const noexcept {
  if (levels_.empty() || levels_.back()[0] == 0) return none;
  size_t at = 0;
  for (size_t level = levels_.size(); level-- > 0;) at = at * 64 + static_cast<size_t>(__builtin_ctzll(levels_[level][at]));
  return static_cast<uint32_t>(at);
}

void SlabRoom::Clear() noexcept {
  for (std::vector<uint64_t>& level : levels_)
    for (uint64_t& word : level) word = 0;
}

uint32_t LowestClearBit(const Bitmap& bitmap) {
  const uint32_t bits = bitmap.BitCount();
  const uint8_t* bytes = bitmap.Bytes();
  const uint32_t byteCount = (bits + 7) / 8;
  for (uint32_t i = 0; i < byteCount; ++i) {
    uint8_t clear = static_cast<uint8_t>(~bytes[i]);
    // Bits past the count in the last byte are not slots.
    if (i + 1 == byteCount && (bits & 7) != 0) clear &= static_cast<uint8_t>((1u << (bits & 7)) - 1);
    if (kBitCountTable[clear] == 0) continue;
    uint32_t bit = 0;
    while ((clear & (1u << bit)) == 0) ++bit;
    return i * 8 + bit;
  }
  return bits;
}

MemoryBuffer::MemoryBuffer(uint16_t itemCount, uint16_t itemSize)
    : size_(static_cast<uint32_t>(itemCount) * itemSize), itemSize_(itemSize), itemCount_(itemCount) {
  if (size_ == 0) return;
  AllocateAlignedBuffer(storage_, size_, 8);
  std::memset(storage_.data, 0, size_);
}

uint8_t* MemoryBuffer::Get(uint16_t index) {
  if (index >= itemCount_) ThrowIndexOutOfOrder();
  return storage_.data + static_cast<size_t>(index) * itemSize_;
}

RecordBufferArray::RecordBufferArray(uint16_t recordsPerBuffer, uint16_t recordSize)
    : recordSize_(recordSize), recordsPerBuffer_(recordsPerBuffer), buffers_(1), records_(8) {
  std::unique_ptr<MemoryBuffer> first(new MemoryBuffer(recordsPerBuffer, recordSize));
  buffers_.Add(first.get());
  first.release();
  slots_.Reset(recordsPerBuffer);
}

uint8_t* RecordBufferArray::SlotOf(const PositionAndLength& record) {
  return buffers_.Get(record.position.arrayIndex)->Get(record.position.itemIndex);
}

void RecordBufferArray::Append(const uint8_t* bytes, uint16_t length) {
  if (length > recordSize_) ThrowNoFreeSpace();
  uint32_t slot = LowestClearBit(slots_);
  if (slot == slots_.BitCount()) {
    std::unique_ptr<MemoryBuffer> added(new MemoryBuffer(recordsPerBuffer_, recordSize_));
    buffers_.Add(added.get());
    added.release();
    // Every slot so far was in use: the grown map keeps them so.
    const uint32_t used = slots_.BitCount();
    slots_.Reset(used + recordsPerBuffer_);
    slots_.SetRange(0, used, true);
    slot = LowestClearBit(slots_);
    if (slot == slots_.BitCount()) ThrowIndexOutOfOrder();
  }
  const uint32_t buffer = slot / recordsPerBuffer_;
  if (buffer >= buffers_.Count()) ThrowIndexOutOfOrder();
  const PositionAndLength record(static_cast<uint16_t>(buffer), static_cast<uint16_t>(slot % recordsPerBuffer_),
                                 length);
  uint8_t* place = SlotOf(record);
  if (recordSize_ != 0) std::memset(place, 0, recordSize_);
  if (bytes != nullptr && length != 0) std::memcpy(place, bytes, length);
  slots_.Set(slot, true);
  records_.Append(record);
  ++count_;
}

PointerAndLength RecordBufferArray::Get(uint16_t index) {
  const PositionAndLength& record = records_.At(index);
  return PointerAndLength(SlotOf(record), record.length);
}

void RecordBufferArray::Remove(uint16_t index) {
  const PositionAndLength record = records_.At(index);
  if (recordSize_ != 0) std::memset(SlotOf(record), 0, recordSize_);
  records_.Remove(index);
  --count_;
  slots_.Set(static_cast<uint32_t>(record.position.arrayIndex) * recordsPerBuffer_ + record.position.itemIndex, false);
}

}  // namespace hfsplus
}  // namespace resizer
