/*
 * Converts the system clock's seconds and microseconds into a file time with FileTimeFromUnix.
 */
#include "engine/schemes/file_time.h"

#include <sys/time.h>

namespace Fdisk {

uint64_t GetFileTimeNow() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return FileTimeFromUnix(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_usec));
}

}  // namespace Fdisk
