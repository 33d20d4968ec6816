#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/hfs_case_folding.h"

namespace Common {

namespace {

// Only these high bytes fold; every other unit is kept as it is.
constexpr uint8_t kFoldedPages[] = {0x00, 0x01, 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF};

// Units the name order passes over: joiners, direction marks and
// embeddings, the deprecated format controls and the byte-order mark.
struct UnitRange {
  uint16_t first, last;
};
constexpr UnitRange kIgnorable[] = {{0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}};

// The table dates from Unicode 2.1: letters added since keep their case,
// and so do mappings whose target came later.
bool IsOld(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] < 2 || (age[0] == 2 && age[1] <= 1);
}

// Signs that are another letter in disguise (Kelvin, Ohm, Angstrom) are
// kept as they are.
bool IsSingleton(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString raw;
  return nfc->getRawDecomposition(c, raw) && raw.countChar32() == 1;
}

// A capital whose old lower case moved to another block (Georgian) still
// folds to the small letter of its own name in its own block.
UChar32 SmallOfSameName(UChar32 c) {
  char name[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
  if (U_FAILURE(status) || length <= 0) return c;
  std::string text(name, static_cast<size_t>(length));
  const std::string capital = " CAPITAL LETTER ";
  const size_t at = text.find(capital);
  if (at == std::string::npos) return c;
  for (const char* replacement : {" SMALL LETTER ", " LETTER "}) {
    const std::string candidate = text.substr(0, at) + replacement + text.substr(at + capital.size());
    status = U_ZERO_ERROR;
    const UChar32 small = u_charFromName(U_UNICODE_CHAR_NAME, candidate.c_str(), &status);
    if (U_SUCCESS(status) && small >= 0 && (small >> 8) == (c >> 8) && IsOld(small)) return small;
  }
  return c;
}

uint16_t Folded(uint16_t unit) {
  if (!IsOld(unit)) return unit;
  // The simple lower-case mapping, kept inside the 16-bit plane.
  const UChar32 lower = u_tolower(unit);
  if (lower != unit && lower >= 0 && lower <= 0xFFFF && IsOld(lower) && !IsSingleton(unit))
    return static_cast<uint16_t>(lower);
  if (lower == unit || !IsOld(lower)) return static_cast<uint16_t>(SmallOfSameName(unit));
  return unit;
}

struct FoldingTable {
  // Page index by high byte (0: kept), then 256 units per folded page.
  std::array<uint8_t, 256> page{};
  std::array<uint16_t, 256 * (sizeof kFoldedPages + 1)> units{};

  FoldingTable() {
    uint8_t next = 1;
    for (const uint8_t high : kFoldedPages) {
      page[high] = next;
      for (uint32_t low = 0; low < 256; ++low) {
        units[next * 256u + low] = Folded(static_cast<uint16_t>(high << 8 | low));
      }
      ++next;
    }
    for (const UnitRange& r : kIgnorable)
      for (uint32_t u = r.first; u <= r.last; ++u) units[page[u >> 8] * 256u + (u & 0xFF)] = 0;
    units[page[0] * 256u] = 0xFFFF;
  }
};

}  // namespace

uint16_t FoldHfsNameUnit(uint16_t unit) {
  static const FoldingTable table;
  const uint8_t p = table.page[unit >> 8];
  return p == 0 ? unit : table.units[p * 256u + (unit & 0xFF)];
}

}  // namespace Common
