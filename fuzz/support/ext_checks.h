#pragma once
// Invariants of the ext driver's fuzz targets: a broken one aborts naming
// its line, and so does an error the target does not expect.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/error.h"
#include "fuzz/support/region_disk.h"

namespace ExtFuzz {

inline void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant at line %d\n", line);
  std::abort();
}

// Runs `f`; an error passes only when `expected` takes it.
template <class Expected, class F>
void TryExpecting(Expected expected, F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    if (!expected(e)) std::fprintf(stderr, "unexpected error 0x%X\n", e.Code());
    CheckAt(expected(e), __LINE__);
  }
}

// The region of an input in fuzz_ext2_read's form: u16 region size (in
// sectors, beyond 8), u8 options (bit 1: 4096-byte sectors), then pieces;
// its reads end at `readsPerSector` sectors per region sector (and 64 KiB).
// No disk for an input too short to say.
struct InputRegion {
  std::unique_ptr<FuzzSupport::RegionDisk> disk;
  uint64_t sectors = 0;
  uint32_t sectorSize = 0;
};

inline InputRegion RegionOf(const uint8_t* data, size_t size, uint64_t readsPerSector, bool writable = false) {
  InputRegion r;
  if (size < 3) return r;
  r.sectorSize = (data[2] & 2) != 0 ? 4096 : 512;
  r.sectors = 8 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8);
  r.disk = std::make_unique<FuzzSupport::RegionDisk>(r.sectorSize, r.sectors, readsPerSector * r.sectors + 65536,
                                                     writable);
  r.disk->PutPieces(data, size, 3);
  return r;
}

}  // namespace ExtFuzz

#define Check(condition) ::ExtFuzz::CheckAt((condition), __LINE__)
