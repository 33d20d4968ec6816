#pragma once
// Counts per key (inode index or block number) where almost every count is
// 0 or 1: one bit per key, and a map entry only for the other values.
#include <cstdint>
#include <map>

#include "resizer/framework/containers.h"

namespace resizer {

class CountingTable {
 public:
  void Reset(uint32_t keys);
  // No bits, no entries.
  void Clear();
  int32_t Value(uint32_t key) const;
  void Add(uint32_t key, int32_t delta);
  bool IsSet(uint32_t key) const { return bits_.Test(key); }
  uint32_t KeyCount() const { return bits_.BitCount(); }
  const Bitmap& Bits() const { return bits_; }

 private:
  void Insert(uint32_t key, int32_t value);

  Bitmap bits_;
  std::map<uint32_t, int32_t> values_;
};

}  // namespace resizer
