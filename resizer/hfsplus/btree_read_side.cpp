// The read side of the volume's B-trees: header and map, nodes through the
// fork's extents and the extents overflow tree, and the record search. One
// buffer per tree level; everything read goes through the journal.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree/node_block.h"
#include "resizer/hfsplus/btree_node_view.h"
#include "resizer/hfsplus/detail/bit_order.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"

namespace resizer {

using hfsplus::BTreeDescription;
using hfsplus::FilePosition;
using hfsplus::NodeView;

namespace {

constexpr uint32_t kLargestNode = 32768;
constexpr uint32_t kHeaderRecordOffset = 14;
constexpr uint32_t kMapRecordOffset = 248;
constexpr uint32_t kMaxDepth = 8;

[[noreturn]] void DescriptorCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
}
[[noreturn]] void MapCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree map is corrupted"); }
[[noreturn]] void ExtentCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted"); }
[[noreturn]] void OverflowCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Extents overflow file is corrupted");
}
[[noreturn]] void InvalidNode() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number"); }
[[noreturn]] void InvalidLevel() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level"); }

bool IsNodeSize(uint32_t n) {
  for (uint32_t size = 512; size <= kLargestNode; size *= 2)
    if (n == size) return true;
  return false;
}

// The smallest key each tree's comparison reads in full.
uint32_t SmallestKeyLength(uint32_t fileId) {
  switch (fileId) {
    case hfsplus::kCatalogFileId:
      return 6;
    case hfsplus::kAttributesFileId:
      return 12;
    default:
      return hfsplus::kExtentKeyLength;
  }
}

}  // namespace

void HFSPlusProcessor::ReleaseNodeBuffers() {
  catalogTree.ReleaseBuffers();
  extentsTree.ReleaseBuffers();
  attributesTree.ReleaseBuffers();
}

uint32_t HFSPlusProcessor::NodeSizeOf(uint32_t fileId) const {
  switch (fileId) {
    case hfsplus::kCatalogFileId:
      return catalogTree.nodeSize;
    case hfsplus::kAttributesFileId:
      return attributesTree.nodeSize;
    case hfsplus::kExtentsFileId:
      return extentsTree.nodeSize;
    default:
      return GetOptionalNodeSize(fileId);
  }
}

void HFSPlusProcessor::ReadBTreeHeader(BTreeDescription& tree) {
  if (tree.firstBlock >= blockCount_ || tree.firstBlock <= HeaderBlocks()) ExtentCorrupted();
  Buffer buffer;
  AllocateAlignedBuffer(buffer, kLargestNode, std::max<uint32_t>(sectorSize_, 4));
  std::memset(buffer.data, 0, kLargestNode);
  const uint64_t sector = static_cast<uint64_t>(tree.firstBlock) * sectorsPerBlock_;
  Journal().ReadSectors({sector, 1}, buffer.data);
  const uint8_t* node = buffer.data;
  const uint8_t* h = node + kHeaderRecordOffset;
  const uint32_t nodeSize = Common::GetBE16(h + 18);
  const uint32_t totalNodes = Common::GetBE32(h + 22);
  if (node[9] != 0 || Common::GetBE32(node + 4) != 0 || static_cast<int8_t>(node[8]) != hfsplus::kHeaderNode ||
      Common::GetBE16(node + 10) != 3 || !IsNodeSize(nodeSize) || Common::GetBE16(h) > kMaxDepth ||
      Common::GetBE32(h + 14) > static_cast<uint64_t>(Common::GetBE32(h + 10)) + totalNodes ||
      totalNodes <= Common::GetBE32(node) || (Common::GetBE32(h + 38) & hfsplus::kBTreeBigKeys) == 0)
    DescriptorCorrupted();
  // No more nodes than the tree's file holds: the map and every walk over
  // the nodes stay as large as the volume at most.
  const uint64_t fileNodes = static_cast<uint64_t>(Common::GetBE32(ForkDataOf(tree.fileId) + 12)) * BlockBytes() / nodeSize;
  if (totalNodes > fileNodes) DescriptorCorrupted();
  std::memcpy(tree.header, h, sizeof tree.header);
  tree.treeDepth = Common::GetBE16(h);
  tree.rootNode = Common::GetBE32(h + 2);
  tree.nodeSize = nodeSize;
  tree.maxKeyLength = Common::GetBE16(h + 20);
  tree.totalNodes = totalNodes;
  tree.freeNodes = Common::GetBE32(h + 26);
  tree.keyCompareType = h[37];
  tree.btreeAttributes = Common::GetBE32(h + 38);
  if (tree.nodeBuffers) tree.nodeBuffers->Clear();
  tree.mapped = BTreeDescription::MappedRun();

  // The whole header node, through the file's extents.
  ReadNode(tree, 0, buffer.data, false);
  const uint32_t mapBytes = (totalNodes + 7) / 8;
  tree.nodeMap.Reset(totalNodes);
  uint8_t* map = tree.nodeMap.Bytes();
  uint32_t copied = std::min(mapBytes, nodeSize - 256);
  std::memcpy(map, node + kMapRecordOffset, copied);
  // Further map records follow the header's forward link, one a node.
  const uint32_t headerLink = Common::GetBE32(node);
  uint32_t link = headerLink;
  for (uint32_t steps = 0; copied < mapBytes; ++steps) {
    if (link == 0 || steps >= totalNodes) DescriptorCorrupted();
    ReadNode(tree, link, buffer.data, false);
    if (static_cast<int8_t>(node[8]) != hfsplus::kMapNode || Common::GetBE16(node + 10) != 1) DescriptorCorrupted();
    const uint32_t n = std::min(mapBytes - copied, nodeSize - 20);
    std::memcpy(map + copied, node + kHeaderRecordOffset, n);
    copied += n;
    link = Common::GetBE32(node);
  }
  hfsplus::ReverseBitOrder(map, mapBytes);
  // Bits past totalNodes in the last byte are not nodes.
  tree.nodeMap.Shrink(totalNodes);
  if (CountBitsInRange(map, 0, totalNodes) != totalNodes - std::min(totalNodes, tree.freeNodes) ||
      tree.freeNodes > totalNodes)
    MapCorrupted();
  // The header and map chain are nodes in use; a loop would pass a node
  // twice, which the bound catches.
  if (!tree.nodeMap.Test(0)) MapCorrupted();
  link = headerLink;
  for (uint32_t steps = 0; link != 0; ++steps) {
    if (link >= totalNodes || !tree.nodeMap.Test(link) || steps >= totalNodes) MapCorrupted();
    ReadNode(tree, link, buffer.data, false);
    link = Common::GetBE32(node);
  }
}

NodeBuffer& HFSPlusProcessor::GetNodeBuffer(BTreeDescription& tree, uint32_t node, uint32_t level) {
  if (level < 1 || level > tree.treeDepth) InvalidLevel();
  if (!tree.nodeBuffers) tree.nodeBuffers.reset(new NodesBuffersArray());
  if (tree.nodeBuffers->IsEmpty()) tree.nodeBuffers->Create(tree.treeDepth, tree.nodeSize, sectorSize_);
  NodeBuffer& buffer = *tree.nodeBuffers->buffers[level - 1];
  if (buffer.nodeNumber == node && node != 0) return buffer;
  if (buffer.pinCount != 0) InvalidNode();
  buffer.pinCount = 0;
  buffer.nodeNumber = 0;
  ReadNode(tree, node, buffer.Data(), true);
  buffer.nodeNumber = node;
  return buffer;
}

uint32_t HFSPlusProcessor::NodePiece(BTreeDescription& tree, uint32_t node, uint32_t done, uint64_t& sector) {
  const uint8_t* fork = ForkDataOf(tree.fileId);
  const uint32_t nodeSize = tree.nodeSize;
  if (nodeSize == 0) DescriptorCorrupted();
  const uint64_t byte = static_cast<uint64_t>(node) * nodeSize + static_cast<uint64_t>(done) * sectorSize_;
  const FilePosition at = MapTreeByte(tree, fork, byte);
  if (at.blocksLeft == 0 || at.block <= HeaderBlocks() ||
      static_cast<uint64_t>(at.block) + at.blocksLeft > blockCount_)
    ExtentCorrupted();
  sector = at.sector;
  // A node smaller than a sector lies inside one.
  if (nodeSize < sectorSize_) return 1;
  const uint32_t sectorsPerNode = nodeSize / sectorSize_;
  const uint64_t inExtent = static_cast<uint64_t>(at.blocksLeft) * BlockBytes() / sectorSize_ -
                            (at.sector - static_cast<uint64_t>(at.block) * sectorsPerBlock_);
  return static_cast<uint32_t>(std::min<uint64_t>(sectorsPerNode - done, inExtent));
}

void HFSPlusProcessor::ReadNode(BTreeDescription& tree, uint32_t node, uint8_t* buffer, bool requireUsed) {
  if (requireUsed && (node >= tree.nodeMap.BitCount() || !tree.nodeMap.Test(node))) InvalidNode();
  const uint32_t nodeSize = tree.nodeSize;
  if (nodeSize == 0 || sectorSize_ == 0) DescriptorCorrupted();
  uint64_t sector = 0;
  if (nodeSize < sectorSize_) {
    NodePiece(tree, node, 0, sector);
    Buffer whole;
    AllocateAlignedBuffer(whole, sectorSize_, std::max<uint32_t>(sectorSize_, 4));
    Journal().ReadSectors({sector, 1}, whole.data);
    std::memcpy(buffer, whole.data + static_cast<uint64_t>(node) * nodeSize % sectorSize_, nodeSize);
    return;
  }
  // A node of several blocks may be split between extents: read it piece by
  // piece, each inside its own extent.
  const uint32_t sectorsPerNode = nodeSize / sectorSize_;
  for (uint32_t done = 0; done < sectorsPerNode;) {
    const uint32_t n = NodePiece(tree, node, done, sector);
    Journal().ReadSectors({sector, n}, buffer + static_cast<size_t>(done) * sectorSize_);
    done += n;
  }
}

void HFSPlusProcessor::WriteNode(BTreeDescription& tree, uint32_t node, const uint8_t* buffer) {
  const uint32_t nodeSize = tree.nodeSize;
  if (nodeSize == 0 || sectorSize_ == 0) DescriptorCorrupted();
  uint64_t sector = 0;
  Buffer whole;
  AllocateAlignedBuffer(whole, std::max(nodeSize, sectorSize_), std::max<uint32_t>(sectorSize_, 4));
  if (nodeSize < sectorSize_) {
    // The sector's other nodes keep their bytes.
    NodePiece(tree, node, 0, sector);
    ReadSectors(sector, 1, whole.data);
    std::memcpy(whole.data + static_cast<uint64_t>(node) * nodeSize % sectorSize_, buffer, nodeSize);
    WriteSectors(sector, 1, whole.data);
    return;
  }
  std::memcpy(whole.data, buffer, nodeSize);
  const uint32_t sectorsPerNode = nodeSize / sectorSize_;
  for (uint32_t done = 0; done < sectorsPerNode;) {
    const uint32_t n = NodePiece(tree, node, done, sector);
    WriteSectors(sector, n, whole.data + static_cast<size_t>(done) * sectorSize_);
    done += n;
  }
}

FilePosition HFSPlusProcessor::MapTreeByte(BTreeDescription& tree, const uint8_t* fork, uint64_t position) {
  if (sectorSize_ == 0 || sectorsPerBlock_ == 0) ExtentCorrupted();
  const uint64_t fileSector = position / sectorSize_;
  const uint64_t fileBlock = fileSector / sectorsPerBlock_;
  BTreeDescription::MappedRun& run = tree.mapped;
  if (run.count != 0 && fileBlock >= run.first && fileBlock < run.first + run.count) {
    FilePosition at;
    at.block = static_cast<uint32_t>(run.block + (fileBlock - run.first));
    at.blocksLeft = static_cast<uint32_t>(run.first + run.count - fileBlock);
    at.sector = static_cast<uint64_t>(at.block) * sectorsPerBlock_ + fileSector % sectorsPerBlock_;
    return at;
  }
  const FilePosition at = MapFileByte(fork, tree.fileId, hfsplus::kDataFork, position);
  run.first = fileBlock;
  run.count = at.blocksLeft;
  run.block = at.block;
  return at;
}

FilePosition HFSPlusProcessor::MapFilePosition(const uint8_t* fork, uint32_t fileId, uint8_t forkType, uint32_t node,
                                               uint32_t nodeSize) {
  return MapFileByte(fork, fileId, forkType, static_cast<uint64_t>(node) * nodeSize);
}

FilePosition HFSPlusProcessor::MapFileByte(const uint8_t* fork, uint32_t fileId, uint8_t forkType, uint64_t position) {
  if (sectorSize_ == 0 || sectorsPerBlock_ == 0) ExtentCorrupted();
  const uint64_t fileSector = position / sectorSize_;
  const uint64_t fileBlock = fileSector / sectorsPerBlock_;
  const uint8_t* extents = fork + 16;
  uint64_t covered = 0;
  hfsplus::SearchPosition search;
  // Every record walked must cover blocks, so the walk ends.
  for (;;) {
    for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
      const uint32_t start = Common::GetBE32(extents + 8 * i);
      const uint32_t count = Common::GetBE32(extents + 8 * i + 4);
      if (count == 0) break;
      if (fileBlock < covered + count) {
        const uint64_t block = start + (fileBlock - covered);
        if (block <= HeaderBlocks() || static_cast<uint64_t>(start) + count > blockCount_) ExtentCorrupted();
        FilePosition at;
        at.block = static_cast<uint32_t>(block);
        at.blocksLeft = static_cast<uint32_t>(covered + count - fileBlock);
        at.sector = block * sectorsPerBlock_ + fileSector % sectorsPerBlock_;
        return at;
      }
      covered += count;
    }
    // The extents tree keeps no overflow of its own.
    if (fileId == hfsplus::kExtentsFileId || covered > 0xFFFFFFFFull) OverflowCorrupted();
    const uint32_t before = static_cast<uint32_t>(covered);
    extents = FindOverflowExtents(forkType, fileId, before, search);
    if (extents == nullptr || Common::GetBE32(extents + 4) == 0) OverflowCorrupted();
  }
}

const uint8_t* HFSPlusProcessor::FindOverflowExtents(uint8_t forkType, uint32_t fileId, uint32_t startBlock,
                                                     hfsplus::SearchPosition& position) {
  if (extentsTree.rootNode == 0 || extentsTree.treeDepth == 0) return nullptr;
  const hfsplus::ExtentsOverflowFileKey key(forkType, fileId, startBlock);
  if (!Search(extentsTree, key.Bytes(), position)) return nullptr;
  // Search may stop at the first greater record: only this fork's record
  // of this start block continues it.
  NodeBuffer& buffer = GetNodeBuffer(extentsTree, position.node, position.level);
  const NodeView view(buffer.Data(), extentsTree.nodeSize);
  const uint8_t* record = view.Record(static_cast<uint16_t>(position.recordIndex));
  if (hfsplus::CompareExtentKeys(record, key.Bytes()) != 0) return nullptr;
  if (view.DataSize(static_cast<uint16_t>(position.recordIndex)) < 64) OverflowCorrupted();
  return buffer.Data() + position.dataOffset;
}

bool HFSPlusProcessor::Search(BTreeDescription& tree, const uint8_t* key, hfsplus::SearchPosition& position) {
  if (!position.started) {
    position.node = tree.rootNode;
    position.level = tree.treeDepth;
    position.recordIndex = 0xFFFF;
    position.dataOffset = 0;
    position.started = true;
  }
  return Search(tree, key, position.node, position.level, position.dataOffset, position.recordIndex);
}

bool HFSPlusProcessor::Search(BTreeDescription& tree, const uint8_t* key, uint32_t& node, uint32_t& level,
                              uint32_t& dataOffset, uint32_t& recordIndex) {
  int (*compare)(const uint8_t*, const uint8_t*) = nullptr;
  switch (tree.fileId) {
    case hfsplus::kCatalogFileId:
      compare = IsBinaryCompare(tree.keyCompareType) ? hfsplus::CompareCatalogKeysBinary
                                                      : hfsplus::CompareCatalogKeysFolding;
      break;
    case hfsplus::kExtentsFileId:
      compare = hfsplus::CompareExtentKeys;
      break;
    case hfsplus::kAttributesFileId:
      compare = hfsplus::CompareAttributeKeys;
      break;
    default:
      ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree metadata is corrupted");
  }
  const uint32_t smallestKey = SmallestKeyLength(tree.fileId);
  // One step per level: a child is always one level down.
  for (uint32_t steps = 0; steps <= kMaxDepth + 1; ++steps) {
    NodeBuffer* buffer = &GetNodeBuffer(tree, node, level);
    std::unique_ptr<NodeBufferReference> pin(new NodeBufferReference(*buffer));
    NodeView view(buffer->Data(), tree.nodeSize);
    if (view.Height() != level) InvalidLevel();
    if (recordIndex != 0xFFFF && recordIndex >= view.Count())
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record offset");
    if (view.Kind() == hfsplus::kLeafNode && recordIndex != 0xFFFF && recordIndex + 1u == view.Count()) {
      // Past the last record of a leaf: start again from the root.
      pin.reset();
      node = tree.rootNode;
      level = tree.treeDepth;
      recordIndex = 0xFFFF;
      buffer = &GetNodeBuffer(tree, node, level);
      pin.reset(new NodeBufferReference(*buffer));
      view = NodeView(buffer->Data(), tree.nodeSize);
      if (view.Height() != level) InvalidLevel();
    }
    if (view.Count() == 0) return false;
    const int8_t kind = view.Kind();
    if (kind != hfsplus::kLeafNode && kind != hfsplus::kIndexNode) DescriptorCorrupted();
    uint32_t child = 0;
    bool haveChild = false;
    for (uint32_t i = recordIndex == 0xFFFF ? 0 : recordIndex; i < view.Count(); ++i) {
      const uint16_t index = static_cast<uint16_t>(i);
      if (view.KeyLength(index) < smallestKey)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node content is corrupted");
      const int order = compare(view.Record(index), key);
      if (kind == hfsplus::kLeafNode) {
        if (order < 0) continue;
        if (order > 0 && tree.fileId != hfsplus::kExtentsFileId) return false;
        recordIndex = i;
        dataOffset = view.DataOffset(index);
        return true;
      }
      // A key below the node's first key is looked for in its first child.
      if (order > 0 && haveChild) break;
      child = view.ChildPointer(index);
      haveChild = true;
      if (order >= 0) break;
    }
    if (kind == hfsplus::kLeafNode) return false;
    if (child == 0 || child >= tree.totalNodes) InvalidNode();
    node = child;
    level = level - 1;
    recordIndex = 0xFFFF;
    dataOffset = 0;
  }
  InvalidLevel();
}

}  // namespace resizer
