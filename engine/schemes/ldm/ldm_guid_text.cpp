/*
 * Turns 16 GUID bytes into text through one formatter, steered by a table that says which byte is
 * printed at each place, and makes new GUIDs as bytes or as an object.
 */
#include "engine/schemes/ldm/ldm_guid_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace Fdisk {
namespace Ldm {

namespace {

uint32_t FormatOrdered(const uint8_t b[16], const uint8_t order[16], char* out) noexcept {
  // 32 hex digits and 4 hyphens make 36 characters; the extra one in the size is the terminator.
  std::snprintf(out, kGuidTextSize + 1, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[order[0]], b[order[1]], b[order[2]], b[order[3]], b[order[4]], b[order[5]], b[order[6]],
                b[order[7]], b[order[8]], b[order[9]], b[order[10]], b[order[11]], b[order[12]], b[order[13]],
                b[order[14]], b[order[15]]);
  return kGuidTextSize;
}

// Bytes 01 to 08 print as 04030201-0605-0807 in this order and as 01020304-0506-0708 in the stored
// one.
constexpr uint8_t kSwappedOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kStoredOrder[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

uint32_t FormatGuid(const uint8_t bytes[16], char* out) noexcept { return FormatOrdered(bytes, kSwappedOrder, out); }

uint32_t FormatGuidBytes(const uint8_t bytes[16], char* out) noexcept {
  return FormatOrdered(bytes, kStoredOrder, out);
}

uint8_t* NewGuid(uint8_t out[16]) {
  std::memset(out, 0, 16);
  Common::Guid guid;
  Common::Guid::Generate(guid, 0);
  guid.ToBytes(out);
  return out;
}

Common::Guid NewGuid() {
  Common::Guid guid;
  Common::Guid::Generate(guid, 0);
  return guid;
}

std::string GuidToLowerText(const Common::Guid& guid) {
  std::string text = guid.ToString();
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace Ldm
}  // namespace Fdisk
