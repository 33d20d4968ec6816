// Reading the control structures in its three modes, the volume name and
// the allocation file.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree_node_view.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"

namespace resizer {

namespace {

constexpr uint32_t kUnknownCount = 0xFFFFFFFFu;
constexpr uint32_t kMaxNameUnits = 255;

uint32_t ForkBlocks(const uint8_t* fork) { return Common::GetBE32(fork + 12); }
uint32_t FirstBlock(const uint8_t* fork) { return Common::GetBE32(fork + 16); }

uint8_t Reversed(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// A count of the record that an earlier read could not tell.
void TakeKnown(uint32_t& field, uint64_t value) {
  field = static_cast<uint32_t>(value);
  if (field == kUnknownCount) throw InvalidFileSystem(COMMON_LINE_TAG);
}

}  // namespace

uint32_t HFSPlusProcessor::BlocksFor(uint64_t bytes) const {
  // No header read yet: no block holds anything.
  if (sectorSize_ == 0 || sectorsPerBlock_ == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Block is out of the volume");
  const uint64_t sectors = (bytes + sectorSize_ - 1) / sectorSize_;
  const uint64_t blocks = (sectors + sectorsPerBlock_ - 1) / sectorsPerBlock_;
  if (blocks > blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Block is out of the volume");
  return static_cast<uint32_t>(blocks);
}

void HFSPlusProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) == 0) {
    if (known == nullptr) {
      CheckControlStructures();
      return;
    }
    // Each value is taken before it is tested, as the record mode promises.
    uint32_t freeBlocks = 0;
    TakeKnown(freeBlocks, known->FreeBlockCount);
    freeBlocks_ = freeBlocks;
    TakeKnown(fileCount, known->FilesCount);
    TakeKnown(folderCount, known->DirectoriesCount);
    usefulInformation_ = known->UsefulInformation;
    TakeKnown(hardLinkCount, known->HardLinkCount);
    TakeKnown(symlinkCount, known->SymLinkCount);
    TakeKnown(charDeviceCount, known->CharDeviceCount);
    TakeKnown(blockDeviceCount, known->BlockDeviceCount);
    TakeKnown(fifoCount, known->FifoCount);
    TakeKnown(socketCount, known->SocketCount);
    dataAreaEnd_ = known->DataAreaEnd;
    return;
  }
  PrepareJournal();
  extentsTree.SetFile(hfsplus::kExtentsFileId, FirstBlock(extentsFile));
  ReadBTreeHeader(extentsTree);
  catalogTree.SetFile(hfsplus::kCatalogFileId, FirstBlock(catalogFile));
  ReadBTreeHeader(catalogTree);
  if (ForkBlocks(attributesFile) != 0) {
    attributesTree.SetFile(hfsplus::kAttributesFileId, FirstBlock(attributesFile));
    ReadBTreeHeader(attributesTree);
  }
  checkBitmap.Reset(blockCount_);
  Bitmap allocation;
  ReadAllocationFile(allocation, false);
  const uint32_t bits = allocation.BitCount();
  const uint32_t used = CountBitsInRange(allocation.Bytes(), 0, std::min(blockCount_, bits));
  freeBlocks_ = blockCount_ - used;
  const uint32_t special = ForkBlocks(allocationFile) + ForkBlocks(extentsFile) + ForkBlocks(catalogFile) +
                           journalBlocks + ForkBlocks(attributesFile) + ForkBlocks(startupFile);
  if (special > used) throw InvalidFileSystem(COMMON_LINE_TAG);
  userDataBlocks = used - special;
  // What a volume shrunk over its last used block keeps: the used blocks
  // and those used behind them.
  const uint32_t inUse = CountBitsInRange(allocation.Bytes(), 0, bits);
  const uint32_t minimum = inUse < bits ? inUse + CountBitsInRange(allocation.Bytes(), inUse, bits) : inUse;
  dataAreaEnd_ = static_cast<uint64_t>(minimum) * sectorsPerBlock_;
  ReadVolumeName();
}

void HFSPlusProcessor::ReadVolumeName() {
  PrepareJournal();
  std::memset(label_, 0, sizeof label_);
  extentsTree.SetFile(hfsplus::kExtentsFileId, FirstBlock(extentsFile));
  ReadBTreeHeader(extentsTree);
  catalogTree.SetFile(hfsplus::kCatalogFileId, FirstBlock(catalogFile));
  ReadBTreeHeader(catalogTree);
  // Parent ID 1 sorts first: the root's first key, leaf or index, is the
  // root folder's.
  NodeBuffer& buffer = GetNodeBuffer(catalogTree, catalogTree.rootNode, catalogTree.treeDepth);
  const NodeBufferReference pin(buffer);
  const hfsplus::NodeView view(buffer.Data(), catalogTree.nodeSize);
  if (view.Count() == 0) return;
  if (view.KeyLength(0) < 6) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  const uint8_t* key = view.Record(0);
  const uint32_t units = std::min<uint32_t>(Common::GetBE16(key + 6), kMaxNameUnits);
  if (8u + 2u * units > 2u + view.KeyLength(0)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  for (uint32_t i = 0; i < units; ++i) label_[i] = static_cast<char16_t>(Common::GetBE16(key + 8 + 2 * i));
}

void HFSPlusProcessor::ReadAllocationFile(Bitmap& bitmap, bool mark) {
  PrepareJournal();
  bitmap.Reset(blockCount_);
  const uint32_t blockBytes = BlockBytes();
  const uint32_t bufferBytes = std::max<uint32_t>(blockBytes, static_cast<uint32_t>((blockCount_ + 7ull) / 1024));
  const uint32_t chunkBlocks = std::max<uint32_t>(1, bufferBytes / blockBytes);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, chunkBlocks * blockBytes, std::max<uint32_t>(sectorSize_, 4));
  const uint32_t neededBytes = static_cast<uint32_t>((blockCount_ + 7ull) / 8);
  uint32_t filled = 0;
  uint32_t sum = 0;
  const uint8_t* extents = allocationFile + 16;
  hfsplus::SearchPosition position;
  for (;;) {
    const uint32_t sumBefore = sum;
    for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
      const uint32_t start = Common::GetBE32(extents + 8 * i);
      const uint32_t count = Common::GetBE32(extents + 8 * i + 4);
      if (count == 0) break;
      if (start <= HeaderBlocks() || static_cast<uint64_t>(start) + count > blockCount_)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
      if (mark) {
        const uint32_t end = std::min(start + count, checkBitmap.BitCount());
        if (start < end && CountBitsInRange(checkBitmap.Bytes(), start, end) != 0)
          throw CorruptBlockBitmap(COMMON_LINE_TAG);
        if (start < end) checkBitmap.SetRange(start, end, true);
      }
      for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(chunkBlocks, count - done);
        Journal().ReadSectors({static_cast<uint64_t>(start + done) * sectorsPerBlock_,
                               static_cast<uint64_t>(n) * sectorsPerBlock_},
                              buffer.data);
        const uint32_t take =
            static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(n) * blockBytes, neededBytes - filled));
        std::memcpy(bitmap.Bytes() + filled, buffer.data, take);
        filled += take;
        done += n;
      }
      sum += count;
    }
    if (filled >= neededBytes) break;
    // A record that adds no block would be searched for again and again.
    if (sum == sumBefore && extents != allocationFile + 16)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Allocation file is corrupted");
    extents = FindOverflowExtents(0, hfsplus::kAllocationFileId, sum, position);
    if (extents == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: Allocation file is corrupted");
  }
  for (uint32_t i = 0; i < neededBytes; ++i) bitmap.Bytes()[i] = Reversed(bitmap.Bytes()[i]);
}

}  // namespace resizer
