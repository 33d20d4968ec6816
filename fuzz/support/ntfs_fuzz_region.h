#pragma once
// Shared by the NTFS targets: the input describes a region of a disk held in
// memory and the 512-byte pieces of it that are not zero, and a processor is
// placed on that region. The disk aborts on any request outside the region,
// on every write, and once the sectors read pass a bound proportional to
// the region.
//
// Input: u16 region size (in sectors, beyond 64), u8 options (bit 0:
// 4096-byte sectors), then pieces of a u16 index (512-byte units from the
// region start; bit 15 set: a piece of 0xFF bytes, none following) and up
// to 512 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/support/region_disk.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace NtfsFuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
constexpr uint64_t kPiece = 512;
constexpr uint32_t kHeader = 3;
using FuzzSupport::RegionDisk;

struct Region {
  uint32_t sectorSize = 512;
  uint64_t sectors = 0;
  std::unique_ptr<RegionDisk> disk;
};

// Hostile structures are the volume's fault: never an invariant of ours.
inline void CheckVolumeError(const Common::Error& e) { Check(e.Code() > 0x70001 && e.Code() <= 0x7002D); }

// `behind`: sectors of the region after the volume's, where pieces land too.
inline Region MakeRegion(const uint8_t* data, size_t size, bool writable = false, uint64_t behind = 0) {
  Region r;
  r.sectorSize = (data[2] & 1) != 0 ? 4096 : 512;
  r.sectors = 64 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8);
  // Every sector a few times over, the records of each file once more per
  // attribute-list entry.
  r.disk.reset(new RegionDisk(r.sectorSize, r.sectors + behind, 64 * r.sectors + 65536, writable));
  static const uint8_t kOnes[kPiece] = {
#define NTFS_FUZZ_FF8 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
#define NTFS_FUZZ_FF64 NTFS_FUZZ_FF8, NTFS_FUZZ_FF8, NTFS_FUZZ_FF8, NTFS_FUZZ_FF8, NTFS_FUZZ_FF8, NTFS_FUZZ_FF8, NTFS_FUZZ_FF8, NTFS_FUZZ_FF8
      NTFS_FUZZ_FF64, NTFS_FUZZ_FF64, NTFS_FUZZ_FF64, NTFS_FUZZ_FF64,
      NTFS_FUZZ_FF64, NTFS_FUZZ_FF64, NTFS_FUZZ_FF64, NTFS_FUZZ_FF64};
#undef NTFS_FUZZ_FF64
#undef NTFS_FUZZ_FF8
  const uint64_t bytes = (r.sectors + behind) * r.sectorSize;
  for (size_t at = kHeader; at + 2 <= size;) {
    const uint32_t word = static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8;
    at += 2;
    const uint64_t offset = static_cast<uint64_t>(word & 0x7FFF) * kPiece;
    const uint8_t* piece = kOnes;
    size_t length = kPiece;
    if ((word & 0x8000) == 0) {
      piece = data + at;
      length = std::min<size_t>(kPiece, size - at);
      at += length;
    }
    if (offset < bytes) r.disk->Put(kStart * r.sectorSize + offset, piece, std::min<uint64_t>(length, bytes - offset));
  }
  return r;
}

inline void Place(resizer::NTFSProcessor& p, Region& r) {
  p.SetPlacement(r.disk.get(), r.sectorSize, kStart, r.sectors, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace NtfsFuzz
