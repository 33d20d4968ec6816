#pragma once
// Runs of blocks or sectors as inclusive first-last pairs, the empty area
// being 0, 0, with the few operations the resize engine and the journal
// build on.
#include <cstdint>

namespace resizer {
namespace hfsplus {

template <class T>
struct AreaLimits {
  T begin = 0;
  T end = 0;

  AreaLimits() = default;
  AreaLimits(T first, T last) : begin(first), end(last) {}

  bool IsEmpty() const { return (begin == 0 && end == 0) || end + 1 == begin; }
  // Blocks in the area; the empty area and a zero-length split have none.
  T Size() const { return IsEmpty() ? 0 : end - begin + 1; }
  bool operator==(const AreaLimits& other) const { return begin == other.begin && end == other.end; }
  bool operator!=(const AreaLimits& other) const { return !(*this == other); }
};

using BlockArea = AreaLimits<uint32_t>;
using SectorArea = AreaLimits<uint64_t>;

// Every block both areas hold, a single shared edge block included: a
// block shared at an edge must count as shared.
BlockArea Intersect(const BlockArea& a, const BlockArea& b);
SectorArea Intersect(const SectorArea& a, const SectorArea& b);

// For two areas that share their first or their last block: the blocks the
// longer has and the shorter lacks; empty otherwise.
BlockArea Difference(const BlockArea& a, const BlockArea& b);

// The first n blocks; the area keeps the rest.
BlockArea TakeFirst(BlockArea& area, uint32_t n);
// Keeps the first n blocks.
void Truncate(BlockArea& area, uint32_t n);

// One transfer: source blocks and the destination blocks of the same size.
struct AreaLimitsPair {
  AreaLimitsPair() = default;
  AreaLimitsPair(const BlockArea& source, const BlockArea& destination);
  bool IsEmpty() const { return (first.begin == 0 && first.end == 0) || (second.begin == 0 && second.end == 0); }

  BlockArea first;
  BlockArea second;
};

// An area and the position of its first block from the start of its fork.
struct AreaWithOffset {
  BlockArea area;
  uint32_t offset = 0;
};

// Free blocks and the numbering (0 source, 1 destination) they are in.
struct FreeSpace {
  BlockArea area;
  uint32_t numbering = 0;
};

// One of the volume scheme's three areas, in both numberings.
struct VolumeArea {
  BlockArea area[2];
  uint32_t index = 0;
  uint8_t holdsSpecialFiles = 0;
};

// Steps through a transfer in pieces of at most `chunk` blocks, in
// ascending order.
class AreaPartsLightIterator {
 public:
  AreaPartsLightIterator(uint32_t chunk, const AreaLimitsPair& pair);

  void Next();
  bool IsDone() const;
  const AreaLimitsPair& Part() const { return part_; }

 private:
  void MakePart();

  uint32_t chunk_;
  BlockArea sourceRest_;
  BlockArea destinationRest_;
  AreaLimitsPair part_;
};

}  // namespace hfsplus
}  // namespace resizer
