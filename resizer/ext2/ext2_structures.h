/*
 * Pairs compile-time byte offsets with small inline readers that add such an offset to a raw byte
 * pointer and decode the field found there, so no struct is ever laid over a disk buffer and the
 * host's byte order does not matter. Each offset counts from the start of its own structure, so a
 * caller passes the start of the inode or journal block, not of the sector around it. The readers
 * keep no state and check no bounds; the whole structure must already be in memory. The bits in
 * feature are those on disk, while those in word are a separate in-memory numbering, and the two
 * must not be mixed.
 */
#pragma once
// The ext2/ext3 on-disk structures as the processors read and write them:
// field offsets and explicit little-endian access for the superblock, group
// descriptors, inodes and directory entries, big-endian access for the
// journal's blocks.
#include <cstdint>

#include "common/endian.h"

namespace resizer {
namespace ext2 {

// Counted from the start of the volume whatever the block size: with 1024-byte blocks this is
// block 1, with larger blocks it lies inside block 0.
constexpr uint32_t kSuperblockOffset = 1024;
constexpr uint32_t kSuperblockSize = 1024;
constexpr uint32_t kBootBlockSize = 1024;
constexpr uint16_t kSuperMagic = 0xEF53;
constexpr uint32_t kMaxLogBlockSize = 3;
// The largest multiple of 8 that fits in 16 bits, the width of the free counts in a group
// descriptor.
constexpr uint32_t kMaxPerGroup = 65528;
constexpr uint32_t kDescriptorSize = 32;
constexpr uint32_t kMinInodeSize = 128;
constexpr uint32_t kDirectBlocks = 12;
// Twelve direct entries plus the single, double and triple indirect ones; at 4 bytes each they
// fill the 60 bytes of inode::kBlockBytes.
constexpr uint32_t kBlockEntries = 15;
// Zero cannot serve as the marker, because journal positions are kept as zero-based indices and 0
// is the index of inode 1.
constexpr uint32_t kNoJournal = 0xFFFFFFFF;
// Zero-based, one less than the inode number: the root is inode 2 and the resize inode is 7.
constexpr uint32_t kRootIndex = 1;
constexpr uint32_t kResizeIndex = 6;
// An inode number, not an index like the two above; it is compared with the superblock field
// before one is subtracted.
constexpr uint32_t kNewJournalInode = 8;

// Superblock fields.
namespace sb {
constexpr uint32_t kInodesCount = 0;
constexpr uint32_t kBlocksCount = 4;
constexpr uint32_t kRBlocksCount = 8;
constexpr uint32_t kFreeBlocksCount = 12;
constexpr uint32_t kFreeInodesCount = 16;
constexpr uint32_t kFirstDataBlock = 20;
constexpr uint32_t kLogBlockSize = 24;
constexpr uint32_t kLogFragSize = 28;
constexpr uint32_t kBlocksPerGroup = 32;
constexpr uint32_t kFragsPerGroup = 36;
constexpr uint32_t kInodesPerGroup = 40;
constexpr uint32_t kMtime = 44;
constexpr uint32_t kWtime = 48;
constexpr uint32_t kMntCount = 52;
constexpr uint32_t kMaxMntCount = 54;
// This field and its neighbours from kMntCount to kState are 16 bits wide; a 32-bit read here
// would take kState as its upper half.
constexpr uint32_t kMagic = 56;
constexpr uint32_t kState = 58;
constexpr uint32_t kErrors = 60;
constexpr uint32_t kLastCheck = 64;
constexpr uint32_t kCheckInterval = 68;
constexpr uint32_t kCreatorOs = 72;
constexpr uint32_t kRevLevel = 76;
// Meaningful from revision 1 on; for revision 0 the parser uses fixed values for the first inode
// and the inode size instead.
constexpr uint32_t kFirstIno = 84;
constexpr uint32_t kInodeSize = 88;
constexpr uint32_t kBlockGroupNr = 90;
constexpr uint32_t kFeatureCompat = 92;
constexpr uint32_t kFeatureIncompat = 96;
constexpr uint32_t kFeatureRoCompat = 100;
constexpr uint32_t kUuid = 104;
constexpr uint32_t kVolumeName = 120;
// A length, not an offset. A name that uses all 16 bytes has no terminating zero.
constexpr uint32_t kVolumeNameSize = 16;
constexpr uint32_t kReservedGdtBlocks = 206;
constexpr uint32_t kJournalUuid = 208;
constexpr uint32_t kJournalInum = 224;
constexpr uint32_t kJournalDev = 228;
constexpr uint32_t kLastOrphan = 232;
constexpr uint32_t kHashSeed = 236;
constexpr uint32_t kDefHashVersion = 252;
constexpr uint32_t kJnlBackupType = 253;
constexpr uint32_t kFirstMetaBg = 260;
constexpr uint32_t kMkfsTime = 264;
constexpr uint32_t kJnlBlocks = 268;
constexpr uint32_t kFlags = 352;
constexpr uint32_t kLogGroupsPerFlex = 372;
}  // namespace sb

// Superblock feature bits.
namespace feature {
// The same value means different things in different words: 0x4 is the journal in the compat word
// but pending recovery in the incompat word.
constexpr uint32_t kCompatDirPrealloc = 0x1;
constexpr uint32_t kCompatImagicInodes = 0x2;
constexpr uint32_t kCompatHasJournal = 0x4;
constexpr uint32_t kCompatExtAttr = 0x8;
constexpr uint32_t kCompatResizeInode = 0x10;
constexpr uint32_t kCompatDirIndex = 0x20;
constexpr uint32_t kIncompatFiletype = 0x2;
constexpr uint32_t kIncompatRecover = 0x4;
constexpr uint32_t kIncompatMetaBg = 0x10;
constexpr uint32_t kRoCompatSparseSuper = 0x1;
constexpr uint32_t kRoCompatLargeFile = 0x2;
}  // namespace feature

// The processor's own feature word.
namespace word {
// Bits of three disk words folded into one, with new values: incompat 0x2 on disk becomes 0x4
// here. The word also travels in the partition record's FSOptions, so both sides must agree on the
// values.
constexpr uint32_t kSparseSuper = 0x2;
constexpr uint32_t kFiletype = 0x4;
constexpr uint32_t kLargeFile = 0x8;
constexpr uint32_t kExtAttr = 0x10;
constexpr uint32_t kDirPrealloc = 0x20;
constexpr uint32_t kDirIndex = 0x40;
constexpr uint32_t kMetaBg = 0x80;
constexpr uint32_t kResizeInode = 0x100;
constexpr uint32_t kHugeFile = 0x800;
constexpr uint32_t kGdtCsum = 0x1000;
constexpr uint32_t kDirNlink = 0x2000;
constexpr uint32_t kExtents = 0x4000;
constexpr uint32_t k64Bit = 0x8000;
constexpr uint32_t kFlexBg = 0x10000;
}  // namespace word

// Group descriptor fields.
namespace gd {
constexpr uint32_t kBlockBitmap = 0;
constexpr uint32_t kInodeBitmap = 4;
constexpr uint32_t kInodeTable = 8;
constexpr uint32_t kFreeBlocks = 12;
constexpr uint32_t kFreeInodes = 14;
constexpr uint32_t kUsedDirs = 16;
}  // namespace gd

// Inode fields.
namespace inode {
constexpr uint32_t kMode = 0;
constexpr uint32_t kSize = 4;
constexpr uint32_t kAtime = 8;
constexpr uint32_t kCtime = 12;
constexpr uint32_t kMtime = 16;
constexpr uint32_t kDtime = 20;
constexpr uint32_t kLinksCount = 26;
// Counts 512-byte units rather than file system blocks, so one 4096-byte block adds 8.
constexpr uint32_t kBlocks = 28;
constexpr uint32_t kFlags = 32;
constexpr uint32_t kBlock = 40;
constexpr uint32_t kBlockBytes = 60;
constexpr uint32_t kFileAcl = 104;
constexpr uint32_t kSizeHigh = 108;
constexpr uint32_t kFragmentAddress = 112;
constexpr uint32_t kHighWord116 = 116;

// The types are values, not flags: 0x6000 contains the bits of both 0x2000 and 0x4000. Mask first,
// then compare for equality.
constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kFifo = 0x1000;
constexpr uint16_t kCharDevice = 0x2000;
constexpr uint16_t kDirectory = 0x4000;
constexpr uint16_t kBlockDevice = 0x6000;
constexpr uint16_t kRegular = 0x8000;
constexpr uint16_t kSymlink = 0xA000;
constexpr uint16_t kSocket = 0xC000;
}  // namespace inode

inline uint16_t InodeMode(const uint8_t* i) { return Common::GetLE16(i + inode::kMode); }
inline uint16_t InodeType(const uint8_t* i) { return InodeMode(i) & inode::kTypeMask; }
inline uint32_t InodeSizeLow(const uint8_t* i) { return Common::GetLE32(i + inode::kSize); }
inline uint32_t InodeSizeHigh(const uint8_t* i) { return Common::GetLE32(i + inode::kSizeHigh); }
// The high word is widened before the shift; high 1 and low 0 give 4 GiB. In older ext2
// directories the same offset holds an ACL block, so the high word is a size for regular files
// only.
inline uint64_t InodeFileSize(const uint8_t* i) {
  return (static_cast<uint64_t>(InodeSizeHigh(i)) << 32) | InodeSizeLow(i);
}
inline uint16_t InodeLinks(const uint8_t* i) { return Common::GetLE16(i + inode::kLinksCount); }
inline uint32_t InodeDtime(const uint8_t* i) { return Common::GetLE32(i + inode::kDtime); }
// n must be below kBlockEntries: entry 12, the single indirect block, is at 40 + 48 = 88, while 15
// would read past the array.
inline uint32_t InodeBlockEntry(const uint8_t* i, uint32_t n) { return Common::GetLE32(i + inode::kBlock + 4 * n); }

// Directory entry fields.
namespace dirent {
constexpr uint32_t kInode = 0;
// The distance to the next entry, padding included, so it may exceed the head plus the name.
constexpr uint32_t kRecordLength = 4;
constexpr uint32_t kNameLength = 6;
constexpr uint32_t kFileType = 7;
constexpr uint32_t kName = 8;
constexpr uint32_t kHeadSize = 8;
}  // namespace dirent

// Extended-attribute block.
namespace xattr {
constexpr uint32_t kMagic = 0xEA020000;
constexpr uint32_t kHeadMagic = 0;
constexpr uint32_t kRefCount = 4;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kHeadSize = 32;
}  // namespace xattr

// Journal blocks, all big-endian.
namespace journal {
constexpr uint32_t kMagic = 0xC03B3998;
constexpr uint32_t kDescriptorBlock = 1;
constexpr uint32_t kCommitBlock = 2;
constexpr uint32_t kSuperblockV1 = 3;
constexpr uint32_t kSuperblockV2 = 4;
constexpr uint32_t kRevokeBlock = 5;
constexpr uint32_t kHeaderMagic = 0;
constexpr uint32_t kHeaderType = 4;
constexpr uint32_t kHeaderSequence = 8;
constexpr uint32_t kSbBlockSize = 12;
constexpr uint32_t kSbMaxLength = 16;
constexpr uint32_t kSbFirst = 20;
constexpr uint32_t kSbSequence = 24;
// Zero here means the log is empty and there is nothing to replay.
constexpr uint32_t kSbStart = 28;
constexpr uint32_t kSbErrno = 32;
constexpr uint32_t kSbCompat = 36;
constexpr uint32_t kSbIncompat = 40;
constexpr uint32_t kSbRoCompat = 44;
constexpr uint32_t kSbUuid = 48;
constexpr uint32_t kSbUsers = 64;
}  // namespace journal

// Data blocks copied into the log carry no header, so the type and sequence mean something only
// once the magic matches.
inline uint32_t JournalMagic(const uint8_t* block) { return Common::GetBE32(block + journal::kHeaderMagic); }
inline uint32_t JournalBlockType(const uint8_t* block) { return Common::GetBE32(block + journal::kHeaderType); }
inline uint32_t JournalSequence(const uint8_t* block) { return Common::GetBE32(block + journal::kHeaderSequence); }

}  // namespace ext2
}  // namespace resizer
