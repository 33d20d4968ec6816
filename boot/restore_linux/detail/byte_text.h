#pragma once
// 8-bit texts of the Linux restore carried into and out of 16-bit messages
// byte by byte, without any character-set conversion.
#include <cstdint>
#include <string>

namespace RestoreAnywhere {
namespace detail {

inline std::u16string WidenText(const std::string& narrow) {
  std::u16string wide;
  wide.reserve(narrow.size());
  for (char c : narrow) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

inline std::string NarrowText(const std::u16string& wide) {
  std::string narrow;
  narrow.reserve(wide.size());
  for (char16_t c : wide) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

}  // namespace detail
}  // namespace RestoreAnywhere
