// libFuzzer target of the label conversions: any bytes make a label field
// of at most 255 units and a closing zero; the UTF-8 form fits its capacity
// (from byte 0), is zero-filled behind what it keeps and splits no
// character that fitted whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "resizer/framework/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0] % 64 + 1;
  char16_t label[resizer::kLabelFieldUnits];
  std::memset(label, 0xAB, sizeof label);
  resizer::LabelFromUtf8(label, reinterpret_cast<const char*>(data + 1), static_cast<uint32_t>(size - 1));
  if (label[resizer::kLabelFieldUnits - 1] != 0) std::abort();
  std::unique_ptr<char[]> bytes(new char[capacity]);
  resizer::LabelToUtf8(bytes.get(), label, capacity);
  uint32_t kept = 0;
  while (kept < capacity && bytes[kept] != 0) ++kept;
  for (uint32_t i = kept; i < capacity; ++i)
    if (bytes[i] != 0) std::abort();
  // The kept bytes end on a character boundary.
  if (kept > 0) {
    uint32_t lead = kept - 1;
    while (lead > 0 && (static_cast<uint8_t>(bytes[lead]) & 0xC0) == 0x80) --lead;
    const uint8_t b = static_cast<uint8_t>(bytes[lead]);
    const uint32_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (lead + length != kept && !(b >= 0x80 && b < 0xC0)) std::abort();
  }
  return 0;
}
