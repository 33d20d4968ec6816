// Builds a file's classic block map over blocks chosen beforehand: the
// twelve direct entries, the blocks of data-block numbers, and the double-
// and triple-indirect blocks above them, in one fixed order.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/inode_processors.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

uint32_t Ext2fsProcessor::IndirectsBuilder::ProcessBlock(uint32_t block, const uint8_t* contents) {
  if (dryRun == 0) processor.WriteSectorRuns(&block, 1, contents);
  return 0;
}

Ext2fsProcessor::LegacyIndirectsBuilder::LegacyIndirectsBuilder(Ext2fsProcessor& processor, uint8_t* inode,
                                                                BlockList& list, uint8_t dryRun)
    : IndirectsBuilder(processor, inode, list, dryRun) {
  blockSize = processor.sectorSize_ * processor.sectorsPerBlock_;
  if (!list.IsDense()) ThrowInternal(COMMON_LINE_TAG, "Internal error: unsupported for sparse files");
  indirectCount = processor.GetBlocksWithIndirects(list.MappedCount()) - list.MappedCount();
}

void Ext2fsProcessor::LegacyIndirectsBuilder::Build(const uint32_t* indirects, uint32_t count) {
  if (count != indirectCount) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid amount of indirects given");
  const uint32_t n = list.LogicalSize();
  const uint32_t a = processor.addressesPerBlock_;
  const uint32_t l1 = n <= kDirectBlocks ? 0 : (n - 13) / a + 1;
  const uint32_t l2 = l1 > 1 ? (l1 - 2) / a + 1 : 0;
  const uint32_t triple = l2 > 1 ? 1 : 0;
  if (triple != 0 && (l2 - 2) / a != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: too many indirects");
  if (l1 + l2 + triple != indirectCount)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: incorrectly calculated extents num");
  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockSize, std::max<uint32_t>(blockSize, 4));
  uint8_t* entries = buffer.data;
  std::memset(inode + inode::kBlock, 0, inode::kBlockBytes);
  for (uint32_t k = 0; k < std::min(n, kDirectBlocks); ++k)
    Common::PutLE32(inode + inode::kBlock + 4 * k, list.Lookup(k));
  // Fills entry `j mod a` and sends the buffer on when it is full or `last`.
  auto put = [&](uint32_t j, uint32_t value, bool last, uint32_t target) {
    Common::PutLE32(entries + 4 * (j % a), value);
    if (j % a == a - 1 || last) {
      std::memset(entries + 4 * (j % a + 1), 0, blockSize - 4 * (j % a + 1));
      ProcessBlock(target, entries);
      ++visitedBlocks;
    }
  };
  if (l1 > 0) {
    Common::PutLE32(inode + inode::kBlock + 4 * 12, indirects[0]);
    for (uint32_t j = 0; j < n - kDirectBlocks; ++j)
      put(j, list.Lookup(kDirectBlocks + j), kDirectBlocks + j == n - 1, indirects[j / a]);
  }
  if (l2 > 0) {
    Common::PutLE32(inode + inode::kBlock + 4 * 13, indirects[l1]);
    for (uint32_t j = 0; j + 2 <= l1; ++j) put(j, indirects[j + 1], j == l1 - 2, indirects[l1 + j / a]);
  }
  if (triple != 0) {
    std::memset(entries, 0, blockSize);
    Common::PutLE32(inode + inode::kBlock + 4 * 14, indirects[l1 + l2]);
    for (uint32_t j = 0; j + 2 <= l2; ++j) Common::PutLE32(entries + 4 * j, indirects[l1 + 1 + j]);
    ProcessBlock(indirects[l1 + l2], entries);
    ++visitedBlocks;
  }
}

void Ext2fsProcessor::BuildIndirectBlocks(uint8_t* raw, BlockList& list, const uint32_t* indirects, uint32_t count,
                                          uint8_t dryRun) {
  LegacyIndirectsBuilder builder(*this, raw, list, dryRun);
  builder.Build(indirects, count);
}

}  // namespace resizer
