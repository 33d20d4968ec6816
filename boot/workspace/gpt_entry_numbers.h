#pragma once
// The number Linux gives a GPT partition: its entry's place in the table's
// entry array, counted from 1 (gaps of empty entries keep their places), as
// /sys/block/<disk>/<partition>/partition shows it. The engine keeps the
// entries by start only, so the table is read again from the disk.
#include <cstdint>
#include <functional>

#include "boot/workspace/workspace_model.h"

namespace qir {

// Reads `count` sectors from `first` into the buffer; false on failure.
using SectorReader = std::function<bool(uint64_t first, uint64_t count, uint8_t* buffer)>;

// The 1-based index of the entry whose unique GUID is `partition` and whose
// first sector is `start`, in the table whose header lies at sector 1;
// 0 when there is no such table or entry. Reads at most the header and the
// entries up to the match, one sector at a time.
uint32_t FindGptEntryNumber(const SectorReader& read, uint32_t sectorSize, uint64_t diskSectors,
                            const Guid& partition, uint64_t start);

// The same over a workspace disk's sectors.
uint32_t FindGptEntryNumber(const disk_info& disk, const Guid& partition, uint64_t start);

}  // namespace qir
