#pragma once
// The containers the processors describe volumes with: bit maps of blocks
// with a rank index, packed arrays of small numbers, the free-block
// cross-check, and working buffers whose capacity can be trusted. Misuse is
// an internal error; allocation failure is NotEnoughMemory.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace resizer {

// Set bits of each byte value.
extern const uint8_t kBitCountTable[256];

// Set bits among bits first .. end - 1 of a byte array (bit i is bit i % 8
// of byte i / 8); 0 when first >= end.
uint32_t CountBitsInRange(const uint8_t* bytes, uint32_t first, uint32_t end);
// Clears bits first .. end - 1 of a byte array, numbered as above.
void ClearBitsInRange(uint8_t* bytes, uint32_t first, uint32_t end);
// The (n + 1)-th set bit at or after `first` and below `end` of a byte
// array, numbered as above; 0xFFFFFFFF when there is none.
uint32_t FindSetBit(const uint8_t* bytes, uint32_t first, uint32_t end, uint32_t n);
// Bits `first` to `first` + 63 of a byte array of `bits` bits as one word,
// bit k of the word the array's bit first + k; bits outside [0, bits) read
// as clear, so `first` may be negative.
uint64_t BitsAt(const uint8_t* bytes, uint32_t bits, int64_t first);
// ORs the first `count` bits of `from` into the byte array `to` from its
// bit `at` on, numbered as above. Only pages gaining a set bit are written:
// past the last of the `count` bits nothing is touched, and an all-clear
// stretch leaves untouched pages alone.
void OrBitsAt(uint8_t* to, uint64_t at, const uint8_t* from, uint32_t count);

class Bitmap {
 public:
  Bitmap() = default;
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // Storage bytes for `bits` bits: whole 32-bit words, none for 0 bits.
  static uint32_t StorageSize(uint32_t bits);
  [[noreturn]] static void ThrowInvalidIndex();

  // All bits clear; at least `minimumBytes` of storage.
  void Reset(uint32_t bits, uint32_t minimumBytes = 0);
  void Assign(const Bitmap& other);
  // Exchanges contents and storage, copying nothing.
  void Swap(Bitmap& other) noexcept;
  // Clears the bits from `bits` to the end of their word and sets the count.
  void Shrink(uint32_t bits);
  void SetRange(uint32_t first, uint32_t end, bool value);

  bool Test(uint32_t index) const {
    if (index >= bits_) ThrowInvalidIndex();
    return (data_[index >> 3] >> (index & 7)) & 1;
  }
  void Set(uint32_t index, bool value) {
    if (index >= bits_) ThrowInvalidIndex();
    const uint8_t bit = static_cast<uint8_t>(1u << (index & 7));
    // A clear bit is left unwritten: its page may be an untouched zero page.
    if (value)
      data_[index >> 3] |= bit;
    else if (data_[index >> 3] & bit)
      data_[index >> 3] &= static_cast<uint8_t>(~bit);
  }

  // Bits `first` to `first` + 63 as one word, as BitsAt reads them.
  uint64_t Word(int64_t first) const { return BitsAt(data_, bits_, first); }
  // Sets, or clears, the bits first + k for every set bit k of `word`.
  void SetWord(uint32_t first, uint64_t word);
  void ClearWord(uint32_t first, uint64_t word);

  uint32_t BitCount() const { return bits_; }
  const uint8_t* Bytes() const { return data_; }
  uint8_t* Bytes() { return data_; }

 private:
  void Release();

  uint32_t bits_ = 0;
  uint8_t* data_ = nullptr;
  // Bytes mapped from the system for large storage, whose pages stay off
  // the resident set until written; 0 for heap storage.
  size_t mapped_ = 0;
};

// Running counts of a bitmap's set bits per 128-bit chunk, for rank
// queries in logarithmic time. Build after the bitmap is filled.
class BitmapCounter {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  explicit BitmapCounter(const Bitmap& bitmap) : bitmap_(bitmap) {}
  void Build();

  // The n-th set bit (from 0) at or after `first` and below
  // min(end, bit count); kNone when there is none.
  uint32_t FindNthSetBit(uint32_t first, uint32_t n, uint32_t end) const;
  uint32_t CountSetBits(uint32_t first, uint32_t end) const;
  // The n-th clear bit (from 0) at or after `first`, every bit past the
  // bitmap counted clear: found through the chunks' counts, so a planner
  // that maps each moved block to a hole pays a search of the counts and
  // one chunk, not a bisection of counted ranges.
  uint64_t FindNthClearBit(uint32_t first, uint64_t n) const;
  // The set bits below `end`, as CountSetBits(0, end). A walk that asks in
  // rising order pays only for the bits since its last question; the
  // remembered answer makes this not safe to share between threads.
  uint32_t CountSetBitsBefore(uint32_t end) const;
  // FindNthSetBit(0, n, end), remembered the same way: asking for the
  // next n after the last costs a step to the next set bit.
  uint32_t NthSetBit(uint32_t n, uint32_t end) const;

 private:
  uint32_t ChunkDifference(uint32_t chunk) const { return counts_[chunk + 1] - counts_[chunk]; }
  // The k-th set bit of chunk `chunk` counted from `from`, or kNone.
  uint32_t FindInChunk(uint32_t chunk, uint32_t from, uint32_t& k, uint32_t end) const;

  const Bitmap& bitmap_;
  std::vector<uint32_t> counts_;
  mutable uint32_t lastEnd_ = kNone;
  mutable uint32_t lastCount_ = 0;
  mutable uint32_t lastN_ = kNone;
  mutable uint32_t lastPosition_ = 0;
};

// The n-th clear bit (from 0) at or after `first` and below `end`, bits
// beyond the bitmap's bit count counting as clear; kNone when there is
// none. With n = 0 it tells whether a range is entirely set.
uint32_t FindNthClearBit(const Bitmap& bitmap, uint32_t first, uint32_t n, uint32_t end);

// Numbers of at most 32 bits packed in the fewest bits that hold the
// largest value allowed.
class NumberArray {
 public:
  NumberArray() = default;
  ~NumberArray();
  NumberArray(const NumberArray&) = delete;
  NumberArray& operator=(const NumberArray&) = delete;

  // `count` zeros, each at most `maximum`.
  void Reset(uint32_t count, uint32_t maximum);
  void Shrink(uint32_t count);
  uint32_t Get(uint32_t index) const {
    if (index >= count_) ThrowBadGet();
    if (width_ == 0) return 0;
    const uint64_t bit = static_cast<uint64_t>(index) * width_;
    const uint32_t word = static_cast<uint32_t>(bit >> 5);
    return static_cast<uint32_t>(Word64(word) >> (bit & 31)) & mask_;
  }
  void Set(uint32_t index, uint32_t value);

  uint32_t Count() const { return count_; }
  uint8_t Width() const { return width_; }
  uint32_t Maximum() const { return maximum_; }
  // Bytes of storage; 0 for width 0.
  uint32_t StorageBytes() const { return storageBytes_; }

 private:
  void Release();
  [[noreturn]] void ThrowBadGet() const;
  uint64_t Word64(uint32_t word) const {
    return static_cast<uint64_t>(storage_[word]) | static_cast<uint64_t>(storage_[word + 1]) << 32;
  }

  uint32_t count_ = 0;
  uint8_t width_ = 0;
  uint32_t mask_ = 0;
  uint32_t maximum_ = 0;
  uint32_t storageBytes_ = 0;
  uint32_t* storage_ = nullptr;
};

// Cross-checks a free-block count against the block bitmap given chunk by
// chunk: every used block must lie below total - free.
class FreeBlockCountCheck {
 public:
  FreeBlockCountCheck(uint32_t total, uint32_t free, uint32_t chunkBits);
  void AddBitmap(const uint8_t* bytes);
  // Used blocks plus the set bits at or beyond the boundary.
  uint32_t Verify() const;

 private:
  uint32_t total_;
  uint32_t used_;
  uint32_t chunk_;
  uint32_t below_ = 0;
  uint32_t beyond_ = 0;
  uint32_t seen_ = 0;
};

// A working buffer. The capacity is what the allocator can really give
// (its usable size) unless its checking mode is on (MALLOC_CHECK_ above
// "0"), which forbids using the slack.
struct Buffer {
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void Free();

  uint8_t* data = nullptr;
  uint32_t capacity = 0;
};

void AllocateAlignedBuffer(Buffer& buffer, uint32_t size, uint32_t alignment);

// While one lives on a thread, the small buffers freed there are kept (a
// few) and handed to the next allocations that fit them, instead of going
// back to the allocator: a probe tries a dozen kinds per region and each
// takes and drops a sector-aligned buffer. The kept ones are freed with it.
// A kept buffer's bytes are what its last user left: as with a fresh
// allocation, nothing may read what it did not write.
class AlignedBufferReuse {
 public:
  AlignedBufferReuse() noexcept;
  ~AlignedBufferReuse();
  AlignedBufferReuse(const AlignedBufferReuse&) = delete;
  AlignedBufferReuse& operator=(const AlignedBufferReuse&) = delete;

  // The reuse scope open on this thread, or null.
  static AlignedBufferReuse* Open() noexcept;
  // A kept block of at least `size` bytes aligned to `alignment`, taken out
  // of the scope; false when none fits.
  bool Take(uint32_t size, size_t alignment, uint8_t*& data, uint32_t& capacity) noexcept;
  // Keeps the block; false (the caller frees it) when it is too big or the
  // scope holds enough already.
  bool Keep(uint8_t* data, uint32_t capacity) noexcept;

 private:
  static constexpr size_t kSlots = 2;
  static constexpr uint32_t kMaxKeptBytes = 64 * 1024;
  uint8_t* data_[kSlots] = {};
  uint32_t capacity_[kSlots] = {};
  AlignedBufferReuse* previous_;
};
// Grows to max(2 x used, needed) bytes keeping the contents, when the
// capacity is below `needed`. A failure leaves the buffer as it was.
void GrowBuffer(Buffer& buffer, uint32_t used, uint32_t needed);

}  // namespace resizer
