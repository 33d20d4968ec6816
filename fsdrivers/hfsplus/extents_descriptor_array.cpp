/*
 * Keeps a fork's extents as a flat list in logical order and translates between that list and the
 * eight-descriptor groups stored on disk. Both append paths refuse half-empty extents and add to
 * the running block total, so the two stay in step. The group calls view the same list in slices
 * of eight, while GetArea walks it to turn a fork block into volume blocks.
 */
#include "fsdrivers/hfsplus/extents_descriptor_array.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

void ExtentsDescriptorArray::AppendDescriptors(const uint8_t* descriptors, uint32_t count) {
  if (!descriptors || count > 8) HFSPLUS_NOT_SUPPORTED();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t start = Common::GetBE32(descriptors + 8 * i), blocks = Common::GetBE32(descriptors + 8 * i + 4);
    if (start == 0 && blocks == 0) return;
    if (start == 0 || blocks == 0) HFSPLUS_CORRUPTED();
    extents_.push_back(ExtentDescriptor{start, blocks});
    totalBlocks_ += blocks;
  }
}

void ExtentsDescriptorArray::Append(const ExtentDescriptor& extent) {
  if (extent.startBlock == 0 || extent.blockCount == 0) HFSPLUS_CORRUPTED();
  extents_.push_back(extent);
  totalBlocks_ += extent.blockCount;
}

void ExtentsDescriptorArray::GetGroup(uint32_t group, uint8_t descriptors[64]) const {
  if (group >= GroupCount()) HFSPLUS_CORRUPTED();
  std::memset(descriptors, 0, 64);
  for (size_t i = 8u * group, k = 0; i < extents_.size() && k < 8; ++i, ++k) {
    Common::PutBE32(descriptors + 8 * k, extents_[i].startBlock);
    Common::PutBE32(descriptors + 8 * k + 4, extents_[i].blockCount);
  }
}

// Sums the blocks of the 8 * group extents before the group. The range check keeps the loop inside
// the list and also refuses group 0 of an empty list.
uint32_t ExtentsDescriptorArray::GroupStart(uint32_t group) const {
  if (group >= GroupCount()) HFSPLUS_CORRUPTED();
  uint64_t at = 0;
  for (size_t i = 0; i < 8u * group; ++i) at += extents_[i].blockCount;
  if (at > 0xFFFFFFFFu) HFSPLUS_CORRUPTED();
  return static_cast<uint32_t>(at);
}

// Walks the extents, taking each one's length off the offset until it falls inside one. With
// extents (100, 4) and (200, 2), fork block 4 becomes offset 0 in the second and gives 200 to 201.
AreaLimits<uint32_t> ExtentsDescriptorArray::GetArea(uint32_t forkBlock) const {
  uint64_t at = forkBlock;
  for (const ExtentDescriptor& e : extents_) {
    if (at < e.blockCount) {
      const uint64_t first = e.startBlock + at, last = static_cast<uint64_t>(e.startBlock) + e.blockCount - 1;
      if (last > 0xFFFFFFFFu) HFSPLUS_CORRUPTED();
      return AreaLimits<uint32_t>(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    }
    at -= e.blockCount;
  }
  HFSPLUS_CORRUPTED();
}

}  // namespace hfsplus
