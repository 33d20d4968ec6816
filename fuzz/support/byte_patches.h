#pragma once
// Patches from a fuzz input over bytes a target built: from byte `at`, a
// u24 offset (taken modulo `limit`, at most the bytes' size), a u8 length
// and that many bytes, each cut at the end of the input and of the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace FuzzSupport {

inline void ApplyBytePatches(std::vector<uint8_t>& bytes, size_t limit, const uint8_t* data, size_t size, size_t at) {
  limit = std::min(limit, bytes.size());
  if (limit == 0) return;
  while (at + 4 <= size) {
    const uint64_t offset =
        (uint64_t{data[at]} | uint64_t{data[at + 1]} << 8 | uint64_t{data[at + 2]} << 16) % limit;
    const size_t length = std::min<size_t>({data[at + 3], size - at - 4, bytes.size() - offset});
    std::memcpy(bytes.data() + offset, data + at + 4, length);
    at += 4 + length;
  }
}

}  // namespace FuzzSupport
