#pragma once
// Which journal sectors hold newer contents of which volume sectors, as a
// read-only mount of a volume with a pending journal finds them; metadata
// reads overlay these copies.
#include <cstdint>
#include <functional>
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
  const SectorArea& Target() const { return journal_; }
  // The journal sector of a volume sector the item holds.
  uint64_t TargetOf(uint64_t sector) const { return journal_.start + (sector - volume_.start); }
  bool IsEmpty() const { return volume_.IsEmpty(); }

 private:
  SectorArea volume_;
  SectorArea journal_;
};

class HFSPlusReplayItemsMap {
 public:
  // The new item wins over every older one on the sectors they share.
  void Insert(const HFSPlusReplayItem& item);
  // As Insert; an empty item is refused (0x4000E).
  void Add(const HFSPlusReplayItem& item);
  void Clear() { items_.clear(); }
  // The item whose volume range holds the area's first sector, or an
  // empty one.
  HFSPlusReplayItem Find(const SectorArea& area) const;
  // The first item that starts after sector, or an empty one.
  HFSPlusReplayItem FindAfter(uint64_t sector) const;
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

// Reads length bytes at a volume byte offset, the sectors the map holds from
// their journal copies; read (buffer, byte offset, length) reads the device.
void ReadThroughReplayMap(const HFSPlusReplayItemsMap& map, uint32_t sectorSize, uint64_t offset, uint32_t length,
                          uint8_t* buffer, const std::function<void(uint8_t*, uint64_t, uint32_t)>& read);

}  // namespace hfsplus
