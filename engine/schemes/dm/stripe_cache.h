#pragma once
// One stripe of a parity plex in memory (one chunk of every column), with
// per column and sector what it holds and what must still be written.
#include <cstdint>
#include <vector>

#include "engine/platform/byte_buffer.h"

namespace Fdisk {
namespace DM {

// Packed 32 bits to a word, lowest bit first.
class BitVector {
 public:
  explicit BitVector(uint64_t bits = 0) : bits_(bits), words_((bits + 31) / 32, 0) {}
  uint64_t Size() const noexcept { return bits_; }
  // std::out_of_range past the end.
  bool At(uint64_t i) const;
  void SetAt(uint64_t i);
  bool Get(uint64_t i) const noexcept { return (words_[i / 32] >> (i % 32)) & 1u; }
  void Set(uint64_t i, bool value) noexcept {
    if (value)
      words_[i / 32] |= 1u << (i % 32);
    else
      words_[i / 32] &= ~(1u << (i % 32));
  }
  void Clear() noexcept { std::fill(words_.begin(), words_.end(), 0u); }
  bool Any() const noexcept;

 private:
  uint64_t bits_;
  std::vector<uint32_t> words_;
};

class StripeCache {
 public:
  StripeCache(uint32_t columns, uint64_t stripe, uint32_t chunkSize, uint32_t sectorSize);

  uint8_t* BufferAt(uint32_t column, uint32_t sector) noexcept {
    return buffer_.GetData() + (uint64_t(column) * chunk_ + sector) * sectorSize_;
  }
  bool IsDirty(uint32_t column, uint32_t sector) const { return dirty_.At(uint64_t(column) * chunk_ + sector); }
  bool IsLoaded(uint32_t column, uint32_t sector) const { return loaded_.At(uint64_t(column) * chunk_ + sector); }
  bool IsFailed(uint32_t column) const { return failed_.At(column); }
  uint64_t GetStripe() const noexcept { return stripe_; }
  uint32_t CountFailed() const noexcept;
  // The lowest failed column; the column count when none failed.
  uint32_t FirstFailed() const noexcept;
  void MarkDirty(uint32_t column, uint32_t first, uint32_t count) noexcept;
  void MarkLoaded(uint32_t column, uint32_t first, uint32_t count) noexcept;
  void SetDirtyRow(uint32_t column, const BitVector& row) noexcept;
  void SetLoadedRow(uint32_t column, const BitVector& row) noexcept;
  void MarkFailed(uint32_t column) { failed_.SetAt(column); }
  bool AnyDirty() const noexcept { return dirty_.Any(); }
  BitVector DirtyUnion() const;
  // Another stripe: every bit cleared; the buffer keeps its bytes.
  void Reset(uint64_t stripe) noexcept;

  uint32_t GetColumns() const noexcept { return columns_; }
  uint32_t GetChunkSize() const noexcept { return chunk_; }
  uint32_t GetSectorSize() const noexcept { return sectorSize_; }

 private:
  uint32_t columns_;
  BitVector dirty_;
  BitVector loaded_;
  BitVector failed_;
  AlignedBuffer buffer_;
  uint64_t stripe_;
  uint32_t chunk_;
  uint32_t sectorSize_;
};

}  // namespace DM
}  // namespace Fdisk
