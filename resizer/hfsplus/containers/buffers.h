#pragma once
// The engine's slab containers: slabs whose slots are handed out and taken
// back one at a time, a buffered array whose elements live in such slabs at
// addresses that never change while their order lives in a pointer array,
// and record buffers that keep byte records of bounded length in fixed
// slots. They address elements by position only and never sort or search.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/containers/pools.h"

namespace resizer {
namespace hfsplus {

// The lowest clear bit of the bitmap, or its bit count when every bit is
// set. Scans byte by byte.
uint32_t LowestClearBit(const Bitmap& bitmap);

// One slab of `capacity` slots with one occupancy bit per slot. The slots'
// elements belong to the slab's owner, who destroys them before the slab.
template <class T, class Index>
class TemplateBuffer {
  static_assert(std::is_unsigned<Index>::value && sizeof(Index) <= 4, "8, 16 or 32-bit index");

 public:
  explicit TemplateBuffer(Index capacity) : capacity_(capacity) {
    const uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(T);
    if (bytes > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
    AllocateAlignedBuffer(items_, static_cast<uint32_t>(bytes), alignof(T));
    if (bytes != 0) std::memset(items_.data, 0, static_cast<size_t>(bytes));
    occupied_.Reset(capacity);
  }
  virtual ~TemplateBuffer() = default;
  TemplateBuffer(const TemplateBuffer&) = delete;
  TemplateBuffer& operator=(const TemplateBuffer&) = delete;

  Index Used() const { return used_; }
  Index Capacity() const { return capacity_; }
  bool IsFull() const { return used_ == capacity_; }
  const Bitmap& Occupied() const { return occupied_; }
  Index LowestFree() const { return static_cast<Index>(LowestClearBit(occupied_)); }

  // A zero-filled free slot, now in use: the lowest free one.
  T* Allocate() {
    if (used_ == capacity_) ThrowNoFreeSpace();
    const uint32_t slot = LowestClearBit(occupied_);
    occupied_.Set(slot, true);
    std::memset(SlotBytes(slot), 0, sizeof(T));
    ++used_;
    return reinterpret_cast<T*>(SlotBytes(slot));
  }

  // Gives a slot in use back, zero-filled; false when the slot is not in
  // use.
  bool Free(Index slot) {
    if (slot >= occupied_.BitCount() || !occupied_.Test(slot)) return false;
    occupied_.Set(slot, false);
    std::memset(SlotBytes(slot), 0, sizeof(T));
    --used_;
    return true;
  }

 private:
  unsigned char* SlotBytes(uint32_t slot) { return items_.data + static_cast<size_t>(slot) * sizeof(T); }

  Buffer items_;
  Index used_ = 0;
  Index capacity_;
  Bitmap occupied_;
};

// Which slabs have a free slot: a bit a slab and, above, a bit a word that
// has any set, up to one word, so the lowest such slab is a few steps away
// however many slabs there are.
class SlabRoom {
 public:
  // Bits for `slabs` slabs (the new ones clear); throws before any bit
  // changes.
  void Grow(uint32_t slabs);
  void Mark(uint32_t slab, bool room) noexcept;
  // The lowest slab with room, `none` when none has.
  uint32_t Lowest(uint32_t none) const noexcept;
  void Clear() noexcept;

 private:
  std::vector<std::vector<uint64_t>> levels_;
};

// The slabs of a buffered array and, for each element in order, the slab
// and slot holding it. Slabs go only all at once, so recorded slab numbers
// stay valid.
template <class T, class Index>
class TemplateBufferArray {
 public:
  using Slab = TemplateBuffer<T, Index>;
  using Position = ArrayAndItemIndexPair<Index, Index>;

  explicit TemplateBufferArray(Index capacity) : bufferCapacity_(capacity), buffers_(1), positions_(capacity) {
    AddSlab();
  }
  // Members go in reverse: the positions, then every slab.
  virtual ~TemplateBufferArray() = default;
  TemplateBufferArray(const TemplateBufferArray&) = delete;
  TemplateBufferArray& operator=(const TemplateBufferArray&) = delete;

  Index SlabCount() const { return buffers_.Count(); }
  const Slab& SlabAt(Index number) { return *buffers_.Get(number); }
  Position PositionOf(Index index) { return positions_.At(index); }

  // A slot for a new last element.
  T* Allocate() { return Take(false, 0); }
  // A slot for a new element before element number `index`.
  T* AllocateAt(Index index) { return Take(true, index); }

  // Gives back the slot of element number `index` and drops its position.
  void Free(Index index) {
    const Position where = positions_.At(index);
    if (!buffers_.Get(where.arrayIndex)->Free(where.itemIndex)) ThrowIndexOutOfOrder();
    room_.Mark(where.arrayIndex, true);
    positions_.Remove(index);
  }

  // Every slab deleted and every position dropped; the next allocation
  // makes slab 0 again.
  void Clear() {
    buffers_.Clear();
    positions_.Clear();
    room_.Clear();
  }

 private:
  void AddSlab() {
    room_.Grow(static_cast<uint32_t>(buffers_.Count()) + 1);
    std::unique_ptr<Slab> slab(new Slab(bufferCapacity_));
    buffers_.Add(slab.get());
    room_.Mark(buffers_.Count() - 1, !slab.release()->IsFull());
  }

  // The first slab with room, a new one when none has; the position goes in
  // before the slot is taken, so a refused insertion takes no slot.
  T* Take(bool insert, Index index) {
    const Index number = static_cast<Index>(room_.Lowest(buffers_.Count()));
    if (number == buffers_.Count()) AddSlab();
    Slab& slab = *buffers_.Get(number);
    const Position where(number, slab.LowestFree());
    if (insert)
      positions_.Insert(index, where);
    else
      positions_.Append(where);
    T* slot = slab.Allocate();
    if (slab.IsFull()) room_.Mark(number, false);
    return slot;
  }

  Index bufferCapacity_;
  ArrayOfPointers<Slab, Index, PointersBehavior::Owning> buffers_;
  DataPool<Position, Index> positions_;
  SlabRoom room_;
};

// Value elements in index order at addresses that stay put until the
// element is removed: reordering moves only pointers and positions.
template <class T, class Index>
class BufferedArray {
 public:
  explicit BufferedArray(Index capacity) : storage_(capacity), elements_(capacity) {}
  // Elements in index order, then the pointers, then the slabs.
  virtual ~BufferedArray() { DestroyElements(); }
  BufferedArray(const BufferedArray&) = delete;
  BufferedArray& operator=(const BufferedArray&) = delete;

  Index Count() const { return elements_.Count(); }

  void Add(const T& element) { Place(false, elements_.Count(), element); }
  // Before the existing element number `index`; appending is Add's.
  void Insert(Index index, const T& element) { Place(true, index, element); }
  T* Get(Index index) { return elements_.Get(index); }

  void Remove(Index index) {
    elements_.Get(index)->~T();
    elements_.Remove(index);
    storage_.Free(index);
  }

  void Clear() {
    DestroyElements();
    elements_.Clear();
    storage_.Clear();
  }

  TemplateBufferArray<T, Index>& Storage() { return storage_; }

 private:
  // A copy or a pointer that fails gives the slot back, so the array is as
  // it was.
  void Place(bool insert, Index index, const T& element) {
    T* slot = insert ? storage_.AllocateAt(index) : storage_.Allocate();
    try {
      new (slot) T(element);
    } catch (...) {
      storage_.Free(index);
      throw;
    }
    try {
      if (insert)
        elements_.Insert(index, slot);
      else
        elements_.Add(slot);
    } catch (...) {
      slot->~T();
      storage_.Free(index);
      throw;
    }
  }

  void DestroyElements() {
    for (Index i = 0; i < elements_.Count(); ++i) elements_.Get(i)->~T();
  }

  TemplateBufferArray<T, Index> storage_;
  ArrayOfPointers<T, Index, PointersBehavior::Referencing> elements_;
};

// A zeroed byte buffer of `itemCount` items of `itemSize` bytes; no storage
// when either is 0.
class MemoryBuffer {
 public:
  MemoryBuffer(uint16_t itemCount, uint16_t itemSize);
  virtual ~MemoryBuffer() = default;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;

  uint8_t* Get(uint16_t index);
  uint8_t* Data() { return size_ != 0 ? storage_.data : nullptr; }
  uint32_t Size() const { return size_; }
  uint16_t ItemSize() const { return itemSize_; }
  uint16_t ItemCount() const { return itemCount_; }

 private:
  Buffer storage_;
  uint32_t size_;
  uint16_t itemSize_;
  uint16_t itemCount_;
};

struct PositionAndLength {
  virtual ~PositionAndLength() = default;
  PositionAndLength() = default;
  PositionAndLength(uint16_t buffer, uint16_t item, uint16_t bytes) : position(buffer, item), length(bytes) {}
  PositionAndLength(const PositionAndLength&) = default;
  PositionAndLength& operator=(const PositionAndLength&) = default;
  ArrayAndItemIndexPair<uint16_t, uint16_t> position;
  uint16_t length = 0;
};

struct PointerAndLength {
  virtual ~PointerAndLength() = default;
  PointerAndLength() = default;
  PointerAndLength(uint8_t* at, uint16_t bytes) : pointer(at), length(bytes) {}
  PointerAndLength(const PointerAndLength&) = default;
  PointerAndLength& operator=(const PointerAndLength&) = default;
  uint8_t* pointer = nullptr;
  uint16_t length = 0;
};

// Byte records of at most `recordSize` bytes in order, each in a fixed slot
// of a memory buffer; records never move, freed slots are reused lowest
// first, and buffers stay until the array goes.
class RecordBufferArray {
 public:
  RecordBufferArray(uint16_t recordsPerBuffer, uint16_t recordSize);
  // Members go in reverse: the slot bits, the records, then every buffer.
  virtual ~RecordBufferArray() = default;
  RecordBufferArray(const RecordBufferArray&) = delete;
  RecordBufferArray& operator=(const RecordBufferArray&) = delete;

  // Without bytes the record is `length` zero bytes.
  void Append(const uint8_t* bytes, uint16_t length);
  PointerAndLength Get(uint16_t index);
  void Remove(uint16_t index);

  uint32_t Count() const { return count_; }
  uint16_t BufferCount() const { return buffers_.Count(); }
  const Bitmap& Slots() const { return slots_; }
  PositionAndLength PositionOf(uint16_t index) { return records_.At(index); }

 private:
  uint8_t* SlotOf(const PositionAndLength& record);

  uint16_t recordSize_;
  uint16_t recordsPerBuffer_;
  ArrayOfPointers<MemoryBuffer, uint16_t, PointersBehavior::Owning> buffers_;
  DataPool<PositionAndLength, uint32_t> records_;
  Bitmap slots_;
  uint32_t count_ = 0;
};

}  // namespace hfsplus
}  // namespace resizer
