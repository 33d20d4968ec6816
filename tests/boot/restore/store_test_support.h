#pragma once
// A reader of BCD partition devices written from the element format: the
// 16-byte options GUID, type, flags, size (length minus 16), a reserved
// word, then for partition types 2 and 6 the partition (start in bytes,
// number or GUID), the style (0 GPT, 1 MBR) and the disk (signature or
// GUID). It answers one line a test compares against what sgdisk and
// sfdisk print, so a wrong offset or byte order shows.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace StoreTest {

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
inline uint64_t Le64(const std::vector<uint8_t>& b, size_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

// The text form sgdisk prints (upper case), from the mixed-endian bytes.
inline std::string GuidText(const std::vector<uint8_t>& b, size_t at) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32(b, at),
                unsigned(b[at + 4] | b[at + 5] << 8), unsigned(b[at + 6] | b[at + 7] << 8), b[at + 8], b[at + 9],
                b[at + 10], b[at + 11], b[at + 12], b[at + 13], b[at + 14], b[at + 15]);
  return text;
}

// "mbr 0A0B0C0D at 26214400", "mbr 0A0B0C0D number 2", "gpt DISK PART",
// or what is wrong with the bytes.
inline std::string DecodeDevice(const std::vector<uint8_t>& b) {
  if (b.size() < 32) return "short";
  if (Le32(b, 24) + 16u != b.size()) return "length";
  const uint32_t type = Le32(b, 16);
  if ((type != 2 && type != 6) || b.size() < 88) return "type " + std::to_string(type);
  const uint32_t style = Le32(b, 52);
  char text[64];
  if (style == 1) {
    if (type == 6)
      std::snprintf(text, sizeof text, "mbr %08X at %llu", Le32(b, 56), static_cast<unsigned long long>(Le64(b, 32)));
    else
      std::snprintf(text, sizeof text, "mbr %08X number %u", Le32(b, 56), Le32(b, 32));
    return text;
  }
  if (style == 0 && type == 6) return "gpt " + GuidText(b, 56) + " " + GuidText(b, 32);
  return "style " + std::to_string(style);
}

}  // namespace StoreTest
