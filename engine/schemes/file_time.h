#pragma once
// Windows-style timestamps: 100-nanosecond intervals since 1601-01-01 UTC,
// as the dynamic-disk database records them.
#include <cstdint>

namespace Fdisk {

// The intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 0x019DB1DED53E8000ull;

// (seconds x 1,000,000 + microseconds) x 10 + the epoch offset.
constexpr uint64_t FileTimeFromUnix(uint64_t seconds, uint64_t microseconds) {
  return (seconds * 1000000u + microseconds) * 10u + kFileTimeUnixEpoch;
}

// From the system time of day.
uint64_t GetFileTimeNow();

}  // namespace Fdisk
