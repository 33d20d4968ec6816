#pragma once
// UTF-8/UTF-16 conversion, byte widening, the process code page and case
// mapping. Every converter clears its output first.
#include <cstdint>
#include <cstring>
#include <string>

namespace Common {

constexpr uint32_t kUpToNul = 0xFFFFFFFFu;

// Always true; surrogate units are encoded one by one (peers read that form).
bool Utf16ToUtf8(std::string& out, const char16_t* text, uint32_t maxUnits = kUpToNul);
inline bool Utf16ToUtf8(std::string& out, const std::u16string& text) {
  return Utf16ToUtf8(out, text.c_str(), static_cast<uint32_t>(text.size()));
}
// False when a malformed sequence was replaced by '?'.
bool Utf8ToUtf16(std::u16string& out, const char* text, uint32_t maxBytes = kUpToNul);
inline bool Utf8ToUtf16(std::u16string& out, const std::string& text) {
  return Utf8ToUtf16(out, text.c_str(), static_cast<uint32_t>(text.size()));
}
// Convenience forms for callers that do not care about the flag.
std::string ToUtf8(const std::u16string& text);
// For people and local file names: a surrogate pair becomes one four-byte
// character; anything else goes as Utf16ToUtf8 writes it.
std::string ToUtf8JoiningPairs(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);
// The UTF-8 text as a quoted JSON string: quote, backslash and control
// characters escaped.
std::string JsonString(const std::string& text);
// The same text appended to `out`.
void AppendJsonString(std::string& out, const std::string& text);

// New array (delete[]), each byte zero-extended; null for null.
char16_t* AsciiToWide(const char* text);

bool UnicodeToOem(std::string& out, const char16_t* text, uint32_t maxUnits = kUpToNul);
// As UnicodeToOem, but false (output empty) unless the bytes read back as the
// same text: ICU writes its substitution byte (0x7F) for a character the code
// page lacks and still answers success.
bool UnicodeToOemExactly(std::string& out, const char16_t* text, uint32_t maxUnits = kUpToNul);
bool OemToUnicode(std::u16string& out, const char* bytes, uint32_t maxBytes = kUpToNul);

bool ToUpper(std::u16string& text);
bool ToLower(std::u16string& text);

std::u16string GetEnvironmentW(const char16_t* name);

// True when every '/'-separated part of `path` is neither empty, "." nor
// ".." (so "" is not plain, nor is a leading or trailing '/').
bool PlainPathParts(const std::string& path);

// Whether two short texts (property names, keys) are equal, compared in
// place eight bytes at a time: for texts of a few bytes a library call
// costs more than the comparison.
inline bool SameShortText(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }
  uint64_t p, q;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&p, x + i, 8);
    std::memcpy(&q, y + i, 8);
    if (p != q) return false;
  }
  std::memcpy(&p, x + n - 8, 8);
  std::memcpy(&q, y + n - 8, 8);
  return p == q;
}

}  // namespace Common
