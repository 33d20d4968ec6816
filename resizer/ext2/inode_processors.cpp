// The block-map walk, the validation every inode pass shares, and the
// visitors that release or locate a file's blocks.
#include "resizer/ext2/inode_processors.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// The most one read ahead of the walk takes of indirect blocks in a row.
constexpr uint32_t kIndirectRunBytes = 256u << 10;

[[noreturn]] void ThrowPlainCorruptInode() {
  throw MakeKindRecord(COMMON_LINE_TAG, CorruptInode::kCode - kFacility);
}

}  // namespace

uint32_t Ext2fsProcessor::InodeBlocksProcessor::ProcessRun(uint32_t first, uint32_t count, uint8_t) {
  const uint32_t entry = logicalBlock;
  uint32_t result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    result = ProcessBlock(first + i, nullptr);
    ++logicalBlock;
  }
  logicalBlock = entry;
  return result;
}

void Ext2fsProcessor::InodeBlocksProcessor::ProcessAttributeBlock(uint32_t) {}

void Ext2fsProcessor::InodeBlocksProcessor::BeginInode(const uint8_t*, uint32_t) {}

void Ext2fsProcessor::EnsureWalkBuffer() {
  const uint32_t needed = 3 * blockSize_;
  if (walkBufferSize_ >= needed) return;
  walkBuffer_.Free();
  walkBufferSize_ = 0;
  AllocateAlignedBuffer(walkBuffer_, needed, std::max<uint32_t>(sectorSize_, 4));
  walkBufferSize_ = needed;
}

void Ext2fsProcessor::ReadIndirectBlock(const uint8_t* entries, uint32_t n, uint32_t count, uint32_t level,
                                        uint8_t* slot) {
  const uint32_t value = Common::GetLE32(entries + 4 * n);
  IndirectRun& run = indirectRuns_[level - 1];
  if (run.count != 0 && run.written == copiedSectors_ && value >= run.first && value - run.first < run.count) {
    std::memcpy(slot, run.blocks.data + static_cast<size_t>(value - run.first) * blockSize_, blockSize_);
    return;
  }
  run.count = 0;
  const uint32_t most = std::max<uint32_t>(1, kIndirectRunBytes / blockSize_);
  uint32_t length = 1;
  while (length < most && n + length < count && value + length < blockCount_ &&
         Common::GetLE32(entries + 4 * (n + length)) == value + length)
    ++length;
  if (length == 1) {
    ReadBlocks(value, 1, slot);
    return;
  }
  if (run.blocks.data == nullptr) AllocateAlignedBuffer(run.blocks, most * blockSize_, std::max<uint32_t>(sectorSize_, 4));
  ReadBlocks(value, length, run.blocks.data);
  run.first = value;
  run.count = length;
  run.written = copiedSectors_;
  std::memcpy(slot, run.blocks.data, blockSize_);
}

uint32_t Ext2fsProcessor::WalkEntries(InodeBlocksProcessor& visitor, const uint8_t* entries, uint32_t count,
                                      uint32_t depth) {
  const uint32_t a = addressesPerBlock_;
  const uint32_t advance[4] = {1, a, a * a, a * a * a};
  uint32_t result = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t value = Common::GetLE32(entries + 4 * n);
    const uint32_t level = depth == 0 ? (n < kDirectBlocks ? 0 : n - kDirectBlocks + 1) : depth - 1;
    if (value == 0) {
      visitor.logicalBlock += advance[level];
      continue;
    }
    // A block number past the volume, or a map that names more blocks than
    // the volume holds (indirect blocks naming each other), is the inode's
    // fault, not ours.
    if (value >= blockCount_ || visitor.visitedBlocks >= blockCount_) throw InvalidBlockList(COMMON_LINE_TAG);
    if (level == 0 && visitor.recorded == nullptr) {
      // Data blocks that follow one another on the volume go as one run.
      const uint32_t levelZero = depth == 0 ? std::min(count, kDirectBlocks) : count;
      const uint32_t room = std::min(blockCount_ - value, blockCount_ - visitor.visitedBlocks);
      uint32_t run = 1;
      while (run < room && n + run < levelZero && Common::GetLE32(entries + 4 * (n + run)) == value + run) ++run;
      if (run > 1) {
        result = visitor.ProcessRun(value, run, 0);
        visitor.logicalBlock += run;
        visitor.visitedBlocks += run;
        visitor.dataBlocks += run;
        n += run - 1;
        continue;
      }
    }
    if (level == 0) {
      result = visitor.ProcessBlock(value, nullptr);
      if (visitor.recorded != nullptr) visitor.recorded->push_back(uint64_t{value} << 1);
      ++visitor.logicalBlock;
      ++visitor.visitedBlocks;
      ++visitor.dataBlocks;
      continue;
    }
    uint8_t* slot = walkBuffer_.data + static_cast<size_t>(level - 1) * blockSize_;
    ReadIndirectBlock(entries, n, depth == 0 ? n + 1 : count, level, slot);
    result = visitor.ProcessBlock(value, slot);
    if (visitor.recorded != nullptr) visitor.recorded->push_back((uint64_t{value} << 1) | 1);
    ++visitor.visitedBlocks;
    result = WalkEntries(visitor, slot, a, level);
  }
  return result;
}

uint32_t Ext2fsProcessor::WalkInodeBlocks(InodeBlocksProcessor& visitor, const uint8_t* raw) {
  if (inodeSize_ < kMinInodeSize) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode size");
  visitor.BeginInode(raw, inodeSize_);
  const uint32_t acl = GetInodeFileAcl(raw);
  if (acl != 0) {
    visitor.ProcessAttributeBlock(acl);
    ++visitor.visitedBlocks;
  }
  if (GetInodeBlockCount(raw) <= (acl != 0 ? 1u : 0u)) return 0;
  EnsureWalkBuffer();
  if (visitor.replay != nullptr) {
    // An indirect block's bytes stand in the walk buffer unread: only the
    // release passes replay a walk, and they ask only which kind it is.
    uint32_t result = 0;
    for (const uint64_t entry : *visitor.replay) {
      const uint32_t block = static_cast<uint32_t>(entry >> 1);
      result = visitor.ProcessBlock(block, (entry & 1) != 0 ? walkBuffer_.data : nullptr);
      ++visitor.visitedBlocks;
      if ((entry & 1) == 0) {
        ++visitor.logicalBlock;
        ++visitor.dataBlocks;
      }
    }
    return result;
  }
  // What was read ahead for another inode may since have been written
  // through another processor over the same disk.
  for (IndirectRun& run : indirectRuns_) run.count = 0;
  return WalkEntries(visitor, raw + inode::kBlock, kBlockEntries, 0);
}

void Ext2fsProcessor::ProcessInode(InodeProcessor& visitor) {
  const uint32_t i = visitor.index;
  const uint32_t s = visitor.bitmapState;
  const uint8_t* raw = visitor.inode;
  if (i >= inodesCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid number of inode to be processed");
  const uint16_t links = InodeLinks(raw);
  if (links > (GetFSType() == 4 ? 65000 : 32000)) throw CorruptInode(COMMON_LINE_TAG);
  if (links == 0 && i >= lastReservedInode_) {
    if (s == InodeProcessor::kFree) return;
    if (s == InodeProcessor::kInUse) throw CorruptInodeBitmap(COMMON_LINE_TAG);
  } else if (s != InodeProcessor::kInUse) {
    throw CorruptInodeBitmap(COMMON_LINE_TAG);
  }
  const uint16_t mode = InodeMode(raw);
  const uint16_t type = mode & inode::kTypeMask;
  const uint32_t acl = GetInodeFileAcl(raw);
  bool general = true;
  if (i == kRootIndex) {
    if (type != inode::kDirectory || links == 0) throw CorruptInode(COMMON_LINE_TAG);
  } else if (i == journalInodeIndex_) {
    if (type != inode::kRegular || links == 0 || (acl != 0 && i < lastReservedInode_)) throw CorruptInode(COMMON_LINE_TAG);
  } else if (i < lastReservedInode_) {
    general = false;
    bool good = true;
    switch (i) {
      case 0:
        good = mode == 0 && acl == 0;
        break;
      case 4:
        good = type != inode::kDirectory;
        break;
      case kResizeIndex:
        good = (mode == 0 || type == inode::kRegular) && acl == 0;
        break;
      case 7:
        good = mode == 0 && GetInodeBlockCount(raw) == 0;
        break;
      default:
        good = mode == 0;
        break;
    }
    if (!good) throw CorruptInode(COMMON_LINE_TAG);
  }
  if (general) {
    if ((InodeDtime(raw) != 0 && s != InodeProcessor::kDeletedOrphan) ||
        Common::GetLE32(raw + inode::kFragmentAddress) != 0)
      throw CorruptInode(COMMON_LINE_TAG);
    switch (type) {
      case inode::kFifo:
      case inode::kCharDevice:
      case inode::kDirectory:
      case inode::kBlockDevice:
      case inode::kRegular:
      case inode::kSymlink:
      case inode::kSocket:
        break;
      default:
        throw CorruptInode(COMMON_LINE_TAG);
    }
    if (type == inode::kDirectory &&
        (InodeSizeLow(raw) == 0 || InodeSizeLow(raw) % blockSize_ != 0 || InodeSizeHigh(raw) != 0))
      throw CorruptInode(COMMON_LINE_TAG);
  }
  if (acl != 0) {
    if ((featureWord_ & word::kExtAttr) == 0) throw CorruptInode(COMMON_LINE_TAG);
    if (acl >= blockCount_) throw InvalidBlockList(COMMON_LINE_TAG);
  }
  visitor.InodeStarted();
  WalkInodeBlocks(visitor, raw);
  const uint32_t counted = i == 0 ? visitor.dataBlocks : visitor.visitedBlocks;
  if (counted != GetInodeBlockCount(raw)) throw InvalidBlockList(COMMON_LINE_TAG);
  visitor.InodeFinished();
}

void Ext2fsProcessor::ReleaseInodeBlocks(uint32_t index, uint32_t expected, bool leavesOnly) {
  if (fileFilterSet_ != 0 && !(index < usedInodes_.BitCount() && usedInodes_.Test(index))) return;
  // The reserved inodes come from the scan's image of them, as read.
  Buffer block;
  const uint8_t* raw = nullptr;
  if (reservedImageFilled_ && index < lastReservedInode_) {
    raw = reservedInodeImage_.data() + static_cast<size_t>(index) * inodeSize_;
  } else {
    AllocateAlignedBuffer(block, blockSize_, std::max<uint32_t>(sectorSize_, 4));
    ReadBlocks(InodeTableBlockOf(index), 1, block.data);
    raw = block.data + InodeOffsetOf(index);
  }
  if (expected != 0xFFFFFFFF && expected + (GetInodeFileAcl(raw) != 0 ? 1u : 0u) != GetInodeBlockCount(raw))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: block count does not match");
  const bool walked = index == kResizeIndex && resizeInodeAsWalked_.size() == inodeSize_ &&
                      std::memcmp(resizeInodeAsWalked_.data(), raw, inodeSize_) == 0;
  if (leavesOnly) {
    FreeLeafsInodeProcessor visitor(*this, index, InodeProcessor::kInUse, raw);
    if (walked) visitor.replay = &resizeInodeWalk_;
    ProcessInode(visitor);
  } else {
    FreeBlocksInodeProcessor visitor(*this, index, InodeProcessor::kInUse, raw);
    if (walked) visitor.replay = &resizeInodeWalk_;
    ProcessInode(visitor);
  }
}

void Ext2fsProcessor::LocateInodeBlocks(const uint8_t* raw, BlockList& list) {
  list.Clear();
  InodeLocationProcessor visitor(*this, list, 1);
  WalkInodeBlocks(visitor, raw);
}

uint32_t Ext2fsProcessor::FreeLeafsInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  Bitmap& used = processor.usedBlocks_;
  if (block >= used.BitCount() || !used.Test(block)) throw CorruptBlockBitmap(COMMON_LINE_TAG);
  if (contents == nullptr) used.Set(block, false);
  return 0;
}

uint32_t Ext2fsProcessor::FreeBlocksInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  Bitmap& used = processor.usedBlocks_;
  Bitmap& rewrite = processor.rewriteBlocks_;
  const bool inUsed = block < used.BitCount() && used.Test(block);
  const bool inRewrite = block < rewrite.BitCount() && rewrite.Test(block);
  if (contents != nullptr && inRewrite && !inUsed) {
    rewrite.Set(block, false);
  } else if (contents == nullptr && inUsed && !inRewrite) {
    used.Set(block, false);
  } else {
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block");
  }
  return 0;
}

uint32_t Ext2fsProcessor::InodeLocationProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  if (check != 0 && block >= processor.blockCount_) throw InvalidBlockList(COMMON_LINE_TAG);
  if (contents != nullptr || block == 0) return 0;
  result.InsertBlock(logicalBlock, block);
  return 0;
}

uint32_t Ext2fsProcessor::InodeLocationProcessor::ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten) {
  if (check != 0 &&
      (static_cast<uint64_t>(first) + count > processor.blockCount_ || first + count < first))
    throw InvalidBlockList(COMMON_LINE_TAG);
  if (count == 0) ThrowPlainCorruptInode();
  result.InsertRun(logicalBlock, first, count, unwritten);
  return 0;
}

}  // namespace resizer
