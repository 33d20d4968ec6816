#pragma once
// Where location records lie in the order of the disks: per record, the
// disk's order number and the record's [start, end), with two words of the
// record carried along.
#include <cstdint>
#include <list>

namespace Fdisk {
namespace Operations {

struct DiskOrderRange {
  uint32_t diskOrderNumber = 0;
  uint64_t start = 0;
  // Exclusive.
  uint64_t end = 0;
  uint32_t reserved = 0;
  uint32_t wordA = 0;
  uint32_t wordB = 0;
};

class DiskOrderRangeSet {
 public:
  explicit DiskOrderRangeSet(const std::list<DiskOrderRange>& ranges) : ranges_(ranges) {}
  const std::list<DiskOrderRange>& GetRanges() const noexcept { return ranges_; }

 private:
  std::list<DiskOrderRange> ranges_;
};

}  // namespace Operations
}  // namespace Fdisk
