// libFuzzer target of the geometry guess from a sector 0's partition
// entries: the input is the sector (cut or padded to 512 bytes) and 8 bytes
// of last sector number. Any sector must give a geometry or none without a
// crash or undefined arithmetic; a guess has 1 to 63 sectors per track, 1 to
// 255 heads and the cylinder count the disk's size implies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "engine/platform/linux_disk_list.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t sector[512] = {};
  std::memcpy(sector, data, std::min<size_t>(size, sizeof sector));
  uint8_t last[8] = {};
  if (size > sizeof sector) std::memcpy(last, data + sizeof sector, std::min<size_t>(size - sizeof sector, 8));
  const uint64_t lastSector = Common::GetLE64(last);
  Fdisk::Locus locus{0, 0, 0};
  if (!Fdisk::GuessGeometry(sector, lastSector, locus)) return 0;
  const uint64_t heads = locus.head + 1ull;
  Check(locus.sector >= 1 && locus.sector <= 63);
  Check(heads >= 1 && heads <= 255);
  Check(locus.cylinder == lastSector / heads / locus.sector);
  return 0;
}
