// The geometry of a volume to be formatted or copied: block and inode
// sizes, groups, inode tables and journal, fitted to the region; and the
// allocation of a new volume's group metadata and first blocks.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Bits a copy keeps from its source, and bits the options may change.
constexpr uint32_t kKeptFromSource = 0x15076;
// The two masks differ only in 0x10, so that bit follows the source, or the defaults on a new
// volume, and no option can switch it.
constexpr uint32_t kOptionBits = 0x15066;
// Features that want descriptor checksums, extent trees or flex groups,
// none of which this processor writes: a volume carrying them would be
// one that e2fsck rejects.
constexpr uint32_t kUnwrittenFeatures = word::kGdtCsum | word::kExtents | word::kFlexBg;
constexpr uint32_t kExt4Kind = 4;
constexpr uint32_t kNewJournalSize = 1024;
constexpr uint32_t kDefaultBytesPerInode = 8192;
// A larger region is not refused: CalculateParameters clamps the block count to this and leaves
// the tail unused.
constexpr uint32_t kMaxBlockCount = 0xFFFFFFFC;
constexpr uint64_t kLargeVolumeBytes = 0x20000000;

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass for a power of two.
bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Rounds down, and gives 0 for both 0 and 1. A 4096-byte block gives Log2(4) = 2.
uint32_t Log2(uint32_t n) {
  uint32_t log = 0;
  while ((n >> log) > 1) ++log;
  return log;
}

}  // namespace

// Only bits that the mask names and that differ from the present word can change. With word 0x06,
// options 0x02 and mask 0x04, bit 0x04 is changed and the word becomes 0x02. When there is a
// source, the flags are set on the source object, not on this one.
void Ext2fsProcessor::ApplyFormatOptions(const OperationParameters& parameters, Ext2fsProcessor* source) {
  const uint32_t changed = (parameters.FSOptions ^ featureWord_) & parameters.FSOptionsMask;
  const uint32_t applied = changed & kOptionBits;
  featureWord_ = (featureWord_ & ~applied) | (parameters.FSOptions & applied);
  if (source != nullptr) {
    if (changed & word::kFiletype) source->fileTypesChange_ = 1;
    if (changed & word::kDirIndex) source->directoryIndexChanges_ = 1;
  }
}

// The inode index counts from zero, hence the minus one. addressesPerBlock_ must be set before the
// call, since the indirect blocks depend on it: 1024 journal blocks take 1025 with 4096-byte
// blocks and 1029 with 1024-byte blocks. journalCreated_ later lets CalculateParameters enlarge
// this journal, which it never does to one taken over from a source.
void Ext2fsProcessor::AddNewJournal() {
  journalInodeIndex_ = kNewJournalInode - 1;
  journalSize_ = kNewJournalSize;
  journalBlocks_ = GetBlocksWithIndirects(kNewJournalSize);
  usedDataBlocks_ += journalBlocks_;
  journalCreated_ = true;
}

// Takes over the source's features, block and inode sizes, usage counts, label and journal, and
// settles where the copy may start. bytesPerInode is an output; 0 makes FitGroups use its default.
// An option that contradicts what a copy must keep ends in ResizeImpossible.
void Ext2fsProcessor::PlanFromSource(const OperationParameters& parameters, FSProcessor& sourceBase,
                                     uint32_t& bytesPerInode) {
  const uint32_t sourceKind = sourceBase.GetFSType();
  Ext2fsProcessor* source = dynamic_cast<Ext2fsProcessor*>(&sourceBase);
  // A source of kind 4 is accepted only when this processor is of kind 4 too. The cast is tested
  // as well, because the fields below are read straight from the source object.
  const bool known = sourceKind == Ext2fsProcessor::kKind || sourceKind == Ext3fsProcessor::kKind ||
                     (sourceKind == kExt4Kind && GetFSType() == kExt4Kind);
  if (!known || source == nullptr) throw ResizeImpossible(COMMON_LINE_TAG);

  featureWord_ = source->featureWord_ & kKeptFromSource;
  largeFiles_ = source->largeFiles_;
  if (largeFiles_ != 0) featureWord_ |= word::kLargeFile;
  ApplyFormatOptions(parameters, source);
  // This test comes after the options, so it catches an unwritten feature whether the source or an
  // option brought it in.
  if ((featureWord_ & kUnwrittenFeatures) != 0) throw ResizeImpossible(COMMON_LINE_TAG);

  // The block size is carried over in bytes, because the two sides may have different sector
  // sizes. Eight 512-byte sectors become one 4096-byte sector, while a 1024-byte block cannot be
  // laid on 4096-byte sectors and is refused.
  const uint32_t sourceBlockSize = source->sectorsPerBlock_ * source->sectorSize_;
  if (sourceBlockSize == 0 || sourceBlockSize % sectorSize_ != 0) throw ResizeImpossible(COMMON_LINE_TAG);
  sectorsPerBlock_ = sourceBlockSize / sectorSize_;
  // The option counts sectors of the target, and for a copy it may only repeat the block size the
  // source already has.
  if (parameters.BlockSize != 0 && parameters.BlockSize != sectorsPerBlock_) throw ResizeImpossible(COMMON_LINE_TAG);
  blockSize_ = sourceBlockSize;
  addressesPerBlock_ = blockSize_ / 4;

  auxiliaryWord_ = (auxiliaryWord_ & ~0x10u) | (source->auxiliaryWord_ & 0x10);
  inodeSize_ = source->inodeSize_;
  if (inodeSize_ == 0 || blockSize_ % inodeSize_ != 0) throw ResizeImpossible(COMMON_LINE_TAG);
  inodesPerBlock_ = blockSize_ / inodeSize_;
  if (parameters.BytesPerInode != 0) {
    bytesPerInode = parameters.BytesPerInode;
    inodeRatioGiven_ = 1;
  } else {
    // The block size cancels out of group bytes divided by group inodes, which leaves this
    // quotient. With 256-byte inodes, 32768 blocks per group and 512 table blocks it is 256 *
    // 32768 / 512 = 16384 bytes per inode. The product is formed in 64 bits so that it cannot
    // wrap.
    bytesPerInode = source->inodeTableBlocks_ == 0
                        ? 0
                        : static_cast<uint32_t>(static_cast<uint64_t>(source->inodeSize_) * source->blocksPerGroup_ /
                                                source->inodeTableBlocks_);
  }
  // The volume's own group size stays, as it would under the peer tools:
  // a group size of its own is the one its groups were made with. A single
  // group that spans just the volume (or its inodes) had its size from the
  // volume alone.
  keptBlocksPerGroup_ = keptInodeTableBlocks_ = 0;
  const uint32_t groupSize = source->blocksPerGroup_;
  // The min keeps the unsigned subtraction from wrapping if the first data block lies beyond the
  // block count.
  const uint64_t span = uint64_t{source->blockCount_} - std::min(source->blockCount_, source->firstDataBlock_);
  // This is the size CalculateParameters gives a lone group, so a group size equal to it says
  // nothing about a deliberate choice. A single group over blocks 1 to 4999 has a span of 4999,
  // rounded to 5000; a stored size of 5000 is not kept, but 8192 is.
  const uint64_t ownSpan = std::max<uint64_t>((span + 7) / 8 * 8, source->inodesPerGroup_);
  if (groupSize != 0 && groupSize % 8 == 0 && groupSize <= std::min<uint32_t>(8 * blockSize_, kMaxPerGroup) &&
      (source->groupCount_ > 1 || groupSize > ownSpan)) {
    keptBlocksPerGroup_ = groupSize;
    // A kept table size takes precedence over the ratio in FitGroups, so it is kept only when no
    // ratio was asked for.
    if (parameters.BytesPerInode == 0) keptInodeTableBlocks_ = source->inodeTableBlocks_;
  }

  // Without a drive the start is not final, so the plan gives up the most a later shift could
  // cost, one sector less than a block. CalculateParameters adds the same amount back to fsSize_
  // at the end.
  if (drive_ == nullptr) {
    if (fsSize_ < sectorsPerBlock_) throw FormatImpossible(COMMON_LINE_TAG);
    fsSize_ -= sectorsPerBlock_ - 1;
  } else {
    const DrivePlace from(source->Drive(), source->StartSector(), source->FileSystemSize());
    const DrivePlace to(drive_, start_, fsSize_);
    // When the places overlap, source and target blocks must begin at the same sector offset
    // within a block. Places that do not overlap need no such match, and bad blocks in the source
    // are then no obstacle here.
    if (to.Overlaps(from)) {
      if (source->badBlocks_ != 0) throw BadBlocks(COMMON_LINE_TAG);
      const uint32_t sourceOffset = static_cast<uint32_t>(source->StartSector() % sectorsPerBlock_);
      const uint32_t ownOffset = static_cast<uint32_t>(start_ % sectorsPerBlock_);
      if (sourceOffset != ownOffset) {
        if (parameters.DisableFitting != 0 || start_ == 0) throw ResizeImpossible(COMMON_LINE_TAG);
        // The start can only move forward. With 8 sectors per block, source offset 1 and own
        // offset 3, the shift is 1 + 8 - 3 = 6, and 3 + 6 leaves 1 again. The region loses the
        // same number of sectors, so its end stays in place.
        const uint32_t shift =
            sourceOffset > ownOffset ? sourceOffset - ownOffset : sourceOffset + sectorsPerBlock_ - ownOffset;
        if (placementSize_ <= shift) throw ResizeImpossible(COMMON_LINE_TAG);
        start_ += shift;
        placementSize_ -= shift;
        fsSize_ -= shift;
      }
    }
  }

  // Blocks the source reports as released still count as used in the plan; the base class reports
  // none.
  usedDataBlocks_ = source->usedDataBlocks_ + source->GetReleasedBlocks();
  lastReservedInode_ = source->lastReservedInode_;
  reservedInodeTableBlocks_ = source->reservedInodeTableBlocks_;
  hardLinks_ = source->hardLinks_;
  symLinks_ = source->symLinks_;
  blockDevices_ = source->blockDevices_;
  charDevices_ = source->charDevices_;
  sockets_ = source->sockets_;
  fifos_ = source->fifos_;
  files_ = source->files_;
  directories_ = source->directories_;
  usefulInformation_ = source->usefulInformation_;
  // More free inodes than inodes would make the next subtraction wrap to a huge count of used
  // ones.
  if (source->freeInodes_ > source->inodesCount_) throw ResizeImpossible(COMMON_LINE_TAG);
  plannedUsedInodes_ = source->inodesCount_ - source->freeInodes_;
  std::memcpy(label_, source->label_, sizeof label_);
  if (parameters.NewSerialNumber == 0) std::memcpy(volumeId_, source->volumeId_, sizeof volumeId_);

  const bool sourceJournal = sourceKind == Ext3fsProcessor::kKind;
  const bool ownJournal = GetFSType() == Ext3fsProcessor::kKind;
  // With a journal on both sides its blocks are already in the source's used count, so nothing is
  // added. If only the source has one, its blocks, indirect ones included, leave the count; if
  // only the target has one, a new journal is added. With none on either side the count stays.
  if (sourceJournal && ownJournal) {
    journalInodeIndex_ = source->journalInodeIndex_;
    journalSize_ = source->journalSize_;
    journalBlocks_ = source->journalBlocks_;
  } else if (sourceJournal) {
    if (usedDataBlocks_ < source->journalBlocks_) throw ResizeImpossible(COMMON_LINE_TAG);
    usedDataBlocks_ -= source->journalBlocks_;
  } else if (ownJournal) {
    AddNewJournal();
  }
}

// Sets the same fields as PlanFromSource, but from the defaults and the options, with the usage
// counts of an empty volume. No group size is kept, so CalculateParameters picks the largest one
// allowed.
void Ext2fsProcessor::PlanNewVolume(const OperationParameters& parameters, uint32_t& bytesPerInode) {
  keptBlocksPerGroup_ = keptInodeTableBlocks_ = 0;
  featureWord_ = GetDefaultFeatures();
  ApplyFormatOptions(parameters, nullptr);
  if ((featureWord_ & kUnwrittenFeatures) != 0) throw FormatImpossible(COMMON_LINE_TAG);

  const uint32_t sectorSize = sectorSize_;
  if (sectorSize == 0) throw FormatImpossible(COMMON_LINE_TAG);
  uint32_t perBlock = parameters.BlockSize;
  if (perBlock == 0) {
    // fsSize_ counts sectors, so the limit of 512 MiB is converted first. The divisions round up
    // to whole sectors: 4095 / 512 + 1 is 8 sectors, and 4095 / 4096 + 1 is 1.
    if (parameters.MinimizeSize == 0 && fsSize_ >= kLargeVolumeBytes / sectorSize) {
      perBlock = 4095 / sectorSize + 1;
    } else {
      perBlock = 1023 / sectorSize + 1;
      // The preferred size, in sectors, can only raise the 1024-byte default, and only to a power
      // of two within 4096 bytes. Any other value is ignored rather than refused.
      const uint32_t preferred = parameters.SmallVolumeBlockSize;
      if (preferred > perBlock && IsPowerOfTwo(preferred) && static_cast<uint64_t>(preferred) * sectorSize <= 4096)
        perBlock = preferred;
    }
  }
  // A block size given as an option has not been checked yet. The 64-bit product keeps a huge
  // sector count from wrapping into the accepted range of 1024 to 8192 bytes.
  const uint64_t blockBytes = static_cast<uint64_t>(perBlock) * sectorSize;
  if (!IsPowerOfTwo(blockBytes) || blockBytes < 1024 || blockBytes > 8192) throw FormatImpossible(COMMON_LINE_TAG);
  sectorsPerBlock_ = perBlock;
  blockSize_ = static_cast<uint32_t>(blockBytes);
  addressesPerBlock_ = blockSize_ / 4;

  inodeSize_ = GetFSType() == Ext3fsProcessor::kKind ? 256 : kMinInodeSize;
  inodesPerBlock_ = blockSize_ / inodeSize_;
  bytesPerInode = parameters.BytesPerInode;
  if (bytesPerInode != 0) inodeRatioGiven_ = 1;

  usedDataBlocks_ = 2;
  lastReservedInode_ = 10;
  directories_ = 2;
  // Enough table blocks to reach inode index 9, counted from zero: with 8 inodes per block 9 / 8 +
  // 1 = 2, with 16 it is 1.
  reservedInodeTableBlocks_ = 9 / inodesPerBlock_ + 1;
  plannedUsedInodes_ = 11;
  // This must follow the assignment of usedDataBlocks_ above, because AddNewJournal adds to that
  // count.
  if (GetFSType() == Ext3fsProcessor::kKind) AddNewJournal();
}

// Plans from the source or from defaults, fits the groups, then either enlarges a new journal or
// shrinks the volume, and last derives the totals. The totals must come last, since each call of
// FitGroups can change the group count, the block count and the table size.
void Ext2fsProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  uint32_t bytesPerInode = 0;
  // A plan without a drive for a copy keeps room for a start shift.
  const bool planningOnly = drive_ == nullptr && source != nullptr;
  if (source != nullptr)
    PlanFromSource(parameters, *source, bytesPerInode);
  else
    PlanNewVolume(parameters, bytesPerInode);
  // The shift turns blocks into 512-byte units, as inodes count them: 4096-byte blocks give 2 + 1
  // = 3, or 8 units per block.
  blockCountShift_ = Log2(blockSize_ / 1024) + 1;

  minimumInodeTableBlocks_ = (plannedUsedInodes_ - 1) / inodesPerBlock_ + 1;
  blockCount_ = static_cast<uint32_t>(std::min<uint64_t>(fsSize_ / sectorsPerBlock_, kMaxBlockCount));
  // With 1024-byte blocks the superblock lies in block 1, so the groups start there; with larger
  // blocks it lies inside block 0.
  firstDataBlock_ = blockSize_ == 1024 ? 1 : 0;
  if (blockCount_ <= firstDataBlock_) throw FormatImpossible(COMMON_LINE_TAG);
  // One bitmap block holds one bit per block of the group, so 4096-byte blocks allow at most
  // 32768, subject to the fixed cap.
  blocksPerGroup_ = keptBlocksPerGroup_ != 0 ? keptBlocksPerGroup_ : std::min<uint32_t>(8 * blockSize_, kMaxPerGroup);
  // Rounds up, so a partial last group counts: 100000 blocks from block 0 in groups of 32768 make
  // 99999 / 32768 + 1 = 4. The check above keeps the subtraction from wrapping.
  groupCount_ = (blockCount_ - firstDataBlock_ - 1) / blocksPerGroup_ + 1;
  if (!FitGroups(parameters, bytesPerInode)) throw ResizeImpossible(COMMON_LINE_TAG);

  if (parameters.MinimizeSize == 0) {
    // Only a newly created journal grows, and only out of free blocks. The wanted size is halved
    // until the extra blocks fit, and at the present size nothing changes. With 4096-byte blocks,
    // going from 1024 to 4096 journal blocks costs 4101 - 1025 = 3076 more.
    if (journalCreated_ && blockCount_ >= 32768) {
      uint32_t size = blockCount_ < 262144 ? 4096 : 8192;
      while (size > journalSize_ && GetBlocksWithIndirects(size) - journalBlocks_ > freeBlocks_) size /= 2;
      if (size > journalSize_) {
        const uint32_t grown = GetBlocksWithIndirects(size) - journalBlocks_;
        journalSize_ = size;
        journalBlocks_ += grown;
        freeBlocks_ -= grown;
        usedDataBlocks_ += grown;
      }
    }
  } else {
    // A first jump drops as many groups as the free blocks would fill: 70000 free blocks in groups
    // of 32768 drop two. It spares the loop below many single steps.
    const uint32_t spare = freeBlocks_ / blocksPerGroup_;
    if (spare > 0 && spare < groupCount_) {
      groupCount_ -= spare;
      blockCount_ = groupCount_ * blocksPerGroup_ + firstDataBlock_;
      if (!FitGroups(parameters, bytesPerInode))
        ThrowInternal(COMMON_LINE_TAG, "Internal error: DoCalculateParameters failed for new group count");
    }
    // Dropping a group also frees its bitmaps and table, which the first jump did not count, so
    // more groups may go, one at a time until the used data no longer fits.
    while (groupCount_ > 1) {
      const uint32_t groups = groupCount_;
      const uint32_t blocks = blockCount_;
      --groupCount_;
      blockCount_ = groupCount_ * blocksPerGroup_ + firstDataBlock_;
      if (FitGroups(parameters, bytesPerInode)) continue;
      // FitGroups leaves the failed try's table and descriptor sizes behind, so putting the two
      // counts back is not enough: it has to run again to bring the other fields in line with
      // them.
      groupCount_ = groups;
      blockCount_ = blocks;
      if (!FitGroups(parameters, bytesPerInode))
        ThrowInternal(COMMON_LINE_TAG, "Internal error: DoCalculateParameters failed after restore");
      break;
    }
    // What is still free is cut off, so a minimized volume ends with no free blocks.
    blockCount_ -= freeBlocks_;
    freeBlocks_ = 0;
  }

  inodesPerGroup_ = inodesPerBlock_ * inodeTableBlocks_;
  const uint64_t inodes = static_cast<uint64_t>(groupCount_) * inodesPerGroup_;
  if (inodes > 0xFFFFFFFFull) throw ResizeImpossible(COMMON_LINE_TAG);
  inodesCount_ = static_cast<uint32_t>(inodes);
  // The size comes down to whole blocks, and a plan without a drive gets back the sectors it set
  // aside for a shift.
  fsSize_ = static_cast<uint64_t>(blockCount_) * sectorsPerBlock_ + (planningOnly ? sectorsPerBlock_ - 1 : 0);
  if (fsSize_ > placementSize_ || plannedUsedInodes_ > inodesCount_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: ext2fs parameters are incorrectly calculated");
  freeInodes_ = inodesCount_ - plannedUsedInodes_;
  // A single group spans the volume, in whole bytes of its bitmap for the
  // same reason as the inodes; a kept group size stays.
  if (groupCount_ == 1 && keptBlocksPerGroup_ == 0)
    blocksPerGroup_ = std::max((blockCount_ - firstDataBlock_ + 7) / 8 * 8, inodesPerGroup_);
  // This comes after the planning, so a given label replaces the one copied from the source.
  if (parameters.LabelGiven != 0) TakeLabel(parameters.VolumeLabel);
}

// Looks for the largest inode tables that still leave room for the used data, shrinking them step
// by step. On success it has set the table size, the descriptor blocks and the free blocks, and
// may have dropped a short last group. On failure only the group and block counts return to their
// entry values.
bool Ext2fsProcessor::FitGroups(const OperationParameters& parameters, uint32_t bytesPerInode) {
  const uint32_t entryGroups = groupCount_;
  const uint32_t entryBlocks = blockCount_;
  const uint32_t most = kMaxPerGroup / inodesPerBlock_;
  // The ratio is never below one block per inode, whatever the options ask.
  const uint64_t ratio = bytesPerInode == 0 ? kDefaultBytesPerInode : std::max(bytesPerInode, blockSize_);
  const uint32_t perDescriptorBlock = blockSize_ / GetGroupDescriptorSize();
  // The smallest number of table blocks that holds a multiple of 8 inodes: 2 inodes per block need
  // steps of 4 blocks, and 8 or more need no rounding.
  const uint32_t tablesStep = inodesPerBlock_ >= 8 ? 1 : 8 / inodesPerBlock_;
  auto restore = [&] {
    groupCount_ = entryGroups;
    blockCount_ = entryBlocks;
  };
  uint64_t reduction = 0;
  for (;;) {
    const uint64_t span = groupCount_ == 1 ? blockCount_ - firstDataBlock_ : blocksPerGroup_;
    // A minimized volume asks for nothing beyond its used inodes, and a kept table size goes
    // before the ratio. Otherwise 256-byte inodes in a group of 32768 blocks at 8192 bytes per
    // inode want 256 * 32768 / 8192 = 1024 blocks.
    const uint64_t ratioNeed = parameters.MinimizeSize != 0 ? 0
                               : keptInodeTableBlocks_ != 0 ? keptInodeTableBlocks_
                                                            : inodeSize_ * span / ratio;
    const uint32_t forUsed = (minimumInodeTableBlocks_ - 1) / groupCount_ + 1;
    uint64_t tables = std::min<uint64_t>(std::max<uint64_t>(ratioNeed, forUsed), most);
    // The tables may not shrink below what the used inodes need, which is what ends the search.
    // The first test also covers the cap in `most`, and keeps the subtraction in the second from
    // wrapping.
    if (forUsed > tables || reduction > tables - forUsed) {
      restore();
      return false;
    }
    tables -= reduction;
    // The group's inodes fill whole bytes of its bitmap: e2fsck reads a
    // bitmap by whole bytes and wants every bit past them set.
    tables = (tables + tablesStep - 1) / tablesStep * tablesStep;
    inodeTableBlocks_ = static_cast<uint32_t>(tables);
    descriptorBlocks_ = (groupCount_ - 1) / perDescriptorBlock + 1;
    const uint64_t lastStart = static_cast<uint64_t>(blocksPerGroup_) * (groupCount_ - 1) + firstDataBlock_;
    // The last group must hold its head, two bitmaps, its table and at least one block more.
    if (GetGroupHeadBlocks(groupCount_ - 1) + lastStart + tables + 2 >= blockCount_) {
      if (groupCount_ == 1 || blockCount_ % blocksPerGroup_ == 0) {
        ++reduction;
      } else {
        // A last group too short for its own tables is given up with its blocks: of 98400 blocks
        // in groups of 32768 the fourth holds only 96, so 3 groups and 98304 blocks remain.
        --groupCount_;
        blockCount_ = groupCount_ * blocksPerGroup_ + firstDataBlock_;
      }
      continue;
    }
    const uint64_t needed = static_cast<uint64_t>(GetMetadataBlockCount()) + usedDataBlocks_;
    if (needed <= blockCount_) {
      freeBlocks_ = static_cast<uint32_t>(blockCount_ - needed);
      return true;
    }
    // The next try starts from the entry counts, so a last group dropped because of large tables
    // gets another chance with smaller ones.
    restore();
    // The shortage is shared among the groups, rounded up with the increment below: 1000 missing
    // blocks over 4 groups give 249 + 1 = 250 fewer table blocks in each.
    if (needed > entryBlocks) reduction += (needed - entryBlocks - 1) / entryGroups;
    ++reduction;
  }
}

// The check comes first because the 16-bit counter would otherwise wrap to a large free count.
void Ext2fsProcessor::TakeGroupFreeBlocks(uint32_t group, uint32_t count) {
  const uint16_t free = GetGroupFreeBlocks(group);
  if (free < count) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough free blocks in group");
  SetGroupFreeBlocks(group, static_cast<uint16_t>(free - count));
}

void Ext2fsProcessor::TakeGroupFreeInodes(uint32_t group, uint32_t count) {
  const uint16_t free = GetGroupFreeInodes(group);
  if (free < count) ThrowInternal(COMMON_LINE_TAG, "Internal error: not enough free inodes in group");
  SetGroupFreeInodes(group, static_cast<uint16_t>(free - count));
}

// Builds the descriptors anew and places the bitmaps and tables. The free counts of all groups
// must be set before the first allocation, because AllocateContiguous judges by them whether a
// group is still empty.
void Ext2fsProcessor::LayOutGroups() {
  descriptors_.Free();
  const uint64_t bytes = static_cast<uint64_t>(groupCount_) * kDescriptorSize;
  if (bytes > 0xFFFFFFFFull) ThrowNotEnoughMemory();
  AllocateAlignedBuffer(descriptors_, static_cast<uint32_t>(bytes), kDescriptorSize);
  std::memset(descriptors_.data, 0, static_cast<size_t>(bytes));
  for (uint32_t g = 0; g < groupCount_; ++g) {
    const uint64_t size =
        std::min<uint64_t>(uint64_t{blockCount_} - firstDataBlock_ - uint64_t{g} * blocksPerGroup_, blocksPerGroup_);
    SetGroupFreeBlocks(g, static_cast<uint16_t>(size - GetGroupHeadBlocks(g)));
    SetGroupFreeInodes(g, static_cast<uint16_t>(inodesPerGroup_));
  }
  // At least 1, as a step of 0 would never end the loop. With 1, each group gets its two bitmaps
  // and its table in a row after its head; with more, the same kind of block is gathered for the
  // whole set of groups.
  const uint32_t flex = std::max<uint32_t>(GetFlexGroupSize(), 1);
  for (uint32_t first = 0; first < groupCount_; first += flex) {
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + flex, groupCount_));
    uint32_t cursor = static_cast<uint32_t>(GroupStart(first));
    for (uint32_t g = first; g < limit; ++g) SetBlockBitmapBlock(g, AllocateContiguous(cursor, 1, limit));
    for (uint32_t g = first; g < limit; ++g) SetInodeBitmapBlock(g, AllocateContiguous(cursor, 1, limit));
    for (uint32_t g = first; g < limit; ++g)
      SetInodeTableBlock(g, AllocateContiguous(cursor, inodeTableBlocks_, limit));
  }
}

// Moves bitmaps and tables to where the source has them, provided the group geometry is the same
// and neither side may place them outside their group. It needs the descriptors from LayOutGroups.
// The free counts need no change, since a group holds as many metadata blocks as before, only
// elsewhere.
void Ext2fsProcessor::KeepGroupPlacesOf(const Ext2fsProcessor& source) {
  const uint32_t spread = word::kFlexBg | word::kMetaBg | word::k64Bit;
  if (source.blockSize_ != blockSize_ || source.blocksPerGroup_ != blocksPerGroup_ ||
      source.firstDataBlock_ != firstDataBlock_ || source.inodesPerGroup_ != inodesPerGroup_ ||
      source.inodeTableBlocks_ != inodeTableBlocks_ || source.inodeSize_ != inodeSize_ ||
      (source.featureWord_ & spread) != 0 || (featureWord_ & spread) != 0 ||
      source.GetGroupDescriptorSize() != GetGroupDescriptorSize())
    return;
  const uint32_t shared = std::min(source.groupCount_, groupCount_);
  for (uint32_t g = 0; g < shared; ++g) {
    // The limits are those of this volume: its group head may be longer than the source's, or its
    // last group shorter, and a place that falls outside cannot be kept.
    const uint64_t from = GroupStart(g) + GetGroupHeadBlocks(g);
    const uint64_t end = GroupStart(g) + GroupBlocks(g);
    const uint64_t blockBitmap = source.GetBlockBitmapBlock(g), inodeBitmap = source.GetInodeBitmapBlock(g);
    const uint64_t table = source.GetInodeTableBlock(g);
    auto inside = [&](uint64_t first, uint64_t count) { return first >= from && first + count <= end; };
    const bool apart = blockBitmap != inodeBitmap && (blockBitmap < table || blockBitmap >= table + inodeTableBlocks_) &&
                       (inodeBitmap < table || inodeBitmap >= table + inodeTableBlocks_);
    // The three places are taken together or not at all; a group that fails keeps the ones it
    // already has.
    if (!apart || !inside(blockBitmap, 1) || !inside(inodeBitmap, 1) || !inside(table, inodeTableBlocks_)) continue;
    SetBlockBitmapBlock(g, static_cast<uint32_t>(blockBitmap));
    SetInodeBitmapBlock(g, static_cast<uint32_t>(inodeBitmap));
    SetInodeTableBlock(g, static_cast<uint32_t>(table));
  }
}

// Takes `count` adjoining blocks at or after the cursor, returns the first and leaves the cursor
// behind the last. `limit` is the first group the run may not enter, 0 meaning no such bound. Only
// free counts are consulted, not a bitmap, so callers must go forward with the cursor.
uint32_t Ext2fsProcessor::AllocateContiguous(uint32_t& cursor, uint32_t count, uint32_t limit) {
  if (cursor >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: out of range");
  if (count == 0) return cursor;
  if (limit == 0) limit = groupCount_;
  cursor = std::max(cursor, firstDataBlock_);
  uint32_t group = (cursor - firstDataBlock_) / blocksPerGroup_;
  cursor = static_cast<uint32_t>(std::max<uint64_t>(cursor, GroupStart(group) + GetGroupHeadBlocks(group)));
  uint64_t end = 0;
  for (;;) {
    end = uint64_t{cursor} + count;
    if (end > blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: allocation failed");
    const uint32_t last = static_cast<uint32_t>((end - 1 - firstDataBlock_) / blocksPerGroup_);
    if (last >= limit) ThrowInternal(COMMON_LINE_TAG, "Internal error: allocation failed due to group limitation");
    uint32_t busy = last + 1;
    // A run may continue into a group only if that group is wholly free. One with a head, or a
    // short last one, never matches the full size and so stops the run.
    for (uint32_t h = group + 1; h <= last; ++h)
      if (GetGroupFreeBlocks(h) != blocksPerGroup_) {
        busy = h;
        break;
      }
    if (busy > last) break;
    // The run cannot cross a group that holds anything: start again just
    // after that group's head, where its free blocks must begin.
    group = busy;
    cursor = static_cast<uint32_t>(GroupStart(group) + GetGroupHeadBlocks(group));
    if (uint64_t{GetGroupFreeBlocks(group)} + GetGroupHeadBlocks(group) != GroupBlocks(group))
      ThrowInternal(COMMON_LINE_TAG, "Internal error: allcation attempt on non-empty group");
  }
  const uint32_t first = cursor;
  // The run is charged to each group it touches: blocks 65000 to 65999 with groups of 32768 from
  // block 0 take 536 from group 1 and 464 from group 2.
  for (uint64_t at = first; at < end;) {
    const uint32_t g = static_cast<uint32_t>((at - firstDataBlock_) / blocksPerGroup_);
    const uint64_t groupEnd = std::min<uint64_t>(GroupStart(g) + blocksPerGroup_, blockCount_);
    const uint64_t until = std::min(groupEnd, end);
    TakeGroupFreeBlocks(g, static_cast<uint32_t>(until - at));
    at = until;
  }
  cursor = static_cast<uint32_t>(end);
  return first;
}

// Fills the list with free blocks from the cursor on, which need not adjoin, so it suits data
// rather than tables. With a count of 0 it leaves the list alone; the early return also protects
// the read of the last entry at the end.
void Ext2fsProcessor::AllocateBlocks(uint32_t& cursor, uint32_t* list, uint32_t count) {
  if (cursor >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid start position");
  cursor = std::max(cursor, firstDataBlock_);
  if (count == 0) return;
  Buffer bitmap;
  AllocateAlignedBuffer(bitmap, blockSize_, 4);
  uint32_t taken = 0;
  uint32_t group = (cursor - firstDataBlock_) / blocksPerGroup_;
  // Only the first group is searched from the cursor; the loop sets this back to 0 for the later
  // ones.
  uint32_t from = static_cast<uint32_t>(cursor - GroupStart(group));
  for (; group < groupCount_ && taken < count; ++group, from = 0) {
    BuildGroupBlockBitmap(group, bitmap.data);
    const uint32_t size = GroupBlocks(group);
    const uint64_t start = GroupStart(group);
    for (uint32_t bit = from; bit < size && taken < count; ++bit) {
      // Bits run from the lowest up, so block 10 of a group is bit 2 of byte 1. Taken bits are not
      // set in this buffer; the scan only moves forward, so no block is handed out twice in one
      // call.
      if ((bitmap.data[bit / 8] >> (bit % 8)) & 1) continue;
      list[taken++] = static_cast<uint32_t>(start + bit);
      TakeGroupFreeBlocks(group, 1);
    }
  }
  if (taken < count) ThrowInternal(COMMON_LINE_TAG, "Internal error: unable to allocate blocks");
  cursor = list[count - 1] + 1;
}

}  // namespace resizer
