#pragma once
// A binary search tree without parent links or balance data, kept within a
// logarithmic height by rebuilding it perfectly balanced (Day-Stout-Warren)
// once enough nodes have gone. Users embed ScapegoatNode as the first member
// of their nodes, own the nodes, and insert them themselves.
#include <cstdint>

namespace Common {

struct ScapegoatNode {
  ScapegoatNode* left;
  ScapegoatNode* right;
};

struct ScapegoatTree {
  ScapegoatNode* root;
  uint32_t size;
  // The largest size since the last rebalance.
  uint32_t largest;
};

// In-order walk: stack[0] is a null bottom entry, stack[depth] the current
// node; depth 0 is the end. The caller gives room for height + 1 entries.
struct ScapegoatIterator {
  uint32_t depth;
  ScapegoatNode** stack;
};

// Unlinks the node `*link` points to (the node is not freed); rebalances
// once the size has fallen to half the largest size or below.
void ScapegoatTreeRemove(ScapegoatTree& tree, ScapegoatNode** link);
// Rebuilds the tree of `size` nodes perfectly balanced.
void ScapegoatTreeRebalance(ScapegoatTree& tree, uint32_t size);
// The link that holds the leftmost node: `root` itself when the root has no
// left child; null for an empty tree.
ScapegoatNode** ScapegoatTreeLeftmostLink(ScapegoatNode** root);
// Starts a walk at the leftmost node of `root`.
void ScapegoatTreeBegin(ScapegoatIterator& iterator, ScapegoatNode* root);
// The current node; null at the end.
inline ScapegoatNode* ScapegoatTreeCurrent(const ScapegoatIterator& iterator) {
  return iterator.stack[iterator.depth];
}
// Advances to the in-order successor.
void ScapegoatTreeNext(ScapegoatIterator& iterator);
uint32_t ScapegoatTreeCount(ScapegoatNode* root);

}  // namespace Common
