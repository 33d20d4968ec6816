// The volume's allocation bitmap for the framework, and the walks that
// enter the allocation file's, the bad-block file's and the attribute
// forks' extents into the check's bitmap.
#include <algorithm>
#include <cstring>
#include <vector>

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

namespace {

constexpr uint32_t kBadBlockFileId = 5;
constexpr uint32_t kSparedBlocks = 0x0200;
constexpr uint32_t kInlineData = 0x10;
constexpr uint32_t kForkData = 0x20;
constexpr uint32_t kExtentsData = 0x30;

[[noreturn]] void ExtentCorrupted() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted"); }
[[noreturn]] void AllocationCorrupted() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Allocation file is corrupted");
}
[[noreturn]] void InvalidKey() { ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record key"); }

}  // namespace

void HFSPlusProcessor::GetBitmap(Bitmap& bitmap) {
  // Every call hands out a copy: the check's bitmap stays what the check
  // found, so a second copy by it skips no used block.
  if (checkDone) {
    bitmap.Assign(checkBitmap);
    return;
  }
  // Without a finished check the extents tree is set up first, because ReadAllocationFile may have
  // to look up further extents of the allocation file in it. Passing false leaves the check's
  // bitmap untouched.
  PrepareJournal();
  extentsTree.SetFile(hfsplus::kExtentsFileId, Common::GetBE32(extentsFile + 16));
  ReadBTreeHeader(extentsTree);
  ReadAllocationFile(bitmap, false);
}

// Enters an extent into the check's bitmap and throws when one of its blocks is already set, which
// is how two owners of the same block are noticed. The end is formed in 64 bits so that start +
// count cannot wrap.
void HFSPlusProcessor::MarkExtent(uint32_t start, uint32_t count) {
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(start) + count, checkBitmap.BitCount());
  if (start < end && CountBitsInRange(checkBitmap.Bytes(), start, static_cast<uint32_t>(end)) != 0)
    throw CorruptBlockBitmap(COMMON_LINE_TAG);
  checkBitmap.SetRange(start, static_cast<uint32_t>(end), true);
}

// Collects the allocation file piece by piece: first the extents in the fork itself, then those
// from the extents tree, until every block of the volume has its bit. With mark set, the file's
// own blocks are entered into the check's bitmap as well.
void HFSPlusProcessor::ReadAllocationFile(Bitmap& bitmap, bool mark) {
  PrepareJournal();
  const uint32_t total = blockCount_;
  bitmap.Reset(total);
  const uint32_t blockBytes = BlockBytes();
  if (blockBytes == 0) ExtentCorrupted();
  // Reads in pieces of about 1/128 of the bitmap, but at least one block. For 268435456 blocks of
  // 4096 bytes the bitmap takes 32 MiB and a piece 262144 bytes, or 64 blocks.
  const uint32_t bufferBlocks = std::max<uint32_t>(1, std::max<uint32_t>(blockBytes, (total + 7) / 1024) / blockBytes);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, bufferBlocks * blockBytes, std::max<uint32_t>(sectorSize_, 4));
  const uint32_t neededBytes = (total + 7) / 8;
  uint8_t* bytes = bitmap.Bytes();
  uint64_t position = 0;  // bits filled
  uint64_t counted = 0;   // blocks of the file walked
  const uint8_t* extents = allocationFile + 16;
  hfsplus::SearchPosition search;
  for (;;) {
    const uint64_t countedBefore = counted;
    for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
      const uint32_t start = Common::GetBE32(extents + 8 * i);
      const uint32_t count = Common::GetBE32(extents + 8 * i + 4);
      if (count == 0) break;
      // Checked before the extent is marked or read, so the sector range below stays inside the
      // volume.
      if (start <= HeaderBlocks() || static_cast<uint64_t>(start) + count > total) ExtentCorrupted();
      if (mark) MarkExtent(start, count);
      for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, bufferBlocks);
        Journal().ReadSectors({static_cast<uint64_t>(start + done) * sectorsPerBlock_,
                               static_cast<uint64_t>(n) * sectorsPerBlock_},
                              buffer.data);
        const uint64_t at = position / 8;
        if (at < neededBytes)
          std::memcpy(bytes + at, buffer.data, static_cast<size_t>(std::min<uint64_t>(neededBytes - at,
                                                                                      uint64_t{n} * blockBytes)));
        position = std::min<uint64_t>(position + uint64_t{n} * blockBytes * 8, total);
        done += n;
      }
      counted += count;
    }
    if (position >= total) break;
    // A record that adds nothing would be found again and again.
    if (counted == countedBefore && extents != allocationFile + 16) AllocationCorrupted();
    // The lookup takes a 32-bit block number within the file. A larger count would wrap in the
    // cast and lead back to extents already walked.
    if (counted > 0xFFFFFFFFull) AllocationCorrupted();
    // The blocks walked so far tell where the next record starts: after extents of 100, 20 and 5
    // blocks it is looked up at 125.
    extents = FindOverflowExtents(hfsplus::kDataFork, hfsplus::kAllocationFileId, static_cast<uint32_t>(counted),
                                  search);
    if (extents == nullptr || Common::GetBE32(extents + 4) == 0) AllocationCorrupted();
  }
  // The volume keeps the first block of each byte in the highest bit, Bitmap in the lowest, so
  // 0x80 becomes 0x01. This waits for the end because the pieces above are copied as they were
  // read.
  hfsplus::ReverseBitOrder(bytes, neededBytes);
}

// The bad-block file has no fork in the volume header, so all its extents come from the extents
// tree, starting at file block 0. Unlike MarkExtent, this sets the bits without looking for blocks
// already in use.
void HFSPlusProcessor::ReadBadBlocks() {
  if ((attributes & kSparedBlocks) == 0) return;
  badBlockBitmap.Reset(checkBitmap.BitCount());
  hfsplus::SearchPosition search;
  uint64_t counted = 0;
  for (;;) {
    if (counted > 0xFFFFFFFFull) ExtentCorrupted();
    const uint8_t* extents =
        FindOverflowExtents(hfsplus::kDataFork, kBadBlockFileId, static_cast<uint32_t>(counted), search);
    if (extents == nullptr) return;
    for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
      const uint32_t start = Common::GetBE32(extents + 8 * i);
      const uint32_t count = Common::GetBE32(extents + 8 * i + 4);
      // Both zero ends the list; only one of them zero is no valid extent.
      if ((start == 0) != (count == 0)) ExtentCorrupted();
      if (count == 0) return;
      const uint64_t end = static_cast<uint64_t>(start) + count;
      if (end > checkBitmap.BitCount()) Bitmap::ThrowInvalidIndex();
      checkBitmap.SetRange(start, static_cast<uint32_t>(end), true);
      badBlockBitmap.SetRange(start, static_cast<uint32_t>(end), true);
      counted += count;
    }
  }
}

namespace {

// Walks the attributes tree depth first, checking key order on the way and entering the extents
// found in the leaves. One previous key serves the whole walk and is a copy, so it does not depend
// on the node it came from.
struct AttributesWalk {
  HFSPlusProcessor& p;
  std::vector<uint8_t> previous;

  void Walk(uint32_t node, uint32_t level) {
    hfsplus::BTreeDescription& tree = p.attributesTree;
    NodeBuffer& buffer = p.GetNodeBuffer(tree, node, level);
    // Held until the loop ends, because view and key are used again after a child's walk has
    // fetched other nodes.
    const NodeBufferReference pin(buffer);
    const hfsplus::NodeView view(buffer.Data(), tree.nodeSize);
    // The height must fall by one with each step down, so a child pointer that leads back to an
    // ancestor is refused instead of recursing forever.
    if (view.Height() != level) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level");
    const int8_t kind = view.Kind();
    for (uint16_t i = 0; i < view.Count(); ++i) {
      // An odd key length is padded to even, so 15 counts as 16 and passes while 13 counts as 14
      // and fails. The two bytes of the length field itself are not included; the copy of the key
      // below adds them.
      const uint32_t keySize = (view.KeyLength(i) + 1u) & ~1u;
      if (keySize < 16 || keySize > 266) InvalidKey();
      const uint8_t* key = view.Record(i);
      if (!previous.empty() && hfsplus::CompareAttributeKeys(previous.data(), key) >= 0) InvalidKey();
      if (kind == hfsplus::kLeafNode) {
        Leaf(view, i);
      } else if (kind == hfsplus::kIndexNode) {
        const uint32_t child = view.ChildPointer(i);
        if (child == 0 || child >= tree.totalNodes)
          ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
        Walk(child, level - 1);
        // The child's walk may have read other nodes at lower levels only.
      } else {
        ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
      }
      // Stored after the child's walk, not before: a child's first key usually equals the index
      // key above it, and the strict comparison would refuse it. It also puts this level's key
      // back in place of the child's last one.
      previous.assign(key, key + view.KeyLength(i) + 2);
    }
  }

  void Leaf(const hfsplus::NodeView& view, uint16_t i) {
    const uint32_t size = view.DataSize(i);
    if (size < 4) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record");
    const uint8_t* data = view.Data(i);
    // Offset of the extents in the record: 24 for fork data, behind the sizes and block count, and
    // 8 for an extents record. With 64 bytes of extents the records need at least 88 and 72 bytes.
    // Inline data owns no blocks.
    uint32_t at = 0;
    switch (Common::GetBE32(data)) {
      case kInlineData:
        return;
      case kForkData:
        at = 24;
        break;
      case kExtentsData:
        at = 8;
        break;
      default:
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record");
    }
    if (size < at + 64) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid record");
    for (uint32_t e = 0; e < hfsplus::kExtentsPerFork; ++e) {
      const uint32_t start = Common::GetBE32(data + at + 8 * e);
      const uint32_t count = Common::GetBE32(data + at + 8 * e + 4);
      const uint64_t end = static_cast<uint64_t>(start) + count;
      // Overlaps are looked for in the part inside the bitmap before the range itself is judged.
      // With 1000 blocks, an extent of 20 at 990 is first compared over 990 to 999 and then
      // refused because it ends at 1010.
      const uint32_t cut = static_cast<uint32_t>(std::min<uint64_t>(end, p.checkBitmap.BitCount()));
      if (start < cut && CountBitsInRange(p.checkBitmap.Bytes(), start, cut) != 0)
        throw CorruptBlockBitmap(COMMON_LINE_TAG);
      if (end > p.checkBitmap.BitCount()) Bitmap::ThrowInvalidIndex();
      p.checkBitmap.SetRange(start, static_cast<uint32_t>(end), true);
    }
  }
};

}  // namespace

void HFSPlusProcessor::CheckAttributesTree() {
  // The walk takes every index key by its own length, which holds only for trees with variable
  // index keys.
  if ((attributesTree.btreeAttributes & hfsplus::kBTreeVariableIndexKeys) == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree header is corrupted");
  if (attributesTree.rootNode == 0) return;
  AttributesWalk walk{*this, {}};
  walk.Walk(attributesTree.rootNode, attributesTree.treeDepth);
}

// Rounds up twice, to sectors and then to blocks. With 512-byte sectors and 8 sectors per block,
// 4097 bytes make 9 sectors and so 2 blocks; 0 bytes make 0.
uint32_t HFSPlusProcessor::BlocksFor(uint64_t bytes) const {
  const uint64_t blocks = (SectorsFor(bytes) + sectorsPerBlock_ - 1) / sectorsPerBlock_;
  if (blocks > blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Block is out of the volume");
  return static_cast<uint32_t>(blocks);
}

uint64_t HFSPlusProcessor::SectorsFor(uint64_t bytes) const { return (bytes + sectorSize_ - 1) / sectorSize_; }

}  // namespace resizer
