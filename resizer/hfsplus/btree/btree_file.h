#pragma once
// A B-tree kept in a file of nodes, with everything of the tree files that
// does not depend on where the nodes lie: node descriptions with their key
// limits, the search down by index keys and along the level, index
// records, parent keys (in place for fixed-size keys, replaced whole for
// keys of varying size), and the commit of the header, the cached nodes and
// the map nodes. Reading and writing a node's bytes, the key order and
// growing the file are the file's own.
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

 protected:
  // The node's bytes at its place in the file, and back.
  virtual void ReadNodeBytes(uint32_t number, uint8_t* buffer) = 0;
  virtual void WriteNodeBytes(uint32_t number, const uint8_t* buffer) = 0;

  // Loads the header node and, for a tree of at most `fileNodes` nodes,
  // makes the node table and reads the map.
  void Open(uint32_t fileNodes);
  // `nodes` more nodes in the table and the header's counts.
  void AddNodes(uint32_t nodes);

 private:
  uint32_t Child(uint32_t number) const;
  void Describe(NodeBlock& node);
  uint32_t PlaceMap(uint8_t* record, uint32_t size, const uint8_t* bits, uint32_t from);
  void Write(uint32_t number, NodeBlock& node);

  KeyCompare compare_;
  bool fixedKeys_;
  bool committing_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
