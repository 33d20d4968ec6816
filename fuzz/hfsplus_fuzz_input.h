#pragma once
// What the HFS+ fuzz targets share: the fuzzed bytes they read their
// choices from (zeros once used up) and the abort that reports a broken
// invariant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace HfsFuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() {
    const uint8_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  uint64_t Long() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
};

}  // namespace HfsFuzz
