// The end of a copy: the group copies of the superblock and descriptors are
// written again, or, when only some files were copied, the volume is
// repaired so that exactly those remain (entries, link counts, attribute
// references, bitmaps and counts agree, the journal is empty).
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/inode_processors.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Ends a copy in one of two ways, chosen by FinishPass(). Without a file filter it checks that the
// group heads fit and writes them again. With one, FixSelectedFiles() empties the journal, visits
// the selected inodes to count links, attribute references and blocks, and then writes heads,
// bitmaps and inode tables from those counts. The counting has to be complete before the first
// head goes out, because the heads carry the totals. One work buffer passes from step to step, so
// a step must be done with its contents before the next begins.
constexpr uint32_t kWorkBytes = 0x400000;

uint32_t Alignment(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize, 4); }

// Bit 0 is the lowest bit of byte 0, as in the bitmaps on the volume: bit 10 is mask 0x04 of byte
// 1.
void ClearBit(uint8_t* bytes, uint32_t bit) { bytes[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7))); }
void SetBit(uint8_t* bytes, uint32_t bit) { bytes[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7)); }

}  // namespace

void Ext2fsProcessor::FixCheckInodeProcessor::WriteDirectoryBlock(uint32_t, uint32_t block, const uint8_t* contents) {
  Ext2fsProcessor& p = processor;
  // The block number is widened first, because its product with the sectors per block can pass 32
  // bits.
  p.WriteSectors(static_cast<uint64_t>(block) * p.sectorsPerBlock_, p.sectorsPerBlock_, contents);
}

void Ext2fsProcessor::FinishPass(const OperationParameters&) {
  if (fileFilterSet_ != 0) {
    FixSelectedFiles();
    return;
  }
  ReadSuperblock();
  // A copy of a volume read from its backup pair carries that pair, from
  // which every head is written again.
  LoadGroupDescriptors();
  // A last group too short for its head would have it written past the
  // volume's last block.
  for (uint32_t g = 0; g < groupCount_; ++g)
    if (GetGroupHeadBlocks(g) > GroupBlocks(g)) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  BeforeGroupHeadsWritten();
  // With every descriptor block in a meta group (none in the classic
  // place) a group head is still a superblock copy and one descriptor block.
  Buffer buffer;
  AllocateAlignedBuffer(buffer, std::max<uint32_t>(descriptorBlocks_ + 1, 2) * blockSize_, Alignment(sectorSize_));
  for (uint32_t g = 0; g < groupCount_; ++g) WriteGroupHead(g, buffer.data);
  FlushWrites();
}

// usedInodes_ holds the selection by index, counted from 0. An index past its end counts as not
// selected, so callers may ask about a whole group or table block.
bool Ext2fsProcessor::IsSelected(uint32_t index) const {
  return index < usedInodes_.BitCount() && usedInodes_.Test(index);
}

// Brings journaled metadata to its home blocks and then marks the log empty. ReplayJournal() must
// have run before, since it supplies the list and the next sequence number. The changes to
// superblock_ are made in memory and reach the volume with the group heads.
void Ext2fsProcessor::CheckpointJournal(uint8_t* work, uint32_t workBlocks) {
  const uint32_t total = journalList_.CommittedCount();
  if (total != 0) {
    std::vector<uint32_t> homes(workBlocks);
    for (uint32_t first = 0; first < total; first += workBlocks) {
      // The last batch may be short: 2500 blocks with room for 1024 go as 1024, 1024 and 452.
      const uint32_t n = std::min(workBlocks, total - first);
      for (uint32_t i = 0; i < n; ++i) homes[i] = journalList_.GetHome(first + i);
      // While journalList_ is filled, reading a block by its home number yields the copy in the
      // log; the write then goes to the home itself. The list may therefore be cleared only after
      // the loop.
      ReadBlockList(homes.data(), n, work);
      WriteSectorRuns(homes.data(), n, work);
    }
    journalList_.Clear();
    // Every copy is home before the journal says it holds nothing: a log
    // replayed over blocks rewritten later would bring old metadata back.
    FlushWrites();
  }
  if (HasRecoverFeature()) {
    ReadBlocks(journalSuperblockBlock_, 1, work);
    const uint32_t type = JournalBlockType(work);
    // The block is about to be changed in place, so it must still look like a journal superblock
    // of either version.
    if (JournalMagic(work) != journal::kMagic || (type != journal::kSuperblockV1 && type != journal::kSuperblockV2))
      ThrowInternal(COMMON_LINE_TAG, "Internal error: journal superblock got corrupted");
    // A start of 0 says that the log holds nothing to replay. The sequence moves on, so that old
    // transactions left in the log do not match a new one.
    Common::PutBE32(work + journal::kSbStart, 0);
    Common::PutBE32(work + journal::kSbSequence, nextJournalSequence_);
    WriteSectors(static_cast<uint64_t>(journalSuperblockBlock_) * sectorsPerBlock_, sectorsPerBlock_, work);
    FlushWrites();
    // The flag goes after the journal's superblock has been flushed; in the other order, a mount
    // could skip a log that still counted.
    Common::PutLE32(superblock_.data() + sb::kFeatureIncompat, SbWord(sb::kFeatureIncompat) & ~feature::kIncompatRecover);
  }
  Common::PutLE32(superblock_.data() + sb::kLastOrphan, 0);
}

// Lowers the reference count of shared attribute blocks to the number of selected inodes found
// using them. A block shared by five files of which two were copied goes from 5 to 2. The visits
// must be over, as they fill attributeBlocks_.
void Ext2fsProcessor::FixAttributeReferences(uint8_t* work, uint32_t workBlocks) {
  std::vector<uint32_t> batch;
  std::vector<uint32_t> kept;
  auto flush = [&]() {
    if (batch.empty()) return;
    ReadBlockList(batch.data(), static_cast<uint32_t>(batch.size()), work);
    kept.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      uint8_t* data = work + i * blockSize_;
      const uint32_t references = Common::GetLE32(data + xattr::kRefCount);
      // The block is checked before it is changed: the right magic, a length of one block and at
      // least one reference.
      if (Common::GetLE32(data + xattr::kHeadMagic) != xattr::kMagic || Common::GetLE32(data + xattr::kBlocks) != 1 ||
          references == 0)
        throw CorruptAttributeList(COMMON_LINE_TAG);
      const int64_t found = attributeBlocks_.Value(batch[i]);
      // An equal count needs no write, so the block is left out of kept.
      if (found == static_cast<int64_t>(references)) continue;
      // More users than the block admits to cannot come from leaving files out, so the volume was
      // inconsistent already.
      if (found > static_cast<int64_t>(references)) throw InconsistentLinkCount(COMMON_LINE_TAG);
      Common::PutLE32(data + xattr::kRefCount, static_cast<uint32_t>(found));
      // Kept blocks move to the front, in order, for one list write.
      if (kept.size() != i) std::memmove(work + kept.size() * blockSize_, data, blockSize_);
      kept.push_back(batch[i]);
    }
    if (!kept.empty()) WriteSectorRuns(kept.data(), static_cast<uint32_t>(kept.size()), work);
    batch.clear();
  };
  for (uint32_t block = 0; block < attributeBlocks_.KeyCount(); ++block) {
    if (!attributeBlocks_.IsSet(block)) continue;
    batch.push_back(block);
    // The batch is as large as the work buffer, which receives it whole.
    if (batch.size() == workBlocks) flush();
  }
  // Handles the last, partly filled batch; an empty one returns at once.
  flush();
}

// Derives the free counts from the two block bitmaps. A block set in both counts once: with 32768
// blocks and 1000 used, the group gets 31768. Runs after the visits and before the heads are
// written.
void Ext2fsProcessor::CountGroupFreeBlocks() {
  uint64_t total = 0;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint32_t start = static_cast<uint32_t>(GroupStart(g));
    const uint32_t blocks = GroupBlocks(g);
    uint32_t used = 0;
    for (uint32_t b = start; b < start + blocks; ++b)
      if (usedBlocks_.Test(b) || rewriteBlocks_.Test(b)) ++used;
    SetGroupFreeBlocks(g, static_cast<uint16_t>(blocks - used));
    total += blocks - used;
  }
  freeBlocks_ = static_cast<uint32_t>(total);
  SetSbFreeBlocksCount(freeBlocks_);
}

// Writes the group's bitmaps and inode table from the selection and the link corrections. The
// three helpers share work, so they run one after another, and work must have room for a whole
// inode table.
void Ext2fsProcessor::RewriteGroupMetadata(uint32_t group, uint8_t* work) {
  const uint32_t start = static_cast<uint32_t>(GroupStart(group));
  const uint32_t firstInode = group * inodesPerGroup_;
  auto writeBlockBitmap = [&]() {
    // Gives the base map, to which the loop adds the blocks in use without clearing any bit.
    BuildGroupBlockBitmap(group, work);
    const uint32_t blocks = GroupBlocks(group);
    for (uint32_t j = 0; j < blocks; ++j)
      if (usedBlocks_.Test(start + j) || rewriteBlocks_.Test(start + j)) SetBit(work, j);
    WriteSectors(static_cast<uint64_t>(GetBlockBitmapBlock(group)) * sectorsPerBlock_, sectorsPerBlock_, work);
  };
  auto writeInodeBitmap = [&]() {
    // Starting from ones leaves the bits past the group's last inode set, as ext2 expects: with
    // 8192 inodes in a 4096-byte bitmap, bits 8192 to 32767 stay 1.
    std::memset(work, 0xFF, blockSize_);
    for (uint32_t j = 0; j < inodesPerGroup_; ++j)
      if (!IsSelected(firstInode + j)) ClearBit(work, j);
    WriteSectors(static_cast<uint64_t>(GetInodeBitmapBlock(group)) * sectorsPerBlock_, sectorsPerBlock_, work);
  };
  // A table block with no selected inode is written as zeros without being read. One that is
  // partly selected, or that has a link count to correct, is read, edited and written. One that is
  // fully selected and needs no correction is left as it is.
  auto writeInodeTable = [&]() {
    const uint32_t table = GetInodeTableBlock(group);
    std::vector<uint32_t> taken;
    std::vector<uint32_t> toRead;
    std::vector<uint32_t> readSlots;
    for (uint32_t k = 0; k < inodeTableBlocks_; ++k) {
      const uint32_t first = firstInode + k * inodesPerBlock_;
      uint32_t selected = 0;
      bool changes = false;
      for (uint32_t i = first; i < first + inodesPerBlock_; ++i) {
        if (!IsSelected(i)) continue;
        ++selected;
        changes = changes || linkCounts_.Value(i) != 0;
      }
      // The slot follows the number of blocks taken so far, not the block's place in the table, so
      // the buffer has no holes when it is written.
      uint8_t* slot = work + taken.size() * blockSize_;
      if (selected == 0) {
        std::memset(slot, 0, blockSize_);
      } else if (selected < inodesPerBlock_ || changes) {
        toRead.push_back(table + k);
        readSlots.push_back(static_cast<uint32_t>(taken.size()));
      } else {
        continue;
      }
      taken.push_back(k);
    }
    // Runs of blocks to read that sit side by side in the buffer go in one
    // list request each.
    for (size_t i = 0; i < toRead.size();) {
      // Zeroed blocks break up the runs: read slots 0, 1 and 3 make one request for two blocks and
      // another for one.
      size_t n = 1;
      while (i + n < toRead.size() && readSlots[i + n] == readSlots[i] + n) ++n;
      ReadBlockList(&toRead[i], static_cast<uint32_t>(n), work + static_cast<size_t>(readSlots[i]) * blockSize_);
      i += n;
    }
    std::vector<uint32_t> blocks;
    for (size_t s = 0; s < taken.size(); ++s) {
      uint8_t* data = work + s * blockSize_;
      const uint32_t first = firstInode + taken[s] * inodesPerBlock_;
      for (uint32_t k = 0; k < inodesPerBlock_; ++k) {
        const uint32_t i = first + k;
        uint8_t* raw = data + static_cast<size_t>(k) * inodeSize_;
        if (!IsSelected(i)) {
          std::memset(raw, 0, inodeSize_);
          continue;
        }
        // Here the value is the number of links to take off: 3 on the volume with a value of 2
        // leaves 1. Reserved inodes other than the root keep the count they have.
        const int32_t v = linkCounts_.Value(i);
        if (v == 0 || (i != kRootIndex && i < lastReservedInode_)) continue;
        const int32_t links = static_cast<int32_t>(InodeLinks(raw)) - v;
        // A selected inode must keep at least one link, and the field has 16 bits.
        if (links <= 0 || links > 0xFFFF) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to update link count");
        Common::PutLE16(raw + inode::kLinksCount, static_cast<uint16_t>(links));
      }
      blocks.push_back(table + taken[s]);
    }
    if (!blocks.empty()) WriteSectorRuns(blocks.data(), static_cast<uint32_t>(blocks.size()), work);
  };
  struct Step {
    uint32_t block;
    int kind;
  };
  std::vector<Step> steps;
  // Bitmaps and tables flagged as uninitialized get no write.
  if (IsBlockBitmapUninitialized(group) == 0) steps.push_back({GetBlockBitmapBlock(group), 0});
  if (IsInodeTableUninitialized(group) == 0) {
    steps.push_back({GetInodeBitmapBlock(group), 1});
    steps.push_back({GetInodeTableBlock(group), 2});
  }
  // Sorted by position, so the writes go up the volume whatever the order in which the group's
  // blocks lie.
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.block < b.block; });
  for (const Step& step : steps) {
    if (step.kind == 0)
      writeBlockBitmap();
    else if (step.kind == 1)
      writeInodeBitmap();
    else
      writeInodeTable();
  }
}

// The order matters: the journal is emptied first, then inodes are visited, then link and
// attribute corrections are derived, then free blocks are counted, and the groups are written
// last.
void Ext2fsProcessor::FixSelectedFiles() {
  // The journal is read afresh: what counts is what is on this volume now,
  // not a remap table left by an earlier read.
  journalList_.Clear();
  journalReplayed_ = 0;
  ReadSuperblock();
  LoadGroupDescriptors();
  ReplayJournal();

  // The buffer must hold the largest single use: a group head, a whole inode table, or the two
  // blocks of a meta group's head. Normally 4 MiB decides, which is 1024 blocks of 4096 bytes.
  const uint32_t workBlocks = std::max({kWorkBytes / blockSize_, descriptorBlocks_ + 1, inodeTableBlocks_, 2u});
  Buffer work;
  AllocateAlignedBuffer(work, workBlocks * blockSize_ + 4 * workBlocks, Alignment(sectorSize_));
  CheckpointJournal(work.data, workBlocks);

  rewriteBlocks_.Reset(blockCount_);
  bitmapRange_[0] = 0;
  bitmapRange_[1] = std::max(currentBitmaps_[0]->BitCount(), currentBitmaps_[1]->BitCount());
  // The tallies start from nothing because the visits below fill them.
  linkCounts_.Reset(inodesCount_);
  if (featureWord_ & word::kExtAttr) attributeBlocks_.Reset(blockCount_);
  ResetFileStatistics();
  usedDataBlocks_ = 0;
  highestUsedBlock_ = 0;

  uint64_t freeInodes = 0;
  std::vector<uint32_t> wanted;
  std::vector<uint32_t> tableIndexes;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint32_t first = g * inodesPerGroup_;
    uint32_t selected = 0;
    for (uint32_t i = first; i < first + inodesPerGroup_; ++i)
      if (IsSelected(i)) ++selected;
    SetGroupFreeInodes(g, static_cast<uint16_t>(inodesPerGroup_ - selected));
    freeInodes += inodesPerGroup_ - selected;
    // Directories are counted anew, one by one, as the selected inodes are visited.
    SetGroupUsedDirs(g, 0);
    if (selected == 0) continue;
    wanted.clear();
    tableIndexes.clear();
    const uint32_t table = GetInodeTableBlock(g);
    for (uint32_t k = 0; k < inodeTableBlocks_; ++k) {
      const uint32_t firstIndex = first + k * inodesPerBlock_;
      // One selected inode is enough to have its table block read, and the break keeps the block
      // from being listed twice.
      for (uint32_t i = firstIndex; i < firstIndex + inodesPerBlock_; ++i) {
        if (!IsSelected(i)) continue;
        wanted.push_back(table + k);
        tableIndexes.push_back(k);
        break;
      }
    }
    ReadBlockList(wanted.data(), static_cast<uint32_t>(wanted.size()), work.data);
    for (size_t slot = 0; slot < wanted.size(); ++slot) {
      const uint32_t firstIndex = first + tableIndexes[slot] * inodesPerBlock_;
      const uint8_t* data = work.data + slot * blockSize_;
      for (uint32_t k = 0; k < inodesPerBlock_; ++k) {
        const uint32_t i = firstIndex + k;
        if (!IsSelected(i)) continue;
        // raw points into work, so the buffer must stay untouched until the group's inodes are
        // done.
        const uint8_t* raw = data + static_cast<size_t>(k) * inodeSize_;
        FixCheckInodeProcessor visitor(*this, i, InodeProcessor::kInUse, raw);
        ProcessInode(visitor);
        if (InodeType(raw) == inode::kDirectory) SetGroupUsedDirs(g, static_cast<uint16_t>(GetGroupUsedDirs(g) + 1));
      }
    }
  }
  freeInodes_ = static_cast<uint32_t>(freeInodes);
  Common::PutLE32(superblock_.data() + sb::kFreeInodesCount, freeInodes_);

  // What is left in the table is the links that came from directories left
  // out of the selection.
  for (uint32_t i = 0; i < inodesCount_; ++i) {
    if (!IsSelected(i)) continue;
    const int32_t v = linkCounts_.Value(i);
    // A value of 1 means that the links found agree with the inode's count; a higher one means
    // more entries than the count allows.
    if (v > 1) throw InconsistentLinkCount(COMMON_LINE_TAG);
    // Turns v into 1 - v, the number of links lost: 1 becomes 0, 0 becomes 1 and -2 becomes 3.
    // RewriteGroupMetadata() subtracts the result.
    linkCounts_.Add(i, 1 - 2 * v);
  }
  if (featureWord_ & word::kExtAttr) FixAttributeReferences(work.data, workBlocks);

  CountGroupFreeBlocks();
  BeforeFinalWriteHook();
  for (uint32_t g = 0; g < groupCount_; ++g) {
    WriteGroupHead(g, work.data);
    RewriteGroupMetadata(g, work.data);
  }
  FlushWrites();
}

}  // namespace resizer
