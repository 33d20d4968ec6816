#pragma once
// Where the blocks of journal transactions not yet replayed live: each item
// maps a range of volume sectors onto the journal's copy of them. Reads of
// the special files take those sectors from the copy.
#include <cstdint>
#include <functional>
#include <map>

#include "fsdrivers/hfsplus/area_limits.h"

namespace hfsplus {

using SectorArea = AreaLimits<uint64_t>;

class HFSPlusReplayItem {
 public:
  HFSPlusReplayItem() = default;
  // Both ranges of one length (0x4000E otherwise).
  HFSPlusReplayItem(const SectorArea& volume, const SectorArea& target);
  bool IsEmpty() const { return volume_.IsEmpty(); }
  const SectorArea& Volume() const { return volume_; }
  const SectorArea& Target() const { return target_; }
  // The target sector of a volume sector the item holds.
  uint64_t TargetOf(uint64_t sector) const { return target_.start + (sector - volume_.start); }

 private:
  SectorArea volume_;
  SectorArea target_;
};

class HFSPlusReplayItemsMap {
 public:
  // The item whose volume range holds the area's first sector, or an empty
  // one.
  HFSPlusReplayItem Find(const SectorArea& area) const;
  // The first item that starts after sector, or an empty one (where an
  // unmapped stretch ends).
  HFSPlusReplayItem FindAfter(uint64_t sector) const;
  // Enters an item; later transactions win, so the parts of older items it
  // overlaps are cut away (an item over the middle of one splits it).
  void Add(const HFSPlusReplayItem& item);
  void Clear() { items_.clear(); }
  size_t Size() const { return items_.size(); }

 private:
  std::map<uint64_t, HFSPlusReplayItem> items_;  // by first volume sector
};

// Reads length bytes at a volume byte offset, the sectors the map holds from
// their targets; read (buffer, byte offset, length) reads the device.
void ReadThroughReplayMap(const HFSPlusReplayItemsMap& map, uint32_t sectorSize, uint64_t offset, uint32_t length,
                          uint8_t* buffer, const std::function<void(uint8_t*, uint64_t, uint32_t)>& read);

}  // namespace hfsplus
