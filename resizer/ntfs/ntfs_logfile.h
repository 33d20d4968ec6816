#pragma once
// Whether $LogFile has nothing left to replay, judged from its first restart
// page. The reader is given by the caller, so the processor and the NTFS
// driver both ask it.
#include <cstdint>
#include <functional>

namespace resizer {
namespace ntfs {

// Reads `bytes` (whole sectors) of the log from its first byte into `out`;
// throws on a failed read.
using LogStartReader = std::function<void(uint8_t* out, uint32_t bytes)>;

// A log never used (all 0xFF) or whose restart area has no client or is
// marked clean is clean; anything else, damage included, is not. Errors of
// the reader pass on.
bool IsLogClean(uint64_t logSize, uint32_t sectorSize, const LogStartReader& read);

// Checks and removes the update sequence of a multi-sector structure read
// from disk; false when its array or any sector does not match.
bool RestoreUpdateSequence(uint8_t* buffer, uint32_t smallestOffset, uint32_t size);

}  // namespace ntfs
}  // namespace resizer
