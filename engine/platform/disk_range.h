#pragma once
// A run of sectors on one disk, as portions and scheme locations give their
// extents: the disk's id, the first sector and the end (exclusive).
#include <cstdint>
#include <tuple>

namespace Fdisk {
namespace Platform {

class DiskRange {
 public:
  DiskRange() noexcept = default;
  // end = first + length; x is kept twice and y once, as the placements of
  // dynamic-disk extents carry them.
  DiskRange(uint32_t disk, uint64_t first, uint64_t length, uint64_t x = 0, uint64_t y = 0) noexcept
      : disk_(disk), begin_(first), end_(first + length), x1_(x), x2_(x), y_(y) {}

  uint32_t GetDisk() const noexcept { return disk_; }
  uint64_t GetBegin() const noexcept { return begin_; }
  uint64_t GetEnd() const noexcept { return end_; }
  uint64_t GetSize() const noexcept { return end_ - begin_; }

  friend bool operator==(const DiskRange& a, const DiskRange& b) noexcept {
    return a.disk_ == b.disk_ && a.begin_ == b.begin_ && a.end_ == b.end_;
  }
  friend bool operator!=(const DiskRange& a, const DiskRange& b) noexcept { return !(a == b); }
  friend bool operator<(const DiskRange& a, const DiskRange& b) noexcept {
    return std::tie(a.disk_, a.begin_, a.end_) < std::tie(b.disk_, b.begin_, b.end_);
  }

 private:
  uint32_t disk_ = 0;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  uint64_t x1_ = 0;
  uint64_t x2_ = 0;
  uint64_t y_ = 0;
};

}  // namespace Platform
}  // namespace Fdisk
