#pragma once
// A B-tree kept in a file of nodes, with everything of the tree files that
// does not depend on where the nodes lie: opening the tree, node
// descriptions with their key limits, the search down by index keys and
// along the level, index records, parent keys (in place for fixed-size
// keys, replaced whole for keys of varying size), and the commit of the
// header, the cached nodes and the map nodes. Reading and writing a node's
// bytes, growing the file and the fullness rule are the file's own.
#include <cstdint>

#include "resizer/hfsplus/btree/btree.h"

namespace resizer {
namespace hfsplus {

class BTreeFile : public BTree {
 public:
  using KeyCompare = int (*)(const uint8_t*, const uint8_t*);

  BTreeFile(uint16_t nodeSize, uint8_t slotCount, uint32_t maxKeySize, uint32_t maxDataSize, KeyCompare compare,
            bool fixedKeys);

  int Compare(const uint8_t* a, const uint8_t* b) const { return compare_(a, b); }

  void LoadNode(uint32_t number, TemplatePtr<NodeBlock>& holder) override;
  void Commit() override;
  RecordPosition FindRecordPosition(const uint8_t* key, uint32_t keySize, uint32_t level) override;
  bool IsEndPosition(const RecordPosition& position, uint32_t level) override;
  void RefreshNodeDescription(uint32_t number) override;
  bool RootHasForwardLink() override;
  bool IsRootLevelSplit() override;
  void AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) override;
  uint32_t LastNodeAtLevel(uint32_t level) override;
  void UpdateParentKeys(uint32_t node, uint32_t level, const uint8_t* oldKey, uint32_t keySize) override;
  const uint8_t* FirstKey(uint32_t number) override;
  uint32_t FirstKeySize(uint32_t number) override;
  // Key limits of an index or leaf node from its first and last records.
  virtual void DescribeNode(NodeBlock& node);

 protected:
  // The node's bytes at its place in the file, and back.
  virtual void ReadNodeBytes(uint32_t number, uint8_t* buffer) = 0;
  virtual void WriteNodeBytes(uint32_t number, const uint8_t* buffer) = 0;

  // For a key order known only once the header is read.
  void SetKeyCompare(KeyCompare compare) { compare_ = compare; }
  // Loads the header node and, for a tree of at most `fileNodes` nodes
  // of this node size, makes the node table; the map is read apart, as a
  // file may first need its overflow extents to reach the map nodes.
  void OpenNodes(uint32_t fileNodes);
  void Open(uint32_t fileNodes) {
    OpenNodes(fileNodes);
    ReadMap();
  }
  // Node table entries and objects for `nodes` past the node count.
  void ReserveNodes(uint32_t nodes);
  // `nodes` more nodes in the table and the header's counts.
  void AddNodes(uint32_t nodes);
  // Fullness as the tree's node views tell it for leaf and index nodes;
  // other kinds count as full.
  template <class LeafView, class IndexView>
  bool IsFullAsViews(uint32_t number) {
    NodeBlock& node = GetNode(number);
    const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
    if (kind == kLeafNode) return static_cast<LeafView&>(node).IsFull();
    if (kind == kIndexNode) return static_cast<IndexView&>(node).IsFull();
    return true;
  }

 private:
  uint32_t Child(uint32_t number) const;
  void MakeNodeObjects(uint32_t from, uint32_t to);
  void ReplaceParentKey(const RecordPosition& p, const uint8_t* key, uint32_t keySize);
  void ReplaceParentRecord(const RecordPosition& p, uint32_t level, const uint8_t* key, uint32_t keySize);
  void PlaceMap(NodeBlock& node, uint8_t* record, uint32_t size, uint32_t& placed);
  void Write(uint32_t number, NodeBlock& node);

  KeyCompare compare_;
  bool fixedKeys_;
  bool committing_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
