#pragma once
// Fuzzed bytes as UTF-16 text: read as UTF-8 where they are, otherwise
// each byte as one unit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"

namespace FuzzSupport {

inline std::u16string FuzzedText(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string text;
  if (!Common::Utf8ToUtf16(text, bytes)) {
    text.clear();
    for (char c : bytes) text += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  return text;
}

}  // namespace FuzzSupport
