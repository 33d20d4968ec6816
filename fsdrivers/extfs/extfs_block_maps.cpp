// Indirect block maps: twelve direct pointers, then single, double and
// triple indirect blocks of 32-bit pointers.
#include <algorithm>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint64_t kDirect = 12;

// How many consecutive pointers from `at` continue the run that `first`
// starts (each the next block, or all holes when `first` is 0).
uint64_t RunLength(const uint8_t* pointers, uint64_t at, uint64_t end, uint32_t first) {
  uint64_t n = 1;
  for (; at + n < end; ++n) {
    const uint32_t next = GetLE32(pointers + 4 * (at + n));
    if (first == 0 ? next != 0 : next != first + n) break;
  }
  return n;
}

}  // namespace

uint64_t IndirectBlockMap::LookupRun(const ExtfsInode& inode, uint64_t logical, uint64_t* count) {
  const uint8_t* area = inode.BlockArea();
  const uint64_t per = driver_->BlockSize() / 4;
  auto checked = [&](uint32_t block) -> uint64_t {
    if (block >= driver_->BlocksCount()) EXTFS_CORRUPTED();
    return block;
  };
  if (logical < kDirect) {
    const uint32_t first = GetLE32(area + 4 * logical);
    *count = RunLength(area, logical, kDirect, first);
    return first ? checked(first) : 0;
  }
  // The levels below the slot that covers `logical`, and its place there.
  uint64_t rest = logical - kDirect;
  uint32_t slot = 12;
  uint32_t levels = 1;
  uint64_t span = per;
  while (rest >= span) {
    rest -= span;
    ++slot;
    ++levels;
    if (slot > 14) {
      // Past what the map can address: a hole to the end.
      *count = ~0ull - logical;
      return 0;
    }
    span *= per;
  }
  uint32_t pointer = GetLE32(area + 4 * slot);
  for (uint32_t level = levels; level > 0; --level) {
    span /= per;
    if (pointer == 0) {
      // An unmapped indirect block: a hole over the rest of what it covers.
      *count = span * per - (rest % (span * per));
      return 0;
    }
    FileSystemDriver::BlockRef b = driver_->ReadBlock(checked(pointer));
    const uint64_t index = rest / span;
    rest %= span;
    pointer = GetLE32(b.Data() + 4 * index);
    if (level == 1) {
      *count = RunLength(b.Data(), index, per, pointer);
      return pointer ? checked(pointer) : 0;
    }
  }
  *count = 1;
  return 0;
}

}  // namespace extfs
