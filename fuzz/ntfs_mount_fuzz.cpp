// libFuzzer target of the NTFS driver's mount: the boot sector checks, the
// system files and the read-only gate over a fuzzed region (seeded from
// volumes mkntfs made and wimapply filled), then the whole tree listed and
// every file read within a budget. The region aborts on a read outside it,
// on any write and past a bound of sectors read; every walk ends.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/ntfs_driver_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NtfsDriverFuzz::MountAndWalk(data, size, {});
  return 0;
}
