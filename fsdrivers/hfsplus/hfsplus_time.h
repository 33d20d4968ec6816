#pragma once
// HFS dates: unsigned seconds since 1904-01-01 UTC. The rest of the system
// hands over signed milliseconds since 1970-01-01 UTC.
#include <cstdint>

namespace hfsplus {

constexpr int64_t kHfsEpochDelta = 2082844800;  // seconds, 1904 to 1970

// The wall clock in milliseconds since 1970, all 64 bits.
uint64_t CurrentTimeMs();

// Clamped to what the field can hold: a time before 1904 is 0, one past
// 2040 is 0xFFFFFFFF; a wrap would put it a century away.
uint32_t HfsTimeFromMs(int64_t ms);
int64_t HfsTimeToMs(uint32_t date);
uint32_t HfsTimeNow();
uint32_t HfsLocalTimeNow();

}  // namespace hfsplus
