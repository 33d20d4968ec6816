#pragma once
// The one rule for the entry width of a FAT12/16 volume, shared by the
// driver and the resizer's processor.
#include <cstdint>

namespace FatLayout {

// Below this many clusters every reader takes 12-bit entries.
constexpr uint32_t kAmbiguousClusterCount = 4085;

// 12-bit entries below 4,085 clusters and 16-bit ones above. At exactly
// 4,085 readers disagree, so the FAT's own size decides: 16-bit when each
// copy holds 4,087 16-bit entries, as systems that make such volumes size it.
inline bool UsesTwelveBitEntries(uint64_t clusters, uint64_t bytesPerFat) {
  if (clusters != kAmbiguousClusterCount) return clusters < kAmbiguousClusterCount;
  return bytesPerFat < (kAmbiguousClusterCount + 2) * 2ull;
}

}  // namespace FatLayout
