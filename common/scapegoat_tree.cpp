#include "common/scapegoat_tree.h"

#include <vector>

namespace Common {

namespace {

// One compression step of the vine: every second node along the right
// spine becomes the left child of its successor.
void Compress(ScapegoatNode* pseudoRoot, uint32_t count) {
  ScapegoatNode* scanner = pseudoRoot;
  for (uint32_t i = 0; i < count; ++i) {
    ScapegoatNode* child = scanner->right;
    scanner->right = child->right;
    scanner = scanner->right;
    child->right = scanner->left;
    scanner->left = child;
  }
}

}  // namespace

void ScapegoatTreeRemove(ScapegoatTree& tree, ScapegoatNode** link) {
  ScapegoatNode* node = *link;
  if (node->right == nullptr) {
    *link = node->left;
  } else if (node->right->left == nullptr) {
    node->right->left = node->left;
    *link = node->right;
  } else {
    ScapegoatNode** parentLink = &node->right->left;
    while ((*parentLink)->left != nullptr) parentLink = &(*parentLink)->left;
    ScapegoatNode* successor = *parentLink;
    *parentLink = successor->right;
    successor->left = node->left;
    successor->right = node->right;
    *link = successor;
  }
  node->left = nullptr;
  node->right = nullptr;
  --tree.size;
  if (tree.size != 0 && tree.size <= tree.largest / 2) {
    ScapegoatTreeRebalance(tree, tree.size);
    tree.largest = tree.size;
  }
}

void ScapegoatTreeRebalance(ScapegoatTree& tree, uint32_t size) {
  ScapegoatNode pseudoRoot{nullptr, tree.root};
  // Tree to vine: rotate every left child up until the spine is all right.
  ScapegoatNode* tail = &pseudoRoot;
  ScapegoatNode* rest = tail->right;
  while (rest != nullptr) {
    if (rest->left == nullptr) {
      tail = rest;
      rest = rest->right;
    } else {
      ScapegoatNode* temp = rest->left;
      rest->left = temp->right;
      temp->right = rest;
      rest = temp;
      tail->right = temp;
    }
  }
  // Vine to tree: the bottom level first, then halves.
  uint64_t full = 1;
  while (full * 2 <= static_cast<uint64_t>(size) + 1) full *= 2;
  uint32_t m = static_cast<uint32_t>(full - 1);
  Compress(&pseudoRoot, size - m);
  while (m > 1) {
    m /= 2;
    Compress(&pseudoRoot, m);
  }
  tree.root = pseudoRoot.right;
}

ScapegoatNode** ScapegoatTreeLeftmostLink(ScapegoatNode** root) {
  if (*root == nullptr) return nullptr;
  ScapegoatNode** link = root;
  while ((*link)->left != nullptr) link = &(*link)->left;
  return link;
}

void ScapegoatTreeBegin(ScapegoatIterator& iterator, ScapegoatNode* root) {
  iterator.depth = 0;
  iterator.stack[0] = nullptr;
  for (ScapegoatNode* node = root; node != nullptr; node = node->left) iterator.stack[++iterator.depth] = node;
}

void ScapegoatTreeNext(ScapegoatIterator& iterator) {
  if (iterator.depth == 0) return;
  ScapegoatNode* current = iterator.stack[iterator.depth];
  if (current->right != nullptr) {
    for (ScapegoatNode* node = current->right; node != nullptr; node = node->left)
      iterator.stack[++iterator.depth] = node;
    return;
  }
  // Up until the node just left was the left child of the new top.
  for (;;) {
    ScapegoatNode* left = iterator.stack[iterator.depth];
    --iterator.depth;
    if (iterator.depth == 0) return;
    if (iterator.stack[iterator.depth]->left == left) return;
  }
}

uint32_t ScapegoatTreeCount(ScapegoatNode* root) {
  // A walk needs room for the height, unknown here: the stack grows.
  std::vector<ScapegoatNode*> stack;
  uint32_t count = 0;
  for (ScapegoatNode* node = root; node != nullptr; node = node->left) stack.push_back(node);
  while (!stack.empty()) {
    ScapegoatNode* node = stack.back();
    stack.pop_back();
    ++count;
    for (ScapegoatNode* next = node->right; next != nullptr; next = next->left) stack.push_back(next);
  }
  return count;
}

}  // namespace Common
