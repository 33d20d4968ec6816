#pragma once
// Local time as the volume code sees it: whether new volumes stamp their
// dates in local time, and how far local time is from UTC.
#include <cstdint>

namespace Common {

// Nothing sets it yet; new volumes take UTC dates while it is cleared.
extern volatile uint8_t UseLocalTimeVolumeDates;

// Milliseconds to add to local time to get UTC, at the current time.
int64_t UtcOffsetMs();

}  // namespace Common
