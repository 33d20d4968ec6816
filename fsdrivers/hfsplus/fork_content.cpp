/*
 * Maps byte offsets of a fork to byte offsets of the volume and reads through that map. Both
 * constructors end in Take, which validates the extent list and records the fork block each extent
 * begins at. Read then asks Locate for one contiguous run at a time.
 */
#include "fsdrivers/hfsplus/fork_content.h"

#include <algorithm>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

ForkContent::ForkContent(const uint8_t* fork, uint32_t fileId, uint8_t forkType, ExtentsOverflowFile* overflow,
                         uint32_t blockSize, uint32_t totalBlocks)
    : logicalSize_(Common::GetBE64(fork)), blockSize_(blockSize) {
  if (blockSize == 0) HFSPLUS_CORRUPTED();
  const uint32_t forkBlocks = Common::GetBE32(fork + 12);
  ExtentsDescriptorArray list;
  list.AppendDescriptors(fork + 16, 8);
  // The overflow file is consulted only when all eight slots are used and still cover fewer blocks
  // than the fork claims. Its extents are appended to the same list, so Take sees the whole fork.
  if (list.Extents().size() == 8 && list.TotalBlocks() < forkBlocks) {
    if (overflow == nullptr) HFSPLUS_CORRUPTED();
    overflow->AppendForkExtents(fileId, forkType, list);
  }
  Take(list, forkBlocks, totalBlocks);
}

ForkContent::ForkContent(const uint8_t* fork, const ExtentsDescriptorArray& complete, uint32_t blockSize,
                         uint32_t totalBlocks)
    : logicalSize_(Common::GetBE64(fork)), blockSize_(blockSize) {
  if (blockSize == 0) HFSPLUS_CORRUPTED();
  Take(complete, Common::GetBE32(fork + 12), totalBlocks);
}

void ForkContent::Take(const ExtentsDescriptorArray& list, uint32_t forkBlocks, uint32_t totalBlocks) {
  if (list.TotalBlocks() > forkBlocks) HFSPLUS_CORRUPTED();
  // Rounds the size up to blocks: 10000 bytes in 4096-byte blocks need (10000 + 4095) / 4096 = 3.
  if ((logicalSize_ + blockSize_ - 1) / blockSize_ > list.TotalBlocks()) HFSPLUS_CORRUPTED();
  uint64_t at = 0;
  for (const ExtentDescriptor& e : list.Extents()) {
    if (static_cast<uint64_t>(e.startBlock) + e.blockCount > totalBlocks) HFSPLUS_CORRUPTED();
    extents_.push_back(e);
    firstBlock_.push_back(at);
    at += e.blockCount;
  }
}

// Finds the last extent beginning at or before the block; the first begins at 0, so the step back
// from upper_bound stays in range. With 4096-byte blocks and extents (100, 3) and (200, 20),
// offset 20000 is block 4, one block into the second: volume byte 201 * 4096 + 3616 = 826912, with
// 19 * 4096 - 3616 = 74208 bytes contiguous.
bool ForkContent::Locate(uint64_t offset, uint64_t* volumeByte, uint64_t* run) const {
  const uint64_t block = offset / blockSize_;
  if (firstBlock_.empty() || block >= firstBlock_.back() + extents_.back().blockCount) return false;
  const size_t i = static_cast<size_t>(std::upper_bound(firstBlock_.begin(), firstBlock_.end(), block) -
                                       firstBlock_.begin()) - 1;
  const ExtentDescriptor& e = extents_[i];
  const uint64_t inExtent = block - firstBlock_[i];
  *volumeByte = (e.startBlock + inExtent) * blockSize_ + offset % blockSize_;
  *run = (e.blockCount - inExtent) * blockSize_ - offset % blockSize_;
  return true;
}

uint32_t ForkContent::Read(uint64_t offset, uint8_t* out, uint32_t length, const VolumeReader& volume) const {
  if (offset >= logicalSize_) return 0;
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(length, logicalSize_ - offset));
  uint32_t done = 0;
  while (done < wanted) {
    uint64_t volumeByte = 0, left = 0;
    if (!Locate(offset + done, &volumeByte, &left)) HFSPLUS_CORRUPTED();
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(wanted - done, left));
    volume(volumeByte, n, out + done);
    done += n;
  }
  return done;
}

}  // namespace hfsplus
