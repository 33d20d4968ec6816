// Search: descents from the root and walks along the leaf chain, each held
// to the tree's own bounds.
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

uint16_t BTree::LowerBound(NodeBlock& node, const uint8_t* key) {
  uint16_t low = 0, high = node.GetRecordCount();
  while (low < high) {
    const uint16_t mid = static_cast<uint16_t>(low + (high - low) / 2);
    node.GetKeyLength(mid);
    if (CompareKeys(node.GetKey(mid), key) < 0)
      low = static_cast<uint16_t>(mid + 1);
    else
      high = mid;
  }
  return low;
}

std::vector<BTree::Step> BTree::Descend(const uint8_t* key, uint32_t level) {
  std::vector<Step> path;
  if (level < 1 || level > header_.depth) HFSPLUS_CORRUPTED();
  uint32_t n = header_.root;
  for (uint32_t height = header_.depth; height >= level; --height) {
    NodeBlock& node = GetNode(n);
    if (n == 0 || node.GetHeight() != height || node.GetKind() != (height == 1 ? kLeafNode : kIndexNode) ||
        node.GetRecordCount() == 0)
      HFSPLUS_CORRUPTED();
    const uint16_t bound = LowerBound(node, key);
    if (height == level) {
      path.push_back(Step{n, bound});
      break;
    }
    // The last record not above the key, or the first.
    uint16_t child = bound;
    if (child == node.GetRecordCount() || (node.GetKeyLength(child), CompareKeys(node.GetKey(child), key) != 0))
      child = child ? child - 1 : 0;
    path.push_back(Step{n, child});
    if (node.GetRecordDataLength(child) < 4) HFSPLUS_CORRUPTED();
    n = Common::GetBE32(node.GetRecordData(child));
    if (n == 0 || n >= header_.totalNodes) HFSPLUS_CORRUPTED();
  }
  return path;
}

RecordPosition BTree::Find(const uint8_t* key) {
  if (header_.depth == 0) return RecordPosition();
  const Step at = Descend(key, 1).back();
  NodeBlock& leaf = GetNode(at.node);
  if (at.index < leaf.GetRecordCount() && (leaf.GetKeyLength(at.index), CompareKeys(leaf.GetKey(at.index), key) == 0))
    return RecordPosition{at.node, at.index};
  return RecordPosition();
}

std::vector<uint8_t> BTree::ReadData(const RecordPosition& at) {
  NodeBlock& leaf = GetNode(at.node);
  const uint8_t* data = leaf.GetRecordData(at.index);
  return std::vector<uint8_t>(data, data + leaf.GetRecordDataLength(at.index));
}

void BTree::Walk(const std::function<bool(const uint8_t*, uint16_t, const uint8_t*, uint16_t)>& visit) {
  WalkFrom(nullptr, visit);
}

bool BTree::MarkHolds(const WalkMark& mark, const uint8_t* key) {
  if (mark.edits != edits_ || mark.node == 0 || mark.node >= header_.totalNodes) return false;
  NodeBlock& leaf = GetNode(mark.node);
  if (leaf.GetKind() != kLeafNode || leaf.GetHeight() != 1 || mark.index >= leaf.GetRecordCount()) return false;
  leaf.GetKeyLength(mark.index);
  return CompareKeys(leaf.GetKey(mark.index), key) == 0;
}

void BTree::WalkFrom(const uint8_t* key,
                     const std::function<bool(const uint8_t*, uint16_t, const uint8_t*, uint16_t)>& visit,
                     WalkMark* mark) {
  if (header_.depth == 0) return;
  uint32_t n = header_.firstLeaf;
  uint16_t index = 0;
  uint32_t previous = 0;
  if (key && mark && MarkHolds(*mark, key)) {
    // The tree is as it was when the mark was left: its record is the
    // first not below key.
    n = mark->node;
    index = mark->index;
    previous = GetNode(n).GetBackwardLink();
  } else if (key) {
    const Step at = Descend(key, 1).back();
    n = at.node;
    index = at.index;
    previous = GetNode(n).GetBackwardLink();
  }
  const uint64_t edits = edits_;
  for (uint32_t steps = 0; n != 0; index = 0) {
    if (++steps > header_.totalNodes) HFSPLUS_CORRUPTED();
    uint32_t back = 0;
    {
      NodeBlock& leaf = GetNode(n);
      if (leaf.GetKind() != kLeafNode || leaf.GetHeight() != 1) HFSPLUS_CORRUPTED();
      back = leaf.GetBackwardLink();
    }
    if (back != previous) {
      // Two neighbours are never rewritten at once: a leaf being put in
      // between (or taken out) may be named by one side only, which is no
      // break of the chain. Either n names such a leaf after `previous`,
      // or `previous` is one that n does not name yet.
      if (back == 0 || back >= header_.totalNodes || back == n || previous == 0) HFSPLUS_CORRUPTED();
      uint32_t previousBack = 0;
      {
        NodeBlock& before = GetNode(previous);
        previousBack = before.GetBackwardLink();
      }
      NodeBlock& between = GetNode(back);
      const bool inserted = between.GetForwardLink() == n && between.GetBackwardLink() == previous;
      const bool notNamedYet = previousBack == back && (between.GetForwardLink() == n || between.GetForwardLink() == previous);
      if (between.GetKind() != kLeafNode || (!inserted && !notNamedYet)) HFSPLUS_CORRUPTED();
    }
    NodeBlock& leaf = GetNode(n);
    for (uint16_t i = index; i < leaf.GetRecordCount(); ++i) {
      const uint16_t keySize = leaf.GetKeyLength(i);
      if (!visit(leaf.GetKey(i), keySize, leaf.GetRecordData(i), leaf.GetRecordDataLength(i))) {
        if (mark) *mark = WalkMark{n, i, edits};
        return;
      }
    }
    previous = n;
    n = leaf.GetForwardLink();
  }
}

}  // namespace hfsplus
