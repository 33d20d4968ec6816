#pragma once
// What the HFS+ targets over a region share: a processor of either kind
// placed on the region, and the checks of what a step leaves.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/error.h"
#include "fuzz/support/region_disk.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace FuzzSupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline std::unique_ptr<resizer::HFSPlusProcessor> PlacedHfsPlus(RegionDisk& disk, uint64_t sectors, bool hfsx) {
  std::unique_ptr<resizer::HFSPlusProcessor> p(hfsx ? new resizer::HFSXProcessor : new resizer::HFSPlusProcessor);
  p->SetPlacement(&disk, 512, kRegionStart, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

// Resizer errors only: the engine's own texts, nothing from outside.
inline void CheckResizerError(const Common::Error& e) { Check((e.Code() & 0xFFFF0000u) == 0x70000u); }

}  // namespace FuzzSupport
