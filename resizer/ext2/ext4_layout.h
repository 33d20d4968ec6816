#pragma once
// Small readers of ext4's on-disk fields shared by the grow and the shrink:
// the split 64-bit and 32-bit descriptor fields, which groups keep a copy
// of the superblock, and the refusal with its reason.
#include <cstdint>

#include "common/endian.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace ext4fs {

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;

[[noreturn]] inline void Refuse(uint64_t tag, const char* why) {
  throw ResizeImpossible(tag, Common::Error::ErrorA(tag, UnsupportedFSVersion::kCode, why));
}

inline bool PowerOf(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

// Sparse super: groups 0, 1 and the powers of 3, 5 and 7 keep copies.
inline bool SparseCopy(uint32_t group, bool sparse) {
  if (group <= 1 || !sparse) return true;
  return group % 2 == 1 && (PowerOf(group, 3) || PowerOf(group, 5) || PowerOf(group, 7));
}

inline uint64_t Wide(const uint8_t* d, uint32_t lo, uint32_t hi, bool wide) {
  return GetLE32(d + lo) | (wide ? uint64_t{GetLE32(d + hi)} << 32 : 0);
}

inline void PutWide(uint8_t* d, uint32_t lo, uint32_t hi, bool wide, uint64_t value) {
  PutLE32(d + lo, static_cast<uint32_t>(value));
  if (wide) PutLE32(d + hi, static_cast<uint32_t>(value >> 32));
}

inline uint32_t Half(const uint8_t* d, uint32_t lo, uint32_t hi, bool wide) {
  return GetLE16(d + lo) | (wide ? uint32_t{GetLE16(d + hi)} << 16 : 0);
}

inline void PutHalf(uint8_t* d, uint32_t lo, uint32_t hi, bool wide, uint32_t value) {
  PutLE16(d + lo, static_cast<uint16_t>(value));
  if (wide) PutLE16(d + hi, static_cast<uint16_t>(value >> 16));
}

}  // namespace ext4fs
}  // namespace resizer
