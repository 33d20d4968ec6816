// The group-descriptor table: where each descriptor block lies (plainly
// after the superblock, or per meta group), the descriptors' fields and
// their CRC-16.
#include <boost/crc.hpp>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint32_t kGdtChecksums = 0x10;
constexpr uint32_t kSparseSuper = 0x01;

bool IsPowerOf(uint32_t value, uint32_t base) noexcept {
  while (value > 1 && value % base == 0) value /= base;
  return value == 1;
}

}  // namespace

bool ExtfsDriver::GroupHasSuperblock(uint32_t group) const noexcept {
  if (group <= 1 || !(RoCompatFeatures() & kSparseSuper)) return true;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

uint64_t ExtfsDriver::DescriptorBlock(uint32_t block) const {
  if (!(IncompatFeatures() & 0x0010) || block < descriptorBlocks_) return firstDataBlock_ + 1ull + block;
  // A meta group keeps its descriptor block in its first group, after the
  // superblock copy when that group has one.
  const uint64_t group = static_cast<uint64_t>(block) * (blockSize_ / descriptorSize_);
  if (group >= groupCount_) EXTFS_CORRUPTED();
  const uint32_t g = static_cast<uint32_t>(group);
  return firstDataBlock_ + group * blocksPerGroup_ + (GroupHasSuperblock(g) ? 1 : 0);
}

void ExtfsDriver::LoadGroupDescriptors() {
  const uint32_t perBlock = blockSize_ / descriptorSize_;
  const bool wide = descriptorSize_ >= 64;
  const bool checked = (RoCompatFeatures() & kGdtChecksums) != 0;
  groups_.resize(groupCount_);
  BlockRef block;
  uint32_t loaded = 0xFFFFFFFFu;
  for (uint32_t g = 0; g < groupCount_; ++g) {
    if (g / perBlock != loaded) {
      loaded = g / perBlock;
      block = ReadBlock(DescriptorBlock(loaded));
    }
    const uint8_t* d = block.Data() + (g % perBlock) * descriptorSize_;
    GroupDescriptor& out = groups_[g];
    out.blockBitmap = GetLE32(d + 0x00) | (wide ? static_cast<uint64_t>(GetLE32(d + 0x20)) << 32 : 0);
    out.inodeBitmap = GetLE32(d + 0x04) | (wide ? static_cast<uint64_t>(GetLE32(d + 0x24)) << 32 : 0);
    out.inodeTable = GetLE32(d + 0x08) | (wide ? static_cast<uint64_t>(GetLE32(d + 0x28)) << 32 : 0);
    out.freeBlocks = GetLE16(d + 0x0C) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x2C)) << 16 : 0);
    out.freeInodes = GetLE16(d + 0x0E) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x2E)) << 16 : 0);
    out.usedDirectories = GetLE16(d + 0x10) | (wide ? static_cast<uint32_t>(GetLE16(d + 0x30)) << 16 : 0);
    out.flags = GetLE16(d + 0x12);
    out.checksum = GetLE16(d + 0x1E);
    if (out.inodeTable >= blocksCount_ || inodeTableBlocks_ > blocksCount_ - out.inodeTable) EXTFS_CORRUPTED();
    if (checked) {
      boost::crc_16_type crc(0xFFFF);
      uint8_t number[4];
      Common::PutLE32(number, g);
      crc.process_bytes(superblock_ + 0x68, 16);
      crc.process_bytes(number, 4);
      crc.process_bytes(d, 0x1E);
      if (descriptorSize_ > 0x20) crc.process_bytes(d + 0x20, descriptorSize_ - 0x20);
      if (crc.checksum() != out.checksum) ++badChecksums_;
    }
  }
  if (badChecksums_ != 0) EXTFS_CORRUPTED();
}

const GroupDescriptor& ExtfsDriver::Group(uint32_t group) const {
  if (group >= groups_.size()) EXTFS_CORRUPTED();
  return groups_[group];
}

void ExtfsDriver::LocateInode(uint32_t number, uint64_t* block, uint32_t* offset) {
  if (number == 0 || number > inodesCount_) EXTFS_CORRUPTED();
  const uint32_t index = number - 1;
  const GroupDescriptor& g = Group(index / inodesPerGroup_);
  const uint64_t byte = static_cast<uint64_t>(index % inodesPerGroup_) * inodeSize_;
  *block = g.inodeTable + byte / blockSize_;
  *offset = static_cast<uint32_t>(byte % blockSize_);
}

}  // namespace extfs
