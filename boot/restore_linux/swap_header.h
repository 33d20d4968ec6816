#pragma once
// The identity a Linux swap area carries in its first page: the UUID and
// label mkswap writes after the header's fixed fields.
#include <cstdint>
#include <string>

namespace RestoreAnywhere {

struct SwapIdentity {
  bool valid = false;
  std::string uuid;   // lower-case 8-4-4-4-12; empty when nil
  std::string label;  // bytes up to the first NUL
};

// `page` holds the area's first `size` bytes (4096 for the usual page).
SwapIdentity DecodeSwapHeader(const uint8_t* page, size_t size);

}  // namespace RestoreAnywhere
