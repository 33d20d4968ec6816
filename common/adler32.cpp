#include "common/adler32.h"

#include <zlib.h>

#include <algorithm>

namespace Common {

uint32_t Adler32(const void* data, size_t length) {
  uLong sum = adler32(0L, Z_NULL, 0);
  const Bytef* p = static_cast<const Bytef*>(data);
  // zlib takes lengths of its own width; longer buffers go in pieces.
  constexpr size_t kPiece = 1u << 30;
  while (length > 0) {
    const size_t n = std::min(length, kPiece);
    sum = adler32(sum, p, static_cast<uInt>(n));
    p += n;
    length -= n;
  }
  return static_cast<uint32_t>(sum);
}

}  // namespace Common
