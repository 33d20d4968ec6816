#pragma once
// A checker of B-tree files written from the volume format's description of
// nodes: the node descriptor, the record offsets, key order, sibling links,
// heights, index keys and the map. It shares no code with the engine.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace BTreeCheck {

enum class KeyKind { Extents, CatalogBinary, Attributes };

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
