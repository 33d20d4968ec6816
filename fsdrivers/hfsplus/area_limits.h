#pragma once
// An inclusive range of blocks or sectors. (0, 0) is the empty range, so a
// range holding block 0 alone cannot be written down.
#include <algorithm>
#include <cstdint>

namespace hfsplus {

template <typename T>
class AreaLimits {
 public:
  AreaLimits() = default;
  AreaLimits(T first, T last) : start(first), end(last) {}
  virtual ~AreaLimits() = default;
  AreaLimits(const AreaLimits&) = default;
  AreaLimits& operator=(const AreaLimits&) = default;

  bool IsEmpty() const { return start == 0 && end == 0; }
  T Length() const { return IsEmpty() || end < start ? 0 : end - start + 1; }

  // The common part. Two ranges longer than one block that only touch by a
  // shared end block have none: the callers look for room, not for a seam.
  AreaLimits Cut(const AreaLimits& other) const {
    if (IsEmpty() || other.IsEmpty()) return AreaLimits();
    const T first = std::max(start, other.start);
    const T last = std::min(end, other.end);
    if (first > last) return AreaLimits();
    if (first == last && Length() > 1 && other.Length() > 1 && (end == other.start || other.end == start))
      return AreaLimits();
    return AreaLimits(first, last);
  }

  bool operator==(const AreaLimits& o) const { return start == o.start && end == o.end; }
  bool operator!=(const AreaLimits& o) const { return !(*this == o); }

  T start = 0;
  T end = 0;
};

}  // namespace hfsplus
