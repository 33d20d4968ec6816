#pragma once
// A fork's extents in logical order with the blocks they cover.
#include <cstdint>
#include <vector>

#include "fsdrivers/hfsplus/area_limits.h"

namespace hfsplus {

struct ExtentDescriptor {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
};

class ExtentsDescriptorArray {
 public:
  // count (at most 8) descriptors as stored, big-endian; stops at the
  // first empty one. One with only its start or only its count zero is
  // corrupted.
  void AppendDescriptors(const uint8_t* descriptors, uint32_t count);
  const std::vector<ExtentDescriptor>& Extents() const { return extents_; }
  uint64_t TotalBlocks() const { return totalBlocks_; }
  // Volume blocks from the one holding the fork block to its extent's end.
  AreaLimits<uint32_t> GetArea(uint32_t forkBlock) const;

 private:
  std::vector<ExtentDescriptor> extents_;
  uint64_t totalBlocks_ = 0;
};

}  // namespace hfsplus
