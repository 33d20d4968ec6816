#pragma once
// A checker of B-tree files written from the volume format's description of
// nodes: the node descriptor, the record offsets, key order, sibling links,
// heights, index keys and the map. It shares no code with the engine.
#include <cstdint>

#include <unicode/uchar.h>
#include <string>
#include <utility>
#include <vector>

namespace BTreeCheck {

// A catalog name unit as the case-insensitive order sees it: 0 for a unit
// it passes over, 0xFFFF for the null unit, which sorts after every other.
inline uint16_t Folded(uint16_t unit) {
  if (unit == 0) return 0xFFFF;
  if ((unit >= 0x200C && unit <= 0x200F) || (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x206A && unit <= 0x206F) ||
      unit == 0xFEFF)
    return 0;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  return static_cast<uint16_t>(u_tolower(unit));
}

enum class KeyKind { Extents, CatalogBinary, Attributes, CatalogFolding };

// Negative, 0 or positive; keys start at their key length.
int CompareKeys(KeyKind kind, const uint8_t* a, const uint8_t* b);

// "" for a sound node or an all-zero (free) one, else what is wrong.
std::string CheckNode(const uint8_t* node, uint32_t nodeSize, KeyKind kind);

struct TreeReport {
  std::string error;
  // Leaf records in tree order: key bytes and data bytes.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> leaves;
  uint32_t depth = 0;
  uint32_t usedNodes = 0;
  uint32_t mapNodes = 0;
};

TreeReport CheckTree(const std::vector<uint8_t>& file, uint32_t nodeSize, KeyKind kind);

}  // namespace BTreeCheck
