// The B-tree special files' side of the engine: nodes read from the fork and
// written to the working place, the map written back, the file grown by a
// clump, and the level and key operations over each tree's key order.
#include "resizer/hfsplus/specialfiles/special_file_with_btree.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/detail/bit_order.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"

namespace resizer {
namespace hfsplus {

namespace {

[[noreturn]] void ThrowInvalidLevel() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level"); }
[[noreturn]] void ThrowDescriptorCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
}
[[noreturn]] void ThrowNoNodeObject() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Node object is not constructed");
}

uint32_t EvenUp(uint32_t n) { return (n + 1u) & ~1u; }
uint32_t KeySizeOf(const uint8_t* key) { return Common::GetBE16(key) + 2u; }
uint32_t ChildOf(const uint8_t* record) { return Common::GetBE32(record + EvenUp(KeySizeOf(record))); }
uint32_t SideOf(const ExtentsDescriptorArray& list) {
  return list.Numbering() == ExtentNumbering::DestinationVolume ? 1 : 0;
}
int8_t KindOf(NodeBlock& node) { return static_cast<int8_t>(node.GetNodeDescriptor()[8]); }

struct KeyCopy {
  KeyCopy(const uint8_t* key, uint32_t keySize) : size(keySize) {
    if (key == nullptr) ThrowNullPointer();
    if (keySize > sizeof bytes) ThrowNoFreeSpace();
    std::memcpy(bytes, key, keySize);
  }
  uint8_t bytes[kKeyBufferBytes];
  uint32_t size;
};

}  // namespace

SpecialFileWithBTree::SpecialFileWithBTree(uint32_t id, HFSPlusRawVolumeManipulator& volume,
                                           VolumeBitmapConverter& allocation, uint8_t* fork,
                                           SpecialFilesContext& shared, uint16_t nodeSize, uint32_t maxKeySize,
                                           uint32_t maxRecordSize)
    : SpecialFileConvertor(id, volume, allocation, fork, shared), BTree(nodeSize, 8, maxKeySize, maxRecordSize) {
  if (ForkTotalBlocks(forkData) == 0) return;
  if (nodeSize < 512 || (nodeSize & (nodeSize - 1)) != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  try {
    MakeHeaderNode();
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  LoadNode(0, headerNode_);
  if (!headerNode_.Get().IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t total = TotalNodes();
  // A header claiming nodes its fork does not hold would send reads past
  // the fork's extents.
  const uint64_t forkBytes = static_cast<uint64_t>(ForkTotalBlocks(forkData)) * BlockBytes(currentExtents);
  if (total == 0 || static_cast<uint64_t>(total) * nodeSize_ > forkBytes ||
      Common::GetBE16(HeaderRecord() + header_record::kNodeSize) != nodeSize_)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  SetNodeCount(total);
  try {
    cache_.Initialize(total);
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  CreateNodeObjects(1, total);
}

SpecialFileWithBTree::~SpecialFileWithBTree() = default;

void SpecialFileWithBTree::CreateNodeObjects(uint32_t from, uint32_t to) {
  try {
    for (uint32_t n = from; n < to; ++n) cache_.GetNodeEntry(n).Reset(new NodeBlock(nodeSize_));
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
}

uint32_t SpecialFileWithBTree::BlockBytes(const ExtentsDescriptorArray& list) const {
  return manipulator->SectorSize(SideOf(list)) * manipulator->SourceSectorsPerBlock();
}

void SpecialFileWithBTree::ReadNodeBytes(const ExtentsDescriptorArray& list, uint64_t position, uint8_t* target) {
  const uint64_t blockBytes = BlockBytes(list);
  if (position + nodeSize_ > static_cast<uint64_t>(list.TotalBlocks()) * blockBytes)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  uint32_t left = nodeSize_;
  while (left != 0) {
    const uint32_t forkBlock = static_cast<uint32_t>(position / blockBytes);
    const uint32_t offset = static_cast<uint32_t>(position % blockBytes);
    // Only up to the end of the extent the position lies in.
    const BlockArea run = list.GetAreaAtForkPosition(forkBlock);
    const uint64_t inRun = static_cast<uint64_t>(run.Size()) * blockBytes - offset;
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(left, inRun));
    manipulator->ReadBlocks(run.begin, offset, target, part, SideOf(list));
    target += part;
    position += part;
    left -= part;
  }
}

void SpecialFileWithBTree::WriteNodeBytes(const ExtentsDescriptorArray& list, uint64_t position,
                                          const uint8_t* bytes) {
  const uint64_t blockBytes = BlockBytes(list);
  if (position + nodeSize_ > static_cast<uint64_t>(list.TotalBlocks()) * blockBytes)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
  // The manipulator's fork write goes extent by extent.
  manipulator->WriteToFork(list, static_cast<uint32_t>(position / blockBytes),
                           static_cast<uint32_t>(position % blockBytes), bytes, nodeSize_, SideOf(list), true, true);
}

void SpecialFileWithBTree::LoadNode(uint32_t number, TemplatePtr<NodeBlock>& holder) {
  if (holder.IsEmpty()) ThrowNoNodeObject();
  NodeBlock& node = holder.Get();
  ReadNodeBytes(WorkingExtents(), static_cast<uint64_t>(number) * nodeSize_, node.GetBuffer());
  node.SetLoaded(true);
  if (number == 0 || node.HasDescription()) return;
  DescribeFromDescriptor(node, number);
  const int8_t kind = KindOf(node);
  if ((kind == kIndexNode || kind == kLeafNode) && node.GetRecordsCount() != 0) {
    // Keys are read out of the records: only from a node laid out right.
    if (!node.IsWellFormed()) throw InvalidFileSystem(COMMON_LINE_TAG);
    DescribeNode(node);
  }
}

void SpecialFileWithBTree::WriteMapRecord(NodeBlock& node, uint8_t* record, uint32_t size, uint32_t& placed) {
  const uint32_t available = map_.Bits().BitCount() / 8;
  const uint8_t* bits = map_.Bits().Bytes();
  for (uint32_t i = 0; i < size; ++i) record[i] = placed + i < available ? bits[placed + i] : 0;
  ReverseBitOrder(record, size);
  placed += size;
  node.SetModified(true);
}

void SpecialFileWithBTree::Commit() {
  if (!cache_.HasNodes() || headerNode_.IsEmpty()) return;
  // An eviction while the map nodes are written finds nothing else left
  // modified.
  if (committing_) return;
  committing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{committing_};
  // Nodes go to the working place only: never back into the source tree,
  // which a copy must leave as it was. Before the place is planned there is
  // nowhere to write, and the write below refuses.
  const ExtentsDescriptorArray& w = alternateExtents;
  NodeBlock& header = headerNode_.Get();
  uint32_t placed = 0;
  if (mapModified_) {
    WriteMapRecord(header, header.GetRecord(2), header.GetRecordSize(2), placed);
    if (map_.RecordCount() == 1) mapModified_ = false;
  }
  if (header.IsModified()) {
    WriteNodeBytes(w, 0, header.GetBuffer());
    header.SetModified(false);
  }
  for (uint8_t slot = 0; slot < cache_.GetUsedSlots(); ++slot) {
    uint32_t number = 0;
    NodeBlock& node = cache_.GetNodeBySlot(slot, number);
    if (!node.IsModified()) continue;
    WriteNodeBytes(w, static_cast<uint64_t>(number) * nodeSize_, node.GetBuffer());
    node.SetModified(false);
  }
  if (!mapModified_) return;
  for (uint32_t k = 1; k < map_.RecordCount(); ++k) {
    const uint32_t m = map_.MapNode(k);
    NodeBlock& node = GetNode(m);
    if (KindOf(node) != kMapNode) ThrowDescriptorCorrupted();
    WriteMapRecord(node, node.GetRecord(0), node.GetRecordSize(0), placed);
    WriteNodeBytes(w, static_cast<uint64_t>(m) * nodeSize_, node.GetBuffer());
    node.SetModified(false);
  }
  mapModified_ = false;
}

void SpecialFileWithBTree::Grow() {
  if (headerNode_.IsEmpty()) ThrowNullPointer();
  const uint32_t blockBytes = BlockBytes(WorkingExtents());
  // Whole blocks and whole nodes: a clump below either would add nothing
  // and the allocation asking for a node would never end.
  const uint32_t unit = std::max<uint32_t>(blockBytes, nodeSize_);
  uint32_t clump = ForkClumpSize(forkData) / unit * unit;
  if (clump == 0) clump = unit;
  const uint32_t blocks = clump / blockBytes;
  const uint32_t nodes = clump / nodeSize_;
  if (static_cast<uint64_t>(nodeCount_) + nodes > 0xFFFFFFFFull)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Destination volume is too low");
  try {
    cache_.Enlarge(nodeCount_ + nodes);
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  CreateNodeObjects(nodeCount_, nodeCount_ + nodes);
  allocationFile->GrowFile(*this, blocks);
  SetTotalNodes(TotalNodes() + nodes);
  SetFreeNodes(FreeNodes() + nodes);
  SetNodeCount(nodeCount_ + nodes);
  MarkHeader();
  SetForkLogicalSize(forkData, ForkLogicalSize(forkData) + clump);
  SetForkTotalBlocks(forkData, ForkTotalBlocks(forkData) + blocks);
  std::memcpy(forkData + 16, WorkingExtents().GetExtentRecord(0), kExtentRecordBytes);
}

void SpecialFileWithBTree::UpdateClumpSize() {
  if (destinationExtents.ExtentCount() == 0) return;
  const ExtentsDescriptorArray& d = destinationExtents;
  const uint64_t blockBytes = BlockBytes(d);
  const uint64_t s = manipulator->SourceDataClumpSize();
  uint64_t clump = (s / nodeSize_) * s;
  if (d.GetShortestExtentLength() == d.TotalBlocks()) clump = d.TotalBlocks() * blockBytes;
  // The field is 32 bits: a larger single extent keeps the volume's clump.
  if (clump > 0xFFFFFFFFull) clump = s;
  Common::PutBE32(HeaderRecord() + 32, static_cast<uint32_t>(clump));
  NodeBlock& header = headerNode_.Get();
  header.SetModified(true);
  WriteNodeBytes(d, 0, header.GetBuffer());
  header.SetModified(false);
  SetForkClumpSize(forkData, static_cast<uint32_t>(clump));
}

bool SpecialFileWithBTree::IsEndPosition(const RecordPosition& position, uint32_t level) {
  if (level < 1) ThrowInvalidLevel();
  if (level > TreeDepth() || position.IsEmpty()) return true;
  return position.index == GetNode(position.node).GetRecordsCount();
}

bool SpecialFileWithBTree::RootHasForwardLink() { return GetNodeDescription(RootNode()).fLink != 0; }

bool SpecialFileWithBTree::IsRootLevelSplit() { return TreeDepth() != 0 && RootHasForwardLink(); }

uint32_t SpecialFileWithBTree::LastNodeAtLevel(uint32_t level) {
  if (level < 1) ThrowInvalidLevel();
  const uint32_t depth = TreeDepth();
  uint32_t node = RootNode();
  // An empty tree has a first leaf to come and no level above it.
  if (node == 0) {
    if (level == 1) return 0;
    ThrowInvalidLevel();
  }
  if (level > depth) return node;
  for (uint32_t l = depth; l > level; --l) {
    const uint32_t child = GetNodeDescription(node).keyLimits.upper.nodeIndex;
    if (child == 0 || child >= nodeCount_) ThrowDescriptorCorrupted();
    node = child;
  }
  return node;
}

void SpecialFileWithBTree::AppendIndexRecords(uint32_t parent, uint32_t firstChild, RecordBufferArray& queue) {
  uint32_t child = firstChild;
  // A chain longer than the tree has nodes loops.
  for (uint32_t steps = 0; child != 0; ++steps) {
    if (steps > nodeCount_) ThrowDescriptorCorrupted();
    SpecialFileWithBTreeNodeDescription& d = GetNodeDescription(child);
    const uint32_t keySize = d.keyLimits.lower.KeySize();
    const uint32_t size = EvenUp(keySize) + 4;
    if (keySize > kKeyBufferBytes || size > 0xFFFF) ThrowNoFreeSpace();
    queue.Append(nullptr, static_cast<uint16_t>(size));
    const PointerAndLength record = queue.Get(static_cast<uint16_t>(queue.Count() - 1));
    if (record.length < size) ThrowNoFreeSpace();
    std::memset(record.pointer, 0, size);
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

const uint8_t* SpecialFileWithBTree::FirstKey(uint32_t number) { return GetNode(number).GetRecord(0); }

uint32_t SpecialFileWithBTree::FirstKeySize(uint32_t number) { return KeySizeOf(GetNode(number).GetRecord(0)); }

RecordPosition SpecialFileWithBTree::FindByKeys(const uint8_t* key, uint32_t keySize, uint32_t level) {
  if (level < 1) ThrowInvalidLevel();
  if (key == nullptr) ThrowNullPointer();
  if (keySize < KeySizeOf(key)) ThrowNoFreeSpace();
  const KeyCopy k(key, keySize);
  const uint32_t depth = TreeDepth();
  uint32_t node = RootNode();
  if (level > depth || node == 0) return RecordPosition();
  if (node >= nodeCount_) ThrowDescriptorCorrupted();
  // Down by keys from the root: at each index node the last record whose
  // key is not above the one searched.
  for (uint32_t l = depth; l > level; --l) {
    NodeBlock& n = GetNode(node);
    const uint32_t count = n.GetRecordsCount();
    if (KindOf(n) != kIndexNode || count == 0) ThrowDescriptorCorrupted();
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (CompareKeys(n.GetRecord(static_cast<uint16_t>(mid)), k.bytes) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    const uint32_t child = ChildOf(n.GetRecord(static_cast<uint16_t>(lo == 0 ? 0 : lo - 1)));
    if (child == 0 || child >= nodeCount_) ThrowDescriptorCorrupted();
    node = child;
  }
  NodeBlock& n = GetNode(node);
  if (KindOf(n) != (level == 1 ? kLeafNode : kIndexNode)) ThrowDescriptorCorrupted();
  const uint32_t count = n.GetRecordsCount();
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (CompareKeys(n.GetRecord(static_cast<uint16_t>(mid)), k.bytes) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < count || count == 0) return RecordPosition(node, lo);
  // Above every key of the node: the next node's front, as a walk along
  // the level would answer.
  const uint32_t next = n.GetForwardLink();
  if (next != 0 && next < nodeCount_) return RecordPosition(next, 0);
  return RecordPosition(node, count);
}

void SpecialFileWithBTree::DescribeFromRecords(NodeBlock& node) {
  SpecialFileWithBTreeNodeDescription& d = node.GetDescription();
  const int8_t kind = KindOf(node);
  const uint16_t count = node.GetRecordsCount();
  if (count == 0 || (kind != kLeafNode && kind != kIndexNode)) {
    d.keyLimits.lower = KeyAndNodeIndexRecord();
    d.keyLimits.upper = KeyAndNodeIndexRecord();
    return;
  }
  auto limit = [&](uint16_t i) {
    const uint8_t* record = node.GetRecord(i);
    return KeyAndNodeIndexRecord(record, kind == kIndexNode ? ChildOf(record) : KeyAndNodeIndexRecord::kNoNode);
  };
  d.keyLimits.lower = limit(0);
  d.keyLimits.upper = limit(static_cast<uint16_t>(count - 1));
}

void SpecialFileWithBTree::RefreshFromRecords(uint32_t number) {
  GetNodeDescription(number);
  DescribeFromRecords(GetNode(number));
}

void SpecialFileWithBTree::UpdateParentKeysFrom(uint32_t node, uint32_t level, const uint8_t* oldKey,
                                                uint32_t keySize, bool inPlace) {
  if (oldKey == nullptr) ThrowNullPointer();
  if (level < 1) ThrowInvalidLevel();
  if (keySize < KeySizeOf(oldKey)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  const KeyCopy old(oldKey, keySize);
  for (uint32_t l = level; l < TreeDepth();) {
    ++l;
    const RecordPosition p = FindRecordPosition(old.bytes, old.size, l);
    if (p.IsEmpty() || IsEndPosition(p, l)) ThrowDescriptorCorrupted();
    const KeyCopy first(FirstKey(node), FirstKeySize(node));
    if (inPlace)
      ReplaceParentKey(p, first.bytes, first.size);
    else
      ReplaceParentRecord(p, l, first.bytes, first.size);
    if (p.index != 0) return;
    node = p.node;
  }
}

void SpecialFileWithBTree::ReplaceParentKey(const RecordPosition& p, const uint8_t* key, uint32_t keySize) {
  NodeBlock& parent = GetNode(p.node);
  uint8_t* record = parent.GetRecord(static_cast<uint16_t>(p.index));
  if (KeySizeOf(record) != keySize) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  std::memcpy(record, key, keySize);
  parent.SetModified(true);
  RefreshNodeDescription(p.node);
}

void SpecialFileWithBTree::ReplaceParentRecord(const RecordPosition& p, uint32_t level, const uint8_t* key,
                                               uint32_t keySize) {
  while (queues_.LevelCount() <= level) queues_.AddLevel();
  RecordBufferArray& queue = queues_.Level(level);
  if (queue.Count() != 0) ThrowInvalidLevel();
  NodeBlock& parent = GetNode(p.node);
  const uint32_t child = ChildOf(parent.GetRecord(static_cast<uint16_t>(p.index)));
  const bool wasLast = p.index + 1 == parent.GetRecordsCount();
  parent.RemoveRecord(p.index);
  const uint32_t size = EvenUp(keySize) + 4;
  queue.Append(nullptr, static_cast<uint16_t>(size));
  const PointerAndLength made = queue.Get(0);
  std::memset(made.pointer, 0, size);
  std::memcpy(made.pointer, key, keySize);
  Common::PutBE32(made.pointer + EvenUp(keySize), child);
  try {
    NodeBlock& target = GetNode(p.node);
    if (wasLast || p.index >= target.GetRecordsCount())
      target.AppendRecords(queue);
    else
      target.InsertRecordsAt(p.index, queue);
    target.SetModified(true);
    RefreshNodeDescription(p.node);
    if (queue.Count() != 0) PlaceOverflow(level, p.node);
  } catch (...) {
    while (queue.Count() != 0) queue.Remove(0);
    throw;
  }
}

bool SpecialFileWithBTree::NodeFreeSpaceBelow(uint32_t number, uint32_t leafLimit, uint32_t indexLimit) {
  NodeBlock& node = GetNode(number);
  const int8_t kind = KindOf(node);
  if (kind == kLeafNode) return node.GetFreeSpace() < leafLimit;
  if (kind == kIndexNode) return node.GetFreeSpace() < indexLimit;
  return true;
}

// ---- the three trees ----

ExtentsOverflowFile::ExtentsOverflowFile(HFSPlusRawVolumeManipulator& volume, VolumeBitmapConverter& allocation,
                                         uint8_t* fork, uint16_t nodeSize, SpecialFilesContext& shared)
    : ExtentsOverflowFileInterface(kExtentsFileID, volume, allocation, fork, shared, nodeSize, 12, 64) {
  if (HasTree()) ReadMap();
}


CatalogFile::CatalogFile(HFSPlusRawVolumeManipulator& volume, VolumeBitmapConverter& allocation,
                         ExtentsOverflowFileInterface& extentsFile, JournalSpecialFile* journal, uint8_t* fork,
                         uint16_t nodeSize, SpecialFilesContext& shared)
    : SpecialFileWithBTree(kCatalogFileID, volume, allocation, fork, shared, nodeSize, 518, 248),
      extentsOverflowFile(&extentsFile),
      journalFiles(journal) {
  if (!HasTree()) return;
  compareType_ = HeaderRecord()[37];
  extentsFile.LoadOverflowExtents(*this);
  ReadMap();
}

int CatalogFile::CompareKeys(const uint8_t* a, const uint8_t* b) {
  return compareType_ == kBinaryKeyCompare ? CompareCatalogKeysBinary(a, b) : CompareCatalogKeysFolding(a, b);
}


bool AttributesFile::IsNodeFull(uint32_t number) {
  NodeBlock& node = GetNode(number);
  return KindOf(node) != kLeafNode || node.GetFreeSpace() < 88;
}


}  // namespace hfsplus
}  // namespace resizer
