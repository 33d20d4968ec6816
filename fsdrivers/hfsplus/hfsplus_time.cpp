/*
 * Takes the wall clock in milliseconds and turns such times into the 32-bit dates the volume
 * stores, and back.
 */
#include "fsdrivers/hfsplus/hfsplus_time.h"

#include <sys/time.h>

#include "common/local_time.h"

namespace hfsplus {

uint64_t CurrentTimeMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

uint32_t HfsTimeFromMs(int64_t ms) {
  const int64_t seconds = ms / 1000 + kHfsEpochDelta;
  if (seconds < 0) return 0;
  if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(seconds);
}

// The subtraction is signed and 64 bits wide, so a date before 1970 comes out negative: 0 gives
// -2082844800000.
int64_t HfsTimeToMs(uint32_t date) { return (static_cast<int64_t>(date) - kHfsEpochDelta) * 1000; }

uint32_t HfsTimeNow() { return HfsTimeFromMs(static_cast<int64_t>(CurrentTimeMs())); }

uint32_t HfsLocalTimeNow() { return HfsTimeFromMs(static_cast<int64_t>(CurrentTimeMs()) - Common::UtcOffsetMs()); }

}  // namespace hfsplus
