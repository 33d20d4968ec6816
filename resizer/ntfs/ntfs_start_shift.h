#pragma once
// Running counts of the exact blocks of a growing cluster: a bitmap of
// destination clusters that starts at its first exact cluster.
#include <cstdint>
#include <memory>

#include "resizer/framework/containers.h"

namespace resizer {

class ExactBitmapCounter {
 public:
  // Over `bitmap` (not owned), whose bit 0 is cluster `base`; null: none.
  void Build(const Bitmap* bitmap, uint32_t base);
  // Exact clusters in [first, end); outside the bitmap nothing is exact.
  uint32_t CountSetBits(uint32_t first, uint32_t end) const;
  // The n-th (from 0) cluster at or after `start` that is not exact;
  // 0xFFFFFFFF past the 32-bit range.
  uint32_t FindNthClear(uint32_t start, uint32_t n) const;

 private:
  const Bitmap* bitmap_ = nullptr;
  uint32_t base_ = 0;
  std::unique_ptr<BitmapCounter> counter_;
};

}  // namespace resizer
