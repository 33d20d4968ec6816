#pragma once
// Two HFS Plus volumes compared file by file through the test walk: every
// file and folder by its path from the root, with its kind, mode, dates,
// sizes, the bytes of both forks and its extended attributes with their
// values. The root folder's own name is the label and is left out, and so
// are the bytes of the journal files and the hot-files tree: a relabelled
// or resized copy compares equal to its source.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace HfsChecker {

// What differs, one line each (at most a few dozen); empty when the two
// volumes hold the same files. A volume the walk finds problems in is a
// difference too.
std::vector<std::string> CompareVolumes(const std::string& first, const std::string& second);

// `length` bytes of a fork from `offset` through its extents; short at the
// end of the extents.
std::vector<uint8_t> ReadFork(const VolumeFile& volume, uint32_t blockSize, const std::vector<Extent>& extents,
                              uint64_t offset, size_t length);

}  // namespace HfsChecker
