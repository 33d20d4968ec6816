#include "common/number.h"

namespace Common {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Digit value of '0'-'9', 'A'-'Z', 'a'-'z'; 0xFF for anything else.
uint32_t DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  return 0xFF;
}

const char16_t kHexDigits[] = u"0123456789ABCDEF";

void WriteHex(char16_t* buffer, uint64_t value, int digits, uint32_t flags) {
  for (int i = digits - 1; i >= 0; --i) {
    buffer[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  if (flags & kFormatTerminate) buffer[digits] = 0;
}

}  // namespace

bool ParseUInt64(uint64_t& out, const char16_t* text, uint32_t radix) {
  radix &= 0xFF;
  const bool decimalCall = radix == 10;
  if (text == nullptr || text[0] == 0) {
    if (!decimalCall) out = 0;
    return false;
  }
  if (decimalCall) {
    const char16_t* lastNonBlank = nullptr;
    for (const char16_t* p = text; *p; ++p)
      if (!IsBlank(*p)) lastNonBlank = p;
    if (lastNonBlank != nullptr && (*lastNonBlank == u'h' || *lastNonBlank == u'H')) radix = 16;
  }

  const char16_t* p = text;
  while (IsBlank(*p)) ++p;
  out = 0;
  uint64_t value = 0;
  uint32_t digits = 0;
  bool prefixSeen = false;
  bool suffixSeen = false;
  for (; *p; ++p) {
    const char16_t c = *p;
    if (IsBlank(c)) {
      while (IsBlank(*p)) ++p;
      if (*p != 0) return false;
      break;
    }
    if (suffixSeen) return false;  // nothing but blanks behind the suffix
    if (decimalCall && (c == u'h' || c == u'H') && !prefixSeen && digits > 0) {
      suffixSeen = true;
      continue;
    }
    if (decimalCall && (c == u'x' || c == u'X') && !prefixSeen && digits > 0 && value == 0) {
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
