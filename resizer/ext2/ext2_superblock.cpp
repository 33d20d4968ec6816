// Recognition of a volume from its primary superblock, the group descriptor
// table, the label in place, and the exchange with the partition-information
// record.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

constexpr uint32_t kCreatorLinux = 0;
// Offsets in the record's PrivatePart: 8 bytes at 0, 4 bytes at 8 and a single byte at 12, so a
// wider field would run into its neighbour.
constexpr uint32_t kPrivateUsedData = 0;
constexpr uint32_t kPrivateJournalBlocks = 8;
constexpr uint32_t kPrivateLargeFiles = 12;

uint32_t Alignment(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize, 4); }

}  // namespace

// Rebuilds the word from zero, so bits of an earlier superblock do not linger. An incompat word of
// 0x12 (file type and meta_bg) gives 0x4 | 0x80 = 0x84. The journal and recovery bits have no
// counterpart here and are asked for separately.
void Ext2fsProcessor::UpdateFeatureWord() {
  const uint32_t compat = SbWord(sb::kFeatureCompat);
  const uint32_t incompat = SbWord(sb::kFeatureIncompat);
  const uint32_t roCompat = SbWord(sb::kFeatureRoCompat);
  uint32_t w = 0;
  if (incompat & feature::kIncompatFiletype) w |= word::kFiletype;
  if (incompat & feature::kIncompatMetaBg) w |= word::kMetaBg;
  if (roCompat & feature::kRoCompatSparseSuper) w |= word::kSparseSuper;
  if (roCompat & feature::kRoCompatLargeFile) w |= word::kLargeFile;
  if (compat & feature::kCompatExtAttr) w |= word::kExtAttr;
  if (compat & feature::kCompatDirPrealloc) w |= word::kDirPrealloc;
  if (compat & feature::kCompatDirIndex) w |= word::kDirIndex;
  if (compat & feature::kCompatResizeInode) w |= word::kResizeInode;
  featureWord_ = w;
}

// Needs sectorSize_ and fsSize_ set beforehand; fsSize_ serves as the bound for this first read
// and is then replaced by the size the superblock states.
void Ext2fsProcessor::ReadSuperblock() {
  const uint32_t sectorSize = sectorSize_;
  if (sectorSize == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  // Rounds the first 2048 bytes, boot block plus superblock, up to whole sectors: 4 sectors of 512
  // bytes, or 1 of 4096.
  const uint32_t headSectors = 2047 / sectorSize + 1;
  if (fsSize_ < headSectors) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer head;
  AllocateAlignedBuffer(head, headSectors * sectorSize, Alignment(sectorSize));
  ReadSectors(0, headSectors, head.data);
  bootBlock_.assign(head.data, head.data + kBootBlockSize);
  superblock_.assign(head.data + kSuperblockOffset, head.data + kSuperblockOffset + kSuperblockSize);
  superblockGroup_ = 0;
  ParseSuperblock();
}

// Derives the whole geometry from superblock_, each check guarding the arithmetic after it, so the
// order matters. A throw leaves the fields partly updated; AdoptBackupSuperblock recovers by
// restoring the old bytes and parsing again.
void Ext2fsProcessor::ParseSuperblock() {
  const uint32_t sectorSize = sectorSize_;
  if (SbHalf(sb::kMagic) != kSuperMagic) throw InvalidFileSystem(COMMON_LINE_TAG);
  UpdateFeatureWord();
  CheckFeatures();
  // Has to precede the shift below: the exponent is a raw 32-bit disk value, and shifting by 32 or
  // more is undefined.
  if (HasUnsupportedBlockSize()) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t logBlockSize = SbWord(sb::kLogBlockSize);
  blockSize_ = 1024u << logBlockSize;
  // Blocks are read as whole sectors, so 1024-byte blocks on 4096-byte sectors are refused.
  if (blockSize_ % sectorSize != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  sectorsPerBlock_ = blockSize_ / sectorSize;
  addressesPerBlock_ = blockSize_ / 4;

  const uint32_t blocks = SbWord(sb::kBlocksCount);
  if (blocks == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockCount_ = blocks;
  const uint64_t placement = placementSize_;
  // In sectors, widened before multiplying: 1,000,000 blocks of 4096 bytes on 512-byte sectors
  // give 8,000,000.
  fsSize_ = static_cast<uint64_t>(blocks) * sectorsPerBlock_;

  const uint32_t revision = SbWord(sb::kRevLevel);
  if (revision >= 1) {
    const uint32_t firstIno = SbWord(sb::kFirstIno);
    if (firstIno < 11) throw InvalidFileSystem(COMMON_LINE_TAG);
    lastReservedInode_ = firstIno - 1;
  } else {
    lastReservedInode_ = 10;
  }
  blocksPerGroup_ = SbWord(sb::kBlocksPerGroup);
  inodesPerGroup_ = SbWord(sb::kInodesPerGroup);
  // The group count further down divides by blocksPerGroup_, so its value is checked first.
  if (IsBlocksPerGroupInvalid() || IsInodesPerGroupInvalid()) throw InvalidFileSystem(COMMON_LINE_TAG);
  inodeSize_ = revision >= 1 ? SbHalf(sb::kInodeSize) : kMinInodeSize;
  // The minimum is tested first so that a size of zero never becomes the divisor. An inode must
  // not straddle two blocks.
  if (inodeSize_ < kMinInodeSize || blockSize_ % inodeSize_ != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  inodesPerBlock_ = blockSize_ / inodeSize_;
  // The inode table has to fill whole blocks: with 4096-byte blocks and 256-byte inodes there are
  // 16 per block, and 8192 inodes take 512 blocks.
  if (inodesPerGroup_ % inodesPerBlock_ != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  inodeTableBlocks_ = inodesPerGroup_ / inodesPerBlock_;
  if (inodeTableBlocks_ == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  // Shift from blocks to the 512-byte units of an inode's block count: a log size of 2 gives 3,
  // and 4096 = 512 << 3.
  blockCountShift_ = logBlockSize + 1;
  firstDataBlock_ = SbWord(sb::kFirstDataBlock);
  // Keeps the subtraction in the next line from wrapping below zero.
  if (firstDataBlock_ >= blocks) throw InvalidFileSystem(COMMON_LINE_TAG);
  // Rounds up, as the last group may be short: with first block 1 and 8192 per group, 8193 blocks
  // make one group and 8194 make two.
  groupCount_ = (blocks - 1 - firstDataBlock_) / blocksPerGroup_ + 1;
  inodesCount_ = SbWord(sb::kInodesCount);
  // The product is taken in 64 bits so that an overflowing one cannot match the count by wrapping.
  if (static_cast<uint64_t>(inodesPerGroup_) * groupCount_ != inodesCount_ || inodesCount_ <= lastReservedInode_)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t perBlock = blockSize_ / kDescriptorSize;
  descriptorBlocks_ = (groupCount_ - 1) / perBlock + 1;
  // With meta_bg only the first firstMetaBg descriptor blocks follow the superblock. The number
  // may be 0, which is why other places take at least 1.
  if (featureWord_ & word::kMetaBg) {
    const uint32_t firstMetaBg = SbWord(sb::kFirstMetaBg);
    if (firstMetaBg > descriptorBlocks_) throw InvalidFileSystem(COMMON_LINE_TAG);
    descriptorBlocks_ = firstMetaBg;
  }
  // The 3 stands for the superblock and the two bitmaps. Together with the descriptors and the
  // inode table they must leave room both in a full group and in a volume smaller than one.
  const uint64_t smallest = static_cast<uint64_t>(std::max<uint32_t>(descriptorBlocks_, 1)) + inodeTableBlocks_ + 3;
  if (smallest >= blocksPerGroup_ || smallest >= blocks - firstDataBlock_) throw InvalidFileSystem(COMMON_LINE_TAG);

  journalInodeIndex_ = kNoJournal;
  if (HasJournalFeature()) {
    const uint32_t number = SbWord(sb::kJournalInum);
    // Inode 8 is reserved yet accepted as the journal; any other journal must be an existing inode
    // beyond the reserved range.
    if (number == 0 || (number != kNewJournalInode && (number <= lastReservedInode_ || number > inodesCount_)))
      throw InvalidFileSystem(COMMON_LINE_TAG);
    journalInodeIndex_ = number - 1;
  } else if (HasRecoverFeature()) {
    // Recovery is flagged but there is no journal to replay it from.
    throw InvalidFileSystem(COMMON_LINE_TAG);
  }

  // Raised only after the structure has proved consistent, so the caller learns of a size mismatch
  // on a recognised volume rather than of an unknown one.
  if (fsSize_ > placement) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  // With 1024-byte blocks the boot block takes block 0 and group 0 starts at block 1; larger
  // blocks hold both boot block and superblock in block 0.
  const uint32_t expectedFirst = blockSize_ == 1024 ? 1 : 0;
  if (firstDataBlock_ != expectedFirst || SbWord(sb::kLogFragSize) != logBlockSize ||
      SbWord(sb::kFragsPerGroup) != blocksPerGroup_ || revision > 1 || SbWord(sb::kCreatorOs) != kCreatorLinux)
    throw ErrorInSuperblock(COMMON_LINE_TAG, UnsupportedFSVersion::kCode);

  // Blocks of the first inode table that hold reserved inodes. With 10 reserved, 8 inodes per
  // block give 9 / 8 + 1 = 2 blocks, and 16 per block give 1.
  reservedInodeTableBlocks_ = (lastReservedInode_ - 1) / inodesPerBlock_ + 1;
  if (SbWord(sb::kRBlocksCount) >= blocks) throw InvalidFileSystem(COMMON_LINE_TAG);
  // The free counts here are a hint that a cut or a crash leaves stale, as
  // e2fsck and the kernel treat them: the group descriptors' counts replace
  // them when the descriptors are read, and a full read counts the bitmaps.
  freeInodes_ = std::min(SbWord(sb::kFreeInodesCount), inodesCount_ - lastReservedInode_);
  // The inner minimum keeps the subtraction from wrapping when the metadata count exceeds the
  // volume.
  freeBlocks_ = std::min<uint64_t>(SbWord(sb::kFreeBlocksCount), blocks - std::min(blocks, GetMetadataBlockCount()));

  LoadLabel(superblock_.data());
  std::memcpy(volumeId_, superblock_.data() + sb::kUuid, sizeof volumeId_);
  UpdateUsedDataBlocks();
}

// Fills descriptors_ with one contiguous array indexed by group, whichever layout the disk uses.
// It relies on the geometry from ParseSuperblock and on superblockGroup_ to pick which copy of the
// table to read.
void Ext2fsProcessor::ReadGroupDescriptors() {
  const uint32_t perBlock = blockSize_ / kDescriptorSize;
  descriptors_.Free();
  // Keeps the byte count passed to the allocation within 32 bits.
  if (groupCount_ > 0xFFFFFFFFu / kDescriptorSize) ThrowNotEnoughMemory();
  AllocateAlignedBuffer(descriptors_, groupCount_ * kDescriptorSize, kDescriptorSize);
  std::memset(descriptors_.data, 0, static_cast<size_t>(groupCount_) * kDescriptorSize);
  // At least one block even when descriptorBlocks_ is 0, because the loop below reuses the buffer.
  // In that case the block read here is not copied.
  const uint32_t classic = std::max<uint32_t>(descriptorBlocks_, 1);
  Buffer blocks;
  AllocateAlignedBuffer(blocks, classic * blockSize_, Alignment(sectorSize_));
  ReadBlocks(static_cast<uint32_t>(GroupStart(superblockGroup_) + 1), classic, blocks.data);
  const uint64_t inClassic = std::min<uint64_t>(groupCount_, static_cast<uint64_t>(perBlock) * descriptorBlocks_);
  std::memcpy(descriptors_.data, blocks.data, static_cast<size_t>(inClassic) * kDescriptorSize);
  // Under meta_bg each further run of perBlock groups keeps its descriptors in the run's first
  // group, behind the superblock copy if there is one. With 128 per block and 2 classic blocks the
  // reads start at groups 256, 384 and so on. In the classic layout the start already reaches
  // groupCount_ and nothing is read.
  for (uint64_t g = static_cast<uint64_t>(perBlock) * descriptorBlocks_; g < groupCount_; g += perBlock) {
    const uint32_t group = static_cast<uint32_t>(g);
    ReadBlocks(static_cast<uint32_t>(GroupStart(group) + HasSuperblockCopy(group)), 1, blocks.data);
    const uint32_t n = std::min<uint32_t>(perBlock, groupCount_ - group);
    std::memcpy(descriptors_.data + static_cast<size_t>(group) * kDescriptorSize, blocks.data,
                static_cast<size_t>(n) * kDescriptorSize);
  }
}

// The superblock must have been parsed. If the copy cannot be used either, the original exception
// goes on to the caller.
void Ext2fsProcessor::LoadGroupDescriptors() {
  ReadGroupDescriptors();
  try {
    ValidateGroupDescriptors();
  } catch (const CorruptGroupDescriptor&) {
    // What e2fsck does with a descriptor table that does not fit its
    // superblock: a cut inside a resize leaves the primary pair half
    // rewritten while the copy in group 1 is whole.
    if (!AdoptBackupSuperblock()) throw;
  }
  SumGroupCounts();
}

// On success the superblock, geometry and descriptors all come from group 1, and superblockGroup_
// stays 1 to tell later steps so. On failure the primary's state is put back and false is
// returned.
bool Ext2fsProcessor::AdoptBackupSuperblock() {
  // Tried only from the primary, so it cannot repeat itself, and only in the classic layout with a
  // second group to hold the copy.
  if (superblockGroup_ != 0 || (featureWord_ & word::kMetaBg) != 0 || groupCount_ < 2) return false;
  const std::vector<uint8_t> primary = superblock_;
  // Saved now, like home below, because ParseSuperblock overwrites these fields with the copy's
  // values.
  const uint32_t blockSize = blockSize_, perGroup = blocksPerGroup_, first = firstDataBlock_;
  const uint64_t home = GroupStart(1);
  try {
    Buffer block;
    AllocateAlignedBuffer(block, blockSize_, Alignment(sectorSize_));
    ReadSectors(home * sectorsPerBlock_, sectorsPerBlock_, block.data);
    // A copy begins at the very start of its block, unlike the primary, which lies 1024 bytes into
    // the volume.
    superblock_.assign(block.data, block.data + kSuperblockSize);
    superblockGroup_ = 1;
    ParseSuperblock();
    // The copy is where the primary's geometry puts it, and needs no log
    // replayed over the primary's blocks.
    if (blockSize_ != blockSize || blocksPerGroup_ != perGroup || firstDataBlock_ != first || groupCount_ < 2 ||
        HasRecoverFeature() || (featureWord_ & word::kMetaBg) != 0)
      throw CorruptGroupDescriptor(COMMON_LINE_TAG);
    ReadGroupDescriptors();
    ValidateGroupDescriptors();
    return true;
  } catch (const Common::Error&) {
    // The order matters: parsing uses the restored bytes, and reading the descriptors uses the
    // geometry and group number they yield.
    superblock_ = primary;
    superblockGroup_ = 0;
    ParseSuperblock();
    ReadGroupDescriptors();
    return false;
  }
}

// Limits each group's count to the group's size before adding, so one damaged descriptor cannot
// inflate the total: a claim of 60000 free in a group of 8192 counts as 8192. The sums are then
// capped by what the volume can hold besides metadata and reserved inodes.
void Ext2fsProcessor::SumGroupCounts() {
  uint64_t blocks = 0, inodes = 0;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    blocks += std::min<uint32_t>(GetGroupFreeBlocks(g), GroupBlocks(g));
    inodes += std::min<uint32_t>(GetGroupFreeInodes(g), inodesPerGroup_);
  }
  freeBlocks_ = static_cast<uint32_t>(std::min<uint64_t>(blocks, blockCount_ - std::min(blockCount_, GetMetadataBlockCount())));
  freeInodes_ = static_cast<uint32_t>(std::min<uint64_t>(inodes, inodesCount_ - lastReservedInode_));
  UpdateUsedDataBlocks();
}

void Ext2fsProcessor::LoadLabel(const uint8_t* superblock) {
  const char* name = reinterpret_cast<const char*>(superblock + sb::kVolumeName);
  // The length is bounded because a 16-byte name fills the field without a terminator.
  LabelFromUtf8(label_, name, static_cast<uint32_t>(strnlen(name, sb::kVolumeNameSize)));
}

// Copies as many units as label_ holds, so the caller's array must be at least that long; the last
// unit is then forced to zero.
void Ext2fsProcessor::TakeLabel(const char16_t* label) {
  std::memcpy(label_, label, sizeof label_);
  label_[PartitionInformation::kLabelUnits - 1] = 0;
  // The superblock keeps 16 bytes of it; the partition information reports
  // what a later read of the volume will find.
  char field[sb::kVolumeNameSize];
  LabelToUtf8(field, label_, sb::kVolumeNameSize);
  LabelFromUtf8(label_, field, static_cast<uint32_t>(strnlen(field, sb::kVolumeNameSize)));
}

// Rewrites only the primary superblock; the copies in other groups are not touched. Without a
// given label it does nothing.
void Ext2fsProcessor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven == 0) return;
  // A new label in a primary superblock whose descriptors do not fit it
  // would pair the two; the volume is read from its copy until a resize
  // writes every head again.
  if (superblockGroup_ != 0) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  // Both calls come before any change, so a descriptor table that fails its check throws with the
  // label and the disk as they were.
  ReadGroupDescriptors();
  ValidateGroupDescriptors();
  ResetCancelFlag();
  TakeLabel(parameters.VolumeLabel);
  LabelToUtf8(reinterpret_cast<char*>(superblock_.data() + sb::kVolumeName), label_, sb::kVolumeNameSize);
  // The sectors covering bytes 1024 to 2047: with 512-byte sectors first is 2 and count 2, with
  // 4096-byte sectors they are 0 and 1.
  const uint32_t first = kSuperblockOffset / sectorSize_;
  const uint32_t count = 2047 / sectorSize_ + 1 - first;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, count * sectorSize_, Alignment(sectorSize_));
  // When the sectors hold more than the superblock, as one of 4096 bytes does, their other
  // contents, such as the boot block, must be read first or the write would destroy them.
  if (count * sectorSize_ > kSuperblockSize) ReadSectors(first, count, buffer.data);
  std::memcpy(buffer.data + kSuperblockOffset % sectorSize_, superblock_.data(), kSuperblockSize);
  WriteSectors(first, count, buffer.data);
}

void Ext2fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.FSOptions = featureWord_;
  record.InodeSize = inodeSize_;
  record.InodeCount = inodesCount_;
  // Group size in bytes over inodes per group, by way of the table size: 256 x 32768 / 512 =
  // 16384. The zero test covers an object whose geometry has not been set.
  record.BytesPerInode =
      inodeTableBlocks_ == 0 ? 0
                             : static_cast<uint32_t>(static_cast<uint64_t>(inodeSize_) * blocksPerGroup_ / inodeTableBlocks_);
  record.FreeInodeCount = freeInodes_;
  record.HardLinkCount = hardLinks_;
  record.SymLinkCount = symLinks_;
  record.BlockDeviceCount = blockDevices_;
  record.CharDeviceCount = charDevices_;
  record.SocketCount = sockets_;
  record.FifoCount = fifos_;
  record.JournalSize = journalSize_;
  // Handed over in sectors; SetPartitionInformation divides by the sectors per block to get the
  // block number back.
  record.SafeShrinkSize = static_cast<uint64_t>(highestUsedBlock_) * sectorsPerBlock_;
  Common::PutLE64(record.PrivatePart + kPrivateUsedData, usedDataBlocks_);
  Common::PutLE32(record.PrivatePart + kPrivateJournalBlocks, journalBlocks_);
  record.PrivatePart[kPrivateLargeFiles] = largeFiles_;
}

// Restores from the record what reporting needs, without reading the disk. Values such as
// groupCount_ are not set here, so work on groups still needs the superblock parsed.
void Ext2fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  featureWord_ = record.FSOptions;
  inodeSize_ = record.InodeSize;
  inodesCount_ = static_cast<uint32_t>(record.InodeCount);
  freeInodes_ = static_cast<uint32_t>(record.FreeInodeCount);
  hardLinks_ = static_cast<uint32_t>(record.HardLinkCount);
  symLinks_ = static_cast<uint32_t>(record.SymLinkCount);
  blockDevices_ = static_cast<uint32_t>(record.BlockDeviceCount);
  charDevices_ = static_cast<uint32_t>(record.CharDeviceCount);
  sockets_ = static_cast<uint32_t>(record.SocketCount);
  fifos_ = static_cast<uint32_t>(record.FifoCount);
  journalSize_ = static_cast<uint32_t>(record.JournalSize);
  usedDataBlocks_ = static_cast<uint32_t>(Common::GetLE64(record.PrivatePart + kPrivateUsedData));
  journalBlocks_ = Common::GetLE32(record.PrivatePart + kPrivateJournalBlocks);
  largeFiles_ = record.PrivatePart[kPrivateLargeFiles];
  blockSize_ = sectorsPerBlock_ * sectorSize_;
  addressesPerBlock_ = blockSize_ / 4;
  inodesPerBlock_ = inodeSize_ == 0 ? 0 : blockSize_ / inodeSize_;
  highestUsedBlock_ = sectorsPerBlock_ == 0 ? 0 : static_cast<uint32_t>(record.SafeShrinkSize / sectorsPerBlock_);
  // Bytes per inode come back as inode size x these two / the second.
  blocksPerGroup_ = record.BytesPerInode;
  inodeTableBlocks_ = inodeSize_;
}

// Treats no feature set as foreign, so a region with the magic is not ruled out here.
bool Ext2fsProcessor::Glance(const GlanceRegion& region) noexcept {
  return GlanceWithFeatures(region, [](uint32_t, uint32_t, uint32_t) { return false; });
}

// True means the region cannot hold this file system; false means only that it was not ruled out.
// The predicate receives the compat, incompat and read-only compat words in that order.
bool Ext2fsProcessor::GlanceWithFeatures(const GlanceRegion& region,
                                         bool (*foreign)(uint32_t, uint32_t, uint32_t)) noexcept {
  const uint32_t sectorSize = region.SectorSize();
  if (sectorSize == 0) return true;
  const uint32_t headSectors = 2047 / sectorSize + 1;
  // Too small to contain a whole superblock.
  if (region.Sectors() < headSectors) return true;
  try {
    GlanceBuffer head(headSectors * sectorSize, Alignment(sectorSize));
    const uint8_t* const bytes = region.Peek(0, headSectors, head);
    // Data that could not be had proves nothing, so the region stays a candidate.
    if (bytes == nullptr) return false;
    const uint8_t* const s = bytes + kSuperblockOffset;
    if (Common::GetLE16(s + sb::kMagic) != kSuperMagic) return true;
    // The feature rule is the first refusal after the magic.
    return foreign(Common::GetLE32(s + sb::kFeatureCompat), Common::GetLE32(s + sb::kFeatureIncompat),
                   Common::GetLE32(s + sb::kFeatureRoCompat));
  } catch (...) {
    // An exception must not leave a noexcept function, since that would end the program; it counts
    // as undecided too.
    return false;
  }
}

// The same test with this class's own feature rule, so a volume with the magic can still be turned
// away.
bool Ext2fsProcessor::OwnGlance(const GlanceRegion& region) noexcept {
  return GlanceWithFeatures(region, &ForeignFeatures);
}

bool Ext2fsProcessor::RulesOut() noexcept { return OwnGlance(Region()); }

}  // namespace resizer
