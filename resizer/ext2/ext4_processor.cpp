/*
 * Reads an ext4 volume's superblock and group descriptors, checks them, and builds a bitmap of the
 * blocks in use. ReadSuperblock fixes the geometry first, because LoadGroups, BuildUsedBitmap and
 * their helpers compute with its block size, group count, descriptor size and checksum seed.
 * LoadGroups then fills groups_, from which BuildUsedBitmap marks used_ and counts the free
 * blocks. A processor set from a saved record starts without groups, so EnsureUsedBitmap runs the
 * whole read when the bitmap is first wanted. Damage and unsupported layouts are reported by
 * throwing.
 */
#include "resizer/ext2/ext4_processor.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_registration.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

namespace {

using Common::GetLE16;
using Common::GetLE32;

constexpr uint32_t kSuperblockAt = 1024;
constexpr uint32_t kSuperblockBytes = 1024;
constexpr uint16_t kMagic = 0xEF53;

// Superblock fields.
constexpr uint32_t kInodesCount = 0x00, kBlocksLo = 0x04, kFreeInodes = 0x10, kFirstDataBlock = 0x14,
                   kLogBlockSize = 0x18, kLogClusterSize = 0x1C, kBlocksPerGroup = 0x20, kClustersPerGroup = 0x24,
                   kInodesPerGroup = 0x28, kMagicAt = 0x38, kRevision = 0x4C, kFirstInode = 0x54, kInodeSize = 0x58,
                   kCompat = 0x5C, kIncompat = 0x60, kRoCompat = 0x64, kUuid = 0x68, kVolumeName = 0x78,
                   kReservedGdtBlocks = 0xCE, kDescriptorSizeAt = 0xFE, kFirstMetaBg = 0x104, kBlocksHi = 0x150,
                   kBackupGroups = 0x24C, kChecksumType = 0x175, kChecksumSeedAt = 0x270, kChecksumAt = 0x3FC;

// Features.
constexpr uint32_t kCompatSparseSuper2 = 0x200;
constexpr uint32_t kIncompatRecover = 0x4, kIncompatJournalDevice = 0x8, kIncompatMetaBg = 0x10,
                   kIncompat64Bit = 0x80, kIncompatCsumSeed = 0x2000;
// Every incompatible feature whose blocks the group bitmaps still describe:
// file type, recovery, meta_bg, extents, 64bit, mmp, flex_bg, ea_inode,
// dirdata, csum_seed, largedir, inline_data, encrypt, casefold.
constexpr uint32_t kKnownIncompat = 0x2 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 |
                                    0x4000 | 0x8000 | 0x10000 | 0x20000;
constexpr uint32_t kRoCompatSparseSuper = 0x1, kRoCompatBigalloc = 0x200, kRoCompatMetadataCsum = 0x400;
constexpr uint8_t kCrc32cType = 1;

// Descriptor fields and flags.
constexpr uint32_t kDescBlockBitmap = 0x00, kDescInodeBitmap = 0x04, kDescInodeTable = 0x08, kDescFreeInodes = 0x0E,
                   kDescDirectories = 0x10, kDescFlags = 0x12, kDescBitmapCsumLo = 0x18, kDescChecksum = 0x1E,
                   kDescBlockBitmapHi = 0x20, kDescInodeBitmapHi = 0x24, kDescInodeTableHi = 0x28,
                   kDescFreeInodesHi = 0x2E, kDescDirectoriesHi = 0x30, kDescBitmapCsumHi = 0x38;
constexpr uint16_t kBlockUninit = 0x2;

// Tells a volume that is ext4 but uses something not handled here from one that is malformed or of
// another kind, which gets InvalidFileSystem instead.
[[noreturn]] void ThrowUnsupported(uint64_t tag) { throw ErrorInSuperblock(tag, UnsupportedFSVersion::kCode); }

// An ext4 feature beyond what the ext2 and ext3 processors take (file
// type, recovery, meta_bg; sparse super, large files, btree): one kind a
// volume, and an old volume with an odd compatible bit stays no kind.
bool HasExt4Feature(uint32_t incompat, uint32_t roCompat) {
  // 0x16 is file type, recovery and meta_bg; 0x7 is sparse super, large files and btree. Incompat
  // 0x42 leaves 0x40 (extents) and is ext4, while incompat 0x06 with roCompat 0x3 leaves nothing
  // and is not.
  return (incompat & ~0x16u) != 0 || (roCompat & ~0x7u) != 0;
}

// Divides out the base while it goes in evenly, and only a true power ends at 1: 49 by 7 gives 7,
// then 1, but 45 by 3 gives 15, then 5. One counts as a power of every base; zero does not.
bool IsPowerOfBase(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

uint32_t BufferAlignment(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize, 4); }

// Bitmap blocks read in one go at most.
constexpr uint32_t kBitmapBatchBytes = 256 * 1024;

}  // namespace

bool Ext4fsProcessor::RulesOut() noexcept { return Ext2fsProcessor::Glance(Region()); }

// The order of the checks matters: each divisor and shift is tested before use, and the geometry
// is complete before LoadGroups and BuildUsedBitmap run at the end.
void Ext4fsProcessor::ReadSuperblock() {
  const uint32_t sectorSize = sectorSize_;
  if (sectorSize == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  // Enough sectors to cover the first 2048 bytes, where the superblock fills the second half: 4
  // sectors of 512 bytes, or 1 of 4096.
  const uint32_t headSectors = 2047 / sectorSize + 1;
  if (fsSize_ < headSectors) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer head;
  AllocateAlignedBuffer(head, headSectors * sectorSize, BufferAlignment(sectorSize));
  ReadSectors(0, headSectors, head.data);
  superblock_.assign(head.data + kSuperblockAt, head.data + kSuperblockAt + kSuperblockBytes);
  const uint8_t* s = superblock_.data();
  if (GetLE16(s + kMagicAt) != kMagic) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t incompat = GetLE32(s + kIncompat), roCompat = GetLE32(s + kRoCompat);
  if (!HasExt4Feature(incompat, roCompat)) throw InvalidFileSystem(COMMON_LINE_TAG);
  // A journal device holds no file system; an incompatible feature not
  // known here may move what the bitmaps describe.
  if (incompat & kIncompatJournalDevice) throw InvalidFileSystem(COMMON_LINE_TAG);
  // With bigalloc a bitmap bit stands for a cluster rather than a block, so the bitmap arithmetic
  // below would not hold.
  if ((incompat & ~kKnownIncompat) != 0 || (roCompat & kRoCompatBigalloc) != 0) ThrowUnsupported(COMMON_LINE_TAG);
  checksums_ = (roCompat & kRoCompatMetadataCsum) != 0;
  if (checksums_) {
    if (s[kChecksumType] != kCrc32cType) ThrowUnsupported(COMMON_LINE_TAG);
    // The sum covers the 1020 bytes ahead of the checksum field, which is the last one in the
    // superblock.
    if (ext2fs_crc32c_le(~0u, s, kChecksumAt) != GetLE32(s + kChecksumAt)) throw InvalidFileSystem(COMMON_LINE_TAG);
    // This seed starts the sums of the descriptors and the block bitmaps too. With csum_seed it is
    // stored, so it no longer depends on the current UUID.
    checksumSeed_ = (incompat & kIncompatCsumSeed) ? GetLE32(s + kChecksumSeedAt) : ext2fs_crc32c_le(~0u, s + kUuid, 16);
  }
  recovering_ = (incompat & kIncompatRecover) != 0;

  const uint32_t logBlock = GetLE32(s + kLogBlockSize);
  // Bounds the shift below: block sizes run from 1024 (0) to 65536 (6).
  if (logBlock > 6) throw InvalidFileSystem(COMMON_LINE_TAG);
  blockSize_ = 1024u << logBlock;
  if (blockSize_ % sectorSize != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  sectorsPerBlock_ = blockSize_ / sectorSize;
  const bool wide = (incompat & kIncompat64Bit) != 0;
  // The high half counts only under the 64bit feature; otherwise whatever those bytes hold is
  // ignored.
  const uint64_t blocks = GetLE32(s + kBlocksLo) | (wide ? uint64_t{GetLE32(s + kBlocksHi)} << 32 : 0);
  if (blocks == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  // Block numbers are kept in 32 bits from here on, in blockCount_ and in the ranges handed to
  // used_.
  if (blocks > 0xFFFFFFFFull) throw LimitOf32Bit(COMMON_LINE_TAG);
  blockCount_ = static_cast<uint32_t>(blocks);
  if (wide) {
    descriptorSize_ = GetLE16(s + kDescriptorSizeAt);
    // The high halves of the fields lie beyond byte 32, so a wide descriptor needs at least 64
    // bytes. Dividing the block evenly keeps a descriptor from straddling two blocks.
    if (descriptorSize_ < 64 || descriptorSize_ > 1024 || blockSize_ % descriptorSize_ != 0)
      throw InvalidFileSystem(COMMON_LINE_TAG);
  } else {
    descriptorSize_ = 32;
  }
  const uint32_t revision = GetLE32(s + kRevision);
  if (revision != 1) ThrowUnsupported(COMMON_LINE_TAG);
  const uint32_t firstInode = GetLE32(s + kFirstInode);
  if (firstInode < 11) throw InvalidFileSystem(COMMON_LINE_TAG);
  lastReservedInode_ = firstInode - 1;
  const uint32_t inodeSize = GetLE16(s + kInodeSize);
  blocksPerGroup_ = GetLE32(s + kBlocksPerGroup);
  inodesPerGroup_ = GetLE32(s + kInodesPerGroup);
  // A group has one bitmap block each for its blocks and its inodes, so neither count may exceed
  // the bits of a block: 32768 for 4096 bytes. Whole bytes of block bits are needed by the bitmap
  // checksum, and the inodes must fill whole table blocks. The size test on inodeSize comes before
  // the divisions by it.
  if (blocksPerGroup_ == 0 || blocksPerGroup_ > 8 * blockSize_ || blocksPerGroup_ % 8 != 0 || inodesPerGroup_ == 0 ||
      inodesPerGroup_ > 8 * blockSize_ || inodeSize < 128 || blockSize_ % inodeSize != 0 ||
      inodesPerGroup_ % (blockSize_ / inodeSize) != 0)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  if (GetLE32(s + kLogClusterSize) != logBlock || GetLE32(s + kClustersPerGroup) != blocksPerGroup_)
    ThrowUnsupported(COMMON_LINE_TAG);
  // With 8192 inodes of 256 bytes and 4096-byte blocks, 16 inodes fit a block and the table takes
  // 512 blocks.
  inodeTableBlocks_ = inodesPerGroup_ / (blockSize_ / inodeSize);
  firstDataBlock_ = GetLE32(s + kFirstDataBlock);
  // With 1024-byte blocks the superblock is block 1 and block 0 lies ahead of the first group;
  // with larger blocks it lies inside block 0.
  if (firstDataBlock_ != (blockSize_ == 1024 ? 1u : 0u)) ThrowUnsupported(COMMON_LINE_TAG);
  // Rounds up, so a short last group counts: 32769 blocks at 32768 a group, starting at 0, make 2
  // groups.
  groupCount_ = static_cast<uint32_t>((blocks - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
  inodesCount_ = GetLE32(s + kInodesCount);
  // The product is taken in 64 bits so that it cannot wrap into a match.
  if (uint64_t{inodesPerGroup_} * groupCount_ != inodesCount_ || inodesCount_ <= lastReservedInode_)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  descriptorBlocks_ = (groupCount_ - 1) / perBlock + 1;
  if (incompat & kIncompatMetaBg) {
    const uint32_t firstMeta = GetLE32(s + kFirstMetaBg);
    if (firstMeta > descriptorBlocks_) throw InvalidFileSystem(COMMON_LINE_TAG);
    // Under meta_bg this becomes the number of descriptor blocks still kept right after the
    // superblock. DescriptorBlock and MarkGroupHead both switch to the meta group layout from this
    // index on.
    descriptorBlocks_ = firstMeta;
  }
  // The superblock, its descriptor blocks and the reserved ones must fit in one group with room to
  // spare.
  if (GetLE16(s + kReservedGdtBlocks) + uint64_t{descriptorBlocks_} + 1 >= blocksPerGroup_)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  // From here fsSize_ is the size the superblock gives, in sectors, and it must fit the space the
  // volume occupies.
  fsSize_ = blocks * sectorsPerBlock_;
  if (fsSize_ > placementSize_) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  const uint32_t freeInodes = GetLE32(s + kFreeInodes);
  if (freeInodes > inodesCount_) throw InvalidFileSystem(COMMON_LINE_TAG);

  const char* name = reinterpret_cast<const char*>(s + kVolumeName);
  // A name of 16 bytes has no terminating zero, hence the bounded length.
  LabelFromUtf8(label_, name, static_cast<uint32_t>(strnlen(name, 16)));
  std::memcpy(volumeId_, s + kUuid, sizeof volumeId_);
  LoadGroups();
  FillFigures();
  // Cleared first, so that a throw while building leaves the bitmap marked as not built.
  bitmapBuilt_ = false;
  BuildUsedBitmap();
}

void Ext4fsProcessor::ReadBlock(uint64_t block, uint8_t* buffer) {
  if (block >= blockCount_) throw InvalidFileSystem(COMMON_LINE_TAG);
  ReadSectors(block * sectorsPerBlock_, sectorsPerBlock_, buffer);
}

// sparse_super2 is tested ahead of the older rule because it replaces it: just group 0 and the two
// groups named in the superblock hold copies, and group 1 gets no special place. Under plain
// sparse super, groups 9, 25 and 49 hold copies and 15 does not.
bool Ext4fsProcessor::HasSuperblockCopy(uint32_t group) const {
  const uint8_t* s = superblock_.data();
  if (group == 0) return true;
  if (GetLE32(s + kCompat) & kCompatSparseSuper2)
    return group == GetLE32(s + kBackupGroups) || group == GetLE32(s + kBackupGroups + 4);
  if (group == 1 || !(GetLE32(s + kRoCompat) & kRoCompatSparseSuper)) return true;
  return group % 2 == 1 && (IsPowerOfBase(group, 3) || IsPowerOfBase(group, 5) || IsPowerOfBase(group, 7));
}

// Maps the index of a descriptor block to its place on the volume. With 64 descriptors a block,
// index 3 in the meta group layout leads to group 192.
uint64_t Ext4fsProcessor::DescriptorBlock(uint32_t index) const {
  if (index < descriptorBlocks_) return GroupStart(0) + 1 + index;
  // A meta group's descriptors lie in its first group, after any
  // superblock copy there.
  const uint64_t group = uint64_t{index} * (blockSize_ / descriptorSize_);
  if (group >= groupCount_) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  const uint32_t g = static_cast<uint32_t>(group);
  return GroupStart(g) + (HasSuperblockCopy(g) ? 1 : 0);
}

void Ext4fsProcessor::LoadGroups() {
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  const bool wide = descriptorSize_ >= 64;
  groups_.assign(groupCount_, Group());
  Buffer block;
  AllocateAlignedBuffer(block, blockSize_, BufferAlignment(sectorSize_));
  // No block has this index, so the first group forces a read; after that each descriptor block is
  // read once, as the groups come in order.
  uint32_t loaded = 0xFFFFFFFFu;
  uint64_t freeInodes = 0, directories = 0;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (g / perBlock != loaded) {
      loaded = g / perBlock;
      ReadBlock(DescriptorBlock(loaded), block.data);
    }
    uint8_t* d = block.data + (g % perBlock) * descriptorSize_;
    if (checksums_) {
      const uint16_t stored = GetLE16(d + kDescChecksum);
      uint8_t number[4];
      Common::PutLE32(number, g);
      // The sum is defined with its own field as zero, so the field is cleared for the calculation
      // and put back afterwards. The group's number goes in first, so a descriptor lying in
      // another group's slot does not match.
      d[kDescChecksum] = d[kDescChecksum + 1] = 0;
      const uint32_t crc = ext2fs_crc32c_le(ext2fs_crc32c_le(checksumSeed_, number, 4), d, descriptorSize_);
      Common::PutLE16(d + kDescChecksum, stored);
      if ((crc & 0xFFFF) != stored) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
    }
    Group& out = groups_[g];
    out.blockBitmap = GetLE32(d + kDescBlockBitmap) | (wide ? uint64_t{GetLE32(d + kDescBlockBitmapHi)} << 32 : 0);
    out.inodeBitmap = GetLE32(d + kDescInodeBitmap) | (wide ? uint64_t{GetLE32(d + kDescInodeBitmapHi)} << 32 : 0);
    out.inodeTable = GetLE32(d + kDescInodeTable) | (wide ? uint64_t{GetLE32(d + kDescInodeTableHi)} << 32 : 0);
    out.freeInodes = GetLE16(d + kDescFreeInodes) | (wide ? uint32_t{GetLE16(d + kDescFreeInodesHi)} << 16 : 0);
    out.directories = GetLE16(d + kDescDirectories) | (wide ? uint32_t{GetLE16(d + kDescDirectoriesHi)} << 16 : 0);
    // With 32-byte descriptors just the low 16 bits are stored; BuildUsedBitmap masks its own sum
    // to suit.
    out.bitmapChecksum = GetLE16(d + kDescBitmapCsumLo) | (wide ? uint32_t{GetLE16(d + kDescBitmapCsumHi)} << 16 : 0);
    out.flags = GetLE16(d + kDescFlags);
    // The table's start is tested before the subtraction, which would wrap otherwise. These bounds
    // also let BuildUsedBitmap narrow the bitmap's block number to 32 bits without loss.
    if (out.blockBitmap >= blockCount_ || out.inodeBitmap >= blockCount_ || out.inodeTable >= blockCount_ ||
        inodeTableBlocks_ > blockCount_ - out.inodeTable || out.freeInodes > inodesPerGroup_)
      throw CorruptGroupDescriptor(COMMON_LINE_TAG);
    freeInodes += out.freeInodes;
    directories += out.directories;
  }
  // Cannot go below zero: no group has more free inodes than inodesPerGroup_, and the groups
  // together make up inodesCount_.
  const uint64_t usedInodes = inodesCount_ - freeInodes;
  // Besides the reserved inodes (the root among them), every used inode is
  // a folder or a file.
  directories_ = static_cast<uint32_t>(std::min<uint64_t>(directories, usedInodes));
  const uint64_t ordinary = usedInodes > lastReservedInode_ ? usedInodes - lastReservedInode_ : 0;
  // The root is already among the reserved inodes, so one folder fewer is taken off. With 192
  // inodes in use, 10 of them reserved, and 20 folders, 182 - 19 = 163 files remain.
  files_ = static_cast<uint32_t>(ordinary > directories_ - std::min<uint32_t>(directories_, 1)
                                     ? ordinary - (directories_ - std::min<uint32_t>(directories_, 1))
                                     : 0);
}

// Marks `count` blocks from `first`, refusing a run past the volume's end. Comparing against the
// remainder avoids an overflowing sum; marking a block twice does no harm.
void Ext4fsProcessor::MarkRun(uint64_t first, uint64_t count) {
  if (first >= blockCount_ || count > blockCount_ - first) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  used_.SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(first + count), true);
}

// Works out the blocks at a group's start that its bitmap would show, for groups whose bitmap was
// never written. With 3 descriptor blocks and 256 reserved ones, a group with a superblock copy
// begins with 260 used blocks.
void Ext4fsProcessor::MarkGroupHead(uint32_t group) {
  const uint64_t start = GroupStart(group);
  const bool copy = HasSuperblockCopy(group);
  if (copy) {
    MarkRun(start, 1);
    MarkRun(start + 1, descriptorBlocks_ + uint64_t{GetLE16(superblock_.data() + kReservedGdtBlocks)});
  }
  if (!(GetLE32(superblock_.data() + kIncompat) & kIncompatMetaBg)) return;
  // A meta group keeps its descriptor block in its first, second and last
  // groups.
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  const uint32_t meta = group / perBlock;
  if (meta < descriptorBlocks_) return;
  const uint32_t first = meta * perBlock;
  // The last meta group may be cut short by the end of the volume. With 64 descriptors a block,
  // group 129 is in meta group 2, which starts at 128, so it is the second and holds a copy.
  const uint32_t last = std::min<uint32_t>(first + perBlock - 1, groupCount_ - 1);
  if (group == first || group == first + 1 || group == last) MarkRun(start + (copy ? 1 : 0), 1);
}

void Ext4fsProcessor::BuildUsedBitmap() {
  used_.Reset(blockCount_);
  // A journal still to replay may own blocks its bitmaps do not show yet:
  // every block counts as used until the journal is replayed.
  if (recovering_) {
    used_.SetRange(0, blockCount_, true);
    freeBlocks_ = 0;
    bitmapBuilt_ = true;
    return;
  }
  // Block 0 of a volume with 1024-byte blocks belongs to no group, so no bitmap covers it.
  if (firstDataBlock_ != 0) MarkRun(0, firstDataBlock_);
  // Bitmaps lie side by side under flex_bg: a batch of neighbours is one
  // read, however many groups it spans.
  const uint32_t batch = std::max<uint32_t>(1, std::min<uint32_t>(groupCount_, kBitmapBatchBytes / blockSize_));
  Buffer blocks;
  AllocateAlignedBuffer(blocks, batch * blockSize_, BufferAlignment(sectorSize_));
  std::vector<uint32_t> numbers;
  numbers.reserve(batch);
  const uint32_t bitmapBytes = blocksPerGroup_ / 8;
  for (uint32_t first = 0; first < groupCount_; first += batch) {
    const uint32_t last = std::min<uint32_t>(groupCount_, first + batch);
    numbers.clear();
    // Groups flagged uninitialized have no bitmap worth reading. The loop below must skip the same
    // ones, since `next` moves on only for bitmaps that were read.
    for (uint32_t g = first; g < last; ++g)
      if (!(groups_[g].flags & kBlockUninit)) numbers.push_back(static_cast<uint32_t>(groups_[g].blockBitmap));
    if (!numbers.empty()) ReadSectorRuns(numbers.data(), static_cast<uint32_t>(numbers.size()), blocks.data);
    const uint8_t* next = blocks.data;
    for (uint32_t g = first; g < last; ++g) {
      const Group& group = groups_[g];
      // Marked for every group, because under flex_bg these blocks may lie in another group, even
      // one whose own bitmap is uninitialized.
      MarkRun(group.blockBitmap, 1);
      MarkRun(group.inodeBitmap, 1);
      MarkRun(group.inodeTable, inodeTableBlocks_);
      const uint64_t start = GroupStart(g);
      // The last group may be short: of 100000 blocks at 32768 a group from block 0, group 3 has
      // 1696.
      const uint32_t inGroup = static_cast<uint32_t>(std::min<uint64_t>(blocksPerGroup_, blockCount_ - start));
      if (group.flags & kBlockUninit) {
        MarkGroupHead(g);
        continue;
      }
      const uint8_t* bits = next;
      next += blockSize_;
      if (checksums_) {
        // Covers just the bytes that hold the group's bits, not the whole bitmap block.
        const uint32_t crc = ext2fs_crc32c_le(checksumSeed_, bits, bitmapBytes);
        const uint32_t mask = descriptorSize_ >= 64 ? 0xFFFFFFFFu : 0xFFFFu;
        if ((crc & mask) != group.bitmapChecksum) throw CorruptBlockBitmap(COMMON_LINE_TAG);
      }
      // ORed in rather than copied, so that marks other groups have already made in this range
      // survive.
      OrBitsAt(used_.Bytes(), start, bits, inGroup);
    }
  }
  const uint32_t usedBlocks = CountBitsInRange(used_.Bytes(), 0, blockCount_);
  freeBlocks_ = blockCount_ - usedBlocks;
  bitmapBuilt_ = true;
}

// Bit 0 of `mode` makes this a no-op. Otherwise the counts come from the volume, or from `known`
// without any reading.
void Ext4fsProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0) return;
  if (known == nullptr) {
    EnsureUsedBitmap();
    // How much a grow may log, for a plan from the record alone.
    try {
      // Tested after EnsureUsedBitmap, which may be what sets recovering_. An error in sizing the
      // journal just leaves its room at 0, while errors from the bitmap itself still reach the
      // caller.
      if (figures_.valid && (figures_.compat & 0x4) != 0 && !recovering_) {
        figures_.journalRoom = 0;
        figures_.journalRoom = JournalRoom(*this);
      }
    } catch (const Common::Error&) {
      figures_.journalRoom = 0;
    }
    return;
  }
  freeBlocks_ = static_cast<uint32_t>(known->FreeBlockCount);
  files_ = static_cast<uint32_t>(known->FilesCount);
  directories_ = static_cast<uint32_t>(known->DirectoriesCount);
  usefulInformation_ = known->UsefulInformation;
}

// Drops the built state, so the next request for the bitmap builds it again.
void Ext4fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  NoResizeFSProcessor::SetPartitionInformation(record);
  ReadFigures(record);
  bitmapBuilt_ = false;
}

// ReadSuperblock ends by building the bitmap, so both paths leave it ready; when the groups are
// already loaded, only the bitmaps are read again.
void Ext4fsProcessor::EnsureUsedBitmap() {
  if (bitmapBuilt_) return;
  // A processor set from a record has read nothing of the volume yet.
  if (groups_.empty())
    ReadSuperblock();
  else
    BuildUsedBitmap();
}

void Ext4fsProcessor::GetBitmap(Bitmap& bitmap) {
  EnsureUsedBitmap();
  bitmap.Assign(used_);
}

void RegisterExt4Processor() {
  // Registers the same glance that RulesOut uses, so both judge a volume alike.
  SetProcessorFactory(
      Ext4fsProcessor::kKind, [] { return static_cast<FSProcessor*>(new Ext4fsProcessor); }, &Ext2fsProcessor::Glance);
  // ReadSuperblock already reads the group bitmaps; a quick read adds nothing.
  MarkIdentificationAsQuickRead(Ext4fsProcessor::kKind);
}

}  // namespace resizer
