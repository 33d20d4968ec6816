// Block and inode contents with the destination's numbers: indirect blocks
// and block maps get the remapped blocks, directory entries the remapped
// inodes, and every in-use inode its new table slot; a file filter drops
// what it leaves out and lowers the counts that pointed at it.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_resize_maps.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/sector_writer.h"

namespace resizer {

using namespace ext2;

namespace {

// Cleared from each inode MoveInodes copies when directoryIndexChanges_ is set.
constexpr uint32_t kIndexFlag = 0x1000;
// These are zero-based inode indices, one less than the number a directory entry stores: index 0
// is inode 1 and index 7 is inode 8.
constexpr uint32_t kBadBlocksIndex = 0;
constexpr uint32_t kResizeInodeIndex = 6;
constexpr uint32_t kNewJournalIndex = 7;
constexpr uint32_t kJournalDataFlags = 0x10 | 0x40;

[[noreturn]] void ThrowCorruptDirectory() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: EXT2 directory became corrupted");
}

// The record must hold its head and name, stay within the `left` bytes and be a multiple of 4. A
// length of 0 fails too, so a walk that steps by checked lengths moves forward and cannot leave
// the block.
bool ValidEntry(const uint8_t* at, uint32_t left) {
  if (left < dirent::kHeadSize) return false;
  const uint32_t length = Common::GetLE16(at + dirent::kRecordLength);
  return length >= uint32_t{at[dirent::kNameLength]} + dirent::kHeadSize && length <= left && length % 4 == 0;
}

// The codes are the ext2 on-disk file types. Any other mode gives 0, the value for unknown.
uint8_t DirectoryEntryType(uint16_t mode) {
  switch (mode & inode::kTypeMask) {
    case inode::kRegular: return 1;
    case inode::kDirectory: return 2;
    case inode::kCharDevice: return 3;
    case inode::kBlockDevice: return 4;
    case inode::kFifo: return 5;
    case inode::kSocket: return 6;
    case inode::kSymlink: return 7;
    default: return 0;
  }
}

}  // namespace

// Fills a table indexed by zero-based source inode, which RewriteBlocks looks up. Groups and
// batches without an inode in use are not read, and unused inodes stay 0. `work` must have room
// for `workBlocks` blocks, and `workBlocks` must not be 0 or the inner loop would not advance.
void Ext2fsProcessor::CollectEntryTypes(uint8_t* work, uint32_t workBlocks) {
  std::vector<uint8_t>& types = resizePlan_->entryTypes;
  types.assign(inodesCount_, 0);
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint32_t first = g * inodesPerGroup_;
    if (CountBitsInRange(usedInodes_.Bytes(), first, std::min(first + inodesPerGroup_, usedInodes_.BitCount())) == 0)
      continue;
    for (uint32_t k = 0; k < inodeTableBlocks_; k += workBlocks) {
      const uint32_t n = std::min(workBlocks, inodeTableBlocks_ - k);
      // With 2048 inodes a group and 16 a block, group 1 at k = 64 starts at 2048 + 1024 = 3072.
      // The end is cut to the bitmap because the last group may be short.
      const uint32_t from = first + k * inodesPerBlock_;
      const uint32_t until = std::min(from + n * inodesPerBlock_, usedInodes_.BitCount());
      if (from >= until || CountBitsInRange(usedInodes_.Bytes(), from, until) == 0) continue;
      ReadBlocks(GetInodeTableBlock(g) + k, n, work);
      for (uint32_t i = from; i < until; ++i)
        if (usedInodes_.Test(i)) types[i] = DirectoryEntryType(InodeMode(work + static_cast<size_t>(i - from) * inodeSize_));
    }
  }
}

// Entries of every indirection level are block numbers, so one loop serves all levels. A zero
// entry is a hole and must stay zero rather than be mapped to a real block.
void Ext2fsProcessor::RemapIndirectBlock(uint32_t, uint8_t* buffer) {
  for (uint32_t n = 0; n < addressesPerBlock_; ++n) {
    const uint32_t b = Common::GetLE32(buffer + 4 * n);
    if (b != 0) Common::PutLE32(buffer + 4 * n, RemapBlock(b));
  }
}

void Ext2fsProcessor::RemapInodeBlocks(uint8_t* raw, uint32_t) {
  for (uint32_t n = 0; n < kBlockEntries; ++n) {
    const uint32_t b = InodeBlockEntry(raw, n);
    if (b != 0) Common::PutLE32(raw + inode::kBlock + 4 * n, RemapBlock(b));
  }
}

// `list` holds source block numbers on entry and destination numbers on return, with the contents
// in `buffer` adjusted to match. The two bitmaps tell the kinds apart: marked for rewriting but
// not used is an indirect block, marked in both is a directory block, and an unmarked block is
// copied as it is unless it is an attribute block that loses references.
void Ext2fsProcessor::RewriteBlocks(uint32_t* list, uint32_t count, uint8_t* buffer) {
  ReadBlockList(list, count, buffer);
  const Ext2ResizePlan& plan = *resizePlan_;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t b = list[k];
    uint8_t* block = buffer + static_cast<size_t>(k) * blockSize_;
    list[k] = RemapBlock(b);
    const bool used = b < usedBlocks_.BitCount() && usedBlocks_.Test(b);
    const bool rewrite = b < rewriteBlocks_.BitCount() && rewriteBlocks_.Test(b);
    if (rewrite && !used) {
      RemapIndirectBlock(b, block);
    } else if (rewrite) {
      if (!ValidEntry(block, blockSize_)) ThrowCorruptDirectory();
      uint32_t at = 0;
      // Each checked length is at most what is left, so the walk ends exactly at the block's end.
      while (at < blockSize_) {
        const uint32_t left = blockSize_ - at;
        if (!ValidEntry(block + at, left)) ThrowCorruptDirectory();
        uint8_t* entry = block + at;
        const uint32_t m = Common::GetLE32(entry + dirent::kInode);
        if (m != 0) {
          // Entries store the number plus one: m = 12 tests bit 11, and if index 11 maps to 20, 21
          // is written. An entry whose inode the filter dropped gets inode 0 but keeps its record
          // length, so the entries after it are still reached.
          const bool kept = !fileFilterSet_ || (m - 1 < usedInodes_.BitCount() && usedInodes_.Test(m - 1));
          Common::PutLE32(entry + dirent::kInode, kept ? RemapInode(m - 1) + 1 : 0);
          if (fileTypesChange_ != 0)
            entry[dirent::kFileType] = kept && m - 1 < plan.entryTypes.size() ? plan.entryTypes[m - 1] : 0;
        } else if (fileTypesChange_ != 0) {
          entry[dirent::kFileType] = 0;
        }
        at += Common::GetLE16(entry + dirent::kRecordLength);
      }
    } else if (fileFilterSet_ != 0 && (featureWord_ & word::kExtAttr) != 0 && b < attributeBlocks_.KeyCount() &&
               attributeBlocks_.IsSet(b)) {
      // The value is how many references go away: 5 references less 2 leaves 3. At least one must
      // remain, and the sign is tested before the cast so that a negative value cannot pass as a
      // large one.
      const int32_t c = attributeBlocks_.Value(b);
      if (c == 0) continue;
      const uint32_t references = Common::GetLE32(block + xattr::kRefCount);
      if (Common::GetLE32(block + xattr::kHeadMagic) != xattr::kMagic || Common::GetLE32(block + xattr::kBlocks) != 1 ||
          references == 0)
        throw CorruptAttributeList(COMMON_LINE_TAG);
      if (c < 0 || static_cast<uint32_t>(c) >= references)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to update link count");
      Common::PutLE32(block + xattr::kRefCount, references - static_cast<uint32_t>(c));
    }
  }
}

// `s` is the source index, while `raw` is the copy bound for the destination. An inode not in use
// becomes zeros; otherwise the dropped links are subtracted, and at least one must remain.
void Ext2fsProcessor::UpdateLinkCount(uint32_t s, uint8_t* raw) {
  if (!(s < usedInodes_.BitCount() && usedInodes_.Test(s))) {
    std::memset(raw, 0, inodeSize_);
    return;
  }
  // Reserved inodes other than the root keep their counts.
  if (s < lastReservedInode_ && s != kRootIndex) return;
  const int32_t c = s < linkCounts_.KeyCount() && linkCounts_.IsSet(s) ? linkCounts_.Value(s) : 0;
  if (c == 0) return;
  const uint16_t links = InodeLinks(raw);
  if (c < 0 || static_cast<uint32_t>(c) >= links)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to update link count");
  Common::PutLE16(raw + inode::kLinksCount, static_cast<uint16_t>(links - c));
}

// `j` counts table blocks across all groups: with 128 a group, j = 300 is block 44 of group 2. The
// block comes from the last read-ahead if that covers it, then from the scan's copy, and only then
// from disk.
void Ext2fsProcessor::ReadSourceTableBlock(uint32_t j, uint8_t* out) {
  Ext2ResizePlan& plan = *resizePlan_;
  if (j >= plan.aheadFirst && j - plan.aheadFirst < plan.aheadCount) {
    std::memcpy(out, plan.tableAhead.data + static_cast<size_t>(j - plan.aheadFirst) * blockSize_, blockSize_);
    return;
  }
  const uint32_t x = GetInodeTableBlock(j / inodeTableBlocks_) + j % inodeTableBlocks_;
  if (const uint8_t* kept = plan.tablesOnDiskAsRead ? TableBlockAsRead(x) : nullptr) {
    std::memcpy(out, kept, blockSize_);
    return;
  }
  // The blocks after it in the same table, up to the last that holds an
  // inode in use, come in the same read: the inodes are asked for in
  // table order.
  constexpr uint32_t kAheadBytes = 256u << 10;
  const uint32_t most = std::max<uint32_t>(1, kAheadBytes / blockSize_);
  const uint32_t tableEnd = (j / inodeTableBlocks_ + 1) * inodeTableBlocks_;
  uint32_t length = 1;
  // The run stops at the last used block in reach, gaps included: for j = 10 with 11 and 14 used,
  // five blocks are read.
  for (uint32_t k = j + 1; k < tableEnd && k - j < most; ++k)
    if (k < plan.usedTableBlocks.BitCount() && plan.usedTableBlocks.Test(k)) length = k - j + 1;
  if (length == 1) {
    ReadBlocks(x, 1, out);
    return;
  }
  if (plan.tableAhead.data == nullptr)
    AllocateAlignedBuffer(plan.tableAhead, most * blockSize_, std::max<uint32_t>(sectorSize_, 4));
  // No block is claimed while the buffer is being overwritten, so a read that fails midway cannot
  // leave old indices matching new bytes.
  plan.aheadCount = 0;
  ReadBlocks(x, length, plan.tableAhead.data);
  plan.aheadFirst = j;
  plan.aheadCount = length;
  std::memcpy(out, plan.tableAhead.data, blockSize_);
}

// Drops the blocks whose built bytes equal what the destination already holds, closing up `blocks`
// and `data` in step and in order. Returns how many remain to be written; the dropped ones still
// count as copied sectors.
uint32_t Ext2fsProcessor::KeepChangedBlocks(uint32_t* blocks, uint32_t count, uint8_t* data) {
  Ext2ResizePlan& plan = *resizePlan_;
  Ext2fsProcessor& dest = *peer_;
  const uint32_t bs = dest.blockSize_;
  if (count == 0) return 0;
  if (plan.present.data == nullptr || plan.present.capacity < uint64_t{count} * bs) {
    plan.present.Free();
    AllocateAlignedBuffer(plan.present, count * bs, std::max<uint32_t>(dest.sectorSize_, 4));
  }
  // In place the table blocks the scan kept are what the destination
  // holds there; only the others are read, in one pass.
  std::vector<const uint8_t*>& asRead = plan.presentKept;
  asRead.assign(count, nullptr);
  plan.missing.resize(count);
  uint32_t missing = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (plan.tablesOnDiskAsRead) asRead[k] = TableBlockAsRead(blocks[k]);
    if (asRead[k] == nullptr) plan.missing[missing++] = blocks[k];
  }
  if (missing != 0) dest.ReadSectorRuns(plan.missing.data(), missing, plan.present.data);
  uint32_t kept = 0;
  // `read` advances only for blocks that were read, matching the order of `missing`: if the middle
  // one of three was kept from the scan, the third lies in slot 1.
  for (uint32_t k = 0, read = 0; k < count; ++k) {
    uint8_t* built = data + static_cast<size_t>(k) * bs;
    const uint8_t* present = asRead[k] != nullptr ? asRead[k] : plan.present.data + static_cast<size_t>(read++) * bs;
    if (std::memcmp(built, present, bs) == 0) {
      dest.copiedSectors_ += dest.sectorsPerBlock_;
      continue;
    }
    if (kept != k) {
      std::memcpy(data + static_cast<size_t>(kept) * bs, built, bs);
      blocks[kept] = blocks[k];
    }
    ++kept;
  }
  return kept;
}

// Takes inodes from the front of `list` until the writer's buffer is full, writes once and leaves
// the rest in `list` and `count` for another call. Inodes of one destination table block must
// follow one another, since only the block opened last is compared. Both volumes are addressed
// with the source's block and inode size.
void Ext2fsProcessor::MoveInodes(SectorWriter& writer, uint32_t* list, uint32_t& count, uint8_t* readBuffer) {
  Ext2ResizePlan& plan = *resizePlan_;
  Ext2fsProcessor& dest = *peer_;
  const uint32_t cap = writer.Capacity();
  uint8_t* area = writer.Buffer();
  uint32_t* blocks = writer.Blocks();
  uint32_t used = 0;
  uint32_t lastRead = 0xFFFFFFFFu;
  const bool destHasJournal = dest.journalBlocks_ != 0;
  const bool sourceHasJournal = journalBlocks_ != 0 || journalInodeIndex_ != kNoJournal;
  uint32_t done = 0;
  for (; done < count; ++done) {
    const uint32_t s = list[done];
    const uint32_t d = RemapInode(s);
    if (d != s) plan.inodesRenumbered = true;
    const uint32_t k = d / inodesPerBlock_;
    const uint32_t g = k / dest.inodeTableBlocks_;
    uint8_t* target = nullptr;
    // Table blocks below R are built in the destination's memory image and are not written here.
    if (k >= plan.R) {
      const uint32_t t = dest.GetInodeTableBlock(g) + k % dest.inodeTableBlocks_;
      if (used == 0 || blocks[used - 1] != t) {
        // Stops before this inode is touched, so it stays in the list and opens the next batch.
        if (used == cap) break;
        // Slots that no listed inode fills must read as unused.
        std::memset(area + static_cast<size_t>(used) * blockSize_, 0, blockSize_);
        blocks[used++] = t;
      }
      target = area + static_cast<size_t>(used - 1) * blockSize_ + (d % inodesPerBlock_) * inodeSize_;
    } else {
      target = dest.reservedInodeImage_.data() + static_cast<size_t>(d) * inodeSize_;
    }
    const uint32_t j = s / inodesPerBlock_;
    if (j != lastRead) {
      if (j < plan.R) {
        std::memcpy(readBuffer, reservedInodeImage_.data() + static_cast<size_t>(j) * blockSize_, blockSize_);
      } else {
        const uint32_t x = GetInodeTableBlock(j / inodeTableBlocks_) + j % inodeTableBlocks_;
        const uint32_t p = x + plan.sourceOffset;
        uint32_t moved = 0xFFFFFFFFu;
        // While S < A, a source table block on a destination data position may already sit
        // elsewhere. With S = 10 and A = 14, rank 2 gives 12 and selects the position now holding
        // it; rank 5 gives 15, past A, so the block is read at its own place.
        if (plan.S < plan.A && IsDestDataBlock(p)) {
          const uint32_t rank = plan.S + plan.inodeBlocksOnDestData.Rank(p);
          if (rank < plan.A) moved = plan.dataOnDestInodeTables.Select(rank);
        }
        if (moved != 0xFFFFFFFFu)
          ReadSectors(uint64_t{moved - plan.sourceOffset} * sectorsPerBlock_, sectorsPerBlock_, readBuffer);
        else if (plan.S >= plan.A)
          ReadSourceTableBlock(j, readBuffer);
        else
          ReadBlocks(x, 1, readBuffer);
      }
      lastRead = j;
    }
    uint8_t* copy = target;
    // Edits go to the copy, because the next inodes may come from the same `readBuffer`.
    std::memcpy(copy, readBuffer + (s % inodesPerBlock_) * inodeSize_, inodeSize_);

    if (fileFilterSet_ != 0) UpdateLinkCount(s, copy);
    if (directoryIndexChanges_ != 0)
      Common::PutLE32(copy + inode::kFlags, Common::GetLE32(copy + inode::kFlags) & ~kIndexFlag);
    if (s == kBadBlocksIndex || s == kResizeInodeIndex) {
      std::memset(copy, 0, inodeSize_);
      continue;
    }
    // The old journal's blocks are not carried over, so its map is cleared rather than remapped,
    // and the inode skips the steps below.
    if (s == journalInodeIndex_ && dest.GetFSType() == kKind) {
      if (s == kNewJournalIndex) {
        std::memset(copy, 0, inodeSize_);
      } else {
        Common::PutLE32(copy + inode::kSize, 0);
        Common::PutLE32(copy + inode::kSizeHigh, 0);
        Common::PutLE32(copy + inode::kBlocks, 0);
        std::memset(copy + inode::kBlock, 0, inode::kBlockBytes);
        Common::PutLE32(copy + inode::kFlags, Common::GetLE32(copy + inode::kFlags) & ~kJournalDataFlags);
        Common::PutLE32(copy + inode::kAtime, dest.SbWord(sb::kLastCheck));
        Common::PutLE32(copy + inode::kMtime, dest.SbWord(sb::kLastCheck));
      }
      continue;
    }
    if (d == kNewJournalIndex && !sourceHasJournal && destHasJournal) {
      dest.BuildJournalInode(copy);
      continue;
    }
    // Counted in 512-byte units, attribute block included. A short symlink with a 4096-byte
    // attribute block has 8 units, and taking those off leaves 0.
    uint32_t units = Common::GetLE32(copy + inode::kBlocks);
    const uint32_t acl = GetInodeFileAcl(copy);
    if (acl != 0) {
      dest.SetInodeFileAcl(copy, RemapBlock(acl));
      const uint32_t perBlock = blockSize_ / 512;
      units = units >= perBlock ? units - perBlock : 0;
    }
    // With no blocks of its own, an inode may hold a symlink's target text in the map, which
    // remapping would corrupt.
    if (units != 0) RemapInodeBlocks(copy, s);
    if (InodeType(copy) == inode::kDirectory)
      dest.SetGroupUsedDirs(g, static_cast<uint16_t>(dest.GetGroupUsedDirs(g) + 1));
  }
  std::memmove(list, list + done, static_cast<size_t>(count - done) * sizeof(uint32_t));
  count -= done;
  // In place, a table block whose inodes all keep their slots is mostly
  // built to the bytes it holds already.
  if (used > 0 && plan.sourceOffset == plan.destinationOffset && dest.drive_ == drive_)
    used = KeepChangedBlocks(blocks, used, area);
  // Must follow the comparison, which uses these copies, and precede the write, which makes them
  // stale. Blocks found unchanged keep theirs.
  if (used > 0 && plan.tablesOnDiskAsRead) ForgetTableBlocksAsRead(blocks, used);
  if (used > 0) writer.Write(used);
}

}  // namespace resizer
