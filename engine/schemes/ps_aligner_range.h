#pragma once
// A run of sector numbers with a closed begin and an open end, the value
// every aligner takes and returns.
#include <cstdint>

namespace OrvCommon {

// How an end of a range counts: its point belongs to the range or not.
struct InclusivePoint {};
struct ExclusivePoint {};

template <class T, class BeginPoint, class EndPoint>
struct Range {
  T begin;
  T end;

  constexpr Range() noexcept : begin(), end() {}
  constexpr Range(T first, T last) noexcept : begin(first), end(last) {}

  // end - begin; a reversed range counts as empty.
  constexpr T Length() const noexcept { return end > begin ? end - begin : T(); }
  constexpr bool IsEmpty() const noexcept { return !(end > begin); }

  friend constexpr bool operator==(const Range& a, const Range& b) noexcept {
    return a.begin == b.begin && a.end == b.end;
  }
  friend constexpr bool operator!=(const Range& a, const Range& b) noexcept { return !(a == b); }
};

}  // namespace OrvCommon

namespace Fdisk {

using SectorRange = OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::ExclusivePoint>;

}  // namespace Fdisk
