/*
 * Keeps the bookkeeping for one in-memory stripe of a parity plex. Dirty and loaded state are flat
 * bit vectors indexed by column * chunk + sector, the same order as the data buffer, while failed
 * state has one bit per column. Callers mark ranges or whole rows, query the result, and call
 * Reset before using the object for another stripe.
 */
#include "engine/schemes/dm/stripe_cache.h"

#include <algorithm>
#include <stdexcept>

namespace Fdisk {
namespace DM {

bool BitVector::At(uint64_t i) const {
  // Checked here because Get does not: with 33 bits there are two words, so index 40 would quietly
  // read padding.
  if (i >= bits_) throw std::out_of_range("vector<bool>::_M_range_check");
  return Get(i);
}

void BitVector::SetAt(uint64_t i) {
  if (i >= bits_) throw std::out_of_range("vector<bool>::_M_range_check");
  Set(i, true);
}

bool BitVector::Any() const noexcept {
  // Whole words are tested, so padding bits past the size must stay zero.
  return std::any_of(words_.begin(), words_.end(), [](uint32_t w) { return w != 0; });
}

StripeCache::StripeCache(uint32_t columns, uint64_t stripe, uint32_t chunkSize, uint32_t sectorSize)
    : columns_(columns), dirty_(uint64_t(columns) * chunkSize), loaded_(uint64_t(columns) * chunkSize),
      failed_(columns), stripe_(stripe), chunk_(chunkSize), sectorSize_(sectorSize) {
  buffer_.Allocate(static_cast<uint32_t>(uint64_t(columns) * chunkSize * sectorSize), sectorSize);
}

uint32_t StripeCache::CountFailed() const noexcept {
  uint32_t count = 0;
  for (uint32_t column = 0; column < columns_; ++column) count += failed_.Get(column) ? 1 : 0;
  return count;
}

uint32_t StripeCache::FirstFailed() const noexcept {
  for (uint32_t column = 0; column < columns_; ++column)
    if (failed_.Get(column)) return column;
  return columns_;
}

void StripeCache::MarkDirty(uint32_t column, uint32_t first, uint32_t count) noexcept {
  // Set is unchecked: first + count beyond the chunk size would mark sectors of the next column.
  for (uint32_t i = 0; i < count; ++i) dirty_.Set(uint64_t(column) * chunk_ + first + i, true);
}

void StripeCache::MarkLoaded(uint32_t column, uint32_t first, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i) loaded_.Set(uint64_t(column) * chunk_ + first + i, true);
}

void StripeCache::SetDirtyRow(uint32_t column, const BitVector& row) noexcept {
  // Replaces the row, clearing bits as well as setting them; the row needs at least one chunk of
  // bits.
  for (uint32_t i = 0; i < chunk_; ++i) dirty_.Set(uint64_t(column) * chunk_ + i, row.Get(i));
}

void StripeCache::SetLoadedRow(uint32_t column, const BitVector& row) noexcept {
  for (uint32_t i = 0; i < chunk_; ++i) loaded_.Set(uint64_t(column) * chunk_ + i, row.Get(i));
}

BitVector StripeCache::DirtyUnion() const {
  // The quotient is the chunk size; the test avoids dividing by zero columns. With 3 columns of 8
  // sectors, dirty bit 17 is column 2, sector 1, and sets result bit 1.
  BitVector result(columns_ == 0 ? 0 : dirty_.Size() / columns_);
  for (uint32_t column = 0; column < columns_; ++column)
    for (uint32_t i = 0; i < chunk_; ++i)
      if (dirty_.Get(uint64_t(column) * chunk_ + i)) result.Set(i, true);
  return result;
}

void StripeCache::Reset(uint64_t stripe) noexcept {
  // The same stripe keeps its marks, so unwritten dirty sectors are not forgotten.
  if (stripe == stripe_) return;
  dirty_.Clear();
  loaded_.Clear();
  failed_.Clear();
  stripe_ = stripe;
}

}  // namespace DM
}  // namespace Fdisk
