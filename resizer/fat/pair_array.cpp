#include "resizer/fat/pair_array.h"

#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

uint32_t BitLength(uint32_t value) {
  uint32_t bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

uint32_t MaskOf(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

uint64_t IntegerSquareRoot(uint64_t n) {
  if (n < 2) return n;
  uint64_t x = n;
  uint64_t y = (x + 1) / 2;
  while (y < x) {
    x = y;
    y = (x + n / x) / 2;
  }
  return x;
}

// Segment tables beyond this many entries are refused as out of memory.
constexpr uint64_t kMaxSegments = 0x1FC00000;

}  // namespace

PairArray::PairArray(uint32_t capacity, uint32_t firstMaximum, uint32_t secondMaximum)
    : firstWidth_(BitLength(firstMaximum)),
      secondWidth_(BitLength(secondMaximum)),
      firstMask_(MaskOf(firstWidth_)),
      secondMask_(MaskOf(secondWidth_)) {
  const uint64_t width = firstWidth_ + secondWidth_;
  const uint64_t root = IntegerSquareRoot(static_cast<uint64_t>(capacity) * width / 32);
  perSegment_ = root >= 2 ? static_cast<uint32_t>(root) : capacity;
  if (perSegment_ == 0) perSegment_ = 1;
  const uint64_t segments = (static_cast<uint64_t>(capacity) + perSegment_ - 1) / perSegment_;
  if (segments > kMaxSegments) ThrowNotEnoughMemory();
  // One spare word lets an element straddle the last word boundary.
  segmentWords_ = static_cast<uint32_t>((static_cast<uint64_t>(perSegment_) * width + 31) / 32 + 2);
  segments_.resize(static_cast<size_t>(segments));
}

void PairArray::Append(uint32_t a, uint32_t b) {
  const uint32_t segment = size_ / perSegment_;
  if (segment >= segments_.size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: size limit exceeded");
  if (segments_[segment] == nullptr) {
    segments_[segment].reset(new uint32_t[segmentWords_]);
    std::memset(segments_[segment].get(), 0, segmentWords_ * sizeof(uint32_t));
  }
  ++size_;
  try {
    Set(size_ - 1, a, b);
  } catch (...) {
    --size_;
    throw;
  }
}

void PairArray::Set(uint32_t index, uint32_t a, uint32_t b) {
  if (index >= size_) ThrowInternal(COMMON_LINE_TAG, "Internal error: index out of bounds");
  if (a > firstMask_ || b > secondMask_) ThrowInternal(COMMON_LINE_TAG, "Internal error: value out of range");
  uint32_t* words = segments_[index / perSegment_].get();
  const uint64_t bit = static_cast<uint64_t>(index % perSegment_) * (firstWidth_ + secondWidth_);
  if (firstWidth_ != 0) WriteBits(words, bit, firstWidth_, a);
  if (secondWidth_ != 0) WriteBits(words, bit + firstWidth_, secondWidth_, b);
}

uint32_t PairArray::GetSecond(uint32_t index) const {
  if (index >= size_) ThrowInternal(COMMON_LINE_TAG, "Internal error: index out of bounds");
  if (secondWidth_ == 0) return 0;
  const uint32_t* words = segments_[index / perSegment_].get();
  const uint64_t bit = static_cast<uint64_t>(index % perSegment_) * (firstWidth_ + secondWidth_) + firstWidth_;
  return ReadBits(words, bit, secondWidth_);
}

uint32_t PairArray::ReadBits(const uint32_t* words, uint64_t bit, uint32_t width) const {
  const uint64_t word = bit / 32;
  const uint32_t shift = static_cast<uint32_t>(bit % 32);
  const uint64_t both = static_cast<uint64_t>(words[word]) | static_cast<uint64_t>(words[word + 1]) << 32;
  return static_cast<uint32_t>(both >> shift) & MaskOf(width);
}

void PairArray::WriteBits(uint32_t* words, uint64_t bit, uint32_t width, uint32_t value) {
  const uint64_t word = bit / 32;
  const uint32_t shift = static_cast<uint32_t>(bit % 32);
  uint64_t both = static_cast<uint64_t>(words[word]) | static_cast<uint64_t>(words[word + 1]) << 32;
  const uint64_t mask = static_cast<uint64_t>(MaskOf(width)) << shift;
  both = (both & ~mask) | (static_cast<uint64_t>(value) << shift & mask);
  words[word] = static_cast<uint32_t>(both);
  words[word + 1] = static_cast<uint32_t>(both >> 32);
}

}  // namespace resizer
