// The consistency checks of a read: who owns each block, what each inode
// is, whether directories parse and link counts balance.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/inode_processors.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Bit of auxiliaryWord_ set by the first bad symlink; once it is set, later symlinks are not
// examined. Unlike a bad directory, a bad symlink does not stop the read.
constexpr uint32_t kBadSymlink = 0x10;
constexpr uint64_t kLargeFileSize = 0x80000000ull;

// True when the first zero among the first `size` + 1 bytes is at `size`.
bool EndsExactlyAt(const uint8_t* text, uint32_t size) {
  // Reads `size` + 1 bytes, so callers first make sure that `size` is below the length of the
  // area.
  const void* zero = std::memchr(text, 0, static_cast<size_t>(size) + 1);
  return zero != nullptr && static_cast<const uint8_t*>(zero) - text == static_cast<std::ptrdiff_t>(size);
}

// Whether any of the bits [first, end) of `bits` is set.
bool AnySet(const Bitmap& bits, uint32_t first, uint32_t end) {
  // The 64-bit position cannot wrap near the top of the 32-bit range. For bits 10 to 79 the steps
  // start at 10 and 74, and the second keeps only its lowest 6 bits.
  for (uint64_t at = first; at < end; at += 64) {
    uint64_t word = bits.Word(static_cast<int64_t>(at));
    const uint64_t left = end - at;
    if (left < 64) word &= (uint64_t{1} << left) - 1;
    if (word != 0) return true;
  }
  return false;
}

uint32_t BlocksFor(uint64_t size, uint32_t blockSize) {
  // Rounds up: with 4096-byte blocks, 4097 bytes need 2 and an empty file needs 0.
  return static_cast<uint32_t>((size + blockSize - 1) / blockSize);
}

}  // namespace

uint32_t Ext2fsProcessor::FastCheckInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  Ext2fsProcessor& p = processor;
  // Two owners, or an owner and the metadata.
  if (p.currentBitmaps_[0]->Test(block) || p.currentBitmaps_[1]->Test(block)) throw InvalidBlockList(COMMON_LINE_TAG);
  p.highestUsedBlock_ = std::max(p.highestUsedBlock_, block);
  if (bitmapState == kDeletedOrphan) p.orphanBlocks_.Set(block, true);
  if (contents == nullptr) {
    p.usedBlocks_.Set(block, true);
    if (InodeType(inode) == inode::kDirectory) p.rewriteBlocks_.Set(block, true);
    // One past the last data block, holes included: blocks at logical 0 and 5 give 6.
    // InodeFinished compares this with a directory's size. Blocks that arrive with contents do not
    // count towards it.
    logicalSize = logicalBlock + 1;
  } else {
    p.MarkRewriteBlock(block);
  }
  return 0;
}

uint32_t Ext2fsProcessor::FastCheckInodeProcessor::ProcessRun(uint32_t first, uint32_t count, uint8_t unwritten) {
  Ext2fsProcessor& p = processor;
  const uint64_t end = uint64_t{first} + count;
  // The bulk path needs the whole range inside every bitmap it touches; the 64-bit end keeps a
  // huge run from wrapping past this test. Other runs go to the base class.
  if (count == 0 || end > p.usedBlocks_.BitCount() || end > p.currentBitmaps_[0]->BitCount() ||
      end > p.currentBitmaps_[1]->BitCount() ||
      (bitmapState == kDeletedOrphan && end > p.orphanBlocks_.BitCount()))
    return InodeProcessor::ProcessRun(first, count, unwritten);
  const uint32_t last = static_cast<uint32_t>(end);
  // The whole run is tested before any bit is set, so a refused run leaves no marks.
  if (AnySet(*p.currentBitmaps_[0], first, last) || AnySet(*p.currentBitmaps_[1], first, last))
    throw InvalidBlockList(COMMON_LINE_TAG);
  p.highestUsedBlock_ = std::max(p.highestUsedBlock_, last - 1);
  if (bitmapState == kDeletedOrphan) p.orphanBlocks_.SetRange(first, last, true);
  p.usedBlocks_.SetRange(first, last, true);
  if (InodeType(inode) == inode::kDirectory) p.rewriteBlocks_.SetRange(first, last, true);
  logicalSize = logicalBlock + count;
  return 0;
}

void Ext2fsProcessor::FastCheckInodeProcessor::InodeStarted() {
  Ext2fsProcessor& p = processor;
  const uint32_t acl = p.GetInodeFileAcl(inode);
  if (acl != 0) {
    // Inodes may share an attribute block. The first one claims and counts it; later ones only
    // raise its count in attributeBlocks_, as the ownership test would reject them. If a deleted
    // orphan came first and a live inode follows, the block leaves orphanBlocks_ because it is
    // still needed.
    if (p.attributeBlocks_.IsSet(acl)) {
      if (bitmapState != kDeletedOrphan && p.orphanBlocks_.BitCount() > acl && p.orphanBlocks_.Test(acl))
        p.orphanBlocks_.Set(acl, false);
    } else {
      if (p.currentBitmaps_[0]->Test(acl) || p.currentBitmaps_[1]->Test(acl)) throw InvalidBlockList(COMMON_LINE_TAG);
      ++p.usedDataBlocks_;
      p.usedBlocks_.Set(acl, true);
      p.highestUsedBlock_ = std::max(p.highestUsedBlock_, acl);
      if (bitmapState == kDeletedOrphan) p.orphanBlocks_.Set(acl, true);
    }
    p.attributeBlocks_.Add(acl, 1);
  }
  if (bitmapState != kInUse) return;
  const uint16_t type = InodeType(inode);
  switch (type) {
    case inode::kFifo:
      ++p.fifos_;
      break;
    case inode::kCharDevice:
      ++p.charDevices_;
      break;
    case inode::kBlockDevice:
      ++p.blockDevices_;
      break;
    case inode::kSocket:
      ++p.sockets_;
      break;
    case inode::kSymlink:
      ++p.symLinks_;
      break;
    case inode::kDirectory:
      ++p.directories_;
      break;
    case inode::kRegular:
      if (index >= p.lastReservedInode_) ++p.files_;
      // Counts the names beyond the first: a file with 3 links adds 2.
      p.hardLinks_ += static_cast<uint32_t>(InodeLinks(inode)) - 1;
      break;
    default:
      break;
  }
  if (type != inode::kSymlink || (p.auxiliaryWord_ & kBadSymlink) != 0) return;
  const uint32_t size = InodeSizeLow(inode);
  bool good = size != 0;
  if (good) {
    const uint32_t blocks = p.GetInodeBlockCount(inode);
    // With no blocks besides a possible attribute block, the target sits in the inode's own block
    // area and must end with a zero right at `size`. Otherwise the target must be shorter than a
    // block and have a first block; its text is checked by FullCheckInodeProcessor.
    if (blocks == (acl != 0 ? 1u : 0u))
      good = size < inode::kBlockBytes && EndsExactlyAt(inode + inode::kBlock, size);
    else
      good = p.blockSize_ > size && p.GetInodeFirstBlock(inode) != 0;
  }
  if (!good) p.auxiliaryWord_ |= kBadSymlink;
}

void Ext2fsProcessor::FastCheckInodeProcessor::InodeFinished() {
  Ext2fsProcessor& p = processor;
  const uint32_t acl = p.GetInodeFileAcl(inode);
  if (index == 0) p.badBlocks_ = dataBlocks;
  // The bad block inode and the resize inode are left out of the data block total.
  if (index != 0 && index != kResizeIndex) {
    // InodeStarted has already counted the attribute block, once for all its sharers. With 14
    // visited blocks, 12 of them data, and an attribute block, 13 are added and the hook gets 1
    // and 12.
    p.usedDataBlocks_ += visitedBlocks - (acl != 0 ? 1u : 0u);
    p.InodeCheckedHook(visitedBlocks - (acl != 0 ? 1u : 0u) - dataBlocks, dataBlocks, inode);
  }
  const uint16_t type = InodeType(inode);
  if (type != inode::kRegular && type != inode::kDirectory) return;
  // Of the reserved inodes, only the root and the journal go through the size checks below.
  if (index != kRootIndex && index != p.journalInodeIndex_ && index < p.lastReservedInode_) return;
  if (type == inode::kRegular) {
    const uint64_t size = InodeFileSize(inode);
    if (size >= kLargeFileSize) p.largeFiles_ = 1;
    if (index != p.journalInodeIndex_) {
      p.usefulInformation_ += size;
    } else {
      p.journalSize_ = BlocksFor(size, p.blockSize_);
      p.journalBlocks_ = visitedBlocks;
    }
    return;
  }
  // A directory must end exactly with its last mapped block: 8192 bytes in 4096-byte blocks
  // require a logicalSize of 2.
  if (BlocksFor(InodeSizeLow(inode), p.blockSize_) != logicalSize) throw InvalidFileSize(COMMON_LINE_TAG);
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::InodeStarted() {
  FastCheckInodeProcessor::InodeStarted();
  if (bitmapState != kInUse) return;
  // Starts the link balance, to which each counted directory entry adds 1, so an inode whose links
  // agree ends at 1, the value the table stores without a map entry. A directory with three
  // subdirectories has 5 links: 2 - 5 is -3, its name in the parent adds 1 and the three ".."
  // entries add 3. Its own "." is not counted, hence the base of 2.
  const int32_t base = InodeType(inode) == inode::kDirectory ? 2 : 1;
  processor.linkCounts_.Add(index, base - static_cast<int32_t>(InodeLinks(inode)));
}

uint32_t Ext2fsProcessor::DirectoryCheckInodeProcessor::ProcessRun(uint32_t first, uint32_t count,
                                                                   uint8_t unwritten) {
  const uint16_t type = InodeType(inode);
  // Directory entries and symlink targets are read in ProcessBlock, which the bulk path does not
  // call.
  if (type == inode::kDirectory || type == inode::kSymlink) return InodeProcessor::ProcessRun(first, count, unwritten);
  return FastCheckInodeProcessor::ProcessRun(first, count, unwritten);
}

uint32_t Ext2fsProcessor::DirectoryCheckInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  FastCheckInodeProcessor::ProcessBlock(block, contents);
  if (contents != nullptr || InodeType(inode) != inode::kDirectory) return 0;
  Ext2fsProcessor& p = processor;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, p.blockSize_, std::max<uint32_t>(p.sectorSize_, 4));
  uint8_t* data = buffer.data;
  p.ReadBlocks(block, 1, data);
  // The phase says what comes next: 0 for ".", 1 for "..", 2 for ordinary entries. Only the first
  // logical block opens with the two special ones.
  uint32_t phase = logicalBlock == 0 ? 0 : 2;
  bool changed = false;
  uint32_t offset = 0;
  while (offset < p.blockSize_) {
    const uint32_t rest = p.blockSize_ - offset;
    uint8_t* entry = data + offset;
    if (rest < dirent::kHeadSize) throw CorruptDirectory(COMMON_LINE_TAG);
    const uint32_t number = Common::GetLE32(entry + dirent::kInode);
    const uint32_t length = Common::GetLE16(entry + dirent::kRecordLength);
    const uint32_t nameLength = entry[dirent::kNameLength];
    // Records must tile the block exactly. As a length covers at least the entry head, the loop
    // moves forward every time.
    if (nameLength + dirent::kHeadSize > length || length > rest || length % 4 != 0 || number > p.inodesCount_)
      throw CorruptDirectory(COMMON_LINE_TAG);
    const uint8_t* name = entry + dirent::kName;
    if (number != 0) {
      if (nameLength == 0) throw CorruptDirectory(COMMON_LINE_TAG);
      // Entries hold inode numbers from 1, the bitmaps count from 0. Under a file filter an unused
      // inode is no error here, since its entry is cleared below.
      if (p.fileFilterSet_ == 0 && !p.usedInodes_.Test(number - 1) && !p.IsDeletedOrphan(number - 1))
        throw CorruptDirectory(COMMON_LINE_TAG);
    }
    for (uint32_t k = 0; k < nameLength; ++k)
      if (name[k] == 0 || name[k] == '/') throw CorruptDirectory(COMMON_LINE_TAG);
    bool counted = false;
    if (phase == 0) {
      if (nameLength != 1 || name[0] != '.' || number != index + 1) throw CorruptDirectory(COMMON_LINE_TAG);
      phase = 1;
    } else if (phase == 1) {
      if (nameLength != 2 || name[0] != '.' || name[1] != '.' || number == 0) throw CorruptDirectory(COMMON_LINE_TAG);
      phase = 2;
      counted = true;
    } else {
      // A directory not in use, such as a deleted orphan, may hold nothing after "..", not even an
      // empty record.
      if (bitmapState != kInUse) throw CorruptDirectory(COMMON_LINE_TAG);
      counted = number != 0;
    }
    if (counted && bitmapState == kInUse) {
      if (p.fileFilterSet_ != 0 && !p.usedInodes_.Test(number - 1)) {
        // Inode 0 marks the entry as unused; the record length stays, so the following records
        // keep their places.
        Common::PutLE32(entry + dirent::kInode, 0);
        changed = true;
      } else {
        p.linkCounts_.Add(number - 1, 1);
      }
    }
    offset += length;
  }
  if (changed) WriteDirectoryBlock(index, block, data);
  return 0;
}

uint32_t Ext2fsProcessor::FullCheckInodeProcessor::ProcessBlock(uint32_t block, const uint8_t* contents) {
  // The ownership checks come first, so a block with a second owner is refused before its contents
  // are read.
  DirectoryCheckInodeProcessor::ProcessBlock(block, contents);
  Ext2fsProcessor& p = processor;
  if (contents != nullptr || InodeType(inode) != inode::kSymlink || (p.auxiliaryWord_ & kBadSymlink) != 0) return 0;
  bool good = false;
  if (logicalBlock == 0) {
    const uint32_t size = InodeSizeLow(inode);
    // A size below the block size keeps the terminating zero inside the buffer. A symlink block at
    // any logical position but 0 is bad, too.
    if (size < p.blockSize_) {
      Buffer buffer;
      AllocateAlignedBuffer(buffer, p.blockSize_, std::max<uint32_t>(p.sectorSize_, 4));
      p.ReadBlocks(block, 1, buffer.data);
      good = EndsExactlyAt(buffer.data, size);
    }
  }
  if (!good) p.auxiliaryWord_ |= kBadSymlink;
  return 0;
}

}  // namespace resizer
