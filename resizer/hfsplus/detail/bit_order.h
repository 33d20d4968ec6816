#pragma once
// Maps on disk count from the most significant bit of each byte; the
// framework's bitmaps from the least.
#include <cstdint>

namespace resizer {
namespace hfsplus {

inline void ReverseBitOrder(uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    bytes[i] = b;
  }
}

}  // namespace hfsplus
}  // namespace resizer
