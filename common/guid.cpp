#include "common/guid.h"

#include <cstdio>
#include <cstring>

#include "common/endian.h"
#include "common/random.h"

namespace Common {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One field of 1 to maxDigits hexadecimal digits; advances `p` past it.
bool ReadHexField(const char*& p, int maxDigits, uint32_t& value) {
  value = 0;
  int count = 0;
  while (count < maxDigits) {
    const int d = HexDigit(*p);
    if (d < 0) break;
    value = (value << 4) | static_cast<uint32_t>(d);
    ++p;
    ++count;
  }
  return count > 0;
}

bool Expect(const char*& p, char c) {
  if (*p != c) return false;
  ++p;
  return true;
}

}  // namespace

template <bool LittleEndian>
GuidTemplate<LittleEndian> GuidTemplate<LittleEndian>::FromBytes(const uint8_t bytes[16]) {
  GuidTemplate guid;
  guid.data1 = LittleEndian ? GetLE32(bytes) : GetBE32(bytes);
  guid.data2 = LittleEndian ? GetLE16(bytes + 4) : GetBE16(bytes + 4);
  guid.data3 = LittleEndian ? GetLE16(bytes + 6) : GetBE16(bytes + 6);
  std::memcpy(guid.data4, bytes + 8, 8);
  return guid;
}

template <bool LittleEndian>
void GuidTemplate<LittleEndian>::ToBytes(uint8_t bytes[16]) const {
  if (LittleEndian) {
    PutLE32(bytes, data1);
    PutLE16(bytes + 4, data2);
    PutLE16(bytes + 6, data3);
  } else {
    PutBE32(bytes, data1);
    PutBE16(bytes + 4, data2);
    PutBE16(bytes + 6, data3);
  }
  std::memcpy(bytes + 8, data4, 8);
}

template <bool LittleEndian>
bool GuidTemplate<LittleEndian>::Generate(GuidTemplate& guid, int mode) {
  if (mode != 0) return false;
  uint8_t bytes[16];
  GetIdentifierBytes(bytes, sizeof bytes);
  GuidTemplate fresh = FromBytes(bytes);
  fresh.data3 = static_cast<uint16_t>((fresh.data3 & 0x0FFF) | 0x4000);  // version 4
  fresh.data4[0] = static_cast<uint8_t>((fresh.data4[0] & 0x3F) | 0x80);  // variant 10
  guid = fresh;
  return true;
}

template <bool LittleEndian>
char* GuidTemplate<LittleEndian>::Format(char* buffer, const GuidTemplate& guid) {
  if (buffer == nullptr) return buffer;
  // "%08X-%04X-%04X-%02X%02X-%02X..." written digit by digit: views format
  // thousands of these.
  // A byte's two digits at a time.
  struct ByteDigits {
    constexpr ByteDigits() : pairs() {
      for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = "0123456789ABCDEF"[b >> 4];
        pairs[2 * b + 1] = "0123456789ABCDEF"[b & 0xF];
      }
    }
    char pairs[512];
  };
  static constexpr ByteDigits kDigits;
  // Each byte in text order at the place of its digits, spelled out: a loop
  // over shifts cost several times the stores themselves.
  const auto put = [buffer](size_t at, uint32_t byte) {
    std::memcpy(buffer + at, kDigits.pairs + 2 * (byte & 0xFF), 2);
  };
  put(0, guid.data1 >> 24);
  put(2, guid.data1 >> 16);
  put(4, guid.data1 >> 8);
  put(6, guid.data1);
  buffer[8] = '-';
  put(9, guid.data2 >> 8u);
  put(11, guid.data2);
  buffer[13] = '-';
  put(14, guid.data3 >> 8u);
  put(16, guid.data3);
  buffer[18] = '-';
  put(19, guid.data4[0]);
  put(21, guid.data4[1]);
  buffer[23] = '-';
  put(24, guid.data4[2]);
  put(26, guid.data4[3]);
  put(28, guid.data4[4]);
  put(30, guid.data4[5]);
  put(32, guid.data4[6]);
  put(34, guid.data4[7]);
  buffer[36] = '\0';
  return buffer;
}

template <bool LittleEndian>
std::string GuidTemplate<LittleEndian>::ToString(const GuidTemplate& guid) {
  char buffer[kTextBufferSize];
  return std::string(Format(buffer, guid));
}

template <bool LittleEndian>
bool GuidTemplate<LittleEndian>::FromString(GuidTemplate& guid, const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  uint32_t v = 0;
  if (!ReadHexField(p, 8, v)) return false;
  guid.data1 = v;
  if (!Expect(p, '-') || !ReadHexField(p, 4, v)) return false;
  guid.data2 = static_cast<uint16_t>(v);
  if (!Expect(p, '-') || !ReadHexField(p, 4, v)) return false;
  guid.data3 = static_cast<uint16_t>(v);
  if (!Expect(p, '-')) return false;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !Expect(p, '-')) return false;
    if (!ReadHexField(p, 2, v)) return false;
    guid.data4[i] = static_cast<uint8_t>(v);
  }
  return true;
}

template <bool LittleEndian>
bool GuidTemplate<LittleEndian>::operator==(const GuidTemplate& other) const {
  return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
         std::memcmp(data4, other.data4, sizeof data4) == 0;
}

template struct GuidTemplate<true>;
template struct GuidTemplate<false>;

}  // namespace Common
