#pragma once
// Fixtures of the growing-cluster tests: a source and destination pair set
// field by field, and non-resident headers over given runs.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "resizer/ntfs/ntfs_runlist.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"

namespace NtfsGrowthSupport {

using NtfsPlanSupport::PlanProcessor;

constexpr uint32_t kSparse = 0xFFFFFFFFu;

// S of 512-byte clusters growing into D's `dSpc` sectors per cluster.
struct Growth {
  PlanProcessor s;
  PlanProcessor d;
  Growth(uint32_t sSectorSize, uint32_t sSpc, uint32_t dSpc, uint32_t blocks = 64) {
    s.Geometry(sSectorSize, sSpc, 4096, 0);
    d.Geometry(sSectorSize, dSpc, 4096, 0);
    s.LinkDestination(&d);
    s.SetClusterGrowth(dSpc / sSpc);
    d.reqBlocks_[0] = blocks;
    s.bytesPerRecord_ = 1024;
    s.sectorsPerRecord_ = 1024 / sSectorSize;
  }
};

// A compressed non-resident header: unit byte `k`, method 1.
inline std::vector<uint8_t> Header(uint8_t k, uint16_t flags = 1, uint64_t lowest = 0, uint64_t highest = 0,
                            const std::vector<std::pair<uint32_t, uint32_t>>& runs = {}) {
  resizer::RunlistEncoder encoder;
  for (const auto& r : runs) encoder.Add(r.first, r.second);
  const uint32_t pairs = encoder.Flush();
  const uint32_t length = (72 + pairs + 7) & ~7u;
  std::vector<uint8_t> a(length, 0);
  Common::PutLE32(&a[0], 0x80);
  Common::PutLE32(&a[4], length);
  a[8] = 1;
  Common::PutLE16(&a[0x0A], 72);
  Common::PutLE16(&a[0x0C], flags);
  Common::PutLE16(&a[0x0E], 3);
  Common::PutLE64(&a[0x10], lowest);
  Common::PutLE64(&a[0x18], highest);
  Common::PutLE16(&a[0x20], 72);
  a[0x22] = k;
  std::memcpy(&a[72], encoder.Data(), pairs);
  return a;
}

// Literal-only LZNT1 chunks of `bodies` bytes each, and what they decode to.
inline std::vector<uint8_t> LiteralChunks(const std::vector<uint32_t>& bodies, std::vector<uint8_t>& decoded) {
  std::vector<uint8_t> out;
  uint8_t next = 1;
  for (uint32_t body : bodies) {
    std::vector<uint8_t> chunk(2);
    Common::PutLE16(chunk.data(), static_cast<uint16_t>(0xB000 | (body - 1)));
    std::vector<uint8_t> plain;
    for (uint32_t i = 0; i < body; ++i) {
      if (i % 9 == 0) {
        chunk.push_back(0);
        continue;
      }
      chunk.push_back(next);
      plain.push_back(next);
      next = static_cast<uint8_t>(next % 250 + 1);
    }
    plain.resize(4096, 0);
    decoded.insert(decoded.end(), plain.begin(), plain.end());
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

}  // namespace NtfsGrowthSupport
