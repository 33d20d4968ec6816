#include <array>
#include <cstdint>

#include <unicode/uchar.h>

#include "resizer/hfsplus/btree/btree_keys.h"

namespace resizer {
namespace hfsplus {

namespace {

// Only these high bytes fold; every other unit is kept as it is.
constexpr uint8_t kFoldedPages[] = {0x00, 0x01, 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF};

// Units the name order passes over: joiners, direction marks and
// embeddings, the deprecated format controls and the byte-order mark.
struct UnitRange {
  uint16_t first, last;
};
constexpr UnitRange kIgnorable[] = {{0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}};

struct FoldingTable {
  // Page index by high byte (0: kept), then 256 units per folded page.
  std::array<uint8_t, 256> page{};
  std::array<uint16_t, 256 * (sizeof kFoldedPages + 1)> units{};

  FoldingTable() {
    uint8_t next = 1;
    for (const uint8_t high : kFoldedPages) {
      page[high] = next;
      for (uint32_t low = 0; low < 256; ++low) {
        const uint16_t unit = static_cast<uint16_t>(high << 8 | low);
        // The simple lower-case mapping, kept inside the 16-bit plane.
        const UChar32 lower = u_tolower(unit);
        units[next * 256u + low] = lower >= 0 && lower <= 0xFFFF ? static_cast<uint16_t>(lower) : unit;
      }
      ++next;
    }
    for (const UnitRange& r : kIgnorable)
      for (uint32_t u = r.first; u <= r.last; ++u) units[page[u >> 8] * 256u + (u & 0xFF)] = 0;
    units[page[0] * 256u] = 0xFFFF;
  }
};

}  // namespace

uint16_t FoldNameUnit(uint16_t unit) {
  static const FoldingTable table;
  const uint8_t p = table.page[unit >> 8];
  return p == 0 ? unit : table.units[p * 256u + (unit & 0xFF)];
}

}  // namespace hfsplus
}  // namespace resizer
