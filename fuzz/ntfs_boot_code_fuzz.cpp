// libFuzzer target of the NTFS boot-code recognition and its laying over a
// boot area. Byte 0 picks the sector size (512 to 4096), bytes 1 and 2 the
// destination cluster (in sectors) and boot clusters, bytes 3 to 6 an
// offset into the boot area and byte 7 a length in sectors; the rest is the
// second sector, zero-filled to a whole one. A loader is recognised only
// when its image goes on past that sector and holds its bytes there; the
// laid bytes are the image's from the offset, zeros past its end, and at
// offset 0 the boot sector's parameters as they were. Every buffer is
// exactly its size, so a byte read or written beyond one is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "resizer/ntfs/ntfs_boot_code.h"

using resizer::ntfs::BootCodeImage;
using resizer::ntfs::BootImageOf;
using resizer::ntfs::BootLoader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t sectorSize = 512u << (data[0] % 4);
  const uint32_t clusterBytes = sectorSize * (1u + data[1] % 128);
  const uint32_t bootClusters = data[2] % 16;
  const uint64_t offset = (static_cast<uint64_t>(data[3]) | static_cast<uint64_t>(data[4]) << 8 |
                           static_cast<uint64_t>(data[5]) << 16 | static_cast<uint64_t>(data[6]) << 24) %
                          (1u << 16);
  const uint64_t bytes = uint64_t{sectorSize} * (1u + data[7] % 16);

  std::unique_ptr<uint8_t[]> sector(new uint8_t[sectorSize]);
  std::memset(sector.get(), 0, sectorSize);
  std::memcpy(sector.get(), data + 8, std::min<size_t>(size - 8, sectorSize));
  const BootLoader found = resizer::ntfs::RecognizeBootLoader(sector.get(), sectorSize, clusterBytes, bootClusters);
  if (found != BootLoader::kNone) {
    const BootCodeImage image = BootImageOf(found);
    if (image.length <= sectorSize || (image.length - 1) / clusterBytes >= bootClusters) std::abort();
    const uint32_t compared = found == BootLoader::kNtldr ? 12 : 16;
    if (std::memcmp(sector.get(), image.bytes + sectorSize, compared) != 0) std::abort();
  }

  for (BootLoader loader : {BootLoader::kNtldr, BootLoader::kBootmgr}) {
    const BootCodeImage image = BootImageOf(loader);
    std::unique_ptr<uint8_t[]> area(new uint8_t[bytes]);
    for (uint64_t i = 0; i < bytes; ++i) area[i] = static_cast<uint8_t>(i * 7 + 3);
    resizer::ntfs::LayBootCode(loader, offset, area.get(), bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
      const uint64_t at = offset + i;
      uint8_t expected = at < image.length ? image.bytes[at] : 0;
      if (offset == 0 && i >= resizer::ntfs::kBootParametersStart && i < resizer::ntfs::kBootParametersEnd)
        expected = static_cast<uint8_t>(i * 7 + 3);
      if (area[i] != expected) std::abort();
    }
  }
  return 0;
}
