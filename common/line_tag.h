#pragma once
// Throw-site tags: the high 32 bits name the source file, the low 32 bits grow
// with the line, so a tag in a log points at one place in the code.
#include <cstdint>

namespace Common {
namespace Detail {

constexpr uint32_t FileTagHash(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  uint32_t h = 2166136261u;
  for (const char* p = base; *p; ++p) {
    h ^= static_cast<uint8_t>(*p);
    h *= 16777619u;
  }
  return h;
}

template <uint64_t V>
struct TagConstant {
  static constexpr uint64_t value = V;
};

}  // namespace Detail

constexpr uint64_t FileTagBase(const char* path) {
  return static_cast<uint64_t>(Detail::FileTagHash(path)) << 32;
}

}  // namespace Common

#define COMMON_LINE_TAG \
  (::Common::Detail::TagConstant<::Common::FileTagBase(__FILE__)>::value + static_cast<uint64_t>(__LINE__))
