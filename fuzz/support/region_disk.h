#pragma once
// A region of a disk held in memory, for the file-system targets: the
// region starts at sector 16 of a disk with 16 sectors after it, and the
// disk aborts on any request outside the region, on every write (unless
// made for writers, then only on writes outside it), and once the sectors
// read since the last ResetCount pass the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/sparse_memory_disk.h"

namespace FuzzSupport {

constexpr uint64_t kRegionStart = 16;

class RegionDisk : public SparseMemoryDisk {
 public:
  RegionDisk(uint32_t sectorSize, uint64_t sectors, uint64_t bound, bool writable = false)
      : SparseMemoryDisk(sectorSize, kRegionStart + sectors + 16, true),
        end_(kRegionStart + sectors),
        bound_(bound),
        writable_(writable) {}
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (writable_ && op == Fdisk::DiskOp::Flush) return Common::Error();
    const bool allowed = op == Fdisk::DiskOp::Read || (writable_ && op == Fdisk::DiskOp::Write);
    if (!allowed || first < kRegionStart || first > end_ || count > end_ - first) std::abort();
    // Writes of a shrink stay inside the smaller region.
    if (op == Fdisk::DiskOp::Write && writeEnd_ != 0 && (first > writeEnd_ || count > writeEnd_ - first)) std::abort();
    read_ += count;
    if (read_ > bound_) std::abort();
    if (op == Fdisk::DiskOp::Write) written_ += count;
    return SparseMemoryDisk::IoOp(op, first, buffer, count);
  }
  void ResetCount() { read_ = 0; }
  // Sectors written since the disk was made.
  uint64_t Written() const { return written_; }
  // Writes only below `sectors` from the region start.
  void LimitWrites(uint64_t sectors) { writeEnd_ = kRegionStart + sectors; }
  // From byte `at` of the input: pieces of a u16 index (512-byte units from
  // the region start) and up to 512 bytes, each cut at the region's end.
  void PutPieces(const uint8_t* data, size_t size, size_t at) {
    constexpr uint64_t kPiece = 512;
    const uint64_t bytes = (end_ - kRegionStart) * GetSectorSize();
    while (at + 2 <= size) {
      const uint64_t index = static_cast<uint64_t>(data[at]) | static_cast<uint64_t>(data[at + 1]) << 8;
      at += 2;
      const size_t length = std::min<size_t>(kPiece, size - at);
      const uint64_t offset = index * kPiece;
      if (offset < bytes) Put(kRegionStart * GetSectorSize() + offset, data + at, std::min<uint64_t>(length, bytes - offset));
      at += length;
    }
  }

 private:
  uint64_t end_;
  uint64_t bound_;
  uint64_t read_ = 0;
  uint64_t writeEnd_ = 0;
  uint64_t written_ = 0;
  bool writable_;
};

}  // namespace FuzzSupport
