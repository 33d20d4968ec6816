// The group-descriptor table: where each descriptor block lies (plainly
// after the superblock, or per meta group), the descriptors' fields and
// their CRC-16.
#include <algorithm>
#include <cstring>

#include <boost/crc.hpp>
#include <ext2fs/ext2fs.h>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

// Bits tested in RoCompatFeatures(). Either checksum bit makes the loader verify descriptors; when
// both are set, DescriptorChecksum takes the CRC-32C branch.
constexpr uint32_t kGdtChecksums = 0x10;
constexpr uint32_t kMetadataChecksumsFeature = 0x400;
constexpr uint32_t kSparseSuper = 0x01;

// Divides the base out until it no longer fits: 27 goes 9, 3, 1 and passes for base 3, while 45
// stops at 5 and fails. A value of 1 passes for any base, and 0 fails.
bool IsPowerOf(uint32_t value, uint32_t base) noexcept {
  while (value > 1 && value % base == 0) value /= base;
  return value == 1;
}

}  // namespace

// Without the sparse feature every group has a copy. With it only groups 0 and 1 and the powers of
// 3, 5 and 7 do, such as 9, 25 and 49.
bool ExtfsDriver::GroupHasSuperblock(uint32_t group) const noexcept {
  if (group <= 1 || !(RoCompatFeatures() & kSparseSuper)) return true;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

// Maps an index into the descriptor table to a volume block. Blocks below descriptorBlocks_ lie in
// a row after the superblock even with meta groups on. Past them, with 4096-byte blocks and
// 64-byte descriptors, index 2 belongs to group 2 * 64 = 128, which has no superblock copy under
// the sparse rule, so its first block is used.
uint64_t ExtfsDriver::DescriptorBlock(uint32_t block) const {
  if (!(IncompatFeatures() & 0x0010) || block < descriptorBlocks_) return firstDataBlock_ + 1ull + block;
  // A meta group keeps its descriptor block in its first group, after the
  // superblock copy when that group has one.
  const uint64_t group = static_cast<uint64_t>(block) * (blockSize_ / descriptorSize_);
  if (group >= groupCount_) EXTFS_CORRUPTED();
  const uint32_t g = static_cast<uint32_t>(group);
  return firstDataBlock_ + group * blocksPerGroup_ + (GroupHasSuperblock(g) ? 1 : 0);
}

// Fills two views of the table: groups_ with decoded fields, and table_ with the raw bytes, so
// that fields not decoded here survive when a descriptor is written back.
void ExtfsDriver::LoadGroupDescriptors() {
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  // The upper halves at 0x20 and beyond exist only in descriptors of 64 bytes or more; in a
  // 32-byte one those offsets would already read the next descriptor.
  const bool wide = descriptorSize_ >= 64;
  const bool checked = (RoCompatFeatures() & (kGdtChecksums | kMetadataChecksumsFeature)) != 0;
  groups_.resize(groupCount_);
  table_.assign(static_cast<size_t>(groupCount_) * descriptorSize_, 0);
  dirtyGroups_.assign(groupCount_, false);
  BlockRef block;
  // No block index matches this start value, so group 0 triggers the first read; later reads
  // happen only when g crosses into another descriptor block.
  uint32_t loaded = 0xFFFFFFFFu;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (g / perBlock != loaded) {
      loaded = g / perBlock;
      block = ReadBlock(DescriptorBlock(loaded));
    }
    const uint8_t* d = block.Data() + (g % perBlock) * descriptorSize_;
    std::copy(d, d + descriptorSize_, table_.begin() + static_cast<std::ptrdiff_t>(g) * descriptorSize_);
    GroupDescriptor& out = groups_[g];
    out.blockBitmap = GetLE32(d + 0x00) | (wide ? static_cast<uint64_t>(GetLE32(d + 0x20)) << 32 : 0);
    out.inodeBitmap = GetLE32(d + 0x04) | (wide ? static_cast<uint64_t>(GetLE32(d + 0x24)) << 32 : 0);
    out.inodeTable = GetLE32(d + 0x08) | (wide ? static_cast<uint64_t>(GetLE32(d + 0x28)) << 32 : 0);
    out.freeBlocks = GetLE16(d + 0x0C) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x2C)) << 16 : 0);
    out.freeInodes = GetLE16(d + 0x0E) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x2E)) << 16 : 0);
    out.usedDirectories = GetLE16(d + 0x10) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x30)) << 16 : 0);
    out.flags = GetLE16(d + 0x12);
    out.checksum = GetLE16(d + 0x1E);
    out.unusedInodes = GetLE16(d + 0x1C) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x32)) << 16 : 0);
    // Subtracting after the first test keeps the sum of start and length from overflowing.
    if (out.inodeTable >= blocksCount_ || inodeTableBlocks_ > blocksCount_ - out.inodeTable) EXTFS_CORRUPTED();
    if (checked && DescriptorChecksum(g, d) != out.checksum) ++badChecksums_;
  }
  if (badChecksums_ != 0) EXTFS_CORRUPTED();
}

// The group number goes into both sums, so a descriptor stored in another group's place does not
// match. Both skip the checksum field at 0x1E, the CRC-32C by feeding zeros for it and the CRC-16
// by leaving it out. Only the low 16 bits of the CRC-32C are kept, as the field is that wide.
uint16_t ExtfsDriver::DescriptorChecksum(uint32_t group, const uint8_t* d) const {
  uint8_t number[4];
  Common::PutLE32(number, group);
  if (RoCompatFeatures() & kMetadataChecksumsFeature) {
    // The whole descriptor with its checksum field as zeros.
    const uint32_t head = ext2fs_crc32c_le(ext2fs_crc32c_le(checksumSeed_, number, 4), d, 0x1E);
    const uint8_t zeros[2] = {0, 0};
    const uint32_t crc = ext2fs_crc32c_le(ext2fs_crc32c_le(head, zeros, 2), d + 0x20, descriptorSize_ - 0x20);
    return static_cast<uint16_t>(crc & 0xFFFF);
  }
  boost::crc_16_type crc(0xFFFF);
  // The 16 bytes at 0x68 are the volume's UUID, which ties the sum to this volume.
  crc.process_bytes(superblock_ + 0x68, 16);
  crc.process_bytes(number, 4);
  crc.process_bytes(d, 0x1E);
  if (descriptorSize_ > 0x20) crc.process_bytes(d + 0x20, descriptorSize_ - 0x20);
  return static_cast<uint16_t>(crc.checksum());
}

// Copies the counts and flags of groups_[g] into the raw table, so callers change groups_ first.
// Nothing is written to the volume yet, and the raw checksum stays stale until
// WriteGroupDescriptors.
void ExtfsDriver::UpdateGroup(uint32_t g) {
  if (g >= groupCount_) EXTFS_CORRUPTED();
  const GroupDescriptor& in = groups_[g];
  uint8_t* d = table_.data() + static_cast<size_t>(g) * descriptorSize_;
  const bool wide = descriptorSize_ >= 64;
  Common::PutLE16(d + 0x0C, static_cast<uint16_t>(in.freeBlocks));
  Common::PutLE16(d + 0x0E, static_cast<uint16_t>(in.freeInodes));
  Common::PutLE16(d + 0x10, static_cast<uint16_t>(in.usedDirectories));
  Common::PutLE16(d + 0x12, in.flags);
  Common::PutLE16(d + 0x1C, static_cast<uint16_t>(in.unusedInodes));
  if (wide) {
    Common::PutLE16(d + 0x2C, static_cast<uint16_t>(in.freeBlocks >> 16));
    Common::PutLE16(d + 0x2E, static_cast<uint16_t>(in.freeInodes >> 16));
    Common::PutLE16(d + 0x30, static_cast<uint16_t>(in.usedDirectories >> 16));
    Common::PutLE16(d + 0x32, static_cast<uint16_t>(in.unusedInodes >> 16));
  }
  dirtyGroups_[g] = true;
  superblockDirty_ = true;
}

void ExtfsDriver::WriteGroupDescriptors() {
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (!dirtyGroups_[g]) continue;
    uint8_t* d = table_.data() + static_cast<size_t>(g) * descriptorSize_;
    // The sum is taken last, over the final bytes of the descriptor. Volumes without descriptor
    // checksums keep whatever the field held.
    if (GdtChecksums()) Common::PutLE16(d + 0x1E, DescriptorChecksum(g, d));
    groups_[g].checksum = GetLE16(d + 0x1E);
    BlockRef b = Modify(DescriptorBlock(g / perBlock), kWriteCounts);
    // A block holds many descriptors, so only this group's slice is replaced and its neighbours
    // stay as they were.
    std::copy(d, d + descriptorSize_, b.Data() + (g % perBlock) * descriptorSize_);
    dirtyGroups_[g] = false;
  }
}

void ExtfsDriver::WriteSuperblock() {
  if (!superblockDirty_) return;
  // The volume's counts move by what the changes took and gave back, not
  // to the sum of the descriptors: a descriptor no change touched may lie.
  if (freeBlocks_ >= blocksCount_ || freeInodes_ > inodesCount_) EXTFS_NEEDS_CHECK();
  Common::PutLE32(superblock_ + 0x0C, static_cast<uint32_t>(freeBlocks_));
  if (IncompatFeatures() & 0x80) Common::PutLE32(superblock_ + 0x158, static_cast<uint32_t>(freeBlocks_ >> 32));
  Common::PutLE32(superblock_ + 0x10, freeInodes_);
  const uint32_t sector = SectorSize();
  // The superblock takes bytes 1024 to 2047. With 512-byte sectors that is sectors 2 and 3; with
  // 4096-byte sectors it is sector 0, and the copy below starts at byte 1024 inside it.
  const uint64_t first = 1024 / sector, last = 2047 / sector;
  BlockRef b = GetBlock(first, last - first + 1, false);
  // The key is the complement of the sector number, so sector 2 becomes 0xFFFFFFFFFFFFFFFD, at the
  // far end of the range. Without a journal, an entry pending under another class is synced before
  // the block is marked again under kWriteCounts.
  auto found = pending_.find(~first);
  if (found != pending_.end() && found->second != kWriteCounts && !journal_) {
    SyncWhole();
    pending_.clear();
  }
  MarkBlockDirty(&b, first, kWriteCounts);
  pending_[~first] = kWriteCounts;
  std::memcpy(b.Data() + 1024 % sector, superblock_, 1024);
  // Cleared last, so a failure above leaves the superblock marked for the next attempt.
  superblockDirty_ = false;
}

const GroupDescriptor& ExtfsDriver::Group(uint32_t group) const {
  if (group >= groups_.size()) EXTFS_CORRUPTED();
  return groups_[group];
}

// Inode numbers start at 1, hence the shift to a zero-based index. With 8192 inodes per group,
// 256-byte inodes and 4096-byte blocks, inode 8210 has index 8209: group 1, slot 17, byte 4352, so
// the second block of that group's inode table at offset 256.
void ExtfsDriver::LocateInode(uint32_t number, uint64_t* block, uint32_t* offset) {
  if (number == 0 || number > inodesCount_) EXTFS_CORRUPTED();
  const uint32_t index = number - 1;
  const GroupDescriptor& g = Group(index / inodesPerGroup_);
  const uint64_t byte = static_cast<uint64_t>(index % inodesPerGroup_) * inodeSize_;
  *block = g.inodeTable + byte / blockSize_;
  *offset = static_cast<uint32_t>(byte % blockSize_);
}

}  // namespace extfs
