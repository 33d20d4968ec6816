/*
 * Integers share one digit loop and wide strings share one encoder, while floating values go
 * through std::to_chars and are then trimmed, so number formatting does not depend on the locale.
 * The functions keep no state between calls. Input without a natural text still gets a result: a
 * null wide pointer gives empty text, and a file-system kind without a name gives a hex form.
 */
#include "engine/core/value_text.h"

#include <algorithm>
#include <charconv>

namespace Fdisk {

namespace {

// Decimal digits of an unsigned value, without a C-string round trip.
std::string Decimal(uint64_t value) {
  // Twenty digits hold the largest uint64_t. They arrive lowest first and are copied out
  // backwards; the do-while makes 0 give one digit instead of an empty text.
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::string out;
  out.reserve(n);
  while (n != 0) out.push_back(digits[--n]);
  return out;
}

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

// The position is the kind's number, so the order is fixed: 0 gives NONE and 10 gives NTFS. A name
// inserted before the end would rename every kind after it.
const char* const kFsTypeNames[] = {
    "NONE",   "REISER4", "REISERFS", "JFS",   "EXT4FS",    "EXT3FS",    "EXT2FS",
    "HFSPLUS", "HFSX",   "XFS",      "NTFS",  "REFS",      "HPFS",      "FAT16",
    "FAT32",  "EXFAT",   "LINUXSWAP", "GFS2", "LVM_PV",    "ORACLEASM", "VINUM_VM",
};
constexpr uint32_t kFsTypeNameCount = sizeof(kFsTypeNames) / sizeof(kFsTypeNames[0]);

// The stored form of `units` UTF-16 units, built byte by byte.
std::string EncodeUnits(const char16_t* text, size_t units) {
  std::string out;
  // Each unit takes exactly three bytes, so no separators are needed: U+0041 becomes 'A' and "00",
  // U+0416 becomes the byte 0x16 and "04".
  out.reserve(units * 3);
  for (size_t i = 0; i < units; ++i) {
    const uint16_t unit = static_cast<uint16_t>(text[i]);
    const uint8_t high = static_cast<uint8_t>(unit >> 8);
    // The low byte goes in raw, 0 and bytes above 0x7F included.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(kLowerHex[high >> 4]);
    out.push_back(kLowerHex[high & 0x0F]);
  }
  return out;
}

}  // namespace

std::string ToStringBool(bool value) { return value ? "true" : "false"; }

std::string ToStringChar(char value) {
  return value == '\0' ? std::string() : std::string(1, value);
}

std::string ToStringByte(unsigned char value) { return Decimal(value); }

std::string ToStringInt(int32_t value) {
  if (value >= 0) return Decimal(static_cast<uint64_t>(value));
  // The magnitude of INT32_MIN does not fit an int32_t; widen first.
  return "-" + Decimal(static_cast<uint64_t>(-static_cast<int64_t>(value)));
}

std::string ToStringUInt(uint32_t value) { return Decimal(value); }

std::string ToStringULong(ULong32 value) { return Decimal(value.value); }

std::string ToStringULong(uint32_t value) { return Decimal(value); }

std::string ToStringId(InternalID id) { return Decimal(id.GetNumber()); }

std::string ToStringUInt64(uint64_t value) {
  if (value == 0) return "0";
  constexpr uint64_t kGroup = 1000000000u;
  std::string groups[3];  // 2^64 - 1 has 20 digits: at most three groups
  size_t count = 0;
  while (value != 0) {
    groups[count++] = Decimal(value % kGroup);
    value /= kGroup;
  }
  std::string out = groups[count - 1];
  // Groups below the top one get back the leading zeros Decimal drops: 5000000012 splits into "12"
  // and "5", and seven zeros go between them.
  for (size_t i = count - 1; i-- != 0;) {
    out.append(9 - groups[i].size(), '0');
    out += groups[i];
  }
  return out;
}

std::string ToStringDouble(double value) {
  // "%15.15e" as the C locale prints it, whatever locale the host has set.
  char buffer[64];
  std::to_chars_result printed =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 15);
  std::string text(buffer, printed.ptr);
  // Finite values print at least 21 characters, so only infinity and NaN are padded: "inf" gets
  // twelve leading spaces and, having no point, returns below untrimmed.
  if (text.size() < 15) text.insert(0, 15 - text.size(), ' ');

  size_t exponent = text.find_first_of("eE");
  if (exponent == std::string::npos) exponent = text.size();
  size_t dot = text.rfind('.', exponent == 0 ? 0 : exponent - 1);
  if (dot == std::string::npos || dot >= exponent) return text;
  // The point itself and the zeros of the exponent stay, so 100 gives "1.e+02".
  size_t keep = exponent;
  while (keep > dot + 1 && text[keep - 1] == '0') --keep;
  text.erase(keep, exponent - keep);
  return text;
}

std::string ToStringGuid(Common::GuidTemplate<true> guid) { return guid.ToString(); }

std::string EncodeWideAsText(const char16_t* text) {
  if (text == nullptr) return std::string();
  size_t units = 0;
  while (text[units] != 0) ++units;
  return EncodeUnits(text, units);
}

std::string ToStringWide(const std::u16string& value) {
  // Without a 0 unit find returns npos, the largest size_t, and min picks the full length.
  return EncodeUnits(value.data(), std::min(value.find(u'\0'), value.size()));
}

std::string ToStringFsType(uint32_t value) {
  if (value < kFsTypeNameCount) return kFsTypeNames[value];
  std::string hex;
  uint32_t rest = value;
  do {
    hex.insert(hex.begin(), kUpperHex[rest & 0x0F]);
    rest >>= 4;
  } while (rest != 0);
  if (hex.size() < 2) hex.insert(hex.begin(), '0');
  return "(0x" + hex + ")";
}

std::string ToStringCopy(const std::string& value) { return value; }

}  // namespace Fdisk
