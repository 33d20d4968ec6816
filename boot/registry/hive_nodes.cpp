#include "boot/registry/detail/hive_nodes.h"

namespace Common {

namespace {

// Reads `fixed` bytes of the cell's data, then the whole of `fixed + more`
// once `more` is known, within the cell's own length.
template <class Node, class More>
bool ReadNode(hive_provider& store, uint64_t cell, uint16_t signature, uint32_t fixed, More more, Node& node) {
  if (!IsFollowable(cell)) return false;
  const uint32_t length = ReadCellLength(store, cell);
  if (length < 4 + fixed) return false;
  node.cell = cell;
  node.bytes.resize(fixed);
  if (!store.ReadCell(cell, node.bytes.data(), fixed)) return false;
  if (signature != 0 && node.Get16(0) != signature) return false;
  const uint64_t total = static_cast<uint64_t>(fixed) + more(node);
  if (total + 4 > length) return false;
  node.bytes.resize(static_cast<size_t>(total));
  return store.ReadCell(cell, node.bytes.data(), static_cast<uint32_t>(total));
}

}  // namespace

uint32_t ReadCellLength(hive_provider& store, uint64_t cell) {
  if (!IsFollowable(cell)) return 0;
  uint8_t size[4];
  if (!store.ReadCell(cell + Hive::kBaseBlockSize, size, sizeof size, true)) return 0;
  const int32_t value = static_cast<int32_t>(GetLE32(size));
  const uint32_t length = value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
  // A cell that runs past the hive's end is damaged.
  if (cell + Hive::kBaseBlockSize + length > store.GetExtent()) return 0;
  return length;
}

bool ReadKeyNode(hive_provider& store, uint64_t cell, HiveKeyNode& node) {
  return ReadNode(store, cell, Hive::kKeySignature, Hive::kKeyFixedSize,
                  [](const HiveKeyNode& n) { return n.NameLength(); }, node);
}

bool ReadValueNode(hive_provider& store, uint64_t cell, HiveValueNode& node) {
  return ReadNode(store, cell, Hive::kValueSignature, Hive::kValueFixedSize,
                  [](const HiveValueNode& n) { return n.NameLength(); }, node);
}

bool ReadSubkeyList(hive_provider& store, uint64_t cell, HiveSubkeyList& list, bool leafOnly) {
  return ReadNode(store, cell, 0, 4,
                  [&](const HiveSubkeyList& l) -> uint64_t {
                    const uint32_t size = l.EntrySize();
                    // An unknown signature or a refused kind asks for more
                    // than any cell holds.
                    if (size == 0 || (leafOnly && l.Signature() == Hive::kRiSignature)) return UINT32_MAX;
                    return static_cast<uint64_t>(l.Count()) * size;
                  },
                  list);
}

bool ReadSubkeyListHead(hive_provider& store, uint64_t cell, uint16_t& signature, uint32_t& count, bool leafOnly) {
  uint8_t head[4];
  const uint32_t length = ReadCellLength(store, cell);
  if (length < 8 || !store.ReadCell(cell, head, sizeof head)) return false;
  signature = GetLE16(head);
  count = GetLE16(head + 2);
  const uint32_t size = SubkeyListEntrySize(signature);
  if (size == 0 || (leafOnly && signature == Hive::kRiSignature)) return false;
  return 8ull + static_cast<uint64_t>(count) * size <= length;
}

}  // namespace Common
