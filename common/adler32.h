#pragma once
// The Adler-32 checksum, as zlib computes it.
#include <cstddef>
#include <cstdint>

namespace Common {

// The checksum of `length` bytes from the initial value 1; 1 for none.
uint32_t Adler32(const void* data, size_t length);

}  // namespace Common
