/*
 * Keeps a set of volume sector ranges that never overlap, each with its place in the journal, and
 * reads through it. Add cuts older items so that a sector has one target at most; Find and
 * FindAfter rely on that to look at a single neighbour in the ordered map. ReadThroughReplayMap
 * uses the two to split a byte range into runs that are either wholly mapped or wholly unmapped.
 */
#include "fsdrivers/hfsplus/replay_map.h"

#include <algorithm>
#include <vector>

#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

HFSPlusReplayItem::HFSPlusReplayItem(const SectorArea& volume, const SectorArea& target)
    : volume_(volume), target_(target) {
  // TargetOf applies one fixed shift to the whole range, which holds only for ranges of equal
  // length.
  if (volume.Length() != target.Length() || volume.end < volume.start) HFSPLUS_NOT_SUPPORTED();
}

HFSPlusReplayItem HFSPlusReplayItemsMap::Find(const SectorArea& area) const {
  auto it = items_.upper_bound(area.start);
  if (it == items_.begin()) return HFSPlusReplayItem();
  // The item before the first one that starts later is the only one that can hold the sector.
  --it;
  return area.start <= it->second.Volume().end ? it->second : HFSPlusReplayItem();
}

HFSPlusReplayItem HFSPlusReplayItemsMap::FindAfter(uint64_t sector) const {
  auto it = items_.upper_bound(sector);
  return it == items_.end() ? HFSPlusReplayItem() : it->second;
}

void HFSPlusReplayItemsMap::Add(const HFSPlusReplayItem& item) {
  if (item.IsEmpty()) HFSPLUS_NOT_SUPPORTED();
  const uint64_t first = item.Volume().start, last = item.Volume().end;
  std::vector<HFSPlusReplayItem> kept;
  auto it = items_.upper_bound(first);
  // The item before may reach into the new range, so the scan starts there.
  if (it != items_.begin()) --it;
  while (it != items_.end() && it->second.Volume().start <= last) {
    const HFSPlusReplayItem old = it->second;
    if (old.Volume().end < first) {
      ++it;
      continue;
    }
    // With 10-19 mapped to 100-109, adding 13-15 leaves 10-12 at 100-102 and 16-19 at 106-109.
    it = items_.erase(it);
    // What sticks out on either side stays, mapped as before (sector 0
    // alone cannot be written down as a range and stays unmapped).
    if (old.Volume().start < first && first - 1 != 0)
      kept.emplace_back(SectorArea(old.Volume().start, first - 1),
                        SectorArea(old.Target().start, old.TargetOf(first - 1)));
    if (old.Volume().end > last)
      kept.emplace_back(SectorArea(last + 1, old.Volume().end), SectorArea(old.TargetOf(last + 1), old.Target().end));
  }
  for (const HFSPlusReplayItem& k : kept) items_[k.Volume().start] = k;
  items_[first] = item;
}

void ReadThroughReplayMap(const HFSPlusReplayItemsMap& map, uint32_t sectorSize, uint64_t offset, uint32_t length,
                          uint8_t* buffer, const std::function<void(uint8_t*, uint64_t, uint32_t)>& read) {
  if (sectorSize == 0) HFSPLUS_NOT_SUPPORTED();
  for (uint32_t done = 0; done < length;) {
    const uint64_t at = offset + done, sector = at / sectorSize;
    const HFSPlusReplayItem item = map.Find(SectorArea(sector, sector));
    uint64_t run, from;
    if (!item.IsEmpty()) {
      run = (item.Volume().end + 1) * sectorSize - at;
      from = item.TargetOf(sector) * sectorSize + at % sectorSize;
    } else {
      const HFSPlusReplayItem next = map.FindAfter(sector);
      // With 512-byte sectors, offset 1000 and sector 2 mapped to 50, the first run is 24 bytes
      // from 1000, the next up to 512 bytes from 25600.
      run = next.IsEmpty() ? UINT64_MAX : next.Volume().start * sectorSize - at;
      from = at;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(run, length - done));
    // A run of no bytes would never advance the loop.
    if (n == 0) HFSPLUS_CORRUPTED();
    read(buffer + done, from, n);
    done += n;
  }
}

}  // namespace hfsplus
