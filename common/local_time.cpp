#include "common/local_time.h"

#include <ctime>

namespace Common {

volatile uint8_t UseLocalTimeVolumeDates = 0;

int64_t UtcOffsetMs() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

}  // namespace Common
