#include "boot/workspace/gpt_entry_numbers.h"

#include <cstring>
#include <vector>

#include "common/endian.h"

namespace qir {
namespace {

constexpr uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kMinEntrySize = 128;
// Far above any real table; it bounds what a lying header makes us read.
constexpr uint64_t kMaxArrayBytes = 32u << 20;
constexpr uint32_t kMaxSectorSize = 65536;
constexpr uint8_t kUnused[16] = {};

}  // namespace

uint32_t FindGptEntryNumber(const SectorReader& read, uint32_t sectorSize, uint64_t diskSectors,
                            const Guid& partition, uint64_t start) {
  if (sectorSize < 512 || sectorSize > kMaxSectorSize || diskSectors < 2) return 0;
  std::vector<uint8_t> sector(sectorSize);
  if (!read(1, 1, sector.data()) || std::memcmp(sector.data(), kSignature, sizeof kSignature) != 0) return 0;
  const uint64_t entryLba = Common::GetLE64(sector.data() + 72);
  const uint32_t entryCount = Common::GetLE32(sector.data() + 80);
  const uint32_t entrySize = Common::GetLE32(sector.data() + 84);
  // Entries never straddle sectors in a table this reads.
  if (entrySize < kMinEntrySize || entrySize > sectorSize || sectorSize % entrySize != 0) return 0;
  if (static_cast<uint64_t>(entryCount) * entrySize > kMaxArrayBytes) return 0;
  const uint32_t perSector = sectorSize / entrySize;
  const uint64_t arraySectors = (static_cast<uint64_t>(entryCount) + perSector - 1) / perSector;
  if (entryLba < 2 || entryLba >= diskSectors || arraySectors > diskSectors - entryLba) return 0;
  uint8_t wanted[16];
  partition.ToBytes(wanted);
  for (uint32_t index = 0; index < entryCount; ++index) {
    const uint32_t inSector = index % perSector;
    if (inSector == 0 && !read(entryLba + index / perSector, 1, sector.data())) return 0;
    const uint8_t* entry = sector.data() + static_cast<size_t>(inSector) * entrySize;
    // An unused entry (zero type) names no partition, whatever it holds.
    if (std::memcmp(entry, kUnused, sizeof kUnused) == 0) continue;
    if (std::memcmp(entry + 16, wanted, sizeof wanted) == 0 && Common::GetLE64(entry + 32) == start) {
      return index + 1;
    }
  }
  return 0;
}

uint32_t FindGptEntryNumber(const disk_info& disk, const Guid& partition, uint64_t start) {
  const uint32_t sectorSize = disk.get_sector_size();
  if (sectorSize == 0) return 0;
  const SectorReader read = [&disk](uint64_t first, uint64_t count, uint8_t* buffer) {
    return !disk.transfer_sectors(SectorOps::kRead, first, buffer, count).Failed();
  };
  return FindGptEntryNumber(read, sectorSize, disk.get_size(), partition, start);
}

}  // namespace qir
