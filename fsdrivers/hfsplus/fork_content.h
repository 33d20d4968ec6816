#pragma once
// The bytes of one fork: its eight extents from the fork data, the rest
// from the extents overflow file, checked against the volume once, then
// mapped by binary search so a fragmented fork reads in n log n.
#include <cstdint>
#include <functional>
#include <vector>

#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"

namespace hfsplus {

constexpr uint32_t kForkDataBytes = 80;

// Reads length bytes at a byte offset of the volume.
using VolumeReader = std::function<void(uint64_t offset, uint32_t length, uint8_t* out)>;

class ForkContent {
 public:
  // fork: the 80 bytes of fork data. overflow may be null when the fork
  // has no more than eight extents. 0x4000D for extents past the volume,
  // fewer blocks than the logical size needs, or more than the fork says.
  ForkContent(const uint8_t* fork, uint32_t fileId, uint8_t forkType, ExtentsOverflowFile* overflow,
              uint32_t blockSize, uint32_t totalBlocks);
  // With the extents found elsewhere (an attribute's fork).
  ForkContent(const uint8_t* fork, const ExtentsDescriptorArray& complete, uint32_t blockSize, uint32_t totalBlocks);

  uint64_t LogicalSize() const { return logicalSize_; }
  // Bytes read, fewer only at the logical end.
  uint32_t Read(uint64_t offset, uint8_t* out, uint32_t length, const VolumeReader& volume) const;
  const std::vector<ExtentDescriptor>& Extents() const { return extents_; }
  // The volume byte holding the fork byte and the bytes contiguous from
  // there; false past the allocated blocks.
  bool Locate(uint64_t offset, uint64_t* volumeByte, uint64_t* run) const;

 private:
  void Take(const ExtentsDescriptorArray& list, uint32_t forkBlocks, uint32_t totalBlocks);

  uint64_t logicalSize_ = 0;
  uint32_t blockSize_;
  std::vector<ExtentDescriptor> extents_;
  std::vector<uint64_t> firstBlock_;  // fork block each extent begins at
};

}  // namespace hfsplus
