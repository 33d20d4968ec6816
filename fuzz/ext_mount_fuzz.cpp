// libFuzzer target of the ext driver's mount alone: the superblock, its
// feature policy and the group descriptors, over a region held in memory.
// The input is fuzz_ext2_read's: u16 region size (in sectors, beyond 8), u8
// options (bit 1: 4096-byte sectors), then pieces of a u16 index (512-byte
// units from the region start) and up to 512 bytes. The device aborts on a
// read outside the region, on any write and past a bound of reads; a
// mount that takes the volume leaves every inode table inside it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fuzz/support/ext_checks.h"
#include "fuzz/support/region_disk.h"

namespace {

bool Expected(const Common::Error& e) {
  const uint32_t c = e.Code();
  return c == Common::kErrFileCorrupted || c == Common::kErrFileNotFound || c == Common::kErrFileOpen ||
         c == Common::kErrNotSupported || c == Common::kErrFileEnd || c == Common::kErrNoMemory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExtFuzz::InputRegion region = ExtFuzz::RegionOf(data, size, 16);
  if (!region.disk) return 0;
  const uint64_t sectors = region.sectors;
  const uint32_t sectorSize = region.sectorSize;
  FileSystemMountHandler* h =
      CreateExtfsHandler(region.disk.get(), FuzzSupport::kRegionStart, sectors, 0, nullptr, nullptr, 0);
  if (h == nullptr) return 0;
  h->AddRef();
  {
    auto* d = static_cast<extfs::ExtfsDriver*>(h);
    const uint64_t blocks = d->BlocksCount();
    Check(blocks != 0 && blocks * d->BlockSize() <= sectors * sectorSize);
    Check(d->FreeBlocks() <= blocks);
    Check(d->GroupCount() != 0 && d->BadGroupChecksums() <= d->GroupCount());
    Check(d->InodeSize() >= 128 && d->InodesCount() != 0);
    // Inode tables are checked at mount; bitmaps as they are read.
    for (uint32_t g = 0; g < d->GroupCount(); ++g) Check(d->Group(g).inodeTable < blocks);
    uint64_t total = 0, free = 0, available = 0;
    d->GetSpaceInfo(&total, &free, &available);
    Check(free <= total && available == free);
    char16_t label[40] = {};
    d->GetVolumeLabel(label, 40);
    Check(d->GetFileSystemName() != nullptr);
    // The root's own inode reads or is refused; nothing is written either way.
    ExtFuzz::TryExpecting(Expected, [&] { delete d->OpenDirectoryObject(0); });
    d->FlushAll();
  }
  h->Release();
  return 0;
}
