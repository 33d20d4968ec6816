#pragma once
// The free space of a dynamic disk: the extents of its public region that no
// sub-disk of the group's database covers, each at least 1 MiB long, in the
// order they were added, and the questions volume planning asks of them.
#include <cstdint>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_aligner.h"

namespace Fdisk {

// [start, end) on one disk; empty when start is not below end.
struct LdmExtent {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t sectorSize = 0;

  uint64_t Length() const noexcept { return end > start ? end - start : 0; }
  bool IsEmpty() const noexcept { return !(start < end); }
  bool operator==(const LdmExtent& o) const noexcept {
    return start == o.start && end == o.end && sectorSize == o.sectorSize;
  }
};

class LdmFreeSpaceList {
 public:
  // 1 MiB in sectors of `sectorSize`.
  static uint64_t MinimumLength(uint32_t sectorSize) noexcept;

  // Drops an empty or too short extent; 0x10047F when it intersects one
  // already held.
  void AddExtent(const LdmExtent& extent);
  void Init(const LdmExtent& extent);
  void Subtract(const LdmExtent& range);
  uint64_t Total() const noexcept;
  // 0x10047F without an aligner.
  LdmFreeSpaceList Align(const WiseObject<PSAligner>& aligner) const;
  LdmFreeSpaceList Round(uint64_t granularity) const;
  uint64_t TotalAligned(uint64_t granularity, const WiseObject<PSAligner>& aligner) const;
  LdmExtent FindAt(uint64_t sector, const WiseObject<PSAligner>& aligner) const;
  static LdmExtent Take(const LdmExtent& extent, uint64_t size, const WiseObject<PSAligner>& aligner);
  LdmExtent FindAtOfSize(uint64_t sector, uint64_t size, const WiseObject<PSAligner>& aligner) const;
  // Consumes the list. A request of 0 gives no piece; an empty window means
  // the whole disk.
  std::vector<LdmExtent> Allocate(uint64_t size, uint64_t granularity, const WiseObject<PSAligner>& aligner,
                                  const LdmExtent& window);
  void Dump() const;
  // As AddExtent for an extent that starts at or after the end of the last
  // one held, checked against that one only.
  void AppendExtent(const LdmExtent& extent);

  const std::vector<LdmExtent>& Extents() const noexcept { return extents_; }
  bool Empty() const noexcept { return extents_.empty(); }

 private:
  std::vector<LdmExtent> extents_;
};

}  // namespace Fdisk
