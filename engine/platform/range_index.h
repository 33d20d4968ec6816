#pragma once
// Ranges of sectors, each under a key of its own, found by the sectors
// they meet: a lookup steps over the ranges it finds and at most one more
// in the order of starts and one per level of the tree below, never over
// all of them, whether the ranges overlap or not.
//
// Ranges beginning inside the sectors looked up come in the order of
// their starts. The others meet them only by holding their first sector,
// and are found through an implicit binary tree over the sector numbers:
// a range of two sectors or more is kept at the node of the boundary it
// crosses that is a multiple of the largest power of two (the highest bit
// in which its first and last sector differ). Every range at a node
// crosses its boundary, so of those, the ones holding a sector before the
// boundary are the ones beginning at or before it (first in the order of
// their starts), and the ones holding a sector after it the ones ending
// past it (first in the order of their ends, from the last). A sector
// lies under one node per level.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Fdisk {
namespace HeldBack {

class RangeIndex {
 public:
  struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;  // exclusive, past begin
    uint64_t key = 0;
  };
  void Add(const Range& range);
  // The range as it was added.
  void Remove(const Range& range);
  // Every range meeting [begin, end), uncut, ascending by key.
  std::vector<Range> Meeting(uint64_t begin, uint64_t end) const;
  size_t Size() const noexcept { return starts_.size(); }
  // Ranges the lookups have stepped over, found or not: for tests of how
  // they grow.
  uint64_t Steps() const noexcept { return steps_; }

 private:
  // (begin, key) -> end.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> starts_;
  // The ranges of two sectors or more by node: (level, node, begin, key,
  // end) and (level, node, end, key, begin).
  std::set<std::array<uint64_t, 5>> byBegin_;
  std::set<std::array<uint64_t, 5>> byEnd_;
  // How many of them each level holds: empty ones are not looked at.
  std::array<uint64_t, 64> atLevel_{};
  mutable uint64_t steps_ = 0;
};

}  // namespace HeldBack
}  // namespace Fdisk
