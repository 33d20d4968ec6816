#pragma once
// GUIDs: 16 bytes as u32 data1, u16 data2, u16 data3 and 8 bytes data4. The
// fields are kept as native integers; FromBytes/ToBytes give the stored form,
// with data1-data3 little-endian (or big-endian for the other instance).
// Text form: 12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8 (upper case, 36 characters).
#include <cstdint>
#include <string>

namespace Common {

template <bool LittleEndian>
struct GuidTemplate {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  static constexpr uint32_t kByteSize = 16;
  // Text form plus its NUL.
  static constexpr uint32_t kTextBufferSize = 37;

  static GuidTemplate FromBytes(const uint8_t bytes[16]);
  void ToBytes(uint8_t bytes[16]) const;

  // Random version-4 GUID. Mode 0 is the only one; any other answers false
  // and leaves the GUID alone.
  static bool Generate(GuidTemplate& guid, int mode = 0);
  // Writes the text form into a buffer of at least 37 bytes; a null buffer
  // comes back unchanged.
  static char* Format(char* buffer, const GuidTemplate& guid);
  static std::string ToString(const GuidTemplate& guid);
  // True when all 11 fields were read (hexadecimal digits of either case);
  // false for null. On false the GUID may be partly written.
  static bool FromString(GuidTemplate& guid, const char* text);

  std::string ToString() const { return ToString(*this); }

  bool operator==(const GuidTemplate& other) const;
  bool operator!=(const GuidTemplate& other) const { return !(*this == other); }
};

extern template struct GuidTemplate<true>;
extern template struct GuidTemplate<false>;

using Guid = GuidTemplate<true>;

}  // namespace Common
