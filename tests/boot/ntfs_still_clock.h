#pragma once
// The NTFS driver's clock stands still while it lives. The driver stamps a
// file's times at each write and writes its record again only when the
// millisecond has moved, so with the wall clock two runs of one change may
// issue different numbers of writes; tests that count writes hold it.
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"

namespace NtfsTest {

struct StillClock {
  StillClock() {
    ntfs::SetFileTimeClock([] { return ntfs::MsToFileTime(1800000000000ull); });
  }
  ~StillClock() { ntfs::SetFileTimeClock(nullptr); }
  StillClock(const StillClock&) = delete;
  StillClock& operator=(const StillClock&) = delete;
};

}  // namespace NtfsTest
