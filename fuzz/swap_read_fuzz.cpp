// libFuzzer target of the swap header read: the input is the header page
// (cut or zero-filled to 4096 bytes) of a region of 1 to 64 pages, on
// 512- or 4096-byte sectors. The read stays inside the region, writes
// nothing, reads the page at most once, fails only with the volume's
// errors, and what it reports fits the region and the format.
//
// Input: u8 options (bit 0: 4096-byte sectors, bits 1-6: pages - 1; bit 7:
// the page's old-style signature is forced), then the page's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/linux/linux_swap_processor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const uint32_t sectorSize = (options & 1) != 0 ? 4096 : 512;
  const uint64_t pages = 1 + ((options >> 1) & 63);
  const uint64_t sectors = pages * (4096 / sectorSize);
  std::vector<uint8_t> page(4096, 0);
  std::memcpy(page.data(), data + 1, std::min<size_t>(size - 1, page.size()));
  if ((options & 128) != 0) std::memcpy(page.data() + 4086, "SWAP-SPACE", 10);
  FuzzSupport::RegionDisk disk(sectorSize, sectors, 4096 / sectorSize);
  disk.Put(kStart * sectorSize, page.data(), page.size());

  resizer::LinuxSwapProcessor p;
  p.SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
  const bool ruledOut = p.RulesOut();
  disk.ResetCount();
  try {
    p.ReadSuperblock();
  } catch (const Common::Error& e) {
    Check(e.Code() > 0x70001 && e.Code() <= 0x7002D);
    return 0;
  }
  Check(!ruledOut);
  Check(p.BlockCount() >= 2 && p.BlockCount() <= pages);
  Check(p.FileSystemSize() == uint64_t{p.BlockCount()} * (4096 / sectorSize));
  Check(p.BadPages().size() < p.BlockCount() - 1);
  for (const uint32_t bad : p.BadPages()) Check(bad != 0 && bad < p.BlockCount());
  Check(p.Label()[255] == 0);
  resizer::Bitmap used;
  p.GetBitmap(used);
  Check(used.BitCount() == 1 && used.Test(0));
  return 0;
}
