#pragma once
// A disk of bytes in memory that caches writes until a flush, for a replay
// cut short: a cut lands the flushed writes and a chosen subset of the
// rest, and a write past `cutAt` fails as the power would. Reads see the
// newest bytes, cached or not.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"

namespace TestSupport {

struct CachedBytesDisk {
  static constexpr uint32_t kSector = 512;
  std::vector<uint8_t> landed;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pending;
  uint64_t writes = 0;
  uint64_t cutAt = UINT64_MAX;

  Common::Error Write(uint64_t first, uint64_t count, const void* bytes) {
    if (writes++ >= cutAt) return Common::Error(COMMON_LINE_TAG, 0x40003, "power cut");
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    pending.emplace_back(first, std::vector<uint8_t>(p, p + count * kSector));
    return Common::Error();
  }
  Common::Error Read(uint64_t first, uint64_t count, void* bytes) const {
    uint8_t* out = static_cast<uint8_t*>(bytes);
    std::memcpy(out, &landed[first * kSector], count * kSector);
    for (const auto& w : pending) {
      const uint64_t end = w.first + w.second.size() / kSector;
      for (uint64_t s = std::max(first, w.first); s < std::min(first + count, end); ++s)
        std::memcpy(out + (s - first) * kSector, &w.second[(s - w.first) * kSector], kSector);
    }
    return Common::Error();
  }
  Common::Error Flush() {
    Land([](size_t) { return true; });
    return Common::Error();
  }
  // Lands the cached writes `pick` takes (by their order), forgets the rest.
  template <typename Pick>
  void Land(Pick pick) {
    for (size_t i = 0; i < pending.size(); ++i)
      if (pick(i)) std::memcpy(&landed[pending[i].first * kSector], pending[i].second.data(), pending[i].second.size());
    pending.clear();
  }
};

}  // namespace TestSupport
