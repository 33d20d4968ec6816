/*
 * Keeps the map from volume sectors to their newer copies in the journal and reads through it.
 * Items are keyed by their first volume sector, are not empty and do not overlap; Insert keeps
 * this true by trimming or splitting older items, and the lookups rely on it by checking just the
 * nearest item at or before a sector. Area ends are inclusive. ReadThroughReplayMap asks
 * FindReplayOverlay for one run at a time, each served wholly from the journal or wholly from the
 * volume.
 */
#include "fsdrivers/hfsplus/hfsplus_replay_map.h"

#include <algorithm>
#include <iterator>

#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

HFSPlusReplayItem::HFSPlusReplayItem(const SectorArea& volume, const SectorArea& journal)
    : volume_(volume), journal_(journal) {
  if (volume.Length() != journal.Length()) HFSPLUS_NOT_SUPPORTED();
}

HFSPlusReplayItem& HFSPlusReplayItem::operator=(const HFSPlusReplayItem& other) {
  // Checked before either area is assigned, so a refused item leaves the target as it was.
  if (other.volume_.Length() != other.journal_.Length()) HFSPLUS_NOT_SUPPORTED();
  volume_ = other.volume_;
  journal_ = other.journal_;
  return *this;
}

// Deriving the journal end from the volume range gives both areas the same length, which the
// item's constructor demands.
void HFSPlusReplayItemsMap::Put(uint64_t first, uint64_t last, uint64_t journalFirst) {
  items_[first] = HFSPlusReplayItem(SectorArea(first, last), SectorArea(journalFirst, journalFirst + (last - first)));
}

void HFSPlusReplayItemsMap::Insert(const HFSPlusReplayItem& item) {
  if (item.IsEmpty()) return;
  const uint64_t a = item.Volume().start, b = item.Volume().end;
  // An older item that starts before the new one keeps only what lies
  // outside it, so no sector ever maps to two copies.
  auto it = items_.lower_bound(a);
  if (it != items_.begin()) {
    auto before = std::prev(it);
    // Copied out because the first Put below overwrites this very entry.
    const SectorArea old = before->second.Volume();
    const uint64_t oldJournal = before->second.Journal().start;
    if (old.end >= a) {
      // With 10-19 held at journal sector 100, inserting 13-15 leaves 10-12 at 100 and puts 16-19
      // at 100 + (16 - 10) = 106.
      Put(old.start, a - 1, oldJournal);
      if (old.end > b) Put(b + 1, old.end, oldJournal + (b + 1 - old.start));
    }
  }
  it = items_.lower_bound(a);
  // Older items that start inside the new range are removed. Only the last of them can reach past
  // b, as items do not overlap, so its tail is put back and the loop ends.
  while (it != items_.end() && it->first <= b) {
    const SectorArea old = it->second.Volume();
    const uint64_t oldJournal = it->second.Journal().start;
    it = items_.erase(it);
    if (old.end > b) {
      Put(b + 1, old.end, oldJournal + (b + 1 - old.start));
      break;
    }
  }
  items_[a] = item;
}

bool HFSPlusReplayItemsMap::FindReplayOverlay(SectorArea& area, uint64_t& journalSector) const {
  // The only item that can hold the first sector is the one just before this position.
  auto it = items_.upper_bound(area.start);
  if (it != items_.begin()) {
    const HFSPlusReplayItem& covering = std::prev(it)->second;
    if (covering.Volume().end >= area.start) {
      // Given items 10-12 at 100, 13-15 at 200 and 16-19 at 106, a read of 11-18 is cut to 11-12
      // and answers 101.
      journalSector = covering.Journal().start + (area.start - covering.Volume().start);
      area.end = std::min<uint64_t>(area.end, covering.Volume().end);
      return true;
    }
  }
  // With the same items a read of 5-18 is cut to 5-9, so the next pass starts on the first copied
  // sector. journalSector is left untouched here.
  if (it != items_.end() && it->first <= area.end) area.end = it->first - 1;
  return false;
}

void HFSPlusReplayItemsMap::Add(const HFSPlusReplayItem& item) {
  if (item.IsEmpty()) HFSPLUS_NOT_SUPPORTED();
  Insert(item);
}

// Looks at the area's first sector only and returns the whole item, not cut to the area.
HFSPlusReplayItem HFSPlusReplayItemsMap::Find(const SectorArea& area) const {
  auto it = items_.upper_bound(area.start);
  if (it == items_.begin()) return HFSPlusReplayItem();
  --it;
  return area.start <= it->second.Volume().end ? it->second : HFSPlusReplayItem();
}

HFSPlusReplayItem HFSPlusReplayItemsMap::FindAfter(uint64_t sector) const {
  auto it = items_.upper_bound(sector);
  return it == items_.end() ? HFSPlusReplayItem() : it->second;
}

void ReadThroughReplayMap(const HFSPlusReplayItemsMap& map, uint32_t sectorSize, uint64_t offset, uint32_t length,
                          uint8_t* buffer, const std::function<void(uint8_t*, uint64_t, uint32_t)>& read) {
  if (sectorSize == 0) HFSPLUS_NOT_SUPPORTED();
  for (uint32_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    SectorArea area(at / sectorSize, (offset + length - 1) / sectorSize);
    uint64_t journalSector = 0;
    const bool copied = map.FindReplayOverlay(area, journalSector);
    // The run counts from the byte offset, not the sector's start. With 512-byte sectors and
    // sectors 5-9 uncopied, a read from byte 2660 gets 10 * 512 - 2660 = 2460 bytes first.
    const uint64_t run = (area.end + 1) * sectorSize - at;
    // Journal sectors are turned into byte offsets on the same scale as volume sectors, keeping
    // the offset within the sector.
    const uint64_t from = copied ? journalSector * sectorSize + at % sectorSize : at;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(run, length - done));
    // A pass that moved no bytes would repeat forever.
    if (n == 0) HFSPLUS_CORRUPTED();
    read(buffer + done, from, n);
    done += n;
  }
}

bool HFSPlusReplayItemsMap::Lookup(uint64_t sector, uint64_t& journalSector) const {
  SectorArea area(sector, sector);
  return FindReplayOverlay(area, journalSector);
}

}  // namespace hfsplus
