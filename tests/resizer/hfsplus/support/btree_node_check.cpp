/*
 * Checks a B-tree file held in memory and describes the first violation it meets; an empty string
 * means none was found. CheckNode judges a node on its own: kind, height, offset table, record
 * shapes and key order. CheckTree runs it on the header node, on the chain of map nodes and on
 * each node reached from the root before using their records, then checks what only the whole tree
 * can show, such as links, index keys, the map and the header's counts. CompareKeys gives both of
 * them the order of keys.
 */
#include "tests/resizer/hfsplus/support/btree_node_check.h"

#include <set>

namespace BTreeCheck {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
  // would run into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A view that owns nothing and checks no bounds. The record accessors are meaningful only once
// CheckNode has accepted the offset table.
struct Node {
  const uint8_t* bytes;
  uint32_t size;
  uint32_t fLink() const { return Be32(bytes); }
  uint32_t bLink() const { return Be32(bytes + 4); }
  // Signed, because a leaf is stored as -1 (0xFF); 0 is an index node, 1 the header node and 2 a
  // map node.
  int8_t kind() const { return static_cast<int8_t>(bytes[8]); }
  uint8_t height() const { return bytes[9]; }
  uint16_t count() const { return Be16(bytes + 10); }
  // Offsets are stored backwards from the node's end: in a node of 4096 bytes record 0 has its
  // offset at 4094 and record 1 at 4092. Entry count() marks where free space starts, so there is
  // one more entry than there are records, and recordSize works for the last record too.
  uint16_t offset(uint32_t i) const { return Be16(bytes + size - 2 * (i + 1)); }
  const uint8_t* record(uint32_t i) const { return bytes + offset(i); }
  uint32_t recordSize(uint32_t i) const { return offset(i + 1) - offset(i); }
  // The stored length leaves out its own two bytes, so a length of 10 gives a key of 12 bytes.
  uint32_t keySize(uint32_t i) const { return Be16(record(i)) + 2u; }
  // The child number follows the key rounded up to an even size: after a key of 13 bytes it is
  // read at 14.
  uint32_t child(uint32_t i) const { return Be32(record(i) + ((keySize(i) + 1) & ~1u)); }
};

std::string Str(const char* what, uint32_t n) { return std::string(what) + " (node " + std::to_string(n) + ")"; }

}  // namespace

int CompareKeys(KeyKind kind, const uint8_t* a, const uint8_t* b) {
  // Compares instead of subtracting, since the difference of two unsigned values could wrap and
  // give the wrong sign.
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (kind == KeyKind::Extents) {
    // fileID, then fork type, then start block.
    if (int c = cmp(Be32(a + 4), Be32(b + 4))) return c;
    if (int c = cmp(a[2], b[2])) return c;
    return cmp(Be32(a + 8), Be32(b + 8));
  }
  if (kind == KeyKind::Attributes) {
    // fileID, then the name unit by unit, then start block.
    if (int c = cmp(Be32(a + 4), Be32(b + 4))) return c;
    const uint32_t la = Be16(a + 12);
    const uint32_t lb = Be16(b + 12);
    for (uint32_t i = 0; i < la && i < lb; ++i)
      if (int c = cmp(Be16(a + 14 + 2 * i), Be16(b + 14 + 2 * i))) return c;
    // Reached when one name is a prefix of the other; the shorter sorts first, and only equal
    // names go on to the start block.
    if (int c = cmp(la, lb)) return c;
    return cmp(Be32(a + 8), Be32(b + 8));
  }
  if (int c = cmp(Be32(a + 2), Be32(b + 2))) return c;
  const uint32_t la = Be16(a + 6);
  const uint32_t lb = Be16(b + 6);
  if (kind == KeyKind::CatalogFolding) {
    // Each round takes the next unit that counts from either name, and 0 is left only when a name
    // has run out. "A", U+200D, "b" equals "aB": the joiner folds to 0 and is skipped. A name that
    // ends first yields 0 and sorts first, and a real null unit folds to 0xFFFF, so it can't pass
    // for the end.
    for (uint32_t i = 0, j = 0;;) {
      uint16_t x = 0, y = 0;
      while (i < la && (x = Folded(Be16(a + 8 + 2 * i++))) == 0) {
      }
      while (j < lb && (y = Folded(Be16(b + 8 + 2 * j++))) == 0) {
      }
      if (x != y) return x < y ? -1 : 1;
      if (x == 0) return 0;
    }
  }
  for (uint32_t i = 0; i < la && i < lb; ++i)
    if (int c = cmp(Be16(a + 8 + 2 * i), Be16(b + 8 + 2 * i))) return c;
  return cmp(la, lb);
}

std::string CheckNode(const uint8_t* bytes, uint32_t nodeSize, KeyKind kind) {
  bool zero = true;
  // Has to come first: an all-zero node would otherwise read as an index node of height 0 and be
  // refused.
  for (uint32_t i = 0; i < nodeSize && zero; ++i) zero = bytes[i] == 0;
  if (zero) return "";
  const Node node{bytes, nodeSize};
  const int8_t k = node.kind();
  if (k < -1 || k > 2) return "bad kind";
  if (k == -1 && node.height() != 1) return "leaf height not 1";
  if (k == 0 && node.height() < 2) return "index height below 2";
  if (k > 0 && node.height() != 0) return "header or map node with a height";
  const uint32_t n = node.count();
  // The descriptor takes 14 bytes and the table n + 1 entries of 2 bytes, so 4096 bytes hold at
  // most 2040 records. Testing this first keeps the offset reads below inside the node.
  if (14u + 2u * (n + 1) > nodeSize) return "offset table too long";
  if (node.offset(0) != 14) return "first record not at 14";
  // Strictly rising offsets rule out empty records and keep recordSize from wrapping below zero.
  // Together with the checks on the first and last offset they place each record between the
  // descriptor and the table.
  for (uint32_t i = 0; i < n; ++i)
    if (node.offset(i + 1) <= node.offset(i)) return "offsets not rising";
  if (node.offset(n) > nodeSize - 2 * (n + 1)) return "records run into the offset table";
  if (k == 1 && (n != 3 || node.recordSize(0) != 106 || node.recordSize(1) != 128)) return "header records";
  if (k == 2 && n != 1) return "map node with other than one record";
  if (k == -1 || k == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      if (node.keySize(i) > node.recordSize(i)) return "key past its record";
      // An index record is the padded key and a child number of 4 bytes, nothing more: an extents
      // key of 12 bytes makes a record of 16.
      if (k == 0 && ((node.keySize(i) + 1) & ~1u) + 4 != node.recordSize(i)) return "index record size";
      if (kind == KeyKind::Extents && node.keySize(i) != 12) return "extents key length";
      // A catalog key is parentID and a name whose units the key length
      // covers exactly.
      if ((kind == KeyKind::CatalogBinary || kind == KeyKind::CatalogFolding) &&
          (node.keySize(i) < 8 || Be16(node.record(i) + 6) * 2u + 8u != node.keySize(i)))
        return "catalog key length";
      // Equal keys fail as well, so duplicates within a node are caught here.
      if (i > 0 && CompareKeys(kind, node.record(i - 1), node.record(i)) >= 0) return "keys out of order";
    }
  }
  return "";
}

TreeReport CheckTree(const std::vector<uint8_t>& file, uint32_t nodeSize, KeyKind kind) {
  TreeReport report;
  // Rounds down, so a partial node at the end of the file is not counted.
  const uint32_t held = static_cast<uint32_t>(file.size() / nodeSize);
  auto nodeAt = [&](uint32_t n) { return Node{file.data() + static_cast<size_t>(n) * nodeSize, nodeSize}; };
  auto fail = [&](const std::string& e) {
    report.error = e;
    return report;
  };
  if (held == 0) return fail("no header node");
  const Node header = nodeAt(0);
  // The kind is tested as well because CheckNode accepts an all-zero node, whose kind reads as 0.
  if (std::string e = CheckNode(header.bytes, nodeSize, kind); !e.empty() || header.kind() != 1)
    return fail("header node: " + e);
  const uint8_t* h = header.record(0);
  const uint32_t depth = Be16(h), root = Be32(h + 2), leafRecords = Be32(h + 6), firstLeaf = Be32(h + 10),
                 lastLeaf = Be32(h + 14), totalNodes = Be32(h + 22), freeNodes = Be32(h + 26);
  if (Be16(h + 18) != nodeSize) return fail("header node size");
  // From here on a node number below totalNodes is known to lie inside `file`, which is what the
  // later range checks rely on.
  if (totalNodes > held) return fail("totalNodes past the file");
  report.depth = depth;

  // The map, most significant bit first, along the map node chain.
  std::vector<uint8_t> map(header.record(2), header.record(2) + header.recordSize(2));
  // Remembers visited map nodes, so a chain that loops back fails instead of running forever.
  std::set<uint32_t> mapNodes;
  for (uint32_t m = header.fLink(); m != 0;) {
    if (m >= totalNodes || !mapNodes.insert(m).second) return fail("map chain");
    const Node node = nodeAt(m);
    if (std::string e = CheckNode(node.bytes, nodeSize, kind); !e.empty() || node.kind() != 2)
      return fail(Str("map node", m) + e);
    map.insert(map.end(), node.record(0), node.record(0) + node.recordSize(0));
    m = node.fLink();
  }
  report.mapNodes = static_cast<uint32_t>(mapNodes.size());
  // Node 10 is bit 5 of byte 1, counting from the least significant. A node the map is too short
  // to cover counts as clear.
  auto used = [&](uint32_t n) { return n / 8 < map.size() && (map[n / 8] >> (7 - n % 8)) & 1; };
  for (uint32_t n = totalNodes; n < map.size() * 8; ++n)
    if (used(n)) return fail(Str("map bit past totalNodes", n));
  std::set<uint32_t> inTree;
  if (depth == 0) {
    if (root != 0 || firstLeaf != 0 || lastLeaf != 0 || leafRecords != 0) return fail("empty tree header");
  } else {
    if (root == 0 || root >= totalNodes) return fail("root");
    std::vector<uint32_t> level{root};
    // Runs parallel to `level` and holds the key each node's parent gave for it. The root has no
    // parent, so its entry is empty and the comparison is skipped.
    std::vector<std::vector<uint8_t>> expectedFirst{{}};
    // Goes down one level at a time, with `level` listing that level's nodes from left to right.
    // Children are gathered in record order, so neighbours in the list must also be linked as
    // siblings.
    for (uint32_t height = depth; height >= 1; --height) {
      std::vector<uint32_t> below;
      std::vector<std::vector<uint8_t>> belowFirst;
      for (size_t i = 0; i < level.size(); ++i) {
        const uint32_t n = level[i];
        // The range is tested before nodeAt forms a pointer, and the insertion refuses a node that
        // has two parents.
        if (n == 0 || n >= totalNodes || !inTree.insert(n).second) return fail(Str("node twice or outside", n));
        const Node node = nodeAt(n);
        if (std::string e = CheckNode(node.bytes, nodeSize, kind); !e.empty()) return fail(Str(e.c_str(), n));
        // Also catches an all-zero node, which CheckNode lets through as free.
        if (node.count() == 0) return fail(Str("empty node in the tree", n));
        if (node.height() != height || node.kind() != (height == 1 ? -1 : 0)) return fail(Str("height or kind", n));
        if (!used(n)) return fail(Str("node in the tree, clear in the map", n));
        const uint32_t wantB = i == 0 ? 0 : level[i - 1];
        const uint32_t wantF = i + 1 == level.size() ? 0 : level[i + 1];
        if (node.bLink() != wantB || node.fLink() != wantF) return fail(Str("sibling links", n));
        if (!expectedFirst[i].empty() &&
            std::vector<uint8_t>(node.record(0), node.record(0) + node.keySize(0)) != expectedFirst[i])
          return fail(Str("index key differs from the child's first key", n));
        for (uint32_t r = 0; r < node.count(); ++r) {
          if (height > 1) {
            below.push_back(node.child(r));
            belowFirst.emplace_back(node.record(r), node.record(r) + node.keySize(r));
          } else {
            const uint32_t dataAt = (node.keySize(r) + 1) & ~1u;
            report.leaves.emplace_back(std::vector<uint8_t>(node.record(r), node.record(r) + node.keySize(r)),
                                       std::vector<uint8_t>(node.record(r) + dataAt, node.record(r) + node.recordSize(r)));
          }
        }
      }
      if (height == 1) {
        if (firstLeaf != level.front() || lastLeaf != level.back()) return fail("first or last leaf");
        break;
      }
      level = below;
      expectedFirst = belowFirst;
    }
    // CheckNode compared neighbours within one leaf; this pass adds the pairs that straddle two
    // leaves.
    for (size_t i = 1; i < report.leaves.size(); ++i)
      if (CompareKeys(kind, report.leaves[i - 1].first.data(), report.leaves[i].first.data()) >= 0)
        return fail("leaf keys out of order across nodes");
    if (leafRecords != report.leaves.size()) return fail("leafRecords");
  }
  uint32_t set = 0;
  for (uint32_t n = 0; n < totalNodes; ++n) set += used(n) ? 1 : 0;
  if (!used(0)) return fail("header clear in the map");
  for (uint32_t m : mapNodes)
    if (!used(m)) return fail(Str("map node clear in the map", m));
  report.usedNodes = set;
  // Each of these nodes was found set in the map, and their differing kinds keep the groups apart,
  // so equal totals prove that no other bit is set. A tree of a single leaf without map nodes
  // gives 2.
  if (set != 1 + mapNodes.size() + inTree.size()) return fail("map bits set for nodes outside the tree");
  if (freeNodes != totalNodes - set) return fail("freeNodes");
  return report;
}

}  // namespace BTreeCheck
