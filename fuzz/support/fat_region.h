#pragma once
// The input of the FAT targets (that of fuzz_fat_read: u24 region size in
// sectors beyond 8, below 140000; u8 options, bit 1: 4096-byte sectors;
// then pieces of a u16 index in 512-byte units and up to 512 bytes) laid
// on a region disk, and the FAT driver mounted over it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fuzz/support/region_disk.h"

namespace FuzzSupport {

struct FatRegion {
  std::unique_ptr<RegionDisk> disk;
  // Holds one count; null when the region holds no FAT volume.
  FATDriver* driver = nullptr;

  // `readsPerSector`: the bound on sectors read, per sector of the region.
  FatRegion(const uint8_t* data, size_t size, uint64_t readsPerSector, uint32_t cacheKey) {
    if (size < 4) return;
    const uint32_t sectorSize = (data[3] & 2) != 0 ? 4096 : 512;
    const uint64_t sectors = 8 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                  static_cast<uint32_t>(data[2]) << 16) %
                                     140000;
    disk.reset(new RegionDisk(sectorSize, sectors, readsPerSector * sectors + 4096));
    disk->PutPieces(data, size, 4);
    try {
      driver = new FATDriver(disk.get(), kRegionStart, sectors, cacheKey);
    } catch (const Common::Error&) {
      return;
    }
    driver->AddRef();
  }
  FatRegion(const FatRegion&) = delete;
  FatRegion& operator=(const FatRegion&) = delete;
  // Drops the driver; true when nothing was written.
  bool Close() {
    if (driver) driver->Release();
    driver = nullptr;
    return !disk || disk->Writes().empty();
  }
  ~FatRegion() { Close(); }
};

}  // namespace FuzzSupport
