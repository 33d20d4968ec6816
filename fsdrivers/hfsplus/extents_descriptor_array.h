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
  // One extent at the end; an empty one is refused as corrupted.
  void Append(const ExtentDescriptor& extent);
  void Clear() {
    extents_.clear();
    totalBlocks_ = 0;
  }
  const std::vector<ExtentDescriptor>& Extents() const { return extents_; }
  // Groups of eight extents, as fork data and overflow records hold them.
  uint32_t GroupCount() const { return static_cast<uint32_t>((extents_.size() + 7) / 8); }
  // Extents 8i to 8i+7 as stored, padded with empty descriptors.
  void GetGroup(uint32_t group, uint8_t descriptors[64]) const;
  // The fork block the group's first extent starts at.
  uint32_t GroupStart(uint32_t group) const;
  uint64_t TotalBlocks() const { return totalBlocks_; }
  // Volume blocks from the one holding the fork block to its extent's end.
  AreaLimits<uint32_t> GetArea(uint32_t forkBlock) const;

 private:
  std::vector<ExtentDescriptor> extents_;
  uint64_t totalBlocks_ = 0;
};

}  // namespace hfsplus
