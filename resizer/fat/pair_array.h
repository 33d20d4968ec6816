#pragma once
// A growable array of value pairs packed to the bit widths of their maxima,
// kept in segments of about the square root of the capacity so that no
// single allocation grows with the volume.
#include <cstdint>
#include <memory>
#include <vector>

namespace resizer {

class PairArray {
 public:
  PairArray(uint32_t capacity, uint32_t firstMaximum, uint32_t secondMaximum);
  PairArray(const PairArray&) = delete;
  PairArray& operator=(const PairArray&) = delete;

  void Append(uint32_t a, uint32_t b);
  void Set(uint32_t index, uint32_t a, uint32_t b);
  uint32_t GetSecond(uint32_t index) const;
  uint32_t Size() const { return size_; }

 private:
  uint32_t ReadBits(const uint32_t* words, uint64_t bit, uint32_t width) const;
  static void WriteBits(uint32_t* words, uint64_t bit, uint32_t width, uint32_t value);

  uint32_t firstWidth_ = 0;
  uint32_t secondWidth_ = 0;
  uint32_t firstMask_ = 0;
  uint32_t secondMask_ = 0;
  uint32_t perSegment_ = 1;
  uint32_t segmentWords_ = 0;
  uint32_t size_ = 0;
  std::vector<std::unique_ptr<uint32_t[]>> segments_;
};

}  // namespace resizer
