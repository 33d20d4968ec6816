#pragma once
// Strict parsing of unsigned 64-bit numbers and fixed-form number writers
// into UTF-16 and 8-bit buffers. Both widths read digits by one set of rules.
#include <cstdint>
#include <string>

namespace Common {

// Writer flags. The UTF-16 writers honour only kFormatTerminate.
// Decimal: a blank for each suppressed leading zero (right-aligned field).
constexpr uint32_t kFormatBlankZeros = 0x01;
// Decimal: the whole field (10 or 20 bytes) is blanked first.
constexpr uint32_t kFormatBlankField = 0x02;
// Terminate the output with a NUL.
constexpr uint32_t kFormatTerminate = 0x04;
// Hexadecimal: upper-case 'X' and 'H' in prefix and suffix.
constexpr uint32_t kFormatUpperMarks = 0x10;
// Hexadecimal: prefix "0x".
constexpr uint32_t kFormatPrefix0x = 0x20;
// Hexadecimal: prefix "0" and suffix 'h'.
constexpr uint32_t kFormatSuffixH = 0x40;

// True when the whole text (blanks around allowed) was a valid number. In
// radix 10 a "0x" prefix or an "h" suffix selects hexadecimal. The radix is
// taken from its low 8 bits. On false the output holds the value read up to
// the failing character; an empty text in radix 10 leaves it untouched.
bool ParseUInt64(uint64_t& out, const char16_t* text, uint32_t radix = 10);
inline bool ParseUInt64(uint64_t& out, const std::u16string& text, uint32_t radix = 10) {
  return ParseUInt64(out, text.c_str(), radix);
}

// The 8-bit form of the same parser; `base` is 8 bits wide.
bool ParseUInt64(uint64_t& out, const char* text, uint8_t base);
inline bool ParseUInt64(uint64_t& out, const std::string& text, uint8_t base) {
  return ParseUInt64(out, text.c_str(), base);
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

// Fixed-layout 8-bit writers. Decimal: leading zeros suppressed (or blanked
// with kFormatBlankZeros), the last digit always written; up to 10 or 20
// digits. Hexadecimal: exactly 2, 4 or 8 upper-case digits between the
// optional prefix and suffix. Answer: the characters written before any NUL.
uint32_t FormatDecimal32(char* buffer, uint32_t value, uint32_t flags);
uint32_t FormatDecimal64(char* buffer, uint64_t value, uint32_t flags);
uint32_t FormatHexByte(char* buffer, uint8_t value, uint32_t flags);
uint32_t FormatHexWord(char* buffer, uint16_t value, uint32_t flags);
uint32_t FormatHexDword(char* buffer, uint32_t value, uint32_t flags);

// Convenience forms over the writers.
std::u16string DecimalText(uint64_t value);
std::u16string HexText(uint64_t value);  // upper case, no prefix, no leading zeros

}  // namespace Common
