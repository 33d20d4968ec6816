#pragma once
// The engine of the extents overflow, catalog and attributes B-trees: node
// access through a small cache, the node allocation map, record insertion
// and deletion with splits and index upkeep, and the write-back.
//
// Bounds: a descent takes at most depth steps, each child one height lower;
// a chain walk at most total-nodes steps; a node number at or past the total
// is refused. Each breach is 0x4000D, so a hostile tree ends in an error.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/btree/node_block.h"
#include "fsdrivers/hfsplus/btree/nodes_cache.h"
#include "fsdrivers/hfsplus/special_file.h"

namespace hfsplus {

enum class KeyOrder : uint8_t { kExtents, kCatalogCaseInsensitive, kCatalogBinary, kAttributes };

struct RecordPosition {
  uint32_t node = 0xFFFFFFFF;
  uint16_t index = 0xFFFF;
  bool IsNull() const { return node == 0xFFFFFFFF; }
};

// Where a walk stopped: the record visit last declined, as of the tree's
// edit count then. A walk given it starts there, without a descent, when
// the tree has had no edit since and that record still holds the key.
struct WalkMark {
  uint32_t node = 0;
  uint16_t index = 0;
  uint64_t edits = ~uint64_t{0};
};

struct HeaderRecord {
  uint16_t depth = 0;
  uint32_t root = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeaf = 0;
  uint32_t lastLeaf = 0;
  uint16_t nodeSize = 0;
  uint16_t maxKeyLength = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
};

class BTree {
 public:
  // Reads and checks the header node and the map; nothing is written.
  BTree(SpecialFile& file, KeyOrder order);
  ~BTree();
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  const HeaderRecord& Header() const { return header_; }
  KeyOrder Order() const { return order_; }
  int CompareKeys(const uint8_t* a, const uint8_t* b) const;

  // The leaf record with exactly this key, or the null position.
  RecordPosition Find(const uint8_t* key);
  // Calls visit (key, key size, data, data size) for every leaf record in
  // order, following the leaf chain; false from visit stops.
  void Walk(const std::function<bool(const uint8_t*, uint16_t, const uint8_t*, uint16_t)>& visit);
  // As Walk, from the first leaf record not below key; `mark`, when given,
  // may spare the descent and is left where visit stopped.
  void WalkFrom(const uint8_t* key,
                const std::function<bool(const uint8_t*, uint16_t, const uint8_t*, uint16_t)>& visit,
                WalkMark* mark = nullptr);
  // A copy of a leaf record's data.
  std::vector<uint8_t> ReadData(const RecordPosition& at);

  // An existing key is refused with 0x40013.
  void InsertRecord(const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize);
  // false when the key is not in the tree.
  bool DeleteRecord(const uint8_t* key);
  // Room made for that many inserts or deletes to follow, the file grown
  // when it must: 0x40006 before any record changes when there is none.
  void Reserve(uint32_t edits);
  // The data of the leaf record with exactly this key overwritten in place,
  // needing no node: false, nothing changed, when the key is missing or the
  // data's length differs.
  bool ReplaceData(const uint8_t* key, const uint8_t* data, uint16_t dataSize);

  // Writes back in classes, a barrier after each, so that a device that
  // lands any part of a class leaves a tree every record of which is still
  // found where the leaf chain lists it: new nodes; the header and map with
  // the new nodes taken (freed ones still taken); the nodes changed in
  // place, a node before those that must follow it; the freed nodes, the
  // final map and header.
  void Flush();

  uint32_t CachedBuffers() const { return cache_->Capacity(); }
  // Called before the first byte of every change (the owner clears its
  // clean bit).
  void SetChangeHook(std::function<void()> hook) { changeHook_ = std::move(hook); }

 private:
  struct Step {
    uint32_t node;
    uint16_t index;
  };
  NodeBlock& GetNode(uint32_t node);
  NodeBlock& LoadNode(uint32_t node, bool preFlush);
  // A full cache is about to drop its least recent node for `node`. Between
  // edits a dirty one is written back first; inside an edit its image is
  // parked in memory instead, so no half-made edit ever reaches the file.
  void MakeRoomFor(uint32_t node);
  // Every edit runs inside one: a write-back follows when images were
  // parked, so the file only ever holds whole edits.
  template <typename Edit>
  auto RunEdit(Edit edit) -> decltype(edit());
  void ReadHeader();
  void LoadMap();
  void WriteHeaderRecord(uint32_t freeNodes);
  uint16_t KeySize(const uint8_t* key) const;
  KeyStyle Style() const { return order_ == KeyOrder::kExtents ? KeyStyle::kFixed : KeyStyle::kLengthPrefixed; }

  // The path from the root down to the node at `level` where key belongs;
  // path[0] is the root. Index: the child record taken (index levels) or
  // the first record not below the key (the target level).
  std::vector<Step> Descend(const uint8_t* key, uint32_t level);
  uint16_t LowerBound(NodeBlock& node, const uint8_t* key);
  // Whether `mark` still stands on a leaf record holding key.
  bool MarkHolds(const WalkMark& mark, const uint8_t* key);

  void EnsureRoom(uint32_t nodes);
  void ExtendTree(uint32_t totalNodes);
  void AddNodes(uint32_t totalNodes);
  void AddMapNode();
  uint32_t MapBits() const { return map_->BitCount(); }
  uint32_t AllocateNode(int8_t kind, uint8_t height);
  // The map bit of a node as the file holds it since the last write-back.
  bool StoredBit(uint32_t node) const;
  // Free nodes a new node may take: not those freed since the last
  // write-back, which the file's tree may still name.
  uint32_t UsableFreeNodes() const { return header_.freeNodes - freedSinceFlush_; }
  // The changed node `first` reaches the file before the changed node
  // `then` (a parent naming a new node before the node that gave it
  // records; a lowered index key before its child, a child before a raised
  // one). An order against one already asked for is dropped.
  void WriteBefore(uint32_t first, uint32_t then);
  bool Precedes(uint32_t from, uint32_t to) const;
  // The map and header images of a write-back stage: `bits` the map bytes,
  // pieces in nodes `pick` keeps; a stored map node whose piece equals
  // `before` and that holds no other change is not written. True when a
  // map node was written.
  bool WriteMap(const std::vector<uint8_t>& bits, const std::vector<uint8_t>& before,
                const std::function<bool(uint32_t)>& pick);
  void WriteHeaderNode(uint32_t freeNodes);
  void FreeNode(uint32_t node);
  bool MapBit(uint32_t node) const;
  void SetMapBit(uint32_t node, bool value);

  void InsertOne(const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize);
  bool DeleteOne(const uint8_t* key);
  void InsertAt(std::vector<Step>& path, size_t depthIndex, uint16_t index, const uint8_t* record, uint16_t size);
  void FixFirstKey(std::vector<Step>& path, size_t depthIndex);
  void RemoveAt(std::vector<Step>& path, size_t depthIndex, uint16_t index);
  std::vector<uint8_t> IndexRecordFor(uint32_t node);

  SpecialFile& file_;
  KeyOrder order_;
  HeaderRecord header_;
  uint16_t nodeSize_ = 0;
  std::vector<uint8_t> headerBytes_;
  std::unique_ptr<NodeBlock> headerNode_;
  std::unique_ptr<NodesCache> cache_;
  // The map bits as the map records hold them, and the records' places.
  std::unique_ptr<Bitmap> map_;
  struct MapPiece {
    uint32_t node;
    uint32_t offset;  // in the node
    uint32_t length;
  };
  std::vector<MapPiece> mapPieces_;
  bool mapModified_ = false;
  bool headerDirty_ = false;
  bool flushing_ = false;
  bool editing_ = false;
  // Edits begun so far; a walk mark of another count is stale.
  uint64_t edits_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> parked_;
  // The map bytes the file holds, nodes freed since then, and the write
  // order of nodes changed since then.
  std::vector<uint8_t> storedMap_;
  uint32_t freedSinceFlush_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writeOrder_;
  std::function<void()> changeHook_;
};

}  // namespace hfsplus
