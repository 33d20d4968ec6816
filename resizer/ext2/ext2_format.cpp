// Writes a new, empty volume over the planned geometry: the root directory
// with lost+found, every group's bitmaps and inode table, the journal of an
// ext3 volume, and last the superblock and descriptor copies. The primary
// superblock goes down alone behind a barrier that covers every other
// write, so the region holds the old superblock or the whole new volume.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/random.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Plans a volume in memory and then writes it, with Format() in control. BuildSuperblock() turns
// the planned geometry and featureWord_ into superblock fields, after which blocks for the journal
// and the two directories are taken from the bottom up, with highestUsedBlock_ as the front. The
// bitmaps and inode tables are derived from that front and from the free counts.
// WriteFinalMetadata() fills the journal and writes the group heads. While journalBlockNumbers_ is
// not empty, a new journal is still to be written: its first journalSize_ entries are the
// journal's data, the rest its indirect blocks.
constexpr uint32_t kWorkBufferBytes = 0x1E000;
// A number counted from 1, as directory entries store it; the code that finds a place in a table
// uses kRootIndex, counted from 0.
constexpr uint32_t kRootInode = 2;
// The modes combine the file type with the permissions: a directory with 0755, a directory with
// 0700 and a regular file with 0600.
constexpr uint16_t kRootMode = 0x41ED;
constexpr uint16_t kLostFoundMode = 0x41C0;
constexpr uint16_t kJournalMode = 0x8180;
constexpr uint32_t kExtentsFlag = 0x80000;
constexpr uint8_t kDirectoryType = 2;
constexpr uint32_t kJournalBlockWords = 17;

// Extra superblock fields a new volume gets.
constexpr uint16_t kMaxMountCount = 20;
constexpr uint16_t kErrorsContinue = 1;
constexpr uint16_t kStateClean = 1;
// In seconds, which makes 180 days.
constexpr uint32_t kCheckInterval = 15552000;
constexpr uint8_t kHalfMd4 = 1;
// A power of two: 4 gives 16 groups.
constexpr uint8_t kGroupsPerFlexLog = 4;
constexpr uint32_t kSignedHash = 0x1;

// Superblock feature bits only written, never read.
constexpr uint32_t kIncompatExtents = 0x40;
constexpr uint32_t kIncompat64Bit = 0x80;
constexpr uint32_t kIncompatFlexBg = 0x200;
constexpr uint32_t kRoCompatHugeFile = 0x8;
constexpr uint32_t kRoCompatGdtCsum = 0x10;
constexpr uint32_t kRoCompatDirNlink = 0x20;

// One directory entry at `at`; the entry's length.
void PutEntry(uint8_t* at, uint32_t inodeNumber, uint32_t recordLength, const char* name, bool typed) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  Common::PutLE32(at + dirent::kInode, inodeNumber);
  Common::PutLE16(at + dirent::kRecordLength, static_cast<uint16_t>(recordLength));
  at[dirent::kNameLength] = static_cast<uint8_t>(length);
  // The entries made here are directories, so one type is enough. Without the feature, the byte is
  // the upper half of the name length and has to be 0.
  at[dirent::kFileType] = typed ? kDirectoryType : 0;
  std::memcpy(at + dirent::kName, name, length);
}

// Sets just these fields, so the caller must pass zeroed memory; owner, flags and block entries
// stay 0 unless set afterwards. units counts 512-byte sectors, whatever the block size.
void PutNewInode(uint8_t* at, uint16_t mode, uint32_t size, uint16_t links, uint32_t units, uint32_t time) {
  Common::PutLE16(at + inode::kMode, mode);
  Common::PutLE32(at + inode::kSize, size);
  Common::PutLE32(at + inode::kAtime, time);
  Common::PutLE32(at + inode::kCtime, time);
  Common::PutLE32(at + inode::kMtime, time);
  Common::PutLE16(at + inode::kLinksCount, links);
  Common::PutLE32(at + inode::kBlocks, units);
}

}  // namespace

// Fills superblock_, which must already have its full size, from the planned geometry. Fields are
// set one by one and kFlags is added to, so what the buffer held elsewhere remains; Format()
// passes zeros.
void Ext2fsProcessor::BuildSuperblock() {
  uint8_t* s = superblock_.data();
  const uint32_t w = featureWord_;
  // Meta groups and the resize inode are not produced here, which is also why the reserved
  // descriptor blocks are set to 0 below.
  if ((w & (word::kMetaBg | word::kResizeInode)) != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid options for destination fs");
  Common::PutLE16(s + sb::kMagic, kSuperMagic);
  // Revision 1 is what makes the inode size, the first free inode and the feature words count.
  Common::PutLE32(s + sb::kRevLevel, 1);
  uint32_t compat = 0, incompat = 0, roCompat = 0;
  if (w & word::kFiletype) incompat |= feature::kIncompatFiletype;
  if (w & word::kExtents) incompat |= kIncompatExtents;
  if (w & word::k64Bit) incompat |= kIncompat64Bit;
  if (w & word::kFlexBg) {
    incompat |= kIncompatFlexBg;
    s[sb::kLogGroupsPerFlex] = kGroupsPerFlexLog;
  }
  if (w & word::kSparseSuper) roCompat |= feature::kRoCompatSparseSuper;
  if (w & word::kLargeFile) roCompat |= feature::kRoCompatLargeFile;
  if (w & word::kHugeFile) roCompat |= kRoCompatHugeFile;
  if (w & word::kGdtCsum) roCompat |= kRoCompatGdtCsum;
  if (w & word::kDirNlink) roCompat |= kRoCompatDirNlink;
  if (w & word::kExtAttr) compat |= feature::kCompatExtAttr;
  if (w & word::kDirPrealloc) compat |= feature::kCompatDirPrealloc;
  if (w & word::kDirIndex) {
    compat |= feature::kCompatDirIndex;
    Common::PutLE32(s + sb::kFlags, SbWord(sb::kFlags) | kSignedHash);
  }

  // The superblock stores the block size as a shift of 1024, while blockCountShift_ counts from
  // 512-byte sectors: 4096 bytes is shift 3 there and 2 here.
  const uint32_t logBlockSize = blockCountShift_ - 1;
  Common::PutLE32(s + sb::kInodesCount, inodesCount_);
  SetSbBlocksCount(blockCount_);
  Common::PutLE32(s + sb::kFirstDataBlock, firstDataBlock_);
  Common::PutLE32(s + sb::kLogBlockSize, logBlockSize);
  Common::PutLE32(s + sb::kLogFragSize, logBlockSize);
  Common::PutLE32(s + sb::kBlocksPerGroup, blocksPerGroup_);
  Common::PutLE32(s + sb::kFragsPerGroup, blocksPerGroup_);
  Common::PutLE32(s + sb::kInodesPerGroup, inodesPerGroup_);
  // lastReservedInode_ serves as an index from 0 and this field as a number from 1: 10 gives 11,
  // the inode that Format() gives to lost+found.
  Common::PutLE32(s + sb::kFirstIno, lastReservedInode_ + 1);
  Common::PutLE16(s + sb::kInodeSize, static_cast<uint16_t>(inodeSize_));
  Common::PutLE16(s + sb::kReservedGdtBlocks, 0);
  std::memcpy(s + sb::kUuid, volumeId_, sizeof volumeId_);
  LabelToUtf8(reinterpret_cast<char*>(s + sb::kVolumeName), label_, sb::kVolumeNameSize);

  // One reading of the clock serves the three fields; Format() takes its inode and creation times
  // back from them.
  const uint32_t now = GetCurrentTime();
  Common::PutLE32(s + sb::kMtime, now);
  Common::PutLE32(s + sb::kWtime, now);
  Common::PutLE32(s + sb::kLastCheck, now);
  Common::PutLE16(s + sb::kState, kStateClean);
  Common::PutLE16(s + sb::kMntCount, 0);
  Common::PutLE32(s + sb::kLastOrphan, 0);
  Common::PutLE32(s + sb::kJournalDev, 0);
  // The backup of the journal's inode starts out empty; WriteFinalMetadata() fills it if there is
  // a journal.
  s[sb::kJnlBackupType] = 0;
  std::memset(s + sb::kJnlBlocks, 0, kJournalBlockWords * 4);
  std::memset(s + sb::kJournalUuid, 0, 16);

  if (journalInodeIndex_ != kNoJournal) {
    compat |= feature::kCompatHasJournal;
    Common::PutLE32(s + sb::kJournalInum, journalInodeIndex_ + 1);
  } else {
    Common::PutLE32(s + sb::kJournalInum, 0);
  }
  // The feature words are stored last, because the journal above may still add a bit.
  Common::PutLE32(s + sb::kFeatureCompat, compat);
  Common::PutLE32(s + sb::kFeatureIncompat, incompat);
  Common::PutLE32(s + sb::kFeatureRoCompat, roCompat);
  LayOutGroups();
}

// Format() must have allocated the journal's blocks first. The size covers the data blocks alone,
// while the sector count also covers indirect blocks through journalBlocks_.
void Ext2fsProcessor::BuildJournalInode(uint8_t* raw) {
  if (journalBlockNumbers_.empty())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: journal block list is not initialized");
  std::memset(raw, 0, inodeSize_);
  PutNewInode(raw, kJournalMode, journalSize_ * blockSize_, 1, (blockSize_ / 512) * journalBlocks_,
              SbWord(sb::kLastCheck));
  if (featureWord_ & word::kExtents) Common::PutLE32(raw + inode::kFlags, kExtentsFlag);
  BlockList list;
  // Maps block i of the file to its place on the volume; the numbers past journalSize_ are handed
  // over separately, for the indirect blocks.
  for (uint32_t i = 0; i < journalSize_; ++i) list.InsertBlock(i, journalBlockNumbers_[i]);
  BuildIndirectBlocks(raw, list, journalBlockNumbers_.data() + journalSize_,
                      static_cast<uint32_t>(journalBlockNumbers_.size()) - journalSize_, 1);
}

// Needs the geometry, the feature word and the free counts to be planned already. The order of
// allocation fixes the layout: journal data, the journal's indirect blocks, then the root
// directory and lost+found.
void Ext2fsProcessor::Format() {
  superblock_.assign(kSuperblockSize, 0);
  BuildSuperblock();
  uint8_t* s = superblock_.data();
  Common::PutLE32(s + sb::kCreatorOs, 0);
  Common::PutLE16(s + sb::kMaxMntCount, kMaxMountCount);
  Common::PutLE16(s + sb::kErrors, kErrorsContinue);
  Common::PutLE32(s + sb::kCheckInterval, kCheckInterval);
  // Reserves a twentieth, or 5 percent: 1000000 blocks give 50000. The sum is unchanged by the
  // journal correction below, which moves blocks from one term to the other.
  SetSbReservedBlocksCount(static_cast<uint32_t>((uint64_t{freeBlocks_} + usedDataBlocks_) / 20));
  s[sb::kDefHashVersion] = kHalfMd4;
  Common::GetRandomBytes(s + sb::kHashSeed, 16);
  Common::PutLE32(s + sb::kMkfsTime, SbWord(sb::kWtime));

  highestUsedBlock_ = 0;
  if (journalSize_ != 0) {
    journalBlockNumbers_.assign(journalSize_, 0);
    // The data goes first, because the number of extra blocks is worked out from the list of where
    // the data lies.
    AllocateBlocks(highestUsedBlock_, journalBlockNumbers_.data(), journalSize_);
    BlockList list;
    for (uint32_t i = 0; i < journalSize_; ++i) list.InsertBlock(i, journalBlockNumbers_[i]);
    const uint32_t total = GetBlockListBlocksWithIndirects(list);
    // The plan may have set aside too many blocks but not too few, since the free counts rest on
    // it.
    if (total > journalBlocks_)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: journal size was incorrectly calculated");
    // Surplus blocks go back to the free count: 1030 planned with 1026 needed returns 4.
    const uint32_t spared = journalBlocks_ - total;
    usedDataBlocks_ -= spared;
    freeBlocks_ += spared;
    journalBlocks_ = total;
    journalBlockNumbers_.resize(total);
    // The pointer is taken after the resize, which may have moved the vector.
    AllocateBlocks(highestUsedBlock_, journalBlockNumbers_.data() + journalSize_, total - journalSize_);
  }
  uint32_t directoryBlocks[2];
  AllocateBlocks(highestUsedBlock_, directoryBlocks, 2);

  const uint32_t rootGroup = kRootIndex / inodesPerGroup_;
  const bool journal = journalSize_ != 0;
  const uint32_t journalIndex = journalInodeIndex_;
  // Without a journal this value is meant to match no group, so holdsJournal stays false.
  const uint32_t journalGroup = journal ? journalIndex / inodesPerGroup_ : kNoJournal;
  const uint32_t lostFoundIndex = lastReservedInode_;
  const uint32_t lostFoundGroup = lostFoundIndex / inodesPerGroup_;
  // The bound is inclusive, as the last index is lost+found: a value of 10 takes 11 inodes. They
  // may spread over several groups if the groups are small.
  for (uint32_t index = 0; index <= lastReservedInode_; ++index) TakeGroupFreeInodes(index / inodesPerGroup_, 1);
  SetGroupUsedDirs(rootGroup, static_cast<uint16_t>(GetGroupUsedDirs(rootGroup) + 1));
  SetGroupUsedDirs(lostFoundGroup, static_cast<uint16_t>(GetGroupUsedDirs(lostFoundGroup) + 1));
  BeforeFinalWriteHook();

  // Starts from the blocks in use and takes off those that will not be written: one for an
  // uninitialized block bitmap, and the table plus its bitmap for an uninitialized inode table.
  uint64_t counted = uint64_t{blockCount_} - freeBlocks_;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (IsBlockBitmapUninitialized(g) != 0) --counted;
    if (IsInodeTableUninitialized(g) != 0) counted -= inodeTableBlocks_ + 1;
  }
  countedSectors_ = counted * sectorsPerBlock_;
  progress_.Begin(countedSectors_, sectorSize_);

  Buffer work;
  AllocateAlignedBuffer(work, kWorkBufferBytes, std::max<uint32_t>(sectorSize_, 4));
  uint8_t* buffer = work.data;
  const bool typed = (featureWord_ & word::kFiletype) != 0;
  std::memset(buffer, 0, 2 * blockSize_);
  PutEntry(buffer, kRootInode, 12, ".", typed);
  PutEntry(buffer + 12, kRootInode, 12, "..", typed);
  // The last entry must reach the end of the block: with 4096 bytes, 12 and 12 are followed by
  // 4072.
  PutEntry(buffer + 24, lostFoundIndex + 1, blockSize_ - 24, "lost+found", typed);
  uint8_t* lostFound = buffer + blockSize_;
  PutEntry(lostFound, lostFoundIndex + 1, 12, ".", typed);
  PutEntry(lostFound + 12, kRootInode, blockSize_ - 12, "..", typed);
  WriteSectorRuns(directoryBlocks, 2, buffer);

  FreeBlockCountCheck check(blockCount_ - firstDataBlock_, freeBlocks_, blocksPerGroup_);
  const uint32_t usedInodes = inodesCount_ - freeInodes_;
  const uint32_t time = SbWord(sb::kLastCheck);
  const uint32_t runSectors = kWorkBufferBytes / sectorSize_;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint64_t start = GroupStart(g);
    BuildGroupBlockBitmap(g, buffer);
    if (highestUsedBlock_ > start) {
      // Blocks below the front count as used. A group starting at 32768 with the front at 33000
      // gets its first 232 bits set; the minimum stops at the group's end.
      const uint32_t used = static_cast<uint32_t>(std::min<uint64_t>(highestUsedBlock_ - start, blocksPerGroup_));
      for (uint32_t bit = 0; bit < used; ++bit) buffer[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    // A group's bitmap enters the check even if it is not written, so that the whole volume is
    // counted.
    check.AddBitmap(buffer);
    const uint32_t blockBitmap = GetBlockBitmapBlock(g);
    if (IsBlockBitmapUninitialized(g) == 0) WriteSectorRuns(&blockBitmap, 1, buffer);

    std::memset(buffer, 0xFF, blockSize_);
    const uint64_t groupFirst = uint64_t{g} * inodesPerGroup_;
    // Inodes are used from the first one up. With 11 used, group 0 is cleared from bit 11 and
    // later groups from bit 0; the bits past the last inode stay set.
    for (uint64_t i = std::max<uint64_t>(groupFirst, usedInodes) - groupFirst; i < inodesPerGroup_; ++i)
      buffer[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    const uint32_t inodeBitmap = GetInodeBitmapBlock(g);
    if (IsInodeTableUninitialized(g) == 0) WriteSectorRuns(&inodeBitmap, 1, buffer);

    const bool holdsRoot = g == rootGroup, holdsJournal = g == journalGroup, holdsLostFound = g == lostFoundGroup;
    // An uninitialized table is skipped unless it must hold one of the new inodes.
    if (!holdsRoot && !holdsJournal && !holdsLostFound && IsInodeTableUninitialized(g) != 0) continue;
    std::memset(buffer, 0, kWorkBufferBytes);
    if (holdsRoot) {
      uint8_t* at = buffer + (kRootIndex % inodesPerGroup_) * inodeSize_;
      // The root has three links: its own "." and "..", and the ".." of lost+found.
      PutNewInode(at, kRootMode, blockSize_, 3, blockSize_ / 512, time);
      Common::PutLE32(at + inode::kBlock, directoryBlocks[0]);
    }
    if (holdsJournal) BuildJournalInode(buffer + (journalIndex % inodesPerGroup_) * inodeSize_);
    if (holdsLostFound) {
      uint8_t* at = buffer + (lostFoundIndex % inodesPerGroup_) * inodeSize_;
      // Two links: the entry in the root and its own ".".
      PutNewInode(at, kLostFoundMode, blockSize_, 2, blockSize_ / 512, time);
      Common::PutLE32(at + inode::kBlock, directoryBlocks[1]);
      highestUsedBlock_ = std::max(highestUsedBlock_, GetInodeTableBlock(g) + inodeTableBlocks_);
    }
    const uint64_t tableSectors = uint64_t{inodeTableBlocks_} * sectorsPerBlock_;
    const uint64_t tableFirst = uint64_t{GetInodeTableBlock(g)} * sectorsPerBlock_;
    for (uint64_t done = 0; done < tableSectors;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(runSectors, tableSectors - done));
      WriteSectors(tableFirst + done, n, buffer);
      // The new inodes lie in the first run, index 10 at 256 bytes each ending at byte 2816.
      // Zeroing the buffer after that run leaves the rest of the table empty.
      if (done == 0) std::memset(buffer, 0, kWorkBufferBytes);
      done += n;
    }
    UpdateProgress();
  }
  dataAreaEnd_ = (uint64_t{check.Verify()} + firstDataBlock_) * sectorsPerBlock_;
  WriteFinalMetadata();
}

// Builds in buffer what stands at the start of group g and returns its length in blocks, 0 if
// there is nothing to write. The buffer must hold descriptorBlocks_ + 1 blocks, and at least two
// if there are meta groups.
uint32_t Ext2fsProcessor::FillGroupHead(uint32_t g, uint8_t* buffer) {
  const uint32_t perBlock = blockSize_ / GetGroupDescriptorSize();
  // Groups below this bound keep their descriptors in the classic place. With 32-byte descriptors,
  // a 4096-byte block holds 128, so two blocks cover groups 0 to 255.
  const uint64_t classic = uint64_t{perBlock} * descriptorBlocks_;
  const uint32_t copy = HasSuperblockCopy(g);
  uint32_t blocks = 0;
  if (copy != 0) {
    std::memset(buffer, 0, blockSize_);
    uint32_t at = 0;
    // When the volume's first block belongs to group 0, the superblock shares it with the boot
    // block and lies behind it; elsewhere it starts the block.
    if (g == 0 && firstDataBlock_ == 0) {
      if (!bootBlock_.empty()) std::memcpy(buffer, bootBlock_.data(), kBootBlockSize);
      at = kSuperblockOffset;
    }
    std::memcpy(buffer + at, superblock_.data(), kSuperblockSize);
    // The group number goes into the copy in the buffer, not into superblock_, which serves the
    // other groups too.
    Common::PutLE16(buffer + at + sb::kBlockGroupNr, static_cast<uint16_t>(g));
    blocks = 1;
  }
  if (g < classic) {
    if (copy == 0) return 0;
    BeforeDescriptorsWritten();
    const uint64_t span = uint64_t{descriptorBlocks_} * blockSize_;
    std::memset(buffer + blockSize_, 0, static_cast<size_t>(span));
    std::memcpy(buffer + blockSize_, descriptors_.data,
                static_cast<size_t>(std::min<uint64_t>(span, uint64_t{groupCount_} * kDescriptorSize)));
    return descriptorBlocks_ + 1;
  }
  // In a meta group, the first, second and last groups hold the descriptor block. With 128 per
  // block, groups 0, 1 and 127 give 1, 2 and 0.
  const uint32_t inMeta = (g + 1) % perBlock;
  if (inMeta <= 2) {
    BeforeDescriptorsWritten();
    const uint32_t metaFirst = g / perBlock * perBlock;
    // Follows the superblock copy, or starts the head if the group has none.
    uint8_t* at = buffer + size_t{blocks} * blockSize_;
    std::memset(at, 0, blockSize_);
    // The last meta group may be incomplete, so the copy ends with the last group's descriptor.
    std::memcpy(at, descriptors_.data + size_t{metaFirst} * kDescriptorSize,
                std::min<uint64_t>(uint64_t{kDescriptorSize} * (groupCount_ - metaFirst), blockSize_));
    ++blocks;
  }
  return blocks;
}

void Ext2fsProcessor::WriteGroupHead(uint32_t g, uint8_t* buffer) {
  const uint32_t blocks = FillGroupHead(g, buffer);
  if (blocks != 0) WriteSectors(GroupStart(g) * sectorsPerBlock_, blocks * sectorsPerBlock_, buffer);
}

// Works for a new journal and for one already in place: the inode's backup is refreshed in both
// cases, while the journal's contents are written only if journalBlockNumbers_ still lists them.
// Must run after the inode tables are down, since the journal's inode is read back.
void Ext2fsProcessor::WriteFinalMetadata() {
  uint8_t* s = superblock_.data();
  if (journalSize_ != 0) {
    std::vector<uint8_t> raw(inodeSize_);
    ReadJournalInode(raw.data());
    s[sb::kJnlBackupType] = 1;
    for (uint32_t n = 0; n < kBlockEntries; ++n)
      Common::PutLE32(s + sb::kJnlBlocks + 4 * n, InodeBlockEntry(raw.data(), n));
    // After the 15 block entries come the high and the low half of the size, 17 words in all.
    Common::PutLE32(s + sb::kJnlBlocks + 15 * 4, 0);
    Common::PutLE32(s + sb::kJnlBlocks + 16 * 4, InodeSizeLow(raw.data()));
    if (!journalBlockNumbers_.empty()) {
      BlockList list;
      for (uint32_t i = 0; i < journalSize_; ++i) list.InsertBlock(i, journalBlockNumbers_[i]);
      BuildIndirectBlocks(raw.data(), list, journalBlockNumbers_.data() + journalSize_,
                          static_cast<uint32_t>(journalBlockNumbers_.size()) - journalSize_, 0);
      Buffer work;
      const uint32_t runBlocks = std::max<uint32_t>(kWorkBufferBytes / blockSize_, 1);
      AllocateAlignedBuffer(work, runBlocks * blockSize_, std::max<uint32_t>(sectorSize_, 4));
      std::memset(work.data, 0, size_t{runBlocks} * blockSize_);
      uint8_t* j = work.data;
      // Journal fields are big-endian, unlike the rest of the volume.
      Common::PutBE32(j + journal::kHeaderMagic, journal::kMagic);
      Common::PutBE32(j + journal::kHeaderType, journal::kSuperblockV2);
      Common::PutBE32(j + journal::kSbBlockSize, blockSize_);
      Common::PutBE32(j + journal::kSbMaxLength, journalSize_);
      Common::PutBE32(j + journal::kSbFirst, 1);
      Common::PutBE32(j + journal::kSbSequence, 1);
      // A start of 0 marks an empty log, so a first mount has nothing to replay.
      Common::PutBE32(j + journal::kSbStart, 0);
      std::memcpy(j + journal::kSbUuid, volumeId_, sizeof volumeId_);
      Common::PutBE32(j + journal::kSbUsers, 1);
      WriteSectorRuns(journalBlockNumbers_.data(), 1, j);
      // Just the first block was filled, so clearing it makes the whole buffer zero again for the
      // rest of the journal.
      std::memset(j, 0, blockSize_);
      for (uint32_t i = 1; i < journalSize_; i += runBlocks)
        WriteSectorRuns(journalBlockNumbers_.data() + i, std::min(runBlocks, journalSize_ - i), j);
      // An empty list tells a later call that the journal's contents are already written.
      journalBlockNumbers_.clear();
      journalBlockNumbers_.shrink_to_fit();
    }
  }
  std::memset(s + sb::kJournalUuid, 0, 16);
  SetSbFreeBlocksCount(freeBlocks_);
  Common::PutLE32(s + sb::kFreeInodesCount, freeInodes_);

  Buffer heads;
  const uint64_t headBytes = (uint64_t{descriptorBlocks_} + 1) * blockSize_;
  // The allocation takes a 32-bit size, so a larger one is refused before the cast could cut it.
  if (headBytes > 0xFFFFFFFFull) ThrowNotEnoughMemory();
  AllocateAlignedBuffer(heads, static_cast<uint32_t>(headBytes), std::max<uint32_t>(sectorSize_, 4));
  // With the first data block at 1, block 0 lies outside group 0 and gets its own write; otherwise
  // FillGroupHead() puts the boot block into the head.
  if (firstDataBlock_ == 1) {
    std::memset(heads.data, 0, blockSize_);
    if (!bootBlock_.empty()) std::memcpy(heads.data, bootBlock_.data(), kBootBlockSize);
    WriteSectors(0, sectorsPerBlock_, heads.data);
  }
  for (uint32_t g = 1; g < groupCount_; ++g) {
    WriteGroupHead(g, heads.data);
    UpdateProgress();
  }
  // Group 0 in two steps: its descriptors with the copies, then, once
  // every other write is down, the primary superblock alone, which makes
  // the region the new volume. Until it lands the old one is read.
  const uint32_t blocks = FillGroupHead(0, heads.data);
  const uint64_t first = GroupStart(0) * sectorsPerBlock_;
  if (blocks > 1) WriteSectors(first + sectorsPerBlock_, (blocks - 1) * sectorsPerBlock_, heads.data + blockSize_);
  FlushWrites();
  WriteSectors(first, sectorsPerBlock_, heads.data);
  UpdateProgress();
  CheckCopiedSectors();
}

}  // namespace resizer
