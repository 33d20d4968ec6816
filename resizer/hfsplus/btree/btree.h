#pragma once
// The B-tree machinery the catalog, extents overflow and attributes files
// share: nodes reached through the cache, the map of used nodes, node
// allocation and freeing with the sibling chains and header record kept
// right, and record insertion and removal. Reading and writing nodes,
// growing the file and everything that knows the key type belong to the
// tree files that derive from it.
#include <cstdint>
#include <cstring>

#include "resizer/framework/containers.h"
#include "resizer/hfsplus/btree/node_block.h"
#include "resizer/hfsplus/btree/nodes_cache.h"
#include "resizer/hfsplus/containers/buffers.h"
#include "resizer/hfsplus/containers/pools.h"

namespace resizer {
namespace hfsplus {

// Offsets of the header record fields the engine keeps.
namespace header_record {
constexpr uint32_t kTreeDepth = 0;
constexpr uint32_t kRootNode = 2;
constexpr uint32_t kLeafRecords = 6;
constexpr uint32_t kFirstLeafNode = 10;
constexpr uint32_t kLastLeafNode = 14;
constexpr uint32_t kNodeSize = 18;
constexpr uint32_t kTotalNodes = 22;
constexpr uint32_t kFreeNodes = 26;
}  // namespace header_record

// A key of our own: the caller's bytes may lie in a node buffer that the
// tree moves or lends to another node while it works.
struct KeyCopy {
  // keyLength + 2 bytes.
  explicit KeyCopy(const uint8_t* key) : KeyCopy(key, key == nullptr ? 0 : Common::GetBE16(key) + 2u) {}
  KeyCopy(const uint8_t* key, uint32_t keySize) : size(keySize) {
    if (key == nullptr) ThrowNullPointer();
    if (keySize > sizeof bytes) ThrowNoFreeSpace();
    std::memcpy(bytes, key, keySize);
  }
  uint8_t bytes[kKeyBufferBytes];
  uint32_t size;
};

// The record a map node carries: the node less its descriptor, two offset
// entries and two spare bytes.
inline uint32_t MapNodeRecordBytes(uint16_t nodeSize) { return nodeSize - kNodeDescriptorBytes - 6u; }

// The whole map in memory, node n at bit n mod 8 of byte n div 8, and the
// node holding each map record.
class BTreeMap {
 public:
  BTreeMap();
  virtual ~BTreeMap() = default;
  BTreeMap(const BTreeMap&) = delete;
  BTreeMap& operator=(const BTreeMap&) = delete;

  // The record's bytes as on disk, most significant bit first.
  void AppendRecord(const uint8_t* record, uint32_t size, uint32_t nodeNumber);
  uint32_t RecordCount() const { return recordCount_; }
  uint32_t MapNode(uint32_t record) { return *mapNodes_.Get(record); }
  // Bytes of the map record `record` holds, and where they start.
  uint32_t RecordBytes(uint32_t record);
  uint32_t RecordOffset(uint32_t record);

  Bitmap& Bits() { return bits_; }
  const Bitmap& Bits() const { return bits_; }
  // The lowest clear bit below `end`, or `end` when none.
  uint32_t LowestClear(uint32_t end);
  void Set(uint32_t node, bool used);

 private:
  Bitmap bits_;
  ArrayOfPointers<uint32_t, uint32_t, PointersBehavior::Owning> mapNodes_;
  ArrayOfPointers<uint32_t, uint32_t, PointersBehavior::Owning> recordBytes_;
  uint32_t recordCount_ = 0;
  // No clear bit lies below it.
  uint32_t clearFrom_ = 0;
};

// One record queue per tree level; queue 0 keeps saved first keys.
class RecordBufferTree {
 public:
  RecordBufferTree(uint16_t recordsPerBuffer, uint16_t recordSize);
  virtual ~RecordBufferTree() = default;
  RecordBufferTree(const RecordBufferTree&) = delete;
  RecordBufferTree& operator=(const RecordBufferTree&) = delete;

  uint32_t LevelCount() const { return levels_.Count(); }
  void AddLevel();
  RecordBufferArray& Level(uint32_t level);

 private:
  uint16_t recordsPerBuffer_;
  uint16_t recordSize_;
  ArrayOfPointers<RecordBufferArray, uint8_t, PointersBehavior::Owning> levels_;
};

class BTree {
 public:
  BTree(uint16_t nodeSize, uint8_t slotCount, uint32_t maxKeySize, uint32_t maxDataSize);
  virtual ~BTree();
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // What the tree files supply.
  virtual void LoadNode(uint32_t number, TemplatePtr<NodeBlock>& holder) = 0;
  virtual void Grow() = 0;
  virtual void Commit() = 0;
  virtual RecordPosition FindRecordPosition(const uint8_t* key, uint32_t keySize, uint32_t level) = 0;
  virtual bool IsEndPosition(const RecordPosition& position, uint32_t level) = 0;
  virtual void RefreshNodeDescription(uint32_t number) = 0;
  virtual bool RootHasForwardLink() = 0;
  virtual bool IsRootLevelSplit() = 0;
  virtual void AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) = 0;
  virtual uint32_t LastNodeAtLevel(uint32_t level) = 0;
  virtual void UpdateParentKeys(uint32_t node, uint32_t level, const uint8_t* oldKey, uint32_t keySize) = 0;
  virtual bool IsNodeFull(uint32_t number) = 0;
  virtual const uint8_t* FirstKey(uint32_t number) = 0;
  virtual uint32_t FirstKeySize(uint32_t number) = 0;

  NodeBlock& GetNode(uint32_t number);
  SpecialFileWithBTreeNodeDescription& GetNodeDescription(uint32_t number);
  NodeBlock& GetNodeBySlot(uint8_t slot, uint32_t& number) { return cache_.GetNodeBySlot(slot, number); }
  uint8_t GetUsedSlots() const { return cache_.GetUsedSlots(); }

  void ReadMap();
  bool IsRootLeaf();
  uint32_t AllocateNode(int8_t kind, uint8_t height, uint32_t previous);
  void FreeNode(uint32_t number);
  uint32_t InsertNodeAfter(uint32_t number, int8_t kind);

  void InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize, uint32_t level);
  void PlaceOverflow(uint32_t level, uint32_t node);
  void RemoveRecordAt(const uint8_t* key, uint32_t keySize, const RecordPosition& position);

  // Header record fields in host order; setters mark the header node.
  uint16_t TreeDepth();
  uint32_t RootNode();
  uint32_t LeafRecords();
  uint32_t FirstLeafNode();
  uint32_t LastLeafNode();
  uint32_t TotalNodes();
  uint32_t FreeNodes();
  void SetTreeDepth(uint16_t value);
  void SetRootNode(uint32_t value);
  void SetLeafRecords(uint32_t value);
  void SetFirstLeafNode(uint32_t value);
  void SetLastLeafNode(uint32_t value);
  void SetTotalNodes(uint32_t value);
  void SetFreeNodes(uint32_t value);

  uint16_t NodeSize() const { return nodeSize_; }
  uint32_t NodeCount() const { return nodeCount_; }
  NodesCache& Cache() { return cache_; }
  BTreeMap& Map() { return map_; }
  bool IsMapModified() const { return mapModified_; }
  NodeBlock& HeaderNode() { return headerNode_.Get(); }
  RecordBufferTree& Queues() { return queues_; }

 protected:
  // Node 0 as the tree opens: its object over the header buffer.
  void MakeHeaderNode();
  uint8_t* HeaderRecord();
  void MarkHeader() { headerNode_.Get().SetModified(true); }
  void SetMapModified(bool modified) { mapModified_ = modified; }
  void SetNodeCount(uint32_t count) { nodeCount_ = count; }
  // A description of a loaded node from its descriptor, without key limits.
  static void DescribeFromDescriptor(NodeBlock& node, uint32_t number);

  NodesCache cache_;
  TemplatePtr<NodeBlock> headerNode_;
  MemoryBuffer headerBuffer_;
  BTreeMap map_;
  bool mapModified_ = false;
  uint16_t nodeSize_;
  uint32_t nodeCount_ = 0;
  RecordBufferTree queues_;
  // The index records of a new root while it is filled.
  RecordBufferArray indexScratch_;

 private:
  void CheckCache() const;
  NodeBlock& BringIn(uint32_t number, bool load);
  // The insertion steps once the record is in queue `level`.
  void InsertQueued(const uint8_t* key, uint32_t keySize, uint32_t recordBytes, uint32_t level);
  void InsertInside(const RecordPosition& position, const uint8_t* key, uint32_t keySize, uint32_t recordBytes,
                    uint32_t level);
  void AfterNewNode(uint32_t node, const uint8_t* key, uint32_t keySize, uint32_t level);
  void InsertAtFront(uint32_t node, uint32_t level);
  void InsertRootIndexRecord(uint32_t level);
  void InsertFirstKeyOf(uint32_t node, uint32_t level);
  uint32_t QueuedBytes(uint32_t level);
};

}  // namespace hfsplus
}  // namespace resizer
