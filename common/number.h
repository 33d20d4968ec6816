#pragma once
// Strict parsing of unsigned 64-bit numbers and fixed-form number writers
// into UTF-16 buffers.
#include <cstdint>
#include <string>

namespace Common {

// Writer flag: terminate the digits with a NUL unit.
constexpr uint32_t kFormatTerminate = 4;

// True when the whole text (blanks around allowed) was a valid number. In
// radix 10 a "0x" prefix or an "h" suffix selects hexadecimal. The radix is
// taken from its low 8 bits. On false the output holds the value read up to
// the failing character; an empty text in radix 10 leaves it untouched.
bool ParseUInt64(uint64_t& out, const char16_t* text, uint32_t radix = 10);
inline bool ParseUInt64(uint64_t& out, const std::u16string& text, uint32_t radix = 10) {
  return ParseUInt64(out, text.c_str(), radix);
}

// Decimal digits without leading zeros from the buffer's start; the buffer
// holds 5, 10 or 20 digits plus the NUL. Answer: the number of digits.
uint32_t FormatUInt16(char16_t* buffer, uint16_t value, uint32_t flags);
uint32_t FormatUInt32(char16_t* buffer, uint32_t value, uint32_t flags);
uint32_t FormatUInt64(char16_t* buffer, uint64_t value, uint32_t flags);

// Exactly 2, 4, 8 or 16 upper-case hexadecimal digits, leading zeros kept.
void FormatHex8W(char16_t* buffer, uint8_t value, uint32_t flags);
void FormatHex16W(char16_t* buffer, uint16_t value, uint32_t flags);
void FormatHex32W(char16_t* buffer, uint32_t value, uint32_t flags);
void FormatHex64W(char16_t* buffer, uint64_t value, uint32_t flags);

// Convenience forms over the writers.
std::u16string DecimalText(uint64_t value);
std::u16string HexText(uint64_t value);  // upper case, no prefix, no leading zeros

}  // namespace Common
