// The group layout that readers and writers share: superblock and
// descriptor copies, metadata blocks, and the check of a read volume's
// descriptors against it.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Derives from the superblock fields and group descriptors which blocks of each group hold
// metadata. GetGroupHeadBlocks gives the size of a group's leading superblock and descriptor area,
// and the block test, the descriptor check and the bitmap builder rest on it.
// GetMetadataBlockCount reaches the same total by formula, so a change to the head rule must be
// made in both places. ValidateGroupDescriptors rebuilds usedBlocks_ from the descriptors, and
// MarkPrimaryMetadata starts the collection in metadataRead_.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

// Divides out the base until something else remains: 27 with base 3 ends at 1 and passes, 15 ends
// at 5 and fails. 1 counts as a power, 0 does not.
bool IsPowerOf(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

bool IsSparseCopyGroup(uint32_t g) { return g < 2 || IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7); }

// Groups below `groups` that hold a superblock copy under SPARSE_SUPER.
uint32_t SparseCopiesBelow(uint32_t groups) {
  if (groups <= 2) return groups;
  uint32_t count = 2;
  // Powers of different primes never coincide, so no group is counted twice. For 30 groups this
  // gives 0 and 1, then 3, 9, 27, 5, 25 and 7, eight in all. The 64-bit p cannot wrap before it
  // passes the limit.
  for (uint32_t base : {3u, 5u, 7u})
    for (uint64_t p = base; p < groups; p *= base) ++count;
  return count;
}

}  // namespace

// Returns 1 or 0 rather than a bool because callers add it to block numbers and counts.
uint32_t Ext2fsProcessor::HasSuperblockCopy(uint32_t group) const {
  if ((featureWord_ & word::kSparseSuper) == 0 || group < 2) return 1;
  return IsSparseCopyGroup(group) ? 1 : 0;
}

uint32_t Ext2fsProcessor::GetGroupHeadBlocks(uint32_t group) const {
  const uint32_t perBlock = blockSize_ / GetGroupDescriptorSize();
  const uint64_t classic = static_cast<uint64_t>(perBlock) * descriptorBlocks_;
  // Groups covered by the classic table carry the superblock and the whole table together, or
  // neither.
  if (group < classic) return HasSuperblockCopy(group) != 0 ? descriptorBlocks_ + 1 : 0;
  // Beyond the classic table, a descriptor block is kept in the first, second and last group of
  // each set of perBlock groups, where the remainder is 1, 2 and 0. With 32 per block, groups 64,
  // 65 and 95 have one and 66 does not.
  const uint32_t inMeta = (group + 1) % perBlock;
  return HasSuperblockCopy(group) + (inMeta <= 2 ? 1 : 0);
}

bool Ext2fsProcessor::IsMetadataBlock(uint32_t block) const {
  if (block >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block");
  if (block < firstDataBlock_) return true;
  const uint32_t group = (block - firstDataBlock_) / blocksPerGroup_;
  const uint64_t start = GroupStart(group);
  if (block < start + GetGroupHeadBlocks(group)) return true;
  const uint32_t table = GetInodeTableBlock(group);
  if (block >= table && static_cast<uint64_t>(block) < static_cast<uint64_t>(table) + inodeTableBlocks_) return true;
  return block == GetBlockBitmapBlock(group) || block == GetInodeBitmapBlock(group);
}

// Numbers the inode table blocks of all groups consecutively. With 200 table blocks per group, the
// sixth table block of group 2 gets 2 * 200 + 5 = 405. Any block outside its own group's table
// yields kNoIndex.
uint32_t Ext2fsProcessor::InodeTableBlockIndexOf(uint32_t b) const {
  if (b < firstDataBlock_ || b >= blockCount_ || inodeTableBlocks_ == 0) return kNoIndex;
  const uint32_t g = (b - firstDataBlock_) / blocksPerGroup_;
  if (g >= groupCount_) return kNoIndex;
  const uint32_t t = GetInodeTableBlock(g);
  // The first comparison protects the unsigned subtraction in the second from wrapping.
  if (b < t || b - t >= inodeTableBlocks_) return kNoIndex;
  return g * inodeTableBlocks_ + (b - t);
}

// Adds up bitmaps, inode tables, superblock copies, descriptor copies and the blocks before the
// first data block. Without sparse copies, 10 groups with 200 table blocks, one descriptor block
// and firstDataBlock_ 1 give 202 * 10 + 10 + 1 + 10 = 2041.
uint32_t Ext2fsProcessor::GetMetadataBlockCount() const {
  const uint64_t groups = groupCount_;
  const uint64_t d = blockSize_ / GetGroupDescriptorSize();
  const uint64_t D = descriptorBlocks_;
  const uint64_t classic = d * D;
  const uint64_t tables = inodeTableBlocks_;
  uint64_t base = 0;
  uint64_t copiesInClassic = 0;
  if (featureWord_ & word::kSparseSuper) {
    const uint64_t copies = SparseCopiesBelow(groupCount_);
    base = (tables + 2) * groups + firstDataBlock_ + copies;
    if (classic >= groups) return static_cast<uint32_t>(base + D * copies);
    copiesInClassic = SparseCopiesBelow(static_cast<uint32_t>(classic));
  } else {
    base = (tables + 2) * groups + groups + firstDataBlock_;
    if (classic >= groups) return static_cast<uint32_t>(base + D * groups);
    copiesInClassic = classic;
  }
  // Each complete set past the classic table holds three descriptor copies, and an incomplete one
  // at most two. With d 32, D 1 and 100 groups that is 3 * 2 + 2 = 8. The superblock copies of
  // these groups are already in base.
  const uint64_t count = base + D * copiesInClassic + 3 * (groups / d - D) + std::min<uint64_t>(groups % d, 2);
  return static_cast<uint32_t>(count);
}

// A derived value, to be refreshed whenever the free count or the feature word changes.
void Ext2fsProcessor::UpdateUsedDataBlocks() {
  usedDataBlocks_ = blockCount_ - freeBlocks_ - GetMetadataBlockCount();
}

// Starts the map of used blocks afresh and marks metadata group by group, testing bitmap and table
// blocks before setting them, so that a collision with something already marked throws. Earlier
// contents of usedBlocks_ are lost.
void Ext2fsProcessor::ValidateGroupDescriptors() {
  usedBlocks_.Reset(blockCount_);
  usedBlocks_.SetRange(0, firstDataBlock_, true);
  const uint32_t flex = std::max<uint32_t>(GetFlexGroupSize(), 1);
  const bool classic = (featureWord_ & word::kMetaBg) == 0;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint64_t start = GroupStart(g);
    // With flexible groups, bitmaps and tables may lie anywhere in the same flex group: for flex
    // 16, those of group 20 may be in groups 16 to 31. A size of 1 confines them to their own
    // group.
    const uint64_t flexStart = GroupStart(g / flex * flex);
    const uint64_t flexEnd = std::min<uint64_t>(flexStart + static_cast<uint64_t>(flex) * blocksPerGroup_, blockCount_);
    const uint32_t head = GetGroupHeadBlocks(g);
    // The last group can be shorter than the others, so its head is measured against the blocks
    // that really exist.
    if (head > std::min<uint64_t>(blocksPerGroup_, blockCount_ - start)) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
    usedBlocks_.SetRange(static_cast<uint32_t>(start), static_cast<uint32_t>(start + head), true);
    // The descriptor blocks kept for growth belong to the resize inode, yet
    // no group's own metadata may lie there (e2fsck's rule as well).
    const uint64_t reservedEnd = start + head + (head != 0 && classic ? SbHalf(sb::kReservedGdtBlocks) : 0);
    auto inReserved = [&](uint64_t first, uint64_t count) { return first < reservedEnd && first + count > start + head; };
    // The block bitmap is marked before the inode bitmap is tested, which catches a descriptor
    // that gives both the same block.
    for (const uint32_t bitmap : {GetBlockBitmapBlock(g), GetInodeBitmapBlock(g)}) {
      if (bitmap < flexStart || bitmap >= flexEnd || usedBlocks_.Test(bitmap) || inReserved(bitmap, 1))
        throw CorruptGroupDescriptor(COMMON_LINE_TAG);
      usedBlocks_.Set(bitmap, true);
    }
    const uint64_t table = GetInodeTableBlock(g);
    if (table < flexStart || table + inodeTableBlocks_ > flexEnd || inReserved(table, inodeTableBlocks_))
      throw CorruptGroupDescriptor(COMMON_LINE_TAG);
    for (uint64_t b = table; b < table + inodeTableBlocks_; ++b) {
      if (usedBlocks_.Test(static_cast<uint32_t>(b))) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
      usedBlocks_.Set(static_cast<uint32_t>(b), true);
    }
  }
}

// Begins a new collection with the primary superblock and descriptor blocks; backup copies are
// left out.
void Ext2fsProcessor::MarkPrimaryMetadata() {
  metadataRead_.Reset(blockCount_);
  metadataRead_.SetRange(firstDataBlock_,
                         static_cast<uint32_t>(std::min<uint64_t>(blockCount_, uint64_t{firstDataBlock_} + 1 + descriptorBlocks_)),
                         true);
  if ((featureWord_ & word::kMetaBg) == 0) return;
  const uint32_t perBlock = blockSize_ / GetGroupDescriptorSize();
  // Under META_BG the descriptors past the classic table are spread out, so the first copy of each
  // set is marked in its own group.
  for (uint64_t g = static_cast<uint64_t>(perBlock) * descriptorBlocks_; g < groupCount_; g += perBlock) {
    const uint64_t block = GroupStart(static_cast<uint32_t>(g)) + HasSuperblockCopy(static_cast<uint32_t>(g));
    if (block < blockCount_) metadataRead_.Set(static_cast<uint32_t>(block), true);
  }
}

namespace {

// Sets or clears bits first .. end - 1 of a byte array, whole bytes where
// it can.
void FillBits(uint8_t* bytes, uint64_t first, uint64_t end, bool value) {
  while (first < end && first % 8 != 0) {
    if (value)
      bytes[first / 8] |= static_cast<uint8_t>(1u << (first % 8));
    else
      bytes[first / 8] &= static_cast<uint8_t>(~(1u << (first % 8)));
    ++first;
  }
  // Here first is either on a byte boundary or already equal to end. Bits 3 to 20 are thus set as
  // 3-7 singly, byte 1 whole and 16-20 singly.
  if (end - first >= 8) {
    std::memset(bytes + first / 8, value ? 0xFF : 0, static_cast<size_t>((end - first) / 8));
    first += (end - first) / 8 * 8;
  }
  for (; first < end; ++first) {
    if (value)
      bytes[first / 8] |= static_cast<uint8_t>(1u << (first % 8));
    else
      bytes[first / 8] &= static_cast<uint8_t>(~(1u << (first % 8)));
  }
}

}  // namespace

// The blocks of a group that IsMetadataBlock names are its head, its two
// bitmaps and its inode table; everything else after the head is free.
void Ext2fsProcessor::BuildGroupBlockBitmap(uint32_t group, uint8_t* buffer) const {
  // Starting from all ones leaves the bits past a short last group set, so blocks that do not
  // exist never look free.
  std::memset(buffer, 0xFF, blockSize_);
  const uint64_t start = GroupStart(group);
  const uint64_t end = std::min<uint64_t>(start + blocksPerGroup_, blockCount_);
  const uint64_t head = start + GetGroupHeadBlocks(group);
  if (head >= end) return;
  FillBits(buffer, head - start, end - start, false);
  auto mark = [&](uint64_t first, uint64_t count) {
    // Clipping to this group's range drops bitmaps and tables placed in another group, and keeps
    // the subtraction of start from going below zero.
    const uint64_t from = std::max(first, head), until = std::min(first + count, end);
    if (from < until) FillBits(buffer, from - start, until - start, true);
  };
  mark(GetBlockBitmapBlock(group), 1);
  mark(GetInodeBitmapBlock(group), 1);
  mark(GetInodeTableBlock(group), inodeTableBlocks_);
}

}  // namespace resizer
