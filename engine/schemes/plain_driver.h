#pragma once
// The common base of the drivers that keep a plain partition table on a
// disk (MBR, GPT, Apple map): their three portion maps and changed flag, the
// merge of a new lower layer that keeps unchanged objects, the matching that
// gives unchanged portions their old ids back, and the write path, where
// table sectors wait in a write-back cache in front of the lower portion's
// device until Store flushes it under disk locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace Operations {
class DiskLocker;
}
namespace PS {

class PlainDriver : public Driver {
 public:
  ~PlainDriver() override;

  // Flushes the write caches of the lower portions, lower id first, each
  // under the disk locks of the devices beneath it; stops at the first
  // failed flush and returns it. Clears the changed flag only when every
  // cache was written; what was not stays cached for the next Store.
  Common::Error Store() override;
  // Empties the current and lower portions and clears the changed flag; the
  // stored portions stay.
  Common::Error Reset() override;
  // The current portions; a table driver always serves.
  const PortionMap& GetPortions() const override { return *current_; }
  bool IsAvailable() const override { return true; }
  bool IsModified() const override { return changed_; }
  bool IsChanged() const noexcept { return changed_; }
  // The MBR and Apple drivers convert nothing: 0x100401 thrown.
  Common::Error ConvertPortion(DirectorImpl& director, NamedVars::VarContainer& parameters) override;

  // The start and length the portion would get if moved or resized, found
  // on a scratch copy of the table; nothing changes. The base throws
  // 0x100401.
  virtual Common::Error FitPortionExtent(uint32_t portion, uint64_t& start, uint64_t& length,
                                         NamedVars::VarContainer& parameters);
  // Builds the scheme's store record from the current portions; each
  // concrete driver calls it at the end of every rebuild.
  virtual void CreateStoreLocation() {}

  // A table driver's store record: the disks it owns and, per owning
  // portion, the sectors that hold its tables.
  class TableRecord : public Driver::Location {
   public:
    using SectorMap = std::map<uint32_t, std::vector<uint64_t>>;
    DiskMap GetDisks() const override { return DiskMap(); }
    virtual SectorMap GetSectors() const = 0;
  };

  // For each portion of `a` with an equal portion (same free flag, equal
  // location) in `b`: a's id -> b's id; with `differentOnly` only pairs
  // whose ids differ.
  // With `only`, the portions of either map it refuses take no part.
  static PortionIdMap MatchPortions(const PortionMap& a, const PortionMap& b, bool differentOnly,
                                    const std::function<bool(const Portion&)>& only = {});
  // How many pairs of portions MatchPortions has compared in this process:
  // the matching tests read it to see how the matching grows.
  static uint64_t PortionComparisons() noexcept;
  // How many portions the copies for one disk have looked at in this
  // process: tests read it to see that a copy does not walk other disks.
  static uint64_t DiskCopySteps() noexcept;

  // Puts a write-back cache in front of the portion's device, keeping its
  // id, driver id and free flag; a decorated portion is left as it is.
  static void DecoratePortion(Portion& portion);
  // One sector of `data` into the cache of a decorated portion (0x100C06
  // when not decorated, 0x100C01 when its device has gone).
  static void WriteCachedSector(Portion& portion, uint64_t sector, const void* data);
  static void ClearCachedSector(Portion& portion, uint64_t sector);

  // The three maps are shared with the copies of this driver until either
  // side changes one: reading goes through these, every change through the
  // Mutable ones below, which copy a map another driver still holds. A
  // reference taken here is stale once a Mutable one copied that map.
  const PortionMap& CurrentPortions() const noexcept { return *current_; }
  // Disks whose stored portions were taken anew on their own are folded
  // into the map first: callers hold the driver alone (its director's
  // exclusive lock, or a driver no director runs).
  const PortionMap& StoredPortions() const;
  const PortionMap& LowerPortions() const noexcept { return *lower_; }
  // Which of the three maps this driver holds in common with `other` (tests
  // of the sharing).
  struct SharedMaps {
    bool current = false;
    bool stored = false;
    bool lower = false;
  };
  SharedMaps SharingWith(const PlainDriver& other) const noexcept {
    return SharedMaps{current_.SharesWith(other.current_), stored_.SharesWith(other.stored_),
                      lower_.SharesWith(other.lower_)};
  }

 protected:
  // The disk a portion's entry hangs on, as a table driver tells its
  // portions apart; 0 for a portion of no disk's table.
  using DiskKeyOf = uint32_t (*)(const Portion&);

  PlainDriver();
  PlainDriver(const PlainDriver& other);
  // Per disk key, the ids of a portion map's entries on that disk in id
  // order (0 for a portion of no disk's table).
  using DiskIds = std::map<uint32_t, std::vector<uint32_t>>;
  // A copy holding only what lies on the disk whose raw portion is
  // `lowerKey`: that portion and the entries of its tables. With `diskOf`
  // (which must give an MBR or GPT entry its lower key and every other
  // portion 0) the entries are looked up by disk instead of walking every
  // disk's: in `currentIndex`, the current portions' DiskIds by `diskOf` as
  // they are now (null when none holds), and in the stored index when it
  // holds.
  PlainDriver(const PlainDriver& other, uint32_t lowerKey, DiskKeyOf diskOf = nullptr,
              const DiskIds* currentIndex = nullptr);

  void SetChanged(bool changed) noexcept { changed_ = changed; }
  // Stored portions := a copy of the current ones.
  void SnapshotPortions();
  // The stored portions `diskOf` puts on the disks `keys` become copies of
  // the current ones there; every other disk's stay as they were and the
  // stored map itself is neither walked nor copied. Only for a request
  // that changed the current portions of those disks alone since the last
  // snapshot.
  void SnapshotPortionsOn(const std::set<uint32_t>& keys, DiskKeyOf diskOf);
  // KeepStoredIds with only the portions `diskOf` puts on `keys` taking
  // part, the stored ones of those disks read from where they were taken.
  PortionIdMap KeepStoredIdsOn(const std::set<uint32_t>& keys, DiskKeyOf diskOf);
  // KeepStoredIdsOn(keys), then SnapshotPortionsOn(taken), `taken` holding
  // `keys`: the current portions walked once for both.
  PortionIdMap KeepStoredIdsAndSnapshotOn(const std::set<uint32_t>& keys, const std::set<uint32_t>& taken,
                                          DiskKeyOf diskOf);
  // True when the stored portions of each disk of `current` (its current
  // portions in id order, by disk key) are in id order copies of them, the
  // same record in every field (Portion::IsSameRecord).
  // Matching those disks' current portions against the store would give
  // every one its id back, and a snapshot of them would store what is
  // stored. The disks not taken on their own are read in one walk of the
  // store.
  using DiskEntries = std::map<uint32_t, std::vector<const PortionMap::value_type*>>;
  bool StoredStandFor(const DiskEntries& current, DiskKeyOf diskOf) const;
  // After a request that took the portions `gone` off the disk `key` and
  // put `came` on it (their ids), `current` being the disk's current
  // portions now in id order: when the disk's stored portions stood for the
  // others as StoredStandFor says, and no stored portion equals one that
  // came, the store follows the change as KeepStoredIdsAndSnapshotOn(key,
  // key) would leave it (no id moves) and the answer is true; else nothing
  // changes.
  bool FollowStoredOn(uint32_t key, DiskKeyOf diskOf, const std::vector<const PortionMap::value_type*>& current,
                      const std::set<uint32_t>& gone, const std::set<uint32_t>& came);
  // Stored portions := none. The dropped ones stay in memory for the next
  // snapshot to keep what still matches.
  void DropStoredPortions() noexcept {
    storedDropped_ = true;
    storedOn_.clear();
  }
  // With `dropMissing` the lower portions end up holding exactly `layer`
  // (unchanged portions under the same id keep their objects); without it
  // they keep every entry and gain the new ones.
  void MergeLowerLayer(const PortionMap& layer, bool dropMissing);
  // The one free current portion on lower portion `lowerKey` that meets
  // [start, start + length); 0 when none. A non-plain location throws
  // 0x100C06, a used portion meeting the range or a second free one
  // 0x10047F.
  uint32_t FindFreePortionInRange(uint32_t lowerKey, uint64_t start, uint64_t length) const;
  // After a rebuild: every current portion of this driver equal to a stored
  // portion under another id (MatchPortions, differing ids only) goes back
  // under the stored id, in ascending stored id, and `moved(stored, now)`
  // runs after each move. An id another current portion still holds is
  // never taken: that portion would be lost. Answers every pair, moved or
  // not.
  PortionIdMap KeepStoredIds(const std::function<void(uint32_t stored, uint32_t now)>& moved = {},
                             const std::function<bool(const Portion&)>& only = {});
  // map[to] := map[from], erasing `from`, unless `to` is held already.
  template <class Map>
  static void MoveKey(Map& map, uint32_t from, uint32_t to) {
    const auto it = map.find(from);
    if (it == map.end() || map.count(to) != 0) return;
    auto value = std::move(it->second);
    map.erase(it);
    map.emplace(to, std::move(value));
  }

  // Locks the devices beneath the lower portion `id` and flushes `cache`
  // into them; the result is the flush's.
  virtual Common::Error FlushLowerPortion(uint32_t id, SimpleDiskDecorated& cache);
  // The locker of the disks beneath portion `id` of the director that runs
  // this driver, found in the director's per-device portion maps (which
  // hold the lower layers the model's portions do not). Null when no model
  // computer's director runs the driver (tools, tests): nothing to lock.
  // A portion those maps lack throws 0x101C09.
  std::unique_ptr<Operations::DiskLocker> LockerForPortion(uint32_t id) const;

  PortionMap& MutableCurrentPortions() {
    ++currentEdits_;
    return current_.Mutable();
  }
  // The current portions become `portions`; the old map is let go, not
  // copied.
  void SetCurrentPortions(PortionMap portions) {
    ++currentEdits_;
    current_.Assign(std::move(portions));
  }
  // Counts every way of changing the current portions taken: an index a
  // driver keeps of them holds only while the count is the one it was made
  // at. A copy starts at its source's count.
  uint64_t CurrentEdits() const noexcept { return currentEdits_; }
  // Writable: dropped portions are let go first.
  PortionMap& MutableStoredPortions() {
    FoldStoredDisks();
    if (storedDropped_) {
      stored_.Clear();
      storedDropped_ = false;
    }
    return EditStoredPortions();
  }
  // Per disk key as `diskOf` tells, the ids of the stored portions in id
  // order, shared with copies: FollowStoredOn reads a disk's stored
  // portions there instead of walking the store. It holds until the stored
  // portions change.
  void IndexStoredPortions(DiskKeyOf diskOf);
  PortionMap& MutableLowerPortions() { return lower_.Mutable(); }
  // The holder of the lower portions, for a store record that reads them
  // for as long as the driver lives: it follows the driver onto a map of
  // its own where a pointer to the map would not.
  const SharedPortionMap& SharedLowerPortions() const noexcept { return lower_; }

 private:
  SharedPortionMap current_;
  uint64_t currentEdits_ = 0;
  SharedPortionMap stored_;
  // stored_ counts as empty: DropStoredPortions ran since the last snapshot.
  bool storedDropped_ = false;
  static const PortionMap kNoPortions;
  // Per disk key, that disk's stored portions as SnapshotPortionsOn took
  // them: they stand in for every entry stored_ holds on the disk. Each
  // holds only entries storedDiskOf_ puts on its key.
  std::map<uint32_t, SharedPortionMap> storedOn_;
  DiskKeyOf storedDiskOf_ = nullptr;
  // Counts the changes of stored_; IndexStoredPortions's index, the key it
  // was made by and the count it was made at.
  uint64_t storedEdits_ = 0;
  std::shared_ptr<const DiskIds> storedIndex_;
  DiskKeyOf storedIndexDiskOf_ = nullptr;
  uint64_t storedIndexEdits_ = 0;
  PortionMap& EditStoredPortions() {
    ++storedEdits_;
    return stored_.Mutable();
  }
  // storedOn_ into stored_ (which a copy may then no longer share).
  void FoldStoredDisks();
  // KeepStoredIds against `storedMap`, the stored portions taking part,
  // and the current ones `current` lists (all of them when null).
  using EntryList = std::vector<const PortionMap::value_type*>;
  PortionIdMap MoveToStoredIds(const PortionMap& storedMap, const std::function<void(uint32_t, uint32_t)>& moved,
                               const std::function<bool(const Portion&)>& only, const EntryList* current = nullptr);
  // The stored portions of `keys`, read in place or gathered into `gathered`.
  const PortionMap& StoredOn(const std::set<uint32_t>& keys, DiskKeyOf diskOf, PortionMap& gathered) const;
  // The stored portions `keep` takes, read where each disk's are without
  // folding. With `ids` (in id order) only those stored_ entries are looked
  // at; with `onlyOn`, of another disk's own snapshot only the entry
  // `*onlyOn`.
  PortionMap PickedStored(const std::function<bool(const Portion&)>& keep, const std::vector<uint32_t>* ids,
                          const uint32_t* onlyOn) const;
  static PortionIdMap MatchEntries(const PortionMap& a, const EntryList& b, bool differentOnly,
                                   const std::function<bool(const Portion&)>& only);
  SharedPortionMap lower_;
  bool changed_ = false;
};

}  // namespace PS
}  // namespace Fdisk
