#include "engine/platform/range_index.h"

#include <algorithm>

namespace Fdisk {
namespace HeldBack {
namespace {

// The level of a range of two sectors or more: the highest bit in which
// its first and last sectors differ.
uint64_t LevelOf(uint64_t begin, uint64_t end) {
  return 63 - static_cast<uint64_t>(__builtin_clzll(begin ^ (end - 1)));
}

// The first sector of the node at `level` over `sector`; its boundary lies
// `1 << level` sectors on.
uint64_t NodeOf(uint64_t sector, uint64_t level) { return sector & ~((uint64_t{2} << level) - 1); }

}  // namespace

void RangeIndex::Add(const Range& range) {
  starts_.emplace(std::make_pair(range.begin, range.key), range.end);
  if (range.end - range.begin < 2) return;
  const uint64_t level = LevelOf(range.begin, range.end), node = NodeOf(range.begin, level);
  byBegin_.insert({level, node, range.begin, range.key, range.end});
  byEnd_.insert({level, node, range.end, range.key, range.begin});
  ++atLevel_[level];
}

void RangeIndex::Remove(const Range& range) {
  starts_.erase(std::make_pair(range.begin, range.key));
  if (range.end - range.begin < 2) return;
  const uint64_t level = LevelOf(range.begin, range.end), node = NodeOf(range.begin, level);
  byBegin_.erase({level, node, range.begin, range.key, range.end});
  byEnd_.erase({level, node, range.end, range.key, range.begin});
  --atLevel_[level];
}

std::vector<RangeIndex::Range> RangeIndex::Meeting(uint64_t begin, uint64_t end) const {
  std::vector<Range> found;
  if (begin >= end) return found;
  for (auto it = starts_.lower_bound(std::make_pair(begin, uint64_t{0})); it != starts_.end(); ++it) {
    ++steps_;
    if (it->first.first >= end) break;
    found.push_back(Range{it->first.first, it->second, it->first.second});
  }
  // Those beginning before `begin` and holding it.
  for (uint64_t level = 0; level < atLevel_.size(); ++level) {
    if (atLevel_[level] == 0) continue;
    const uint64_t node = NodeOf(begin, level);
    if (begin < node + (uint64_t{1} << level)) {
      for (auto it = byBegin_.lower_bound({level, node, 0, 0, 0}); it != byBegin_.end(); ++it) {
        ++steps_;
        if ((*it)[0] != level || (*it)[1] != node || (*it)[2] >= begin) break;
        found.push_back(Range{(*it)[2], (*it)[4], (*it)[3]});
      }
    } else {
      for (auto it = byEnd_.upper_bound({level, node, UINT64_MAX, UINT64_MAX, UINT64_MAX}); it != byEnd_.begin();) {
        --it;
        ++steps_;
        if ((*it)[0] != level || (*it)[1] != node || (*it)[2] <= begin) break;
        found.push_back(Range{(*it)[4], (*it)[2], (*it)[3]});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const Range& a, const Range& b) { return a.key < b.key; });
  return found;
}

}  // namespace HeldBack
}  // namespace Fdisk
