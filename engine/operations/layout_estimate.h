#pragma once
// The duration estimates of the layout operations: bytes to write on each
// device over the rate the device reads at.
#include <cstdint>

namespace Fdisk {
namespace Operations {

// Milliseconds the bytes take at `rate` bytes per second, added to `sum`.
// A device whose rate is unknown (0) adds nothing: it cannot be timed, and
// a division by it would give no number.
double AddWriteTime(double sum, uint64_t bytes, uint64_t rate) noexcept;
// The estimate's whole milliseconds: the sum rounded, plus one.
uint64_t RoundEstimate(double sum) noexcept;
// Milliseconds added per device: the platform's own disk handling. The
// Linux platform adds none.
uint64_t GetDeviceOverhead() noexcept;

}  // namespace Operations
}  // namespace Fdisk
