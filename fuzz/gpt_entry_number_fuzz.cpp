// The GPT entry-number lookup over a fuzzed disk: the input is the disk's
// bytes from sector 0 on (512-byte sectors), a GUID and a start taken from
// its first 24 bytes. Invariants: no read outside the disk (a read that
// would pass its end fails), at most the header and the whole array read,
// and a number found names an entry that holds the GUID and the start.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/workspace/gpt_entry_numbers.h"
#include "common/endian.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

constexpr uint32_t kSector = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24 || size > 4000000) return 0;
  const qir::Guid guid = qir::Guid::FromBytes(data);
  const uint64_t start = Common::GetLE64(data + 16);
  // Sectors past the bytes given read as zeros up to a claimed disk size.
  const uint64_t diskSectors = (size + kSector - 1) / kSector + (data[8] % 4) * 1000;
  uint64_t reads = 0;
  const qir::SectorReader read = [&](uint64_t first, uint64_t count, uint8_t* buffer) {
    ++reads;
    Check(count == 1);
    if (first >= diskSectors) return false;
    std::memset(buffer, 0, kSector);
    const uint64_t offset = first * kSector;
    if (offset < size) std::memcpy(buffer, data + offset, size - offset < kSector ? size - offset : kSector);
    return true;
  };
  const uint32_t number = qir::FindGptEntryNumber(read, kSector, diskSectors, guid, start);
  Check(reads <= 1 + diskSectors);
  if (number != 0) {
    const uint64_t entryLba = Common::GetLE64(data + kSector + 72);
    const uint32_t entrySize = Common::GetLE32(data + kSector + 84);
    const uint64_t offset = entryLba * kSector + static_cast<uint64_t>(number - 1) * entrySize;
    uint8_t wanted[16];
    guid.ToBytes(wanted);
    uint8_t entry[40] = {};
    for (uint64_t i = 0; i < sizeof entry; ++i)
      if (offset + i < size) entry[i] = data[offset + i];
    Check(std::memcmp(entry + 16, wanted, 16) == 0 && Common::GetLE64(entry + 32) == start);
  }
  return 0;
}
