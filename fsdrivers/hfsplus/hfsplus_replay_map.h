#pragma once
// Which journal sectors hold newer contents of which volume sectors, as a
// read-only mount of a volume with a pending journal finds them; metadata
// reads overlay these copies.
#include <cstdint>
#include <map>

#include "fsdrivers/hfsplus/area_limits.h"

namespace hfsplus {

using SectorArea = AreaLimits<unsigned long long>;

class HFSPlusReplayItem {
 public:
  HFSPlusReplayItem() = default;
  // 0x4000E when the two areas differ in length.
  HFSPlusReplayItem(const SectorArea& volume, const SectorArea& journal);
  HFSPlusReplayItem(const HFSPlusReplayItem&) = default;
  HFSPlusReplayItem& operator=(const HFSPlusReplayItem& other);
  virtual ~HFSPlusReplayItem() = default;

  const SectorArea& Volume() const { return volume_; }
  const SectorArea& Journal() const { return journal_; }
  bool IsEmpty() const { return volume_.IsEmpty(); }

 private:
  SectorArea volume_;
  SectorArea journal_;
};

class HFSPlusReplayItemsMap {
 public:
  // The new item wins over every older one on the sectors they share.
  void Insert(const HFSPlusReplayItem& item);
  bool Empty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }
  const std::map<uint64_t, HFSPlusReplayItem>& Items() const { return items_; }

  // For a read of [area.start, area.end]: cuts the area to the part that
  // reads from one place and answers the journal's first sector for it,
  // or false when that part reads from the volume.
  bool FindReplayOverlay(SectorArea& area, uint64_t& journalSector) const;
  // The journal sector holding volume sector s, if any.
  bool Lookup(uint64_t sector, uint64_t& journalSector) const;

 private:
  void Put(uint64_t first, uint64_t last, uint64_t journalFirst);

  std::map<uint64_t, HFSPlusReplayItem> items_;
};

}  // namespace hfsplus
