#include "resizer/hfsplus/name_conversion.h"

#include <cstring>

#include <unicode/utf8.h>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

uint32_t ConvertName(const char* text, uint8_t* output, uint32_t capacity) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  int32_t at = 0;
  uint32_t units = 0;
  while (at < length && units < capacity) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // Ill-formed sequences and code points beyond the 16-bit plane (four
    // bytes) have no single name unit.
    if (c < 0 || c > 0xFFFF) ThrowInternal(COMMON_LINE_TAG, "Internal error: UTF-8 string is corrupted");
    if (c == ':') c = '/';
    Common::PutBE16(output + 2 * units++, static_cast<uint16_t>(c));
  }
  return units;
}

}  // namespace hfsplus
}  // namespace resizer
