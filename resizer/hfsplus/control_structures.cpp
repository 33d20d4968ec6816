// Reading the control structures in its three modes, and the volume name.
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

// HFS+ fork data is big-endian and opens with an 8-byte logical size and a 4-byte clump size, so
// the total block count is at byte 12 and the first extent's start block at byte 16.
uint32_t ForkBlocks(const uint8_t* fork) { return Common::GetBE32(fork + 12); }
uint32_t FirstBlock(const uint8_t* fork) { return Common::GetBE32(fork + 16); }

// A count of the record that an earlier read could not tell.
void TakeKnown(uint32_t& field, uint64_t value) {
  field = static_cast<uint32_t>(value);
  if (field == kUnknownCount) throw InvalidFileSystem(COMMON_LINE_TAG);
}

}  // namespace

// Bit 0 of the mode selects reading from the volume. Without it, a given record supplies the
// counts, and no record means a full check.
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
  // The attributes file is optional in HFS+; with zero blocks there is no header node to read, so
  // the tree is left as it was.
  if (ForkBlocks(attributesFile) != 0) {
    attributesTree.SetFile(hfsplus::kAttributesFileId, FirstBlock(attributesFile));
    ReadBTreeHeader(attributesTree);
  }
  checkBitmap.Reset(blockCount_);
  Bitmap allocation;
  ReadAllocationFile(allocation, false);
  const uint32_t bits = allocation.BitCount();
  // The bitmap can have more bits than the volume has blocks: 1000 blocks in one 4096-byte bitmap
  // block leave 31768 spare bits, which must not count as used.
  const uint32_t used = CountBitsInRange(allocation.Bytes(), 0, std::min(blockCount_, bits));
  freeBlocks_ = blockCount_ - used;
  // These blocks are marked in the bitmap too, so a sum above the used count means an invalid
  // volume. With 5000 used and 1200 special, 3800 remain as user data, which takes in everything
  // else marked used.
  const uint32_t special = ForkBlocks(allocationFile) + ForkBlocks(extentsFile) + ForkBlocks(catalogFile) +
                           journalBlocks + ForkBlocks(attributesFile) + ForkBlocks(startupFile);
  if (special > used) throw InvalidFileSystem(COMMON_LINE_TAG);
  userDataBlocks = used - special;
  // What a volume shrunk over its last used block keeps: the used blocks
  // and those used behind them.
  const uint32_t inUse = CountBitsInRange(allocation.Bytes(), 0, bits);
  // With 300 bits set, 40 of them at block 300 or later, the minimum is 340 blocks, or 2720
  // sectors at 8 per block.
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
  // The key length leaves out its own two bytes; 6 covers the parent ID and the name length read
  // below.
  if (view.KeyLength(0) < 6) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  const uint8_t* key = view.Record(0);
  const uint32_t units = std::min<uint32_t>(Common::GetBE16(key + 6), kMaxNameUnits);
  // A name of 10 units ends at byte 28, so the key length must be at least 26. A stored length
  // above 255 has already been cut to 255.
  if (8u + 2u * units > 2u + view.KeyLength(0)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key");
  for (uint32_t i = 0; i < units; ++i) label_[i] = static_cast<char16_t>(Common::GetBE16(key + 8 + 2 * i));
}

}  // namespace resizer
