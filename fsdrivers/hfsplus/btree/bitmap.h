#pragma once
// Bits of the allocation file and of a B-tree's node map, most significant
// bit of each byte first, a set bit for a block in use. The Bitmap keeps an
// index of its free runs, updated on every change, so searches never walk
// the bits.
#include <cstdint>
#include <map>
#include <memory>

#include "fsdrivers/hfsplus/area_limits.h"

namespace hfsplus {

using BlockArea = AreaLimits<uint32_t>;

class ByteArray {
 public:
  explicit ByteArray(uint32_t size);
  virtual ~ByteArray() = default;
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;

  uint8_t* At(uint32_t index);
  const uint8_t* At(uint32_t index) const;
  uint32_t Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t size_ = 0;
};

class Bitset {
 public:
  explicit Bitset(uint32_t bitCount);
  virtual ~Bitset() = default;

  bool GetBit(uint32_t index) const;
  virtual void SetBit(uint32_t index, bool value);
  virtual void SetRange(const BlockArea& area, bool value);
  virtual uint32_t FindFirstClear();
  virtual BlockArea FindFirstClearArea();

  uint32_t SetCount() const { return setCount_; }
  uint32_t BitCount() const { return bitCount_; }
  ByteArray& Bytes() { return bytes_; }
  const ByteArray& Bytes() const { return bytes_; }

 protected:
  // The byte's bits that lie inside the bit count.
  uint8_t ValidMask(uint32_t byteIndex) const;
  // The byte's bits inside [first, last].
  static uint8_t RangeMask(uint32_t byteIndex, uint32_t first, uint32_t last);
  void Rescan(uint32_t from);
  // The bits the range would set; refused when one is set already or the
  // count would pass the bits.
  uint32_t CheckedClearCount(const BlockArea& area) const;

  ByteArray bytes_;
  uint32_t setCount_ = 0;
  uint32_t bitCount_ = 0;
  uint32_t firstClearHint_ = 0;
};

class Bitmap : public Bitset {
 public:
  struct Key {
    uint32_t length;
    uint32_t start;
    bool operator<(const Key& o) const { return length != o.length ? length < o.length : start < o.start; }
  };
  using LengthIndex = std::map<Key, BlockArea>;
  using BoundaryIndex = std::map<uint32_t, LengthIndex::iterator>;

  // Without bytes every bit is clear; with them, the first ceil(bits / 8)
  // are copied and indexed.
  Bitmap(const uint8_t* bytes, uint32_t byteCount, uint32_t bitCount);

  // Indexes the bytes as they are; callers load them through Bytes().At(0)
  // right after building without bytes.
  void Rebuild();

  void SetBit(uint32_t index, bool value) override;
  // true allocates, false frees. The whole range is checked before any bit
  // changes: allocating a set bit or freeing a clear one is refused.
  void SetRange(const BlockArea& area, bool value) override;
  uint32_t FindFirstClear() override;
  BlockArea FindFirstClearArea() override;
  BlockArea FindFirstFreeInArea(const BlockArea& area) const;
  // The longest free run inside area up to length blocks: possibly longer
  // or shorter than asked, or empty.
  BlockArea FindFreeArea(uint32_t length, const BlockArea& area) const;

  const LengthIndex& Lengths() const { return lengths_; }
  const BoundaryIndex& Boundaries() const { return boundaries_; }

 private:
  void InsertIn(const BlockArea& area);
  void Erase(LengthIndex::iterator entry);
  void Allocate(const BlockArea& area);
  void Free(const BlockArea& area);

  LengthIndex lengths_;
  BoundaryIndex boundaries_;
};

}  // namespace hfsplus
