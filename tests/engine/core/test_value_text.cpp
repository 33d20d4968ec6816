// Engine values as 8-bit text.
#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/value_text.h"

namespace {

// These cases sit on the edges of each type, where a wrong sign or width would show: 255 must not
// turn into -1, nor UINT32_MAX into a negative number.
TEST(ValueText, Scalars) {
  EXPECT_EQ(Fdisk::ToStringBool(true), "true");
  EXPECT_EQ(Fdisk::ToStringBool(false), "false");
  EXPECT_EQ(Fdisk::ToStringChar('x'), "x");
  // The NUL character gives an empty text, not a text of one NUL.
  EXPECT_EQ(Fdisk::ToStringChar('\0'), "");
  EXPECT_EQ(Fdisk::ToStringChar('\xE9'), std::string(1, '\xE9'));
  EXPECT_EQ(Fdisk::ToStringByte(0), "0");
  EXPECT_EQ(Fdisk::ToStringByte(255), "255");
  EXPECT_EQ(Fdisk::ToStringInt(0), "0");
  EXPECT_EQ(Fdisk::ToStringInt(-1), "-1");
  EXPECT_EQ(Fdisk::ToStringInt(INT32_MAX), "2147483647");
  // INT32_MIN has no positive counterpart in 32 bits, so a writer that simply negates the value
  // would overflow here.
  EXPECT_EQ(Fdisk::ToStringInt(INT32_MIN), "-2147483648");
  EXPECT_EQ(Fdisk::ToStringUInt(0), "0");
  EXPECT_EQ(Fdisk::ToStringUInt(UINT32_MAX), "4294967295");
  EXPECT_EQ(Fdisk::ToStringULong(Fdisk::ULong32(UINT32_MAX)), "4294967295");
  EXPECT_EQ(Fdisk::ToStringULong(uint32_t(10)), "10");
  EXPECT_EQ(Fdisk::ToStringId(Fdisk::InternalID(0)), "0");
  EXPECT_EQ(Fdisk::ToStringId(Fdisk::InternalID(0x80000000u)), "2147483648");
  // The length 3 is given explicitly, since a string built from the literal alone would end at the
  // NUL and lose the b.
  EXPECT_EQ(Fdisk::ToStringCopy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ValueText, UInt64Groups) {
  // The values lie around blocks of nine digits, where inner zeros are easily lost:
  // 1000000007000000000 is 1, 000000007 and 000000000, and only the first block goes without
  // leading zeros.
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999999999, "999999999"},
      {1000000000, "1000000000"},
      {1000000001, "1000000001"},
      {1000000000000000000ull, "1000000000000000000"},
      {1000000007000000000ull, "1000000007000000000"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fdisk::ToStringUInt64(c.value), c.text) << c.text;

  std::mt19937_64 random(12345);
  for (int i = 0; i < 2000; ++i) {
    // The shift of 0 to 63 bits spreads the values over short and long numbers; unshifted ones
    // would nearly all have 18 to 20 digits. The fixed seed repeats the same values in every run.
    const uint64_t v = random() >> (random() % 64);
    EXPECT_EQ(Fdisk::ToStringUInt64(v), std::to_string(v));
  }
}

// The value is the index into the names, 0 to 20. Beyond that the text is the number in
// parentheses, in upper-case hex without padding: 21 gives (0x15).
TEST(ValueText, FsTypeNames) {
  const char* names[] = {"NONE",   "REISER4", "REISERFS",  "JFS",    "EXT4FS", "EXT3FS",
                         "EXT2FS", "HFSPLUS", "HFSX",      "XFS",    "NTFS",   "REFS",
                         "HPFS",   "FAT16",   "FAT32",     "EXFAT",  "LINUXSWAP", "GFS2",
                         "LVM_PV", "ORACLEASM", "VINUM_VM"};
  for (uint32_t v = 0; v <= 20; ++v) EXPECT_EQ(Fdisk::ToStringFsType(v), names[v]) << v;
  EXPECT_EQ(Fdisk::ToStringFsType(21), "(0x15)");
  EXPECT_EQ(Fdisk::ToStringFsType(255), "(0xFF)");
  EXPECT_EQ(Fdisk::ToStringFsType(256), "(0x100)");
  EXPECT_EQ(Fdisk::ToStringFsType(0xABCDEF01u), "(0xABCDEF01)");
}

// The printf-based steps with the C library's own "%15.15e", to hold the
// locale-independent writer against.
std::string ReferenceDouble(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%15.15e", value);
  // For inf and nan there is no e, so this stops at the end of the text; no point is found either,
  // and the text stays as printed.
  char* e = buffer;
  while (*e && *e != 'e' && *e != 'E') ++e;
  char* dot = nullptr;
  for (char* p = buffer; p < e; ++p)
    if (*p == '.') {
      dot = p;
      break;
    }
  if (dot) {
    // Zeros are dropped back to the point, but the point itself stays: 2 is printed as
    // 2.000000000000000e+00 and becomes 2.e+00.
    char* keep = e;
    while (keep > dot + 1 && keep[-1] == '0') --keep;
    // The exponent moves left over the zeros. The + 1 takes the terminating NUL along, and memmove
    // is needed because the two ranges can overlap.
    std::memmove(keep, e, std::strlen(e) + 1);
  }
  return buffer;
}

// The width of 15 shows only in the short texts: inf is padded with 12 spaces, -inf with 11.
TEST(ValueText, Doubles) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5e+00"},
      {2, "2.e+00"},
      {-0.125, "-1.25e-01"},
      {0, "0.e+00"},
      {-0.0, "-0.e+00"},
      {10, "1.e+01"},
      {0.1, "1.e-01"},
      {1e300, "1.e+300"},
      {123456789.123, "1.23456789123e+08"},
      {std::numeric_limits<double>::infinity(), "            inf"},
      {-std::numeric_limits<double>::infinity(), "           -inf"},
      {std::numeric_limits<double>::quiet_NaN(), "            nan"},
      {std::numeric_limits<double>::denorm_min(), "4.940656458412465e-324"},
      {std::numeric_limits<double>::max(), "1.797693134862316e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fdisk::ToStringDouble(c.value), c.text) << c.text;

  std::mt19937_64 random(99);
  for (int i = 0; i < 5000; ++i) {
    // Even rounds take random bits as a double, which reaches extreme exponents. Odd rounds use a
    // quotient of small integers instead, for ordinary values; 1 + keeps the divisor from being 0.
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (i % 2) d = static_cast<double>(random() % 100000) / static_cast<double>(1 + random() % 64);
    EXPECT_EQ(Fdisk::ToStringDouble(d), ReferenceDouble(d)) << bits;
  }
}

// The first three fields are stored low byte first, so 28 73 2A C1 reads C12A7328. The last eight
// bytes are written in the order they are stored.
TEST(ValueText, GuidText) {
  const uint8_t bytes[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(Fdisk::ToStringGuid(Common::GuidTemplate<true>::FromBytes(bytes)),
            "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
}

// Each 16-bit unit becomes three characters: its low byte as it is, then its high byte as two
// lower-case hex digits. U+4E2D gives the byte 0x2D followed by 4e. A surrogate pair is simply two
// units and gives six.
TEST(ValueText, WideEncodingKeepsEveryByte) {
  // Some expected literals are split, as in "\0" "4eB00", because an escape would otherwise
  // swallow the digits after it. They also need an explicit length, since a NUL inside would end
  // the text early.
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"A", "A00"},
      {u"\u00e9", std::string("\xE9") + "00"},
      {u"\u4e2d", std::string("\x2D") + "4e"},
      // Low byte 0: a NUL byte in the middle of the text.
      {u"\u4e00B", std::string("\0" "4eB00", 6)},
      {u"\u0100", std::string("\0" "01", 3)},
      {u"\uffff", std::string("\xFF") + "ff"},
      {u"\xd83d\xde00", std::string("\x3D" "d8" "\x00" "de", 6)},
  };
  for (const Case& c : cases) {
    const std::string viaPointer = Fdisk::EncodeWideAsText(c.in.c_str());
    EXPECT_EQ(viaPointer, c.out);
    EXPECT_EQ(viaPointer.size(), c.in.size() * 3);
    EXPECT_EQ(Fdisk::ToStringWide(c.in), c.out);
  }
  // Units after the first 0 unit are not part of the text.
  EXPECT_EQ(Fdisk::EncodeWideAsText(u"ab\0cd"), "a00b00");
  // The string knows its size of 5, yet the text still ends at the first 0 unit, just as in the
  // pointer form.
  EXPECT_EQ(Fdisk::ToStringWide(std::u16string(u"ab\0cd", 5)), "a00b00");
  EXPECT_EQ(Fdisk::EncodeWideAsText(nullptr), "");

  // Every unit survives and can be read back three characters at a time.
  std::u16string all;
  // The count starts at 1 because a 0 unit would end the text. The counter is wider than 16 bits,
  // as a 16-bit one would wrap at 0xFFFF and never leave the loop.
  for (uint32_t u = 1; u <= 0xFFFF; ++u) all.push_back(static_cast<char16_t>(u));
  const std::string encoded = Fdisk::ToStringWide(all);
  ASSERT_EQ(encoded.size(), all.size() * 3);
  for (size_t i = 0; i < all.size(); ++i) {
    // The cast to unsigned char keeps low bytes of 0x80 and above from turning negative when they
    // are widened.
    const unsigned low = static_cast<unsigned char>(encoded[3 * i]);
    const unsigned high = static_cast<unsigned>(std::stoul(encoded.substr(3 * i + 1, 2), nullptr, 16));
    ASSERT_EQ(low | (high << 8), static_cast<unsigned>(all[i])) << i;
    ASSERT_FALSE(std::isupper(static_cast<unsigned char>(encoded[3 * i + 1])));
    ASSERT_FALSE(std::isupper(static_cast<unsigned char>(encoded[3 * i + 2])));
  }
}

}  // namespace
