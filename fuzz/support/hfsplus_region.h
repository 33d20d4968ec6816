#pragma once
// What the HFS+ targets over a region share: a processor of either kind
// placed on the region, and the checks of what a step leaves.
#include <cstddef>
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

// The head of the inputs the region targets share (their seeds are one
// set): u16 region size in sectors beyond 8, then u8 options, bit 0 the
// HFSX processor. The region's pieces follow from byte 3.
struct HfsRegionInput {
  uint64_t sectors;
  uint8_t options;
  bool hfsx;
};
constexpr size_t kHfsRegionPieces = 3;
inline bool ReadHfsRegionInput(const uint8_t* data, size_t size, HfsRegionInput& input) {
  if (size < kHfsRegionPieces) return false;
  input.sectors = 8 + (static_cast<uint64_t>(data[0]) | static_cast<uint64_t>(data[1]) << 8);
  input.options = data[2];
  input.hfsx = (input.options & 1) != 0;
  return true;
}

inline std::unique_ptr<resizer::HFSPlusProcessor> PlacedHfsPlus(RegionDisk& disk, uint64_t sectors, bool hfsx) {
  std::unique_ptr<resizer::HFSPlusProcessor> p(hfsx ? new resizer::HFSXProcessor : new resizer::HFSPlusProcessor);
  p->SetPlacement(&disk, 512, kRegionStart, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

// Resizer errors only: the engine's own texts, nothing from outside.
inline void CheckResizerError(const Common::Error& e) { Check((e.Code() & 0xFFFF0000u) == 0x70000u); }

}  // namespace FuzzSupport
