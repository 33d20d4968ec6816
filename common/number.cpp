#include "common/number.h"

namespace Common {

namespace {

template <class Char>
bool IsBlank(Char c) { return c == ' ' || c == '\t'; }

// Digit value of '0'-'9', 'A'-'Z', 'a'-'z'; 0xFF for anything else.
template <class Char>
uint32_t DigitValue(Char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 10);
  return 0xFF;
}

const char kHexDigits[] = "0123456789ABCDEF";

// The digits alone, most significant first; no NUL.
template <class Char>
void WriteHexDigits(Char* buffer, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    buffer[i] = static_cast<Char>(kHexDigits[value & 0xF]);
    value >>= 4;
  }
}

template <class Char>
void WriteHex(Char* buffer, uint64_t value, int digits, uint32_t flags) {
  WriteHexDigits(buffer, value, digits);
  if (flags & kFormatTerminate) buffer[digits] = 0;
}

// One set of rules for both widths: blanks around the number, an 'h'
// suffix or an "0x" prefix switching a decimal call to hexadecimal, digits
// up to 'z', overflow refused.
template <class Char>
bool ParseDigits(uint64_t& out, const Char* text, uint32_t radix) {
  radix &= 0xFF;
  const bool decimalCall = radix == 10;
  if (text == nullptr || text[0] == 0) {
    if (!decimalCall) out = 0;
    return false;
  }
  if (decimalCall) {
    const Char* lastNonBlank = nullptr;
    for (const Char* p = text; *p; ++p)
      if (!IsBlank(*p)) lastNonBlank = p;
    if (lastNonBlank != nullptr && (*lastNonBlank == 'h' || *lastNonBlank == 'H')) radix = 16;
  }

  const Char* p = text;
  while (IsBlank(*p)) ++p;
  out = 0;
  uint64_t value = 0;
  uint32_t digits = 0;
  bool prefixSeen = false;
  bool suffixSeen = false;
  for (; *p; ++p) {
    const Char c = *p;
    if (IsBlank(c)) {
      while (IsBlank(*p)) ++p;
      if (*p != 0) return false;
      break;
    }
    if (suffixSeen) return false;  // nothing but blanks behind the suffix
    if (decimalCall && (c == 'h' || c == 'H') && !prefixSeen && digits > 0) {
      suffixSeen = true;
      continue;
    }
    if (decimalCall && (c == 'x' || c == 'X') && !prefixSeen && digits > 0 && value == 0) {
      prefixSeen = true;
      radix = 16;
      digits = 0;
      continue;
    }
    const uint32_t d = DigitValue(c);
    if (d >= radix) return false;
    if (value > (UINT64_MAX - d) / radix) return false;
    value = value * radix + d;
    out = value;
    ++digits;
  }
  return digits > 0;
}

// Divisors 10^(positions-1) down to 10, then the last digit.
uint32_t WriteDecimal(char* buffer, uint64_t value, int positions, uint32_t flags) {
  if (flags & kFormatBlankField)
    for (int i = 0; i < positions; ++i) buffer[i] = ' ';
  uint64_t divisor = 1;
  for (int i = 1; i < positions; ++i) divisor *= 10;
  uint32_t n = 0;
  bool started = false;
  for (; divisor >= 10; divisor /= 10) {
    const uint64_t digit = value / divisor;
    value %= divisor;
    if (digit == 0 && !started) {
      if (flags & kFormatBlankZeros) buffer[n++] = ' ';
      continue;
    }
    started = true;
    buffer[n++] = static_cast<char>('0' + digit);
  }
  buffer[n++] = static_cast<char>('0' + value);
  if (flags & kFormatTerminate) buffer[n] = 0;
  return n;
}

uint32_t WriteHexPrefix(char* buffer, uint32_t flags) {
  if ((flags & (kFormatPrefix0x | kFormatSuffixH)) == 0) return 0;
  buffer[0] = '0';
  if ((flags & kFormatPrefix0x) == 0) return 1;
  buffer[1] = (flags & kFormatUpperMarks) ? 'X' : 'x';
  return 2;
}

uint32_t WriteHexSuffix(char* buffer, uint32_t flags) {
  uint32_t n = 0;
  if (flags & kFormatSuffixH) buffer[n++] = (flags & kFormatUpperMarks) ? 'H' : 'h';
  if (flags & kFormatTerminate) buffer[n] = 0;
  return n;
}

uint32_t WriteHexFramed(char* buffer, uint64_t value, int digits, uint32_t flags) {
  uint32_t n = WriteHexPrefix(buffer, flags);
  WriteHexDigits(buffer + n, value, digits);
  n += static_cast<uint32_t>(digits);
  return n + WriteHexSuffix(buffer + n, flags);
}

}  // namespace

bool ParseUInt64(uint64_t& out, const char16_t* text, uint32_t radix) { return ParseDigits(out, text, radix); }

bool ParseUInt64(uint64_t& out, const char* text, uint8_t base) { return ParseDigits(out, text, base); }

uint32_t FormatDecimal32(char* buffer, uint32_t value, uint32_t flags) { return WriteDecimal(buffer, value, 10, flags); }

uint32_t FormatDecimal64(char* buffer, uint64_t value, uint32_t flags) { return WriteDecimal(buffer, value, 20, flags); }

uint32_t FormatHexByte(char* buffer, uint8_t value, uint32_t flags) { return WriteHexFramed(buffer, value, 2, flags); }

uint32_t FormatHexWord(char* buffer, uint16_t value, uint32_t flags) { return WriteHexFramed(buffer, value, 4, flags); }

uint32_t FormatHexDword(char* buffer, uint32_t value, uint32_t flags) { return WriteHexFramed(buffer, value, 8, flags); }

uint32_t FormatUInt64(char16_t* buffer, uint64_t value, uint32_t flags) {
  char16_t reversed[20];
  uint32_t count = 0;
  do {
    reversed[count++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (uint32_t i = 0; i < count; ++i) buffer[i] = reversed[count - 1 - i];
  if (flags & kFormatTerminate) buffer[count] = 0;
  return count;
}

uint32_t FormatUInt16(char16_t* buffer, uint16_t value, uint32_t flags) {
  return FormatUInt64(buffer, value, flags);
}

uint32_t FormatUInt32(char16_t* buffer, uint32_t value, uint32_t flags) {
  return FormatUInt64(buffer, value, flags);
}

void FormatHex8W(char16_t* buffer, uint8_t value, uint32_t flags) {
  WriteHex(buffer, value, 2, flags);
}

void FormatHex16W(char16_t* buffer, uint16_t value, uint32_t flags) {
  WriteHex(buffer, value, 4, flags);
}

void FormatHex32W(char16_t* buffer, uint32_t value, uint32_t flags) {
  WriteHex(buffer, value, 8, flags);
}

void FormatHex64W(char16_t* buffer, uint64_t value, uint32_t flags) {
  // High half first, then the low half.
  WriteHex(buffer, static_cast<uint32_t>(value >> 32), 8, 0);
  WriteHex(buffer + 8, static_cast<uint32_t>(value), 8, flags);
}

std::u16string DecimalText(uint64_t value) {
  char16_t buffer[21];
  const uint32_t count = FormatUInt64(buffer, value, 0);
  return std::u16string(buffer, count);
}

std::u16string HexText(uint64_t value) {
  char16_t buffer[17];
  FormatHex64W(buffer, value, kFormatTerminate);
  const char16_t* p = buffer;
  while (p[0] == u'0' && p[1] != 0) ++p;
  return std::u16string(p);
}

}  // namespace Common
