#pragma once
// PE32 and PE32+ files written field by field, with a version resource the
// test chooses and the faults a reader must survive.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/endian.h"

namespace TestPe {

// What to build, and where to break it.
struct PeShape {
  bool plus = false;
  uint16_t magic = 0;  // 0: the one of the kind
  uint32_t versionMs = 0x00060001;
  uint32_t versionLs = 0x1DB10000;
  bool noResources = false;
  bool namedTypesOnly = false;
  uint32_t signatureWord = 10;  // u32 position of the fixed part in the data
  bool rawPastTheEnd = false;
  bool rvaInNoSection = false;
  bool dataPointsBack = false;
};

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { Common::PutLE16(&b[at], v); }
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { Common::PutLE32(&b[at], v); }

inline std::vector<uint8_t> MakePe(const PeShape& s) {
  constexpr uint32_t kPe = 0x80, kRsrcRva = 0x2000, kRsrcRaw = 0x400, kRsrcSize = 0x400;
  std::vector<uint8_t> b(kRsrcRaw + kRsrcSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, kPe);
  b[kPe] = 'P';
  b[kPe + 1] = 'E';
  const uint16_t optionalSize = s.plus ? 0xF0 : 0xE0;
  Put16(b, kPe + 4, s.plus ? 0x8664 : 0x14C);
  Put16(b, kPe + 6, 2);
  Put16(b, kPe + 20, optionalSize);
  Put16(b, kPe + 22, s.plus ? 0x0022 : 0x0102);
  const uint32_t o = kPe + 24;
  Put16(b, o, s.magic != 0 ? s.magic : s.plus ? 0x20B : 0x10B);
  Put32(b, o + 16, 0x1000);  // entry point
  if (s.plus) {
    Put32(b, o + 24, 0x00000000);
    Put32(b, o + 28, 0x00000001);  // image base 0x100000000
  } else {
    Put32(b, o + 28, 0x00400000);
  }
  Put32(b, o + 32, 0x1000);
  Put32(b, o + 36, 0x200);
  Put16(b, o + 40, 6);
  Put16(b, o + 48, 6);
  Put32(b, o + 56, 0x3000);
  Put32(b, o + 60, 0x200);
  Put16(b, o + 68, 2);
  const uint32_t directories = o + (s.plus ? 112 : 96);
  Put32(b, o + (s.plus ? 108 : 92), 16);
  if (!s.noResources) {
    Put32(b, directories + 16, s.rvaInNoSection ? 0x5000 : kRsrcRva);
    Put32(b, directories + 20, kRsrcSize);
  }
  const uint32_t table = o + optionalSize;
  const struct {
    const char* name;
    uint32_t rva, raw, characteristics;
  } sections[] = {{".text", 0x1000, 0x200, 0x60000020}, {".rsrc", kRsrcRva, kRsrcRaw, 0x40000040}};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t h = table + 40 * i;
    std::memcpy(&b[h], sections[i].name, std::strlen(sections[i].name));
    Put32(b, h + 8, 0x200);
    Put32(b, h + 12, sections[i].rva);
    Put32(b, h + 16, 0x200);
    Put32(b, h + 20, s.rawPastTheEnd && i == 1 ? 0x100000 : sections[i].raw);
    Put32(b, h + 36, sections[i].characteristics);
  }
  b[0x200] = 0xC3;

  // The resource tree: type 16, then id 1, then language 0x409.
  const uint32_t r = kRsrcRaw;
  if (s.namedTypesOnly) {
    Put16(b, r + 12, 1);
    Put32(b, r + 16, 0x80000000u | 0x60);  // the name's offset
    Put16(b, r + 0x60, 1);
    Put16(b, r + 0x62, 'V');
  } else {
    Put16(b, r + 14, 1);
    Put32(b, r + 16, 16);
  }
  Put32(b, r + 20, 0x80000000u | 0x18);
  Put16(b, r + 0x18 + 14, 1);
  Put32(b, r + 0x18 + 16, 1);
  Put32(b, r + 0x18 + 20, s.dataPointsBack ? 0x80000000u | 0x18 : 0x80000000u | 0x30);
  Put16(b, r + 0x30 + 14, 1);
  Put32(b, r + 0x30 + 16, 0x409);
  Put32(b, r + 0x30 + 20, 0x48);
  const uint32_t data = 0x80;
  const uint32_t padding = (s.signatureWord - 10) * 4;
  Put32(b, r + 0x48, kRsrcRva + data);
  Put32(b, r + 0x48 + 4, 92 + padding);
  // VS_VERSIONINFO: lengths, type, the key, then the fixed part on a
  // 4-byte boundary (u32 position 10).
  const uint32_t v = r + data;
  Put16(b, v, static_cast<uint16_t>(92 + padding));
  Put16(b, v + 2, 52);
  const char16_t key[] = u"VS_VERSION_INFO";
  for (uint32_t i = 0; i < 15; ++i) Put16(b, v + 6 + 2 * i, key[i]);
  const uint32_t f = v + 40 + padding;
  Put32(b, f, 0xFEEF04BDu);
  Put32(b, f + 4, 0x00010000);
  Put32(b, f + 8, s.versionMs);
  Put32(b, f + 12, s.versionLs);
  Put32(b, f + 16, s.versionMs);
  Put32(b, f + 20, s.versionLs);
  Put32(b, f + 24, 0x3F);
  Put32(b, f + 32, 0x00040004);
  Put32(b, f + 36, 1);
  return b;
}

}  // namespace TestPe
