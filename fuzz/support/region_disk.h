#pragma once
// A region of a disk held in memory, for the file-system targets: the
// region starts at sector 16 of a disk with 16 sectors after it, and the
// disk aborts on any request outside the region, on every write, and once
// the sectors read since the last ResetCount pass the bound.
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/sparse_memory_disk.h"

namespace FuzzSupport {

constexpr uint64_t kRegionStart = 16;

class RegionDisk : public SparseMemoryDisk {
 public:
  RegionDisk(uint32_t sectorSize, uint64_t sectors, uint64_t bound)
      : SparseMemoryDisk(sectorSize, kRegionStart + sectors + 16, true), end_(kRegionStart + sectors), bound_(bound) {}
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read || first < kRegionStart || first > end_ || count > end_ - first) std::abort();
    read_ += count;
    if (read_ > bound_) std::abort();
    return SparseMemoryDisk::IoOp(op, first, buffer, count);
  }
  void ResetCount() { read_ = 0; }

 private:
  uint64_t end_;
  uint64_t bound_;
  uint64_t read_ = 0;
};

}  // namespace FuzzSupport
