// The read of everything besides the superblock: inode bitmaps and tables,
// every block the inodes reach, orphans, link and attribute counts, the
// smallest size, the free blocks, and the check of the on-disk block
// bitmaps against what was found; then the used-block map a copy takes,
// read from those bitmaps or as the source drive delivers it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"
#include "resizer/ext2/ext2_bitmap_source.h"
#include "resizer/ext2/ext2_resize_maps.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/inode_processors.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Raised in auxiliaryWord_ by VerifyBlockBitmaps when the disk marks blocks in use that the read
// did not reach. Such blocks are tolerated; the opposite case throws.
constexpr uint32_t kBlocksUnused = 0x8;
// Upper bound on one bitmap request: 0x1E000 bytes are 30 bitmaps of 4 KiB or 120 of 1 KiB.
// ReadBitmapChunks lowers it further to the flexible group size.
constexpr uint32_t kChunkBytes = 0x1E000;
// The most the read keeps of the bitmaps as found (8 GiB of 4 KiB blocks
// take 512 KiB); a larger volume writes every group's bitmaps again.
constexpr uint64_t kKeptBitmapBytes = 32ull << 20;
// The most the inode scan keeps of the table blocks it reads (a half-full
// 8 GiB volume of large files reads about 4 MiB); past it the rest is read
// again where needed.
constexpr uint64_t kKeptTableBytes = 32ull << 20;
// Stands in tableSlots_ for a block whose kept bytes may no longer be used. The entry itself
// stays, so the list remains sorted for binary search.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

uint32_t Alignment(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize, 4); }

}  // namespace

void Ext2fsProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0)
    QuickRead();
  else
    FullRead(known);
}

// Calls visit once per group in ascending order. For inode bitmaps, groups with an uninitialised
// table are left out; for block bitmaps no group is left out, and one without an initialised
// bitmap gets a bitmap built in memory, so a visitor that cares must ask
// IsBlockBitmapUninitialized itself. The bits usually lie in a buffer that the next request
// overwrites, so visit must use or copy them before it returns.
template <typename Visit>
void Ext2fsProcessor::ReadBitmapChunks(bool blockBitmaps, Visit visit, bool keptBlockBitmaps) {
  // Up to a chunk's worth of groups whose bitmap blocks follow each other
  // on disk go in one request.
  const uint32_t limit = std::max<uint32_t>(1, std::min<uint32_t>(kChunkBytes / blockSize_, GetFlexGroupSize()));
  Buffer buffer;
  // One block more than the longest run, because the pair read below needs two blocks even when
  // limit is 1.
  AllocateAlignedBuffer(buffer, (limit + 1) * blockSize_, Alignment(sectorSize_));
  uint32_t g = 0;
  while (g < groupCount_) {
    const bool skip = blockBitmaps ? false : IsInodeTableUninitialized(g) != 0;
    if (skip) {
      ++g;
      continue;
    }
    if (blockBitmaps && IsBlockBitmapUninitialized(g) != 0) {
      BuildGroupBlockBitmap(g, buffer.data);
      visit(g, buffer.data);
      ++g;
      continue;
    }
    if (const uint8_t* kept = blockBitmaps && keptBlockBitmaps ? BitmapAsRead(g, 0) : nullptr) {
      visit(g, kept);
      ++g;
      continue;
    }
    auto blockOf = [&](uint32_t group) { return blockBitmaps ? GetBlockBitmapBlock(group) : GetInodeBitmapBlock(group); };
    const uint32_t first = blockOf(g);
    // Extends the run while the next group's bitmap is the next block on disk and has to be read
    // at all. With bitmaps at blocks 1000, 1001, 1002 and 1010, n stops at 3 and the fourth group
    // starts a request of its own.
    uint32_t n = 1;
    while (n < limit && g + n < groupCount_ && blockOf(g + n) == first + n &&
           (blockBitmaps ? IsBlockBitmapUninitialized(g + n) == 0 : IsInodeTableUninitialized(g + n) == 0) &&
           !(blockBitmaps && keptBlockBitmaps && BitmapAsRead(g + n, 0) != nullptr))
      ++n;
    // A lone inode bitmap right behind its group's block bitmap (as mkfs
    // lays out groups without flexible groups) takes the block bitmap
    // along, kept for the check of the block bitmaps.
    const bool pair = !blockBitmaps && n == 1 && first > 0 && GetBlockBitmapBlock(g) == first - 1 &&
                      IsBlockBitmapUninitialized(g) == 0 && 2 * static_cast<size_t>(g) < bitmapKept_.size();
    // The block bitmap lands first in the buffer and goes into slot kind 0; visit gets the second
    // block, the inode bitmap it asked for. The size test in pair makes this happen only while
    // bitmaps are being kept, since otherwise the extra block would be read for nothing.
    if (pair) {
      ReadBlocks(first - 1, 2, buffer.data);
      KeepBitmapAsRead(g, 0, buffer.data);
      visit(g, buffer.data + blockSize_);
      ++g;
      continue;
    }
    ReadBlocks(first, n, buffer.data);
    for (uint32_t k = 0; k < n; ++k) visit(g + k, buffer.data + static_cast<size_t>(k) * blockSize_);
    g += n;
  }
}

// Gets the end of the data area and the journal's size from descriptors, one block bitmap and one
// inode, without walking files. The end is the used count plus the used blocks lying beyond that
// count. Say 98304 blocks in groups of 32768, 40000 of them used: the boundary is group 1, bit
// 7232. If 20000 blocks are free from there to the group's end and 30000 in group 2, tail is 50000
// and the end is block 48304, that is 40000 plus 8304 used ones beyond.
void Ext2fsProcessor::QuickRead() {
  LoadGroupDescriptors();
  const uint64_t used = static_cast<uint64_t>(blockCount_) - firstDataBlock_ - freeBlocks_;
  uint64_t g = used / blocksPerGroup_;
  const uint32_t r = static_cast<uint32_t>(used % blocksPerGroup_);
  uint64_t tail = 0;
  if (g < groupCount_) {
    if (r > 0) {
      Buffer buffer;
      AllocateAlignedBuffer(buffer, blockSize_, Alignment(sectorSize_));
      const uint32_t group = static_cast<uint32_t>(g);
      ReadBlocks(GetBlockBitmapBlock(group), 1, buffer.data);
      const uint32_t inGroup = GroupBlocks(group);
      // Only the boundary group needs its bitmap, as the descriptor's count covers the whole group
      // and cannot tell the free blocks before bit r from those after it. In a short last group r
      // can lie past the end, and then nothing is added.
      if (r < inGroup) tail = (inGroup - r) - CountBitsInRange(buffer.data, r, inGroup);
      ++g;
    }
    for (; g < groupCount_; ++g) tail += GetGroupFreeBlocks(static_cast<uint32_t>(g));
    // The descriptors' counts may add up to more than the superblock's total; the cap keeps the
    // end from falling below the used count.
    tail = std::min<uint64_t>(tail, freeBlocks_);
  }
  dataAreaEnd_ = (static_cast<uint64_t>(blockCount_) - tail) * sectorsPerBlock_;
  // An index outside the inodes means there is no journal inode to read, and journalSize_ and
  // journalBlocks_ stay as they were.
  if (journalInodeIndex_ >= inodesCount_) return;
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, Alignment(sectorSize_));
  std::vector<uint8_t> raw(inodeSize_);
  ReadInode(journalInodeIndex_, block.data, raw.data());
  // The high half of the size must be zero, since the journal's length is then taken from the low
  // word alone.
  if (InodeType(raw.data()) != inode::kRegular || InodeLinks(raw.data()) == 0 || InodeSizeHigh(raw.data()) != 0 ||
      Common::GetLE16(raw.data() + inode::kHighWord116) != 0)
    throw CorruptInode(COMMON_LINE_TAG);
  journalSize_ = (InodeSizeLow(raw.data()) + blockSize_ - 1) / blockSize_;
  journalBlocks_ = GetInodeBlockCount(raw.data());
}

void Ext2fsProcessor::ResetFileStatistics() {
  files_ = 0;
  directories_ = 0;
  usefulInformation_ = 0;
  hardLinks_ = symLinks_ = blockDevices_ = charDevices_ = sockets_ = fifos_ = 0;
  largeFiles_ = 0;
  badBlocks_ = 0;
}

// Follows the on-disk orphan chain. The superblock holds the number of the first inode, each
// orphan's deletion time field holds the number of the next, and zero ends it. Numbers count from
// 1 and indexes from 0, so number 12 is index 11. An orphan without links was deleted while open;
// one that still has links was caught in a truncation.
void Ext2fsProcessor::CollectOrphans() {
  deletedOrphans_.clear();
  truncatedOrphans_.clear();
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, Alignment(sectorSize_));
  // Remembers which table block is in the buffer, so that neighbours in the chain sharing a block
  // cost one read. The start value stands for none.
  uint32_t cached = 0xFFFFFFFF;
  uint64_t collected = 0;
  for (uint32_t n = SbWord(sb::kLastOrphan); n != 0;) {
    const uint32_t index = n - 1;
    // A chain that loops or leaves the inodes ends at the count limit.
    if (index < lastReservedInode_ || index >= inodesCount_ || collected >= inodesCount_)
      throw CorruptInode(COMMON_LINE_TAG);
    const uint32_t tableBlock = InodeTableBlockOf(index);
    if (tableBlock != cached) {
      ReadBlocks(tableBlock, 1, block.data);
      cached = tableBlock;
    }
    const uint8_t* raw = block.data + InodeOffsetOf(index);
    (InodeLinks(raw) == 0 ? deletedOrphans_ : truncatedOrphans_).push_back(index);
    ++collected;
    n = InodeDtime(raw);
  }
  // IsDeletedOrphan searches by bisection and depends on this order; the chain itself comes in no
  // useful order.
  std::sort(deletedOrphans_.begin(), deletedOrphans_.end());
  std::sort(truncatedOrphans_.begin(), truncatedOrphans_.end());
}

// Correct only once CollectOrphans has sorted the list. With an empty list, as when orphans are
// not collected, the answer is false for any index.
bool Ext2fsProcessor::IsDeletedOrphan(uint32_t index) const {
  return std::binary_search(deletedOrphans_.begin(), deletedOrphans_.end(), index);
}

// Fills usedInodes_ from the disk and keeps each bitmap for later use. A group skipped for its
// uninitialised table contributes no used inodes and has no count checked.
void Ext2fsProcessor::ReadInodeBitmaps(bool checkCounts) {
  usedInodes_.Reset(inodesCount_);
  ReadBitmapChunks(false, [&](uint32_t g, const uint8_t* bits) {
    KeepBitmapAsRead(g, 1, bits);
    // Inodes from limit on were never initialised, so a bit set there is corruption. With 8192
    // inodes in a group and 8000 unused, limit is 192 and a set bit 200 throws. The inner minimum
    // keeps an unused count larger than the group from wrapping; limit is then 0.
    const uint32_t limit = inodesPerGroup_ - std::min(inodesPerGroup_, GetGroupUnusedInodes(g));
    const uint32_t base = g * inodesPerGroup_;
    uint32_t used = 0;
    for (uint32_t j = 0; j < inodesPerGroup_; j += 64) {
      const uint64_t set = BitsAt(bits, inodesPerGroup_, j);
      if (set == 0) continue;
      if ((set & PositionBits(j, limit, inodesPerGroup_)) != 0) throw CorruptInodeBitmap(COMMON_LINE_TAG);
      usedInodes_.SetWord(base + j, set);
      used += static_cast<uint32_t>(__builtin_popcountll(set));
    }
    if (checkCounts && GetGroupFreeInodes(g) != inodesPerGroup_ - used) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  });
}

// Runs a processor over the inodes, group by group, reading just the table blocks that matter.
// usedInodes_ must be settled beforehand: from the bitmaps with deleted orphans taken out, or as
// the filter's selection. A record from an earlier read allows the fast processor; a filter always
// gets the full one and sees only selected inodes.
void Ext2fsProcessor::ScanInodes(const PartitionInformation* known, bool orphans) {
  const bool filter = fileFilterSet_ != 0;
  const bool fast = known != nullptr && !filter;
  const bool checkCounts = CountsChecked(known, orphans);
  Buffer table;
  // Sized for a whole inode table, the most that one group's wanted list can ask for.
  AllocateAlignedBuffer(table, inodeTableBlocks_ * blockSize_, Alignment(sectorSize_));
  std::vector<uint32_t> wanted;
  std::vector<uint32_t> read;
  uint32_t reservedBlocksRead = 0;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (IsInodeTableUninitialized(g) != 0) continue;
    const uint32_t first = g * inodesPerGroup_;
    // A filter's walk looks at the entire table and does not rely on the descriptor's unused
    // count.
    const uint32_t unused = filter ? 0 : std::min(GetGroupUnusedInodes(g), inodesPerGroup_);
    if (unused >= inodesPerGroup_) continue;
    const uint32_t end = first + inodesPerGroup_ - unused;
    const uint32_t blocksInRange = (end - first + inodesPerBlock_ - 1) / inodesPerBlock_;
    const uint32_t tableStart = GetInodeTableBlock(g);
    const uint32_t directoriesBefore = directories_;
    read.clear();
    // Only the table blocks that hold an inode the bitmap (or the orphan
    // chain) names, and those of the reserved inodes: a block of free
    // inodes alone has nothing to check or carry over, and most of a
    // table is such blocks.
    wanted.clear();
    for (uint32_t k = 0; k < blocksInRange; ++k) {
      const uint32_t firstIndex = first + k * inodesPerBlock_;
      // Blocks with reserved inodes are needed even if all their inodes are free, because
      // reservedInodeImage_ is filled from them.
      bool need = firstIndex / inodesPerBlock_ < reservedInodeTableBlocks_;
      for (uint32_t i = firstIndex; !need && i < std::min(end, firstIndex + inodesPerBlock_); ++i)
        need = usedInodes_.Test(i) || (orphans && IsDeletedOrphan(i));
      if (need) {
        wanted.push_back(tableStart + k);
        read.push_back(k);
      }
    }
    ReadBlockList(wanted.data(), static_cast<uint32_t>(wanted.size()), table.data);
    // Done before the inodes are processed, while the buffer still holds this group's blocks; the
    // next group overwrites it.
    KeepTableBlocksAsRead(wanted.data(), static_cast<uint32_t>(wanted.size()), table.data);
    for (uint32_t slot = 0; slot < read.size(); ++slot) {
      // Blocks lie packed in the buffer, so read translates a slot back to its place in the table.
      // With 16 inodes per block and read holding 0 and 5, slot 1 starts at inode first + 80.
      const uint32_t firstIndex = first + read[slot] * inodesPerBlock_;
      const uint8_t* blockData = table.data + static_cast<size_t>(slot) * blockSize_;
      if (firstIndex < lastReservedInode_) {
        std::memcpy(reservedInodeImage_.data() + static_cast<size_t>(firstIndex) * inodeSize_, blockData, blockSize_);
        ++reservedBlocksRead;
      }
      for (uint32_t k = 0; k < inodesPerBlock_ && firstIndex + k < end; ++k) {
        const uint32_t i = firstIndex + k;
        const bool inUse = usedInodes_.Test(i);
        if (filter && !inUse) continue;
        // FullRead has cleared the bits of deleted orphans in usedInodes_, which is why they reach
        // the second test instead of counting as in use.
        const uint32_t state = inUse ? InodeProcessor::kInUse
                               : IsDeletedOrphan(i) ? InodeProcessor::kDeletedOrphan
                                                    : InodeProcessor::kFree;
        const uint8_t* raw = blockData + static_cast<size_t>(k) * inodeSize_;
        // Only the resize inode has its walk recorded, and only when in use. Its raw bytes are
        // copied after the walk, as raw points into the shared table buffer.
        std::vector<uint64_t>* record = i == kResizeIndex && inUse ? &resizeInodeWalk_ : nullptr;
        if (fast) {
          FastCheckInodeProcessor visitor(*this, i, state, raw);
          visitor.recorded = record;
          ProcessInode(visitor);
        } else {
          FullCheckInodeProcessor visitor(*this, i, state, raw);
          visitor.recorded = record;
          ProcessInode(visitor);
        }
        if (record != nullptr) resizeInodeAsWalked_.assign(raw, raw + inodeSize_);
      }
    }
    // The processors count directories as they go, so the growth of directories_ across this group
    // is what its descriptor should state.
    if (checkCounts && GetGroupUsedDirs(g) != directories_ - directoriesBefore)
      throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  }
  // The lookups by block number work only from here on, when no more blocks are appended.
  IndexTableBlocksAsRead();
  // The image counts as complete only if every reserved table block was copied; a skipped group or
  // a shortened range leaves it false.
  reservedImageFilled_ = reservedBlocksRead == reservedInodeTableBlocks_;
}

bool Ext2fsProcessor::CountsChecked(const PartitionInformation* known, bool orphans) const {
  // The descriptors' counts stand for what the bitmaps and inodes hold, as
  // e2fsck holds them to it; a read that takes counts from a record or a
  // filter's selection, or one with orphans not yet released, has other
  // counts than those.
  return known == nullptr && fileFilterSet_ == 0 && !orphans && SbWord(sb::kLastOrphan) == 0;
}

// Judges the balance the scan left for each used inode, where 1 means settled. More than 1 is an
// error in any case. Less than 1 is an error without a filter, except for reserved inodes other
// than the root. With a filter it is expected, as names outside the selection were not visited,
// and the entry is turned into a remainder.
void Ext2fsProcessor::CheckLinkCounts() {
  const bool filter = fileFilterSet_ != 0;
  const uint32_t bits = std::min(usedInodes_.BitCount(), inodesCount_);
  for (uint32_t i = 0; i < bits; ++i) {
    if (!usedInodes_.Test(i)) continue;
    const int32_t v = linkCounts_.Value(i);
    if (v > 1) throw InconsistentLinkCount(COMMON_LINE_TAG);
    if (v == 1) {
      if (filter) linkCounts_.Add(i, -1);
    } else if (filter) {
      // Turns v into 1 - v: 0 becomes 1 and -2 becomes 3. The branch above does the same for 1,
      // which becomes 0, so after a filter's pass all used inodes hold values on one scale.
      linkCounts_.Add(i, 1 - 2 * v);
    } else if (i == kRootIndex || i >= lastReservedInode_) {
      throw InconsistentLinkCount(COMMON_LINE_TAG);
    }
  }
}

// Checks the layout of each attribute block the inodes named, then its reference count against the
// references found.
void Ext2fsProcessor::CheckAttributeBlocks() {
  const bool filter = fileFilterSet_ != 0;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockSize_, Alignment(sectorSize_));
  std::vector<uint8_t> marked(blockSize_);
  const uint8_t* data = buffer.data;
  // Claims a range of bytes for one owner. A second claim on any byte means that entries or values
  // overlap, and a range past the block's end is refused before marked is touched. The 64-bit
  // arithmetic keeps a huge value size from wrapping past that test.
  auto mark = [&](uint64_t from, uint64_t length) {
    if (from + length > blockSize_) throw CorruptAttributeList(COMMON_LINE_TAG);
    for (uint64_t k = from; k < from + length; ++k) {
      if (marked[k] != 0) throw CorruptAttributeList(COMMON_LINE_TAG);
      marked[k] = 1;
    }
  };
  for (uint32_t block = 0; block < attributeBlocks_.KeyCount(); ++block) {
    if (!attributeBlocks_.IsSet(block)) continue;
    ReadBlocks(block, 1, buffer.data);
    const uint32_t references = Common::GetLE32(data + xattr::kRefCount);
    if (Common::GetLE32(data + xattr::kHeadMagic) != xattr::kMagic || Common::GetLE32(data + xattr::kBlocks) != 1 ||
        references == 0)
      throw CorruptAttributeList(COMMON_LINE_TAG);
    std::fill(marked.begin(), marked.end(), 0);
    // The header is claimed first, so a value offset pointing into it fails like any other
    // overlap.
    std::fill(marked.begin(), marked.begin() + xattr::kHeadSize, 1);
    uint64_t offset = xattr::kHeadSize;
    for (;;) {
      // Covers the first word of an entry or the zero word that ends the list; claiming the end
      // word too stops a value from lying over it.
      mark(offset, 4);
      const uint8_t* entry = data + offset;
      if (Common::GetLE32(entry) == 0) break;
      // The fixed part of an entry takes 16 bytes, and all of it must be inside the block before
      // its fields are read.
      if (offset > blockSize_ - 16) throw CorruptAttributeList(COMMON_LINE_TAG);
      // An entry needs a name index, and its value must be in this same block: a nonzero word at
      // offset 4 would place it elsewhere.
      if (entry[1] == 0 || Common::GetLE32(entry + 4) != 0) throw CorruptAttributeList(COMMON_LINE_TAG);
      // Sixteen fixed bytes plus the name, rounded up to a multiple of 4: a name of 4 bytes gives
      // 20, one of 5 gives 24. Four of them are claimed already, hence length - 4 in the next
      // call.
      const uint32_t length = (static_cast<uint32_t>(entry[0]) + 19) & ~3u;
      mark(offset + 4, length - 4);
      const uint32_t valueSize = Common::GetLE32(entry + 8);
      if (valueSize != 0) mark(Common::GetLE16(entry + 2), valueSize);
      offset += length;
    }
    const int64_t found = attributeBlocks_.Value(block);
    const int64_t difference = static_cast<int64_t>(references) - found;
    // More references found than the block states is an error even with a filter. Fewer are
    // accepted only with one, since inodes outside the selection may hold the rest.
    if (difference < 0 || (difference != 0 && !filter)) throw InconsistentLinkCount(COMMON_LINE_TAG);
    // The Add leaves references - found in the map. With 5 stated and 3 found it adds -1, and the
    // entry becomes 2, the references held outside the selection.
    if (difference != 0 || filter)
      attributeBlocks_.Add(block, static_cast<int32_t>(static_cast<int64_t>(references) - 2 * found));
  }
}

// Works out how many blocks the volume needs if nothing used is moved. On entry highestUsedBlock_
// is the index of a block; on return it is a count, one past the last block needed. Running it
// twice without a scan in between would therefore give a wrong result.
void Ext2fsProcessor::ComputeMinimumSize() {
  // The reserved inodes set the floor, so an otherwise empty volume still keeps them.
  uint32_t highestInode = lastReservedInode_ - 1;
  for (uint32_t i = std::min(usedInodes_.BitCount(), inodesCount_); i > 0; --i) {
    if (usedInodes_.Test(i - 1)) {
      highestInode = std::max(highestInode, i - 1);
      break;
    }
  }
  // t numbers table blocks across all groups. With 16 inodes per block and 512 table blocks per
  // group, inode index 20000 is in table block 1250, which belongs to group 2.
  const uint32_t t = highestInode / inodesPerBlock_;
  const uint32_t gI = t / inodeTableBlocks_;
  const uint32_t gB = highestUsedBlock_ > firstDataBlock_ ? (highestUsedBlock_ - firstDataBlock_) / blocksPerGroup_ : 0;
  const uint32_t G = std::max(gI, gB);
  // The last group needed must hold both of its bitmaps, wherever they lie, besides the highest
  // used block.
  uint64_t highest = std::max({GetInodeBitmapBlock(G), GetBlockBitmapBlock(G), highestUsedBlock_}) + uint64_t{1};
  if (G > 0) {
    // A last group after the first keeps its full inode table. If group 0 is the only one needed,
    // its table may end after block t, but the size then also allows one block for each inode in
    // the kept part.
    highest = std::max<uint64_t>(highest, uint64_t{GetInodeTableBlock(G)} + inodeTableBlocks_);
  } else {
    highest = std::max<uint64_t>(highest, uint64_t{inodesPerBlock_} * (t + 1) + firstDataBlock_);
    highest = std::max<uint64_t>(highest, uint64_t{GetInodeTableBlock(0)} + t + 1);
  }
  highestUsedBlock_ = static_cast<uint32_t>(std::min<uint64_t>(highest, 0xFFFFFFFFu));
}

// Counts a block once even if it is in both maps. The data area ends at the used count plus the
// used blocks beyond it, the same measure QuickRead estimates: with 400 used blocks, 50 of them at
// block 400 or later, it is 450 blocks.
void Ext2fsProcessor::CountFreeBlocks() {
  if (blockCount_ > usedBlocks_.BitCount() || blockCount_ > rewriteBlocks_.BitCount()) Bitmap::ThrowInvalidIndex();
  // Blocks in either map from `from` on, a word at a time.
  auto inEitherFrom = [&](uint64_t from) {
    uint64_t n = 0;
    for (uint64_t b = from; b < blockCount_; b += 64) {
      const uint64_t either = usedBlocks_.Word(static_cast<int64_t>(b)) | rewriteBlocks_.Word(static_cast<int64_t>(b));
      if (either != 0) n += static_cast<uint64_t>(__builtin_popcountll(either & PositionBits(b, b, blockCount_)));
    }
    return n;
  };
  const uint64_t inEither = inEitherFrom(0);
  freeBlocks_ = static_cast<uint32_t>(blockCount_ - inEither);
  const uint64_t beyond = inEitherFrom(inEither);
  dataAreaEnd_ = (inEither + beyond) * sectorsPerBlock_;
}

// Sets up two slots per group, or none at all. An empty bitmapKept_ is what switches keeping off,
// since every slot test then fails. With 4 KiB blocks the limit is reached at 4096 groups.
void Ext2fsProcessor::StartKeepingBitmaps() {
  bitmapsAsRead_.clear();
  bitmapKept_.clear();
  const uint64_t bytes = 2ull * groupCount_ * blockSize_;
  if (bytes > kKeptBitmapBytes) return;
  bitmapsAsRead_.assign(static_cast<size_t>(bytes), 0);
  bitmapKept_.assign(2ull * groupCount_, 0);
}

// Kind 0 is the block bitmap and kind 1 the inode bitmap, so the inode bitmap of group 5 goes to
// slot 11. Without slots the call does nothing.
void Ext2fsProcessor::KeepBitmapAsRead(uint32_t group, uint32_t kind, const uint8_t* bits) {
  const size_t slot = 2 * static_cast<size_t>(group) + kind;
  if (slot >= bitmapKept_.size()) return;
  uint8_t* into = bitmapsAsRead_.data() + slot * blockSize_;
  // A visitor may be handed the kept bytes themselves and pass them back here; memcpy must not be
  // given the same range as source and target.
  if (into != bits) std::memcpy(into, bits, blockSize_);
  bitmapKept_[slot] = 1;
}

// Null means the caller has to read the disk. The pointer goes stale when StartKeepingBitmaps runs
// again.
const uint8_t* Ext2fsProcessor::BitmapAsRead(uint32_t group, uint32_t kind) const {
  const size_t slot = 2 * static_cast<size_t>(group) + kind;
  if (slot >= bitmapKept_.size() || bitmapKept_[slot] == 0) return nullptr;
  return bitmapsAsRead_.data() + slot * blockSize_;
}

// Keeps as many leading blocks of the list as still fit, 8192 in total at 4 KiB each, and drops
// the rest silently. A slot number is the block's position in tablesAsRead_, so both containers
// must grow by the same n.
void Ext2fsProcessor::KeepTableBlocksAsRead(const uint32_t* blocks, uint32_t count, const uint8_t* data) {
  const uint64_t room = kKeptTableBytes / blockSize_;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, room - std::min<uint64_t>(room, tableSlots_.size())));
  for (uint32_t k = 0; k < n; ++k)
    tableSlots_.emplace_back(blocks[k], static_cast<uint32_t>(tableSlots_.size()));
  tablesAsRead_.insert(tablesAsRead_.end(), data, data + static_cast<size_t>(n) * blockSize_);
}

void Ext2fsProcessor::IndexTableBlocksAsRead() {
  // Only the pairs are sorted; the slot in each still finds the bytes, which do not move. For a
  // block kept twice the lower slot survives, the copy read first.
  std::sort(tableSlots_.begin(), tableSlots_.end());
  // A block read twice (tables that overlap) is kept once.
  tableSlots_.erase(std::unique(tableSlots_.begin(), tableSlots_.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    tableSlots_.end());
  tableSlotsIndexed_ = true;
}

const uint8_t* Ext2fsProcessor::TableBlockAsRead(uint32_t block) const {
  if (!tableSlotsIndexed_) return nullptr;
  // Slot 0 is the smallest a pair can carry, so the search lands on the block's entry whatever its
  // slot, kNoSlot included.
  const auto at = std::lower_bound(tableSlots_.begin(), tableSlots_.end(), std::make_pair(block, 0u));
  if (at == tableSlots_.end() || at->first != block || at->second == kNoSlot) return nullptr;
  return tablesAsRead_.data() + static_cast<size_t>(at->second) * blockSize_;
}

// For blocks whose kept bytes must not be served any more; later lookups return null. Blocks that
// were never kept are ignored.
void Ext2fsProcessor::ForgetTableBlocksAsRead(const uint32_t* blocks, uint32_t count) {
  if (!tableSlotsIndexed_) return;
  for (uint32_t k = 0; k < count; ++k) {
    const auto at = std::lower_bound(tableSlots_.begin(), tableSlots_.end(), std::make_pair(blocks[k], 0u));
    if (at != tableSlots_.end() && at->first == blocks[k]) at->second = kNoSlot;
  }
}

// Hands visit the block bitmaps as words of up to 64 blocks: the first block's number, the bits
// set, and the mask of blocks that belong to the group and exist. Bits outside the mask are
// cleared already.
template <typename Visit>
void Ext2fsProcessor::ForEachOnDiskBlockWord(Visit visit, bool kept) {
  ReadBitmapChunks(true, [&](uint32_t g, const uint8_t* bits) {
    // A bitmap built for a group not initialised on disk is not on disk.
    if (IsBlockBitmapUninitialized(g) == 0) KeepBitmapAsRead(g, 0, bits);
    const uint64_t start = GroupStart(g);
    for (uint32_t j = 0; j < blocksPerGroup_; j += 64) {
      const uint64_t b = start + j;
      const uint64_t inGroup = PositionBits(j, j, blocksPerGroup_);
      const uint64_t onDisk = BitsAt(bits, blocksPerGroup_, j) & inGroup;
      // In a last group of 100 blocks, the word at j = 64 has its low 36 bits valid; the other 28
      // and all later words must be ones on disk. The minimum keeps the subtraction from wrapping
      // if a group starts past the end.
      const uint64_t valid = inGroup & PositionBits(j, j, blockCount_ - std::min<uint64_t>(start, blockCount_));
      if (valid != 0) visit(static_cast<uint32_t>(b), onDisk & valid, valid);
      // The tail of the last group is marked in use on disk.
      if ((inGroup & ~valid & ~onDisk) != 0) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    }
  }, kept);
}

// Compares what the scan found with the disk. A block found in use but free on disk could be
// allocated again, so that throws; a block marked on disk but not found only raises a flag.
void Ext2fsProcessor::VerifyBlockBitmaps(bool checkCounts) {
  // Stays empty when counts are not checked, which also makes the closing loop do nothing.
  std::vector<uint32_t> used(checkCounts ? groupCount_ : 0);
  // Within the read nothing has written: the block bitmaps it kept while
  // reading the inode bitmaps are the bytes on disk.
  ForEachOnDiskBlockWord([&](uint32_t b, uint64_t onDisk, uint64_t valid) {
    const uint64_t found = (usedBlocks_.Word(b) | rewriteBlocks_.Word(b)) & valid;
    if ((found & ~onDisk) != 0) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    if ((onDisk & ~found) != 0) auxiliaryWord_ |= kBlocksUnused;
    if (checkCounts) used[(b - firstDataBlock_) / blocksPerGroup_] += static_cast<uint32_t>(__builtin_popcountll(onDisk));
  }, true);
  for (uint32_t g = 0; g < used.size(); ++g)
    if (GetGroupFreeBlocks(g) != GroupBlocks(g) - used[g]) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
}

// The order matters. The journal is replayed before any bitmap or inode is read, the bitmaps
// decide which inodes are scanned, and the counts, sizes and checks afterwards rest on what the
// scan marked. With a record the read ends after the scan; with a filter it ends before the
// bitmaps are compared.
void Ext2fsProcessor::FullRead(const PartitionInformation* known) {
  const bool filter = fileFilterSet_ != 0;
  LoadGroupDescriptors();
  ReplayJournal();

  bool orphans = false;
  deletedOrphans_.clear();
  truncatedOrphans_.clear();
  // What an earlier read kept must go before this one starts, or lookups would return bytes from
  // before the replay.
  StartKeepingBitmaps();
  tablesAsRead_.clear();
  tableSlots_.clear();
  tableSlotsIndexed_ = false;
  reservedImageFilled_ = false;
  resizeInodeAsWalked_.clear();
  resizeInodeWalk_.clear();
  if (SbWord(sb::kLastOrphan) != 0 && GetFSType() != kKind && !filter) {
    CollectOrphans();
    orphanBlocks_.Reset(blockCount_);
    orphans = true;
  }
  usedDataBlocks_ = 0;
  // With a filter usedInodes_ already holds the selection, and reading the bitmaps would overwrite
  // it.
  if (!filter) ReadInodeBitmaps(CountsChecked(known, orphans));
  // Deleted orphans are still marked on disk, so a clear bit is corruption. They are unmarked
  // here, ahead of the count below, so that they add to the free inodes.
  for (const uint32_t index : deletedOrphans_) {
    if (!usedInodes_.Test(index)) throw CorruptInodeBitmap(COMMON_LINE_TAG);
    usedInodes_.Set(index, false);
  }

  rewriteBlocks_.Reset(blockCount_);
  bitmapRange_[0] = 0;
  bitmapRange_[1] = std::max(currentBitmaps_[0]->BitCount(), currentBitmaps_[1]->BitCount());
  reservedInodeImage_.assign(static_cast<size_t>(reservedInodeTableBlocks_) * blockSize_, 0);
  ResetFileStatistics();
  // Without a usable record the figures start fresh and are derived from the scan. With one they
  // are taken over; its shrink size is in sectors and becomes a count of blocks, the form
  // ComputeMinimumSize also leaves.
  if (known == nullptr || filter) {
    const uint32_t bits = std::min(usedInodes_.BitCount(), inodesCount_);
    freeInodes_ = inodesCount_ - CountBitsInRange(usedInodes_.Bytes(), 0, bits);
    linkCounts_.Reset(inodesCount_);
    highestUsedBlock_ = 0;
  } else {
    freeInodes_ = static_cast<uint32_t>(known->FreeInodeCount);
    freeBlocks_ = static_cast<uint32_t>(known->FreeBlockCount);
    highestUsedBlock_ = static_cast<uint32_t>(known->SafeShrinkSize / sectorsPerBlock_);
    dataAreaEnd_ = known->DataAreaEnd;
  }
  if (featureWord_ & word::kExtAttr) attributeBlocks_.Reset(blockCount_);

  ScanInodes(known, orphans);

  // The scan gathered the orphans' blocks in orphanBlocks_. Taking them out of both maps before
  // anything is counted makes their space free in the results.
  if (orphans) {
    for (uint32_t b = 0; b < orphanBlocks_.BitCount(); ++b) {
      if (!orphanBlocks_.Test(b)) continue;
      usedBlocks_.Set(b, false);
      rewriteBlocks_.Set(b, false);
      --usedDataBlocks_;
    }
    orphanBlocks_.Reset(0);
  }
  if (known != nullptr && !filter) return;

  CheckLinkCounts();
  if (featureWord_ & word::kExtAttr) CheckAttributeBlocks();
  ComputeMinimumSize();
  CountFreeBlocks();
  // The filter's remainders in linkCounts_ and attributeBlocks_ are kept for later, and its blocks
  // are a part of the volume, so comparing them with the disk's bitmaps would fail.
  if (filter) return;
  linkCounts_.Clear();
  attributeBlocks_.Clear();
  VerifyBlockBitmaps(CountsChecked(known, orphans));
}

// Fills usedBlocks_ from the disk's bitmaps, takes out what is written anew, and swaps the map
// into bitmap. Afterwards usedBlocks_ holds whatever the caller passed in.
void Ext2fsProcessor::GetBitmap(Bitmap& bitmap) {
  // After a filter's walk the used blocks are the selection's alone.
  if (!HasTraversalFilter()) {
    // The bitmaps read next must include changes that so far exist only in the journal.
    ReplayJournal();
    ForEachOnDiskBlockWord([&](uint32_t b, uint64_t onDisk, uint64_t valid) {
      // The disk's word replaces the scan's, so marked blocks that no inode reached are copied
      // too. A block the scan found must be marked, or the replacement would lose it.
      if ((usedBlocks_.Word(b) & valid & ~onDisk) != 0) throw CorruptBlockBitmap(COMMON_LINE_TAG);
      usedBlocks_.SetWord(b, onDisk);
    });
  }
  // Has to follow the loop above, which would otherwise set the dropped blocks again.
  DropRegeneratedMetadata();
  BitmapBuiltHook();
  ExchangeUsedBlocks(bitmap);
}

void Ext2fsProcessor::ExchangeUsedBlocks(Bitmap& bitmap) { bitmap.Swap(usedBlocks_); }

// Returns true with a map in which clear bits are blocks the disk shows as free. On false the map
// is empty and says nothing about the volume.
bool Ext2fsProcessor::GetAllocationMap(Bitmap& used, uint64_t& firstSector) {
  used.Reset(0);
  firstSector = 0;
  // A journal still to replay may write blocks the bitmaps show free.
  if (HasRecoverFeature()) return false;
  LoadGroupDescriptors();
  // Descriptors taken from a backup: not the volume a reader finds first.
  if (superblockGroup_ != 0) return false;
  // The on-disk block bitmaps alone: the journal, the resize inode's
  // reserved descriptor blocks and every group's head are marked there.
  // A group whose bitmap is not initialised stays whole, and so do the
  // blocks before the first group and past the last.
  used.Reset(blockCount_);
  // Starting from all ones means a block is cleared only on the evidence of a bitmap that was
  // read.
  used.SetRange(0, blockCount_, true);
  ReadBitmapChunks(true, [&](uint32_t g, const uint8_t* bits) {
    if (IsBlockBitmapUninitialized(g) != 0) return;
    const uint64_t start = GroupStart(g);
    for (uint32_t j = 0; j < blocksPerGroup_ && start + j < blockCount_; j += 64) {
      // Limits the word to this group and to the volume, so the clearing cannot touch the next
      // group's blocks or run past the end.
      const uint64_t here = PositionBits(start + j, start + j, std::min<uint64_t>(start + blocksPerGroup_, blockCount_));
      used.ClearWord(static_cast<uint32_t>(start + j), here & ~BitsAt(bits, blocksPerGroup_, j));
    }
  });
  return true;
}

// Takes out of usedBlocks_ the metadata that need not travel: the blocks of inode indexes 0 and
// kResizeIndex, unused parts of inode tables, and backup heads. Group 0 keeps its head and table.
// Anything that tests for this metadata must run earlier.
void Ext2fsProcessor::DropRegeneratedMetadata() {
  ReleaseInodeBlocks(0, 0xFFFFFFFF, true);
  ReleaseInodeBlocks(kResizeIndex, 0xFFFFFFFF, true);
  const uint32_t perBlock = blockSize_ / GetGroupDescriptorSize();
  for (uint32_t g = 1; g < groupCount_; ++g) {
    const uint64_t start = GroupStart(g);
    if (IsInodeTableUninitialized(g) != 0) {
      usedBlocks_.Set(GetInodeBitmapBlock(g), false);
      usedBlocks_.SetRange(GetInodeTableBlock(g), GetInodeTableBlock(g) + inodeTableBlocks_, false);
    } else {
      // Rounds down, so a table block with even one inode in the used range stays. With 100 unused
      // inodes at 16 per block, the last 6 blocks go and the seventh from the end stays.
      const uint32_t unusedBlocks = std::min(inodeTableBlocks_, GetGroupUnusedInodes(g) / inodesPerBlock_);
      const uint32_t tableEnd = GetInodeTableBlock(g) + inodeTableBlocks_;
      usedBlocks_.SetRange(tableEnd - unusedBlocks, tableEnd, false);
    }
    if (IsBlockBitmapUninitialized(g) != 0) {
      usedBlocks_.SetRange(static_cast<uint32_t>(start), static_cast<uint32_t>(start + GroupBlocks(g)), false);
    } else if (g == superblockGroup_) {
      // The pair the volume was read from travels: the copy's finishing
      // pass writes every head from it.
    } else if (g >= static_cast<uint64_t>(perBlock) * descriptorBlocks_) {
      // Past the groups covered by the ordinary descriptor blocks, descriptors sit in the first,
      // second and last group of each run of perBlock groups. With 64 per block, group 65 gives 2
      // and group 127 gives 0, and both lose their copy; group 64 gives 1 and keeps its descriptor
      // block unless it starts with a superblock copy.
      const uint32_t inMeta = (g + 1) % perBlock;
      const uint32_t k = HasSuperblockCopy(g) + ((inMeta == 0 || inMeta == 2) ? 1 : 0);
      usedBlocks_.SetRange(static_cast<uint32_t>(start), static_cast<uint32_t>(start + k), false);
    } else if (HasSuperblockCopy(g) != 0) {
      usedBlocks_.SetRange(static_cast<uint32_t>(start),
                           static_cast<uint32_t>(std::min<uint64_t>(start + descriptorBlocks_ + 1, blockCount_)), false);
    }
  }
}

// Tests a map supplied by the drive against blocks that must be in use: heads, bitmaps and inode
// tables of groups with an initialised block bitmap. It must run before DropRegeneratedMetadata,
// which clears many of these bits.
void Ext2fsProcessor::CheckDeliveredMetadata() {
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (IsBlockBitmapUninitialized(g) != 0) continue;
    const uint64_t start = GroupStart(g);
    const uint64_t headEnd = start + GetGroupHeadBlocks(g);
    // Group 0 is tested from block 0, so blocks ahead of the first data block must be marked as
    // well.
    for (uint64_t b = g == 0 ? 0 : start; b < headEnd && b < blockCount_; ++b)
      if (!usedBlocks_.Test(static_cast<uint32_t>(b))) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    const uint64_t table = GetInodeTableBlock(g);
    for (const uint64_t b : {uint64_t{GetBlockBitmapBlock(g)}, uint64_t{GetInodeBitmapBlock(g)}})
      if (b >= blockCount_ || !usedBlocks_.Test(static_cast<uint32_t>(b))) throw CorruptBlockBitmap(COMMON_LINE_TAG);
    for (uint64_t b = table; b < table + inodeTableBlocks_; ++b)
      if (b >= blockCount_ || !usedBlocks_.Test(static_cast<uint32_t>(b))) throw CorruptBlockBitmap(COMMON_LINE_TAG);
  }
}

// Prefers block bitmaps delivered by the source drive and falls back to GetBitmap if the drive
// offers none or a journal is still to be replayed, which GetBitmap does itself.
void Ext2fsProcessor::GetBitmapEx(Bitmap& bitmap) {
  Ext2BlockBitmapSource* source = dynamic_cast<Ext2BlockBitmapSource*>(drive_);
  if (HasRecoverFeature() || source == nullptr || !source->CanDeliverBlockBitmaps()) {
    GetBitmap(bitmap);
    return;
  }
  // The description passed to the drive points into this vector, so it has to live until the
  // delivery returns.
  std::vector<Ext2GroupBitmapPlace> places(groupCount_);
  for (uint32_t g = 0; g < groupCount_; ++g)
    places[g] = Ext2GroupBitmapPlace{GetBlockBitmapBlock(g), 0, IsBlockBitmapUninitialized(g)};
  const Ext2GroupsDescription volume{blockSize_, blockCount_, firstDataBlock_, blocksPerGroup_, groupCount_,
                                     places.data()};
  // Provides the zeroed storage that the drive writes into directly through Bytes.
  usedBlocks_.Reset(blockCount_);
  const Common::Error delivered = source->DeliverBlockBitmaps(volume, usedBlocks_.Bytes());
  if (delivered.Failed()) throw SnapshotError(COMMON_LINE_TAG, delivered);
  // Bits a drive set past the last block mean nothing.
  for (uint64_t bit = blockCount_; bit < uint64_t{Bitmap::StorageSize(blockCount_)} * 8; ++bit)
    usedBlocks_.Bytes()[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
  // The drive answers for the volume as it is now, which the journal must
  // not have moved on from.
  ReloadSuperblockFromJournal();
  if (HasRecoverFeature()) throw UnfinishedTransactions(COMMON_LINE_TAG);
  // The descriptors must be current before the check, which takes the places of bitmaps and tables
  // from them.
  ReloadGroupDescriptorsFromJournal();
  CheckDeliveredMetadata();
  DropRegeneratedMetadata();
  BitmapBuiltHook();
  ExchangeUsedBlocks(bitmap);
}

}  // namespace resizer
