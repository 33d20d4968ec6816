// NTFS resize end to end on mkntfs images filled at test time: grow,
// shrink, moves by a MiB and by one sector, a copy to a second image and
// smaller clusters. Before and after, every file's bytes (ntfscat), the
// tree (ntfsls -R) and the link counts (ntfsinfo -F) must agree;
// ntfsresize --check, ntfsfix -n and ntfsinfo -m read the result.
#include <gtest/gtest.h>

#include "tests/resizer/ntfs/ntfs_resize_support.h"

namespace {

using namespace NtfsResizeSupport;

// One test per source geometry: its filled source is made once.
TEST(NtfsResize, FourKClustersEveryWay) {
  const Case cases[] = {
      {"copy", 512, 4096, 0, true, 0, 96 * kMiB},
      {"grow 2x", 512, 4096, 0, false, 0, 96 * kMiB},
      {"shrink", 512, 4096, 0, false, 0, 0},
      {"shrink as ntfsresize", 512, 4096, 0, false, 0, 1},
      {"move 1 MiB", 512, 4096, 0, false, kMiB, 48 * kMiB},
      {"move 1 sector", 512, 4096, 0, false, 512, 48 * kMiB},
      {"4K to 512", 512, 4096, 1, true, 0, 48 * kMiB},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(NtfsResize, SmallerClusters64KTo4K) { RunCase({"64K to 4K", 512, 65536, 8, false, 0, 48 * kMiB}); }
TEST(NtfsResize, NearFullShrinkAndGrow) {
  const Case cases[] = {
      {"near full: shrink", 512, 4096, 0, false, 0, 0, true},
      // Our minimum counts the used clusters past the used count twice, so
      // here it is close to the whole volume: ntfsresize's moves data.
      {"near full: shrink as ntfsresize", 512, 4096, 0, false, 0, 1, true},
      {"near full: grow 2x", 512, 4096, 0, false, 0, 96 * kMiB, true},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(NtfsResize, FourKSectorsCopy) { RunCase({"4K sectors", 4096, 4096, 0, true, 0, 64 * kMiB}); }

}  // namespace
