/*
 * Decodes and updates the raw inodes, superblock and group descriptors, and supplies the plain
 * ext2 answers to the questions the rest of the processor asks. Multi-byte fields go through
 * little-endian helpers, so the buffers keep their on-disk form. Access to a descriptor passes
 * through one bounds check, and finding an inode builds on it: index to table block, to group, to
 * descriptor. Many hooks here do nothing or return 0 or 1, which stands for a volume without the
 * feature in question. The geometry fields must be set before the group and inode helpers are
 * used, as these divide by them.
 */
#include "resizer/ext2/ext2_processor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_registration.h"
#include "resizer/ext2/ext2_resize_maps.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/ext2_traversal.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

using namespace ext2;

Ext2fsProcessor::Ext2fsProcessor() = default;

Ext2fsProcessor::~Ext2fsProcessor() { ReleaseResizeMaps(); }

uint32_t Ext2fsProcessor::GetFSType() const { return kKind; }

void Ext2fsProcessor::NotYet(const char* text) const { ThrowInternal(COMMON_LINE_TAG, text); }

void Ext2fsProcessor::SetFileFilter(Bitmap& filter) {
  usedInodes_.Assign(filter);
  fileFilterSet_ = 1;
}

// A swap, so what the caller's bitmap held before ends up in usedInodes_.
void Ext2fsProcessor::TakeUsedInodeBitmap(Bitmap& bitmap) { bitmap.Swap(usedInodes_); }

void Ext2fsProcessor::SetBackupFlag(uint8_t) {}
void Ext2fsProcessor::SetBackupValue(uint64_t) {}
void Ext2fsProcessor::SetBackupParameter(const void*, uint32_t) {}

// Raw inode fields.
uint32_t Ext2fsProcessor::GetInodeFileAcl(const uint8_t* i) const { return Common::GetLE32(i + inode::kFileAcl); }

void Ext2fsProcessor::SetInodeFileAcl(uint8_t* i, uint32_t block) const { Common::PutLE32(i + inode::kFileAcl, block); }

// The inode counts 512-byte units, so the number must be a whole multiple of the units in a block.
// With a shift of 3, 24 units are 3 blocks, while 25 mean a corrupt inode.
uint32_t Ext2fsProcessor::GetInodeBlockCount(const uint8_t* i) const {
  const uint32_t units = Common::GetLE32(i + inode::kBlocks);
  const uint32_t unitsPerBlock = 1u << blockCountShift_;
  if (units % unitsPerBlock != 0) throw CorruptInode(COMMON_LINE_TAG);
  return units >> blockCountShift_;
}

uint32_t Ext2fsProcessor::GetInodeFirstBlock(const uint8_t* i) const { return InodeBlockEntry(i, 0); }

// Returns the first indirect entry in use, whatever its level, or 0 when the inode has direct
// blocks only.
uint32_t Ext2fsProcessor::GetInodeFirstIndirect(const uint8_t* i) const {
  for (uint32_t n = kDirectBlocks; n < kBlockEntries; ++n)
    if (InodeBlockEntry(i, n) != 0) return InodeBlockEntry(i, n);
  return 0;
}

uint32_t Ext2fsProcessor::GetDefaultFeatures() const { return word::kSparseSuper | word::kFiletype | word::kDirIndex; }

uint32_t Ext2fsProcessor::ResizeQueryHook() { return 0; }
void Ext2fsProcessor::ResizeWriteHook() {}

void Ext2fsProcessor::MarkRewriteBlock(uint32_t block) { rewriteBlocks_.Set(block, true); }

void Ext2fsProcessor::InodeCheckedHook(uint32_t, uint32_t, const uint8_t*) {}
uint32_t Ext2fsProcessor::GetReleasedBlocks() { return 0; }
uint32_t Ext2fsProcessor::MustClearInodeTableBlock(uint32_t) { return 0; }

// Adds to n data blocks the indirect blocks needed to address them, for a file without holes. Up
// to 12 blocks hang directly off the inode and cost nothing. With 256 addresses per block, 268
// data blocks need one indirect block, 269 in all; 269 need two and a double one, 272 in all.
uint32_t Ext2fsProcessor::GetBlocksWithIndirects(uint32_t n) const {
  if (n < kDirectBlocks + 1) return n;
  const uint32_t a = addressesPerBlock_;
  const uint32_t l1 = (n - 13) / a + 1;
  uint32_t indirects = 0;
  if (l1 == 1) {
    indirects = 1;
  } else {
    // The first single indirect block hangs off the inode, so only the others need double indirect
    // blocks, rounded up; hence l1 - 2 rather than l1 - 1.
    const uint32_t l2 = (l1 - 2) / a + 1;
    if (l2 == 1) {
      indirects = l1 + l2;
    } else {
      // Likewise the first double indirect block hangs off the inode and the rest share a triple
      // one. An inode has a single triple entry, so needing a second means the file is too large.
      const uint32_t l3 = (l2 - 2) / a + 1;
      if (l3 != 1) ThrowInternal(COMMON_LINE_TAG, "Internal error: too many indirect blocks");
      indirects = l1 + l2 + 1;
    }
  }
  return n + indirects;
}

uint32_t Ext2fsProcessor::GetBlockListBlocksWithIndirects(const BlockList& list) const {
  // With holes, the number of mapped blocks does not tell which indirect blocks exist, so the sum
  // would be wrong.
  if (!list.IsDense()) ThrowInternal(COMMON_LINE_TAG, "Internal error: unsupported for sparse files");
  return GetBlocksWithIndirects(list.MappedCount());
}

void Ext2fsProcessor::ClearInodeAccessTime(uint8_t* i) const { Common::PutLE32(i + inode::kAtime, 0); }

void Ext2fsProcessor::BitmapBuiltHook() {}

// Superblock words.
uint32_t Ext2fsProcessor::SbWord(uint32_t offset) const { return Common::GetLE32(superblock_.data() + offset); }
uint16_t Ext2fsProcessor::SbHalf(uint32_t offset) const { return Common::GetLE16(superblock_.data() + offset); }

bool Ext2fsProcessor::HasJournalFeature() const {
  return (SbWord(sb::kFeatureCompat) & feature::kCompatHasJournal) != 0;
}

bool Ext2fsProcessor::HasRecoverFeature() const {
  return (SbWord(sb::kFeatureIncompat) & feature::kIncompatRecover) != 0;
}

bool Ext2fsProcessor::HasUnsupportedBlockSize() const { return SbWord(sb::kLogBlockSize) > kMaxLogBlockSize; }

uint32_t Ext2fsProcessor::GetSbBlocksCount() const { return SbWord(sb::kBlocksCount); }
uint32_t Ext2fsProcessor::GetSbFreeBlocksCount() const { return SbWord(sb::kFreeBlocksCount); }
uint32_t Ext2fsProcessor::GetSbReservedBlocksCount() const { return SbWord(sb::kRBlocksCount); }
// The setters change only the raw superblock; fields such as blockCount_ do not follow and have to
// be kept in step separately.
void Ext2fsProcessor::SetSbBlocksCount(uint32_t v) { Common::PutLE32(superblock_.data() + sb::kBlocksCount, v); }
void Ext2fsProcessor::SetSbFreeBlocksCount(uint32_t v) { Common::PutLE32(superblock_.data() + sb::kFreeBlocksCount, v); }
void Ext2fsProcessor::SetSbReservedBlocksCount(uint32_t v) { Common::PutLE32(superblock_.data() + sb::kRBlocksCount, v); }

namespace {

// A group's bitmap is one block, so with 4096-byte blocks a count over 32768 is invalid even where
// the fixed cap allows it. The 64-bit factor keeps the product from wrapping.
bool IsPerGroupInvalid(uint32_t count, uint32_t blockSize) {
  return count == 0 || count > 8ull * blockSize || count > kMaxPerGroup;
}

}  // namespace

bool Ext2fsProcessor::IsBlocksPerGroupInvalid() const { return IsPerGroupInvalid(blocksPerGroup_, blockSize_); }
bool Ext2fsProcessor::IsInodesPerGroupInvalid() const { return IsPerGroupInvalid(inodesPerGroup_, blockSize_); }

// True if a bit outside the accepted set is on in one of the three words. In the last word only
// the two lowest bits are accepted, hence the plain comparison with 4. An incompat word of 0x10
// passes, 0x50 does not.
bool Ext2fsProcessor::ForeignFeatures(uint32_t compat, uint32_t incompat, uint32_t roCompat) noexcept {
  return (compat & ~0x39u) != 0 || (incompat & ~0x12u) != 0 || roCompat >= 4;
}

bool Ext2fsProcessor::HasUnsupportedFeatures() const {
  return ForeignFeatures(SbWord(sb::kFeatureCompat), SbWord(sb::kFeatureIncompat), SbWord(sb::kFeatureRoCompat));
}

void Ext2fsProcessor::CheckFeatures() const {
  if (HasUnsupportedFeatures()) throw InvalidFileSystem(COMMON_LINE_TAG);
}

void Ext2fsProcessor::BeforeFinalWriteHook() {}
void Ext2fsProcessor::BeforeGroupHeadsWritten() {}
void Ext2fsProcessor::BeforeDescriptorsWritten() {}
// A size of 1 makes LayOutGroups place each group's metadata by itself.
uint32_t Ext2fsProcessor::GetFlexGroupSize() const { return 1; }
uint32_t Ext2fsProcessor::GetGroupDescriptorSize() const { return kDescriptorSize; }
uint32_t Ext2fsProcessor::IsInodeTableUninitialized(uint32_t) const { return 0; }
uint32_t Ext2fsProcessor::IsBlockBitmapUninitialized(uint32_t) const { return 0; }
uint32_t Ext2fsProcessor::SpareValueHook() const { return 0; }
uint32_t Ext2fsProcessor::GetGroupUnusedInodes(uint32_t) const { return 0; }

// Group descriptors.
uint8_t* Ext2fsProcessor::Descriptor(uint32_t group) const {
  // A missing table is reported like a group out of range. The returned pointer leads into the
  // shared buffer, which the setters write through, and it goes stale once LayOutGroups frees that
  // buffer.
  if (group >= groupCount_ || descriptors_.data == nullptr) throw CorruptGroupDescriptor(COMMON_LINE_TAG);
  return descriptors_.data + static_cast<size_t>(group) * kDescriptorSize;
}

uint32_t Ext2fsProcessor::GetBlockBitmapBlock(uint32_t g) const { return Common::GetLE32(Descriptor(g) + gd::kBlockBitmap); }
uint32_t Ext2fsProcessor::GetInodeBitmapBlock(uint32_t g) const { return Common::GetLE32(Descriptor(g) + gd::kInodeBitmap); }
uint32_t Ext2fsProcessor::GetInodeTableBlock(uint32_t g) const { return Common::GetLE32(Descriptor(g) + gd::kInodeTable); }
void Ext2fsProcessor::SetBlockBitmapBlock(uint32_t g, uint32_t v) { Common::PutLE32(Descriptor(g) + gd::kBlockBitmap, v); }
void Ext2fsProcessor::SetInodeBitmapBlock(uint32_t g, uint32_t v) { Common::PutLE32(Descriptor(g) + gd::kInodeBitmap, v); }
void Ext2fsProcessor::SetInodeTableBlock(uint32_t g, uint32_t v) { Common::PutLE32(Descriptor(g) + gd::kInodeTable, v); }
uint16_t Ext2fsProcessor::GetGroupFreeBlocks(uint32_t g) const { return Common::GetLE16(Descriptor(g) + gd::kFreeBlocks); }
uint16_t Ext2fsProcessor::GetGroupFreeInodes(uint32_t g) const { return Common::GetLE16(Descriptor(g) + gd::kFreeInodes); }
uint16_t Ext2fsProcessor::GetGroupUsedDirs(uint32_t g) const { return Common::GetLE16(Descriptor(g) + gd::kUsedDirs); }
void Ext2fsProcessor::SetGroupFreeBlocks(uint32_t g, uint16_t v) { Common::PutLE16(Descriptor(g) + gd::kFreeBlocks, v); }
void Ext2fsProcessor::SetGroupFreeInodes(uint32_t g, uint16_t v) { Common::PutLE16(Descriptor(g) + gd::kFreeInodes, v); }
void Ext2fsProcessor::SetGroupUsedDirs(uint32_t g, uint16_t v) { Common::PutLE16(Descriptor(g) + gd::kUsedDirs, v); }

// Computed in 64 bits, because a start plus a group's length can pass the 32-bit range near the
// largest block count.
uint64_t Ext2fsProcessor::GroupStart(uint32_t group) const {
  return firstDataBlock_ + static_cast<uint64_t>(group) * blocksPerGroup_;
}

// The last group may be short: with 100000 blocks from block 0 and 32768 per group, group 3 starts
// at 98304 and has 1696. A group past the end has 0.
uint32_t Ext2fsProcessor::GroupBlocks(uint32_t group) const {
  const uint64_t start = GroupStart(group);
  if (start >= blockCount_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(blocksPerGroup_, blockCount_ - start));
}

// The index counts from zero across all groups. With 16 inodes per block and 512 table blocks per
// group, index 20000 lies in table block 1250, which is block 226 of group 2's table.
uint32_t Ext2fsProcessor::InodeTableBlockOf(uint32_t index) const {
  const uint32_t tableBlock = index / inodesPerBlock_;
  const uint32_t group = tableBlock / inodeTableBlocks_;
  return GetInodeTableBlock(group) + tableBlock % inodeTableBlocks_;
}

// `block` must hold a whole block and `inodeCopy` inodeSize_ bytes. The full table block stays in
// `block`, so the neighbouring inodes are at hand as well.
void Ext2fsProcessor::ReadInode(uint32_t index, uint8_t* block, uint8_t* inodeCopy) {
  ReadBlocks(InodeTableBlockOf(index), 1, block);
  std::memcpy(inodeCopy, block + InodeOffsetOf(index), inodeSize_);
}

// The factory returns a new heap object as a plain pointer, so whoever calls it takes over its
// lifetime.
void RegisterExt2Processor() {
  SetProcessorFactory(
      Ext2fsProcessor::kKind, [] { return static_cast<FSProcessor*>(new Ext2fsProcessor); }, &Ext2fsProcessor::OwnGlance);
}

}  // namespace resizer
