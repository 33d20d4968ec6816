// The label change: the root folder's record and its thread get the new
// name through the B-tree engine over the catalog in place, then both
// volume headers are written behind a barrier. Nothing moves; a name that
// needs a node more takes the catalog's slack or free blocks, and with
// none the change refuses before any write.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree_file.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"

namespace resizer {

namespace {

using hfsplus::NodeBlock;
using hfsplus::RecordPosition;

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

uint32_t EvenUp(uint32_t size) { return (size + 1u) & ~1u; }

// The catalog of the processor's volume as a tree of the engine: nodes read
// and written through the catalog fork, catalog key order.
class CatalogInPlace : public hfsplus::BTreeFile {
 public:
  CatalogInPlace(HFSPlusProcessor& processor, hfsplus::BTreeDescription& tree, Bitmap& allocation)
      : BTreeFile(static_cast<uint16_t>(tree.nodeSize), kCacheSlots, kMaxCatalogKeyBytes, kMaxCatalogDataBytes,
                  processor.IsBinaryCompare(tree.keyCompareType) ? hfsplus::CompareCatalogKeysBinary
                                                                 : hfsplus::CompareCatalogKeysFolding,
                  false),
        processor_(processor),
        tree_(tree),
        allocation_(allocation) {
    Open(tree.totalNodes);
  }

  // One clump more (at least a node): first the nodes the file holds past
  // totalNodes, then blocks from the allocation bitmap: the last extent
  // grows where the blocks after it are free, else a free run of its own
  // goes into the fork's eight; the catalog's overflow records are left
  // alone. The bitmap's changes are written with the catalog.
  void Grow() override {
    const uint32_t blockBytes = processor_.BlockBytes();
    uint8_t* fork = processor_.catalogFile;
    const uint64_t held = uint64_t{Common::GetBE32(fork + 12)} * blockBytes / nodeSize_;
    if (held > nodeCount_) {
      Added(static_cast<uint32_t>(std::min<uint64_t>(held - nodeCount_, 0xFFFFFFFFu - nodeCount_)));
      return;
    }
    uint64_t bytes = std::max<uint64_t>(Common::GetBE32(fork + 8), nodeSize_);
    const uint64_t unit = std::max<uint64_t>(blockBytes, nodeSize_);
    bytes = (bytes + unit - 1) / unit * unit;
    const uint32_t blocks = static_cast<uint32_t>(bytes / blockBytes);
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
    if (IsFreeRun(uint64_t{lastStart} + lastCount, blocks)) {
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
    Added(static_cast<uint32_t>(bytes / nodeSize_));
  }

  bool IsNodeFull(uint32_t number) override {
    return IsFullAsViews<hfsplus::CatalogFileLeafNode, hfsplus::CatalogFileIndexNode>(number);
  }

  // The runs Grow took, for the allocation file.
  struct Run {
    uint32_t start, count;
  };
  const std::vector<Run>& Grown() const { return grown_; }

 protected:
  void ReadNodeBytes(uint32_t number, uint8_t* buffer) override {
    if (number >= tree_.totalNodes) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
    // Sector reads want an aligned buffer; the cache's are not.
    if (scratch_.data == nullptr)
      AllocateAlignedBuffer(scratch_, nodeSize_, std::max<uint32_t>(processor_.SectorSize(), 4));
    processor_.ReadNode(tree_, number, scratch_.data, false);
    std::memcpy(buffer, scratch_.data, nodeSize_);
  }
  void WriteNodeBytes(uint32_t number, const uint8_t* buffer) override { processor_.WriteNode(tree_, number, buffer); }

 private:
  void Added(uint32_t nodes) {
    AddNodes(nodes);
    tree_.totalNodes = nodeCount_;
  }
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

  HFSPlusProcessor& processor_;
  hfsplus::BTreeDescription& tree_;
  Bitmap& allocation_;
  std::vector<Run> grown_;
  Buffer scratch_;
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
  // The rename trusts the catalog and the allocation file it edits: a
  // volume our full check refuses (read through its journal) is left as
  // it is, journal included. The check takes the old name in.
  if (!checkDone) CheckControlStructures();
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
