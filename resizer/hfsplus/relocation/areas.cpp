/*
 * Does the arithmetic on inclusive block and sector ranges and cuts a transfer into chunks. A pair
 * of zeros stands for the empty area, so the range functions test for it before they compute, and
 * an area of block 0 alone cannot be told from it. TakeFirst shrinks the area it is given, and
 * AreaPartsLightIterator steps by taking equal runs off its two rests until both are 0, 0.
 */
#include "resizer/hfsplus/relocation/areas.h"

#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

namespace {

template <class T>
AreaLimits<T> IntersectOf(const AreaLimits<T>& a, const AreaLimits<T>& b) {
  // Without this test 0, 0 would meet any area that begins at block 0.
  if ((a.begin == 0 && a.end == 0) || (b.begin == 0 && b.end == 0)) return {};
  const T first = std::max(a.begin, b.begin);
  const T last = std::min(a.end, b.end);
  if (first > last) return {};
  return {first, last};
}

bool Unset(const BlockArea& area) { return area.begin == 0 && area.end == 0; }

}  // namespace

BlockArea Intersect(const BlockArea& a, const BlockArea& b) { return IntersectOf(a, b); }

SectorArea Intersect(const SectorArea& a, const SectorArea& b) { return IntersectOf(a, b); }

BlockArea Difference(const BlockArea& a, const BlockArea& b) {
  if (Unset(a) || Unset(b)) return {};
  if (a.begin == b.begin) {
    // {10, 14} and {10, 19} give {15, 19}, whichever of them comes first.
    if (a.end < b.end) return {a.end + 1, b.end};
    if (b.end < a.end) return {b.end + 1, a.end};
    return {};
  }
  if (a.end == b.end) return a.begin > b.begin ? BlockArea{b.begin, a.begin - 1} : BlockArea{a.begin, b.begin - 1};
  return {};
}

BlockArea TakeFirst(BlockArea& area, uint32_t n) {
  if (Unset(area)) return {};
  const uint32_t size = area.end - area.begin + 1;
  if (size == 0) return {};
  if (n < size) {
    const BlockArea taken{area.begin, area.begin + n - 1};
    area.begin += n;
    return taken;
  }
  // Taking everything must leave 0, 0 and not {end + 1, end}, as Unset looks for zeros.
  const BlockArea whole = area;
  area = {};
  return whole;
}

void Truncate(BlockArea& area, uint32_t n) {
  if (Unset(area)) return;
  if (area.end - area.begin + 1 <= n) return;
  if (n == 0)
    area = {};
  else
    area.end = area.begin + n - 1;
}

AreaLimitsPair::AreaLimitsPair(const BlockArea& source, const BlockArea& destination)
    : first(source), second(destination) {
  if (source.Size() != destination.Size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot construct object");
}

AreaPartsLightIterator::AreaPartsLightIterator(uint32_t chunk, const AreaLimitsPair& pair)
    : chunk_(chunk), sourceRest_(pair.first), destinationRest_(pair.second) {
  if (Unset(sourceRest_) && Unset(destinationRest_)) return;
  // A chunk of 0 would take nothing at each step, and the walk would not end.
  if (chunk_ == 0 || Unset(sourceRest_) || Unset(destinationRest_) || sourceRest_.Size() != destinationRest_.Size())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot construct object");
  MakePart();
}

void AreaPartsLightIterator::MakePart() {
  const uint32_t n = std::min({sourceRest_.Size(), destinationRest_.Size(), chunk_});
  part_.first = TakeFirst(sourceRest_, n);
  part_.second = TakeFirst(destinationRest_, n);
  if (part_.first.Size() != part_.second.Size())
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot construct object");
}

void AreaPartsLightIterator::Next() {
  // The last part leaves both rests unset but has still to be used, so one more call clears it and
  // makes IsDone true: 10 blocks in chunks of 4 give 4, 4 and 2, then done.
  if (Unset(sourceRest_) && Unset(destinationRest_) && !part_.IsEmpty()) {
    part_ = AreaLimitsPair();
    return;
  }
  MakePart();
}

bool AreaPartsLightIterator::IsDone() const {
  return Unset(sourceRest_) && Unset(destinationRest_) && part_.IsEmpty();
}

}  // namespace hfsplus
}  // namespace resizer
