// The duration estimates of the layout operations.
#include "engine/operations/layout_estimate.h"

namespace Fdisk {
namespace Operations {

double AddWriteTime(double sum, uint64_t bytes, uint64_t rate) noexcept {
  if (rate == 0) return sum;
  return sum + static_cast<double>(bytes) * 1000.0 / static_cast<double>(rate);
}

uint64_t RoundEstimate(double sum) noexcept { return static_cast<uint64_t>(sum + 0.5) + 1; }

uint64_t GetDeviceOverhead() noexcept { return 0; }

}  // namespace Operations
}  // namespace Fdisk
