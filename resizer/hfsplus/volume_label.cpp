// The label change: the root folder's record and its thread get the new
// name through the B-tree engine over the catalog in place, then both
// volume headers are written behind a barrier. Nothing moves and no block
// is allocated: a catalog that would have to grow refuses before any write.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"

namespace resizer {

namespace {

using hfsplus::KeyAndNodeIndexRecord;
using hfsplus::NodeBlock;
using hfsplus::PointerAndLength;
using hfsplus::RecordBufferArray;
using hfsplus::RecordPosition;
using hfsplus::SpecialFileWithBTreeNodeDescription;
using hfsplus::TemplatePtr;

constexpr uint32_t kNoFreeCatalogNodeMessage = 7680;
constexpr uint32_t kNameTooLongMessage = 7681;

constexpr uint32_t kMaxNameUnits = 255;
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kRootFolderId = 2;
constexpr int16_t kFolderRecord = 1;
constexpr int16_t kFolderThreadRecord = 3;
constexpr uint32_t kFolderRecordBytes = 88;
constexpr uint32_t kMaxCatalogKeyBytes = 518;
constexpr uint32_t kMaxCatalogDataBytes = 520;
// Enough for every node one rename can touch on the deepest tree the read
// side takes, so that nothing is evicted (and written) before the end.
constexpr uint8_t kCacheSlots = 64;

[[noreturn]] void Refuse(uint64_t lineTag, uint32_t message) {
  throw UnableToSetVolumeLabel(
      lineTag, Common::Error::ErrorW(lineTag, UnableToSetVolumeLabel::kCode, Common::Msg(message)));
}

[[noreturn]] void ThrowLevel() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level"); }
[[noreturn]] void ThrowCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
}

uint32_t EvenUp(uint32_t size) { return (size + 1u) & ~1u; }

// The catalog of the processor's volume as a tree of the engine: nodes read
// and written through the catalog fork, catalog key order, parent keys
// replaced whole since index keys vary in length.
class CatalogInPlace : public hfsplus::BTree {
 public:
  CatalogInPlace(HFSPlusProcessor& processor, hfsplus::BTreeDescription& tree, Bitmap& allocation)
      : BTree(static_cast<uint16_t>(tree.nodeSize), kCacheSlots, kMaxCatalogKeyBytes, kMaxCatalogDataBytes),
        processor_(processor),
        tree_(tree),
        allocation_(allocation),
        compare_(processor.IsBinaryCompare(tree.keyCompareType) ? hfsplus::CompareCatalogKeysBinary
                                                                : hfsplus::CompareCatalogKeysFolding) {
    MakeHeaderNode();
    LoadNode(0, headerNode_);
    if (!headerNode_.Get().IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
    const uint32_t total = TotalNodes();
    if (total == 0 || total != tree.totalNodes) throw InvalidFileSystem(COMMON_LINE_TAG);
    SetNodeCount(total);
    cache_.Initialize(total);
    for (uint32_t i = 1; i < total; ++i) cache_.GetNodeEntry(i).Reset(new NodeBlock(nodeSize_));
    ReadMap();
  }

  int Compare(const uint8_t* a, const uint8_t* b) const { return compare_(a, b); }

  void LoadNode(uint32_t number, TemplatePtr<NodeBlock>& holder) override {
    if (holder.IsEmpty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Node object is not constructed");
    if (number >= tree_.totalNodes) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
    NodeBlock& node = holder.Get();
    // Sector reads want an aligned buffer; the cache's are not.
    if (scratch_.data == nullptr)
      AllocateAlignedBuffer(scratch_, nodeSize_, std::max<uint32_t>(processor_.SectorSize(), 4));
    processor_.ReadNode(tree_, number, scratch_.data, false);
    std::memcpy(node.GetBuffer(), scratch_.data, nodeSize_);
    node.SetLoaded(true);
    if (number == 0) return;
    if (!node.IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
    if (!node.HasDescription()) {
      GetNodeDescription(number);
      Describe(node);
    }
  }

  // One clump more (at least a node) from the allocation bitmap: the last
  // extent grows where the blocks after it are free, else a free run of
  // its own goes into the fork's eight; the catalog's overflow records
  // are left alone. The bitmap's changes are written with the catalog.
  void Grow() override {
    const uint32_t blockBytes = processor_.BlockBytes();
    uint8_t* fork = processor_.catalogFile;
    // Nodes the file holds past totalNodes come first, without a block.
    const uint64_t held = uint64_t{Common::GetBE32(fork + 12)} * blockBytes / nodeSize_;
    if (held > nodeCount_) {
      AddNodes(static_cast<uint32_t>(std::min<uint64_t>(held - nodeCount_, 0xFFFFFFFFu - nodeCount_)));
      return;
    }
    uint64_t bytes = std::max<uint64_t>(Common::GetBE32(fork + 8), nodeSize_);
    const uint64_t unit = std::max<uint64_t>(blockBytes, nodeSize_);
    bytes = (bytes + unit - 1) / unit * unit;
    const uint32_t blocks = static_cast<uint32_t>(bytes / blockBytes);
    const uint32_t nodes = static_cast<uint32_t>(bytes / nodeSize_);
    uint8_t* extents = fork + 16;
    uint32_t used = 0;
    while (used < hfsplus::kExtentsPerFork && Common::GetBE32(extents + 8 * used + 4) != 0) ++used;
    if (used == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
    uint32_t covered = 0;
    for (uint32_t i = 0; i < used; ++i) covered += Common::GetBE32(extents + 8 * i + 4);
    // Blocks held in overflow records come after the fork's own eight.
    if (covered != Common::GetBE32(fork + 12)) Refuse(COMMON_LINE_TAG, kNoFreeCatalogNodeMessage);
    const uint32_t lastStart = Common::GetBE32(extents + 8 * (used - 1));
    const uint32_t lastCount = Common::GetBE32(extents + 8 * (used - 1) + 4);
    uint32_t start = 0;
    if (IsFreeRun(lastStart + lastCount, blocks)) {
      start = lastStart + lastCount;
      Common::PutBE32(extents + 8 * (used - 1) + 4, lastCount + blocks);
    } else {
      if (used == hfsplus::kExtentsPerFork || !FindFreeRun(blocks, start))
        Refuse(COMMON_LINE_TAG, kNoFreeCatalogNodeMessage);
      Common::PutBE32(extents + 8 * used, start);
      Common::PutBE32(extents + 8 * used + 4, blocks);
    }
    allocation_.SetRange(start, start + blocks, true);
    grown_.push_back({start, blocks});
    Common::PutBE64(fork, Common::GetBE64(fork) + bytes);
    Common::PutBE32(fork + 12, Common::GetBE32(fork + 12) + blocks);
    tree_.mapped = hfsplus::BTreeDescription::MappedRun();
    AddNodes(nodes);
  }

  void AddNodes(uint32_t nodes) {
    cache_.Enlarge(nodeCount_ + nodes);
    for (uint32_t i = nodeCount_; i < nodeCount_ + nodes; ++i) cache_.GetNodeEntry(i).Reset(new NodeBlock(nodeSize_));
    SetTotalNodes(TotalNodes() + nodes);
    SetFreeNodes(FreeNodes() + nodes);
    SetNodeCount(nodeCount_ + nodes);
    tree_.totalNodes = nodeCount_;
  }

  // The runs Grow took, for the allocation file.
  struct Run {
    uint32_t start, count;
  };
  const std::vector<Run>& Grown() const { return grown_; }

  void Commit() override {
    if (committing_) return;
    committing_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{committing_};
    const uint8_t* bits = map_.Bits().Bytes();
    uint32_t placed = 0;
    if (mapModified_) {
      NodeBlock& header = headerNode_.Get();
      placed = PlaceMap(header.GetRecord(2), header.GetRecordSize(2), bits, 0);
      header.SetModified(true);
      if (map_.RecordCount() == 1) mapModified_ = false;
    }
    if (headerNode_.Get().IsModified()) Write(0, headerNode_.Get());
    for (uint8_t slot = 0; slot < cache_.GetUsedSlots(); ++slot) {
      uint32_t number = 0;
      NodeBlock& node = cache_.GetNodeBySlot(slot, number);
      if (node.IsModified()) Write(number, node);
    }
    if (mapModified_) {
      for (uint32_t k = 1; k < map_.RecordCount(); ++k) {
        const uint32_t m = map_.MapNode(k);
        NodeBlock& node = GetNode(m);
        if (static_cast<int8_t>(node.GetNodeDescriptor()[8]) != hfsplus::kMapNode) ThrowCorrupted();
        placed += PlaceMap(node.GetRecord(0), node.GetRecordSize(0), bits, placed);
        Write(m, node);
      }
      mapModified_ = false;
    }
  }

  // Down by the index keys, then along the level as far as the key goes.
  RecordPosition FindRecordPosition(const uint8_t* key, uint32_t keySize, uint32_t level) override {
    if (level < 1) ThrowLevel();
    if (keySize < Common::GetBE16(key) + 2u) hfsplus::ThrowNoFreeSpace();
    RecordPosition none;
    if (level > TreeDepth() || RootNode() == 0) return none;
    uint32_t node = RootNode();
    for (uint32_t l = TreeDepth(); l > level; --l) {
      NodeBlock& index = GetNode(node);
      if (static_cast<int8_t>(index.GetNodeDescriptor()[8]) != hfsplus::kIndexNode) ThrowCorrupted();
      const uint16_t count = index.GetRecordsCount();
      if (count == 0) ThrowCorrupted();
      uint16_t chosen = 0;
      for (uint16_t i = 1; i < count && compare_(index.GetRecord(i), key) <= 0; ++i) chosen = i;
      const uint8_t* record = index.GetRecord(chosen);
      node = Child(Common::GetBE32(record + EvenUp(Common::GetBE16(record) + 2u)));
    }
    for (uint32_t steps = 0; node != 0; ++steps) {
      if (steps > nodeCount_) ThrowCorrupted();
      SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(node);
      const uint32_t count = GetNode(node).GetRecordsCount();
      if (count == 0) {
        if (d.fLink == 0) return RecordPosition(node, 0);
        node = d.fLink;
        continue;
      }
      if (compare_(key, d.keyLimits.lower.Bytes()) <= 0) return RecordPosition(node, 0);
      const int high = compare_(key, d.keyLimits.upper.Bytes());
      if (high < 0) {
        for (uint32_t i = 1; i < count; ++i)
          if (compare_(GetNode(node).GetRecord(static_cast<uint16_t>(i)), key) >= 0) return RecordPosition(node, i);
        return RecordPosition(node, count - 1);
      }
      if (high == 0) return RecordPosition(node, count - 1);
      if (d.fLink == 0) return RecordPosition(node, count);
      node = d.fLink;
    }
    return none;
  }

  bool IsEndPosition(const RecordPosition& position, uint32_t level) override {
    if (level < 1) ThrowLevel();
    if (level > TreeDepth() || position.IsEmpty()) return true;
    return position.index == GetNode(position.node).GetRecordsCount();
  }

  void RefreshNodeDescription(uint32_t number) override {
    GetNodeDescription(number);
    Describe(GetNode(number));
  }

  bool RootHasForwardLink() override { return GetNodeDescription(RootNode()).fLink != 0; }
  bool IsRootLevelSplit() override { return TreeDepth() != 0 && RootHasForwardLink(); }

  void AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) override {
    uint32_t child = firstChild;
    for (uint32_t steps = 0; child != 0; ++steps) {
      if (steps > nodeCount_) ThrowCorrupted();
      SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(child);
      const uint32_t keySize = d.keyLimits.lower.KeySize();
      queue.Append(nullptr, static_cast<uint16_t>(EvenUp(keySize) + 4));
      const PointerAndLength record = queue.Get(static_cast<uint16_t>(queue.Count() - 1));
      std::memcpy(record.pointer, d.keyLimits.lower.Bytes(), keySize);
      Common::PutBE32(record.pointer + EvenUp(keySize), child);
      const uint32_t next = d.fLink;
      GetNode(parent).AppendRecords(queue);
      if (queue.Count() != 0) {
        while (queue.Count() != 0) queue.Remove(0);
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot add record into BTree");
      }
      child = next;
    }
    RefreshNodeDescription(parent);
  }

  uint32_t LastNodeAtLevel(uint32_t level) override {
    if (level < 1) ThrowLevel();
    const uint32_t depth = TreeDepth();
    if (level > depth) return RootNode();
    if (RootNode() == 0) {
      if (level == 1) return 0;
      ThrowLevel();
    }
    uint32_t node = RootNode();
    for (uint32_t l = depth; l > level; --l) node = Child(GetNodeDescription(node).keyLimits.upper.nodeIndex);
    return node;
  }

  // The parent record found by the old key gives way to one of the node's
  // new first key and the same child.
  void UpdateParentKeys(uint32_t node, uint32_t level, const uint8_t* oldKey, uint32_t keySize) override {
    if (oldKey == nullptr) hfsplus::ThrowNullPointer();
    if (level < 1) ThrowLevel();
    if (keySize < Common::GetBE16(oldKey) + 2u || keySize > hfsplus::kKeyBufferBytes)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
    uint8_t old[hfsplus::kKeyBufferBytes];
    std::memcpy(old, oldKey, keySize);
    uint32_t l = level;
    while (l < TreeDepth()) {
      ++l;
      const RecordPosition p = FindRecordPosition(old, keySize, l);
      if (p.IsEmpty() || IsEndPosition(p, l)) ThrowCorrupted();
      uint8_t first[hfsplus::kKeyBufferBytes];
      const uint32_t firstSize = FirstKeySize(node);
      if (firstSize > sizeof first) ThrowCorrupted();
      std::memcpy(first, FirstKey(node), firstSize);
      while (queues_.LevelCount() <= l) queues_.AddLevel();
      RecordBufferArray& queue = queues_.Level(l);
      if (queue.Count() != 0) ThrowLevel();
      NodeBlock& parent = GetNode(p.node);
      const uint8_t* record = parent.GetRecord(static_cast<uint16_t>(p.index));
      const uint32_t child = Common::GetBE32(record + EvenUp(Common::GetBE16(record) + 2u));
      if (child != node) ThrowCorrupted();
      const bool wasLast = p.index + 1 == parent.GetRecordsCount();
      parent.RemoveRecord(p.index);
      queue.Append(nullptr, static_cast<uint16_t>(EvenUp(firstSize) + 4));
      const PointerAndLength made = queue.Get(0);
      std::memcpy(made.pointer, first, firstSize);
      Common::PutBE32(made.pointer + EvenUp(firstSize), child);
      if (wasLast || p.index >= GetNode(p.node).GetRecordsCount())
        GetNode(p.node).AppendRecords(queue);
      else
        GetNode(p.node).InsertRecordsAt(p.index, queue);
      GetNode(p.node).SetModified(true);
      RefreshNodeDescription(p.node);
      if (queue.Count() != 0) PlaceOverflow(l, p.node);
      if (p.index != 0) return;
      node = p.node;
    }
  }

  bool IsNodeFull(uint32_t number) override {
    NodeBlock& node = GetNode(number);
    const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
    if (kind == hfsplus::kLeafNode) return static_cast<hfsplus::CatalogFileLeafNode&>(node).IsFull();
    if (kind == hfsplus::kIndexNode) return static_cast<hfsplus::CatalogFileIndexNode&>(node).IsFull();
    return true;
  }

  const uint8_t* FirstKey(uint32_t number) override { return GetNode(number).GetRecord(0); }
  uint32_t FirstKeySize(uint32_t number) override { return Common::GetBE16(GetNode(number).GetRecord(0)) + 2u; }

 private:
  bool IsFreeRun(uint64_t start, uint32_t count) const {
    if (start < processor_.allocationLimitFirst || start + count > processor_.allocationLimitEnd) return false;
    for (uint64_t b = start; b < start + count; ++b)
      if (allocation_.Test(static_cast<uint32_t>(b))) return false;
    return true;
  }
  // The first run of `count` clear bits, in one pass.
  bool FindFreeRun(uint32_t count, uint32_t& start) const {
    uint32_t run = 0;
    for (uint32_t b = processor_.allocationLimitFirst; b < processor_.allocationLimitEnd; ++b) {
      run = allocation_.Test(b) ? 0 : run + 1;
      if (run == count) {
        start = b + 1 - count;
        return true;
      }
    }
    return false;
  }
  uint32_t Child(uint32_t number) const {
    if (number == 0 || number >= nodeCount_) ThrowCorrupted();
    return number;
  }
  void Describe(NodeBlock& node) {
    SpecialFileWithBTreeNodeDescription& d = node.GetDescription();
    const int8_t kind = static_cast<int8_t>(node.GetNodeDescriptor()[8]);
    const uint16_t count = node.GetRecordsCount();
    if (count == 0 || (kind != hfsplus::kLeafNode && kind != hfsplus::kIndexNode)) {
      d.keyLimits.lower = KeyAndNodeIndexRecord();
      d.keyLimits.upper = KeyAndNodeIndexRecord();
      return;
    }
    auto limit = [&](uint16_t i) {
      const uint8_t* record = node.GetRecord(i);
      uint32_t child = KeyAndNodeIndexRecord::kNoNode;
      if (kind == hfsplus::kIndexNode) child = Common::GetBE32(record + EvenUp(Common::GetBE16(record) + 2u));
      return KeyAndNodeIndexRecord(record, child);
    };
    d.keyLimits.lower = limit(0);
    d.keyLimits.upper = limit(static_cast<uint16_t>(count - 1));
  }
  // The in-memory map numbers bits from the least significant one, the
  // disk from the most significant one.
  uint32_t PlaceMap(uint8_t* record, uint32_t size, const uint8_t* bits, uint32_t from) {
    const uint32_t available = map_.Bits().BitCount() / 8;
    for (uint32_t i = 0; i < size; ++i) {
      const uint8_t value = from + i < available ? bits[from + i] : 0;
      uint8_t reversed = 0;
      for (int b = 0; b < 8; ++b)
        if (value & (1u << b)) reversed |= static_cast<uint8_t>(0x80u >> b);
      record[i] = reversed;
    }
    return size;
  }
  void Write(uint32_t number, NodeBlock& node) {
    processor_.WriteNode(tree_, number, node.GetBuffer());
    node.SetModified(false);
  }

  HFSPlusProcessor& processor_;
  hfsplus::BTreeDescription& tree_;
  Bitmap& allocation_;
  std::vector<Run> grown_;
  int (*compare_)(const uint8_t*, const uint8_t*);
  Buffer scratch_;
  bool committing_ = false;
};

// A catalog key of parent ID and name units (host order), keyLength first.
uint32_t PutKey(uint8_t* at, uint32_t parent, const char16_t* units, uint32_t count) {
  Common::PutBE16(at, static_cast<uint16_t>(6 + 2 * count));
  Common::PutBE32(at + 2, parent);
  Common::PutBE16(at + 6, static_cast<uint16_t>(count));
  for (uint32_t i = 0; i < count; ++i) Common::PutBE16(at + 8 + 2 * i, static_cast<uint16_t>(units[i]));
  return 8 + 2 * count;
}

// Record i of a leaf as key and data.
struct LeafRecord {
  const uint8_t* key;
  uint32_t keySize;
  const uint8_t* data;
  uint32_t dataSize;
};

LeafRecord RecordAt(NodeBlock& node, uint16_t i) {
  if (i >= node.GetRecordsCount()) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint8_t* record = node.GetRecord(i);
  const uint32_t size = node.GetRecordSize(i);
  const uint32_t keySize = Common::GetBE16(record) + 2u;
  const uint32_t dataOffset = EvenUp(keySize);
  if (keySize < 8 || dataOffset > size) throw InvalidFileSystem(COMMON_LINE_TAG);
  return {record, keySize, record + dataOffset, size - dataOffset};
}

// The leaf record stored under exactly this key, removed; its data stay in
// `data`.
uint32_t TakeRecord(CatalogInPlace& catalog, const uint8_t* key, uint32_t keySize, uint8_t* data) {
  const RecordPosition at = catalog.FindRecordPosition(key, keySize, 1);
  if (at.IsEmpty() || catalog.IsEndPosition(at, 1)) throw InvalidFileSystem(COMMON_LINE_TAG);
  NodeBlock& node = catalog.GetNode(at.node);
  if (static_cast<int8_t>(node.GetNodeDescriptor()[8]) != hfsplus::kLeafNode)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  const LeafRecord found = RecordAt(node, static_cast<uint16_t>(at.index));
  if (found.keySize != keySize || std::memcmp(found.key, key, keySize) != 0 ||
      found.dataSize > kMaxCatalogDataBytes)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t dataSize = found.dataSize;
  std::memcpy(data, found.data, dataSize);
  catalog.RemoveRecordAt(key, keySize, at);
  return dataSize;
}

}  // namespace

void HFSPlusProcessor::WriteAllocationBits(const Bitmap& bitmap, uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t ss = sectorSize_;
  Buffer sector;
  AllocateAlignedBuffer(sector, ss, std::max<uint32_t>(ss, 4));
  const uint64_t firstByte = first / 8;
  const uint64_t endByte = (uint64_t{first} + count + 7) / 8;
  for (uint64_t at = firstByte / ss * ss; at < endByte; at += ss) {
    const hfsplus::FilePosition where = MapFileByte(allocationFile, hfsplus::kAllocationFileId, hfsplus::kDataFork, at);
    ReadSectors(where.sector, 1, sector.data);
    // The file numbers bits from the most significant one of each byte.
    for (uint64_t byte = std::max(at, firstByte); byte < std::min<uint64_t>(at + ss, endByte); ++byte) {
      uint8_t value = 0;
      for (uint32_t bit = 0; bit < 8; ++bit) {
        const uint64_t block = byte * 8 + bit;
        if (block < bitmap.BitCount() && bitmap.Test(static_cast<uint32_t>(block))) value |= 0x80u >> bit;
      }
      sector.data[byte - at] = value;
    }
    WriteSectors(where.sector, 1, sector.data);
  }
}

void HFSPlusProcessor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven == 0) return;
  ResetCancelFlag();
  static_assert(sizeof label_ == sizeof parameters.VolumeLabel, "label areas differ");
  std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  uint32_t units = OperationParameters::kLabelUnits;
  while (units > 0 && label_[units - 1] == 0) --units;
  // An HFS Plus name holds 255 units; cutting a longer one would leave a
  // different name than asked.
  if (units > kMaxNameUnits) Refuse(COMMON_LINE_TAG, kNameTooLongMessage);

  if (Journal().ReplayToVolume()) ReloadHeaderThroughJournal();
  checkBitmap.Reset(blockCount_);
  Bitmap allocation;
  ReadAllocationFile(allocation, true);
  extentsTree.SetFile(hfsplus::kExtentsFileId, Common::GetBE32(extentsFile + 16));
  ReadBTreeHeader(extentsTree);
  catalogTree.SetFile(hfsplus::kCatalogFileId, Common::GetBE32(catalogFile + 16));
  ReadBTreeHeader(catalogTree);
  allocationLimitFirst = (1536 + BlockBytes() - 1) / BlockBytes();
  allocationLimitEnd = blockCount_;

  {
    CatalogInPlace catalog(*this, catalogTree, allocation);
    // Parent ID 1 sorts first: the first leaf record is the root folder's,
    // whatever its name; its thread follows under (2, "").
    const uint32_t firstLeaf = catalog.FirstLeafNode();
    if (firstLeaf == 0 || firstLeaf >= catalog.NodeCount()) throw InvalidFileSystem(COMMON_LINE_TAG);
    NodeBlock& leaf = catalog.GetNode(firstLeaf);
    if (static_cast<int8_t>(leaf.GetNodeDescriptor()[8]) != hfsplus::kLeafNode ||
        Common::GetBE32(leaf.GetNodeDescriptor() + 4) != 0)
      throw InvalidFileSystem(COMMON_LINE_TAG);
    const LeafRecord root = RecordAt(leaf, 0);
    if (Common::GetBE32(root.key + 2) != kRootParentId || root.dataSize < kFolderRecordBytes ||
        static_cast<int16_t>(Common::GetBE16(root.data)) != kFolderRecord ||
        Common::GetBE32(root.data + 8) != kRootFolderId)
      throw InvalidFileSystem(COMMON_LINE_TAG);
    uint8_t oldKey[hfsplus::kKeyBufferBytes];
    const uint32_t oldKeySize = root.keySize;
    if (oldKeySize > sizeof oldKey) throw InvalidFileSystem(COMMON_LINE_TAG);
    std::memcpy(oldKey, root.key, oldKeySize);

    uint8_t threadKey[8];
    const uint32_t threadKeySize = PutKey(threadKey, kRootFolderId, nullptr, 0);
    uint8_t data[kMaxCatalogDataBytes];
    // The thread first: it is never the leaf's first record, so taking it
    // out leaves the root folder's record holding the leaf.
    const uint32_t threadSize = TakeRecord(catalog, threadKey, threadKeySize, data);
    if (threadSize < 10 || static_cast<int16_t>(Common::GetBE16(data)) != kFolderThreadRecord ||
        Common::GetBE32(data + 4) != kRootParentId)
      throw InvalidFileSystem(COMMON_LINE_TAG);
    uint8_t thread[kMaxCatalogDataBytes] = {};
    std::memcpy(thread, data, 4);
    Common::PutBE32(thread + 4, kRootParentId);
    Common::PutBE16(thread + 8, static_cast<uint16_t>(units));
    for (uint32_t i = 0; i < units; ++i) Common::PutBE16(thread + 10 + 2 * i, static_cast<uint16_t>(label_[i]));
    catalog.InsertRecord(threadKey, threadKeySize, thread, 10 + 2 * units, 1);

    const uint32_t folderSize = TakeRecord(catalog, oldKey, oldKeySize, data);
    uint8_t newKey[hfsplus::kKeyBufferBytes];
    const uint32_t newKeySize = PutKey(newKey, kRootParentId, label_, units);
    catalog.InsertRecord(newKey, newKeySize, data, folderSize, 1);
    for (const CatalogInPlace::Run& run : catalog.Grown()) WriteAllocationBits(allocation, run.start, run.count);
    catalog.Commit();
  }
  catalogTree.ReleaseBuffers();

  const uint32_t used = CountBitsInRange(allocation.Bytes(), 0, blockCount_);
  freeBlocks_ = blockCount_ - std::min(used, blockCount_);
  const uint8_t* bits = allocation.Bytes();
  for (uint32_t block = 0; block < blockCount_; ++block) {
    if ((block & 7) == 0 && bits[block >> 3] == 0xFF && block + 8 <= blockCount_) {
      block += 7;
      continue;
    }
    if (((bits[block >> 3] >> (block & 7)) & 1) == 0) {
      nextAllocation = block;
      break;
    }
  }

  // The catalog is on stable storage before either header speaks of it.
  FlushWrites();
  const uint32_t ss = sectorSize_;
  const uint32_t headBytes = allocationLimitFirst * BlockBytes();
  Buffer head;
  AllocateAlignedBuffer(head, headBytes, std::max<uint32_t>(ss, 4));
  ReadSectors(0, headBytes / ss, head.data);
  std::memset(head.data + hfsplus::kHeaderOffset, 0, headBytes - hfsplus::kHeaderOffset);
  BuildVolumeHeader(head.data + hfsplus::kHeaderOffset);
  WriteSectors(0, headBytes / ss, head.data);

  const uint32_t tailSectors = (hfsplus::kHeaderOffset + ss - 1) / ss;
  Buffer tail;
  AllocateAlignedBuffer(tail, tailSectors * ss, std::max<uint32_t>(ss, 4));
  std::memset(tail.data, 0, tailSectors * ss);
  BuildVolumeHeader(tail.data + (ss - hfsplus::kHeaderOffset % ss) % ss);
  WriteSectors(fsSize_ - tailSectors, tailSectors, tail.data);
}

}  // namespace resizer
