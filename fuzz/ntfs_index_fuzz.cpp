// libFuzzer target of the NTFS driver's $I30 B-tree: on a fuzzed region
// (the seeds of fuzz_ntfs_mount), every folder's index is walked in full
// and searched for each name it lists and for names of every length and
// case. Index cycles, self-linked and overlapping entries must end in
// errors, within the region's read bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/ntfs_driver_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::u16string> probes = {u"a", u"FILE", u"dir", u"name-of-some-length-7",
                                                     std::u16string(255, u'z'), u"\xE9", u"$MFT", u"."};
  NtfsDriverFuzz::MountAndWalk(data, size, probes);
  return 0;
}
