#pragma once
// A portion as the partition-scheme layer keeps it: one table entry, dynamic
// volume, md array, whole disk, missing disk or stretch of free space.
// Separate from the model's devices and portions and copied freely: a copy
// shares the id and, until either side is handed the location to change,
// the location itself; it has its own restricted view, through which all
// I/O on the portion goes, built only when first asked for.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "engine/core/base/id_object.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"

namespace Fdisk {

class SimpleDisk;
class SimpleDiskRestricted;

namespace PS {

class LocationVisitor;

class Portion : public IdObject {
 public:
  // Where and how the portion lies in its scheme (ps_location.h).
  class Location;
  // Holds the location of free space.
  class Impl;

  // The driver id of a portion that no driver keeps (free space).
  static constexpr uint32_t kNoDriver = 0;
  // Modes of the restricted view.
  static constexpr uint32_t kViewFull = 0;
  static constexpr uint32_t kViewReadOnly = 1;
  static constexpr uint32_t kViewOffline = 2;

  // A portion of the driver `driverId`: takes the location over (null means
  // the location of free space over nothing) and builds the view over the
  // location's device in `viewMode`. The id is drawn on first GetId.
  Portion(uint32_t driverId, std::unique_ptr<Location> location, uint8_t free, uint32_t viewMode);
  // Free space over `ranges`: no driver, offline view with no device.
  Portion(uint8_t free, const std::set<Platform::DiskRange>& ranges);
  // A placeholder: no driver, free space over nothing, free flag `flag`.
  explicit Portion(uint32_t flag);
  // A portion under a given id (the null id: drawn on first use), full
  // access view.
  Portion(InternalID id, uint32_t driverId, uint32_t flag, std::unique_ptr<Location> location);

  // Shares the id (drawing one for the source first) and the location, and
  // takes the view's mode; its own view is built at the first GetDisk. The
  // location is cloned instead when the source has handed out a changeable
  // reference to it (which may still be held) or when it is decorated (its
  // device holds staged sectors that writes through the view change).
  Portion(const Portion& other);
  Portion& operator=(const Portion& other);
  // Takes the location and the view over as they are (the location keeps
  // its address); the id is shared as a copy shares it. A moved-from
  // portion holds neither and may only be destroyed or assigned to.
  Portion(Portion&& other) noexcept;
  Portion& operator=(Portion&& other) noexcept;
  ~Portion() override;

  // Same id and equal locations (typed by kind). Gives ids to portions that
  // had none.
  virtual bool IsEqual(const Portion& other) const;
  // Same id, driver, free flag and view mode, and the same location or one
  // the same in every field (Location::IsSameRecord): either portion
  // answers every question as the other would, though its I/O may go to
  // another stage's device. Gives ids to portions that had none.
  bool IsSameRecord(const Portion& other) const;
  // Whether this portion holds just what a copy of `other` made now would:
  // the same id, driver, free flag and view mode over the very location
  // object. A shared location never changes, and a copy of one that was
  // lent or holds device state is a clone, so sharing it means this
  // portion was made as such a copy; keeping it answers as a new copy
  // would.
  bool HoldsCopyOf(const Portion& other) const {
    return location_ == other.location_ && driverId_ == other.driverId_ && free_ == other.free_ &&
           viewMode_ == other.viewMode_ && GetId() == other.GetId();
  }

  void Swap(Portion& other) noexcept;

  // The restricted view, built here for a copy that has none yet; empty for
  // a moved-from portion.
  WeakObject<SimpleDisk> GetDisk() const;
  uint32_t GetViewMode() const noexcept { return viewMode_; }
  uint32_t GetDriverId() const noexcept { return driverId_; }
  bool IsFree() const noexcept { return free_ != 0; }
  // The free flag as the creator gave it.
  uint32_t GetFlag() const noexcept { return free_; }
  // Still owned by the portion (shared with its copies); never null.
  const Location& GetLocation() const noexcept { return *location_; }
  // Gives the portion a location of its own first when it shares one; later
  // copies clone it, as the reference may be kept.
  Location& GetLocation();

  // Visits the portion's location: the const form for read-only walkers,
  // the other, which owns the location first as GetLocation does, for
  // visitors that change it.
  void AcceptLocation(LocationVisitor& visitor) const;
  void AcceptLocation(LocationVisitor& visitor);

 private:
  void BuildView() const;
  void OwnLocation();

  uint32_t driverId_;
  uint8_t free_;
  uint32_t viewMode_;
  // A changeable reference to the location went out: copies clone it.
  bool lent_;
  // Shared with the copies, never changed while shared.
  WiseObject<Location> location_;
  // Empty until first asked for in a copy; most copies (the stages, the
  // drivers' maps) never are. Readers of one portion may run on several
  // threads (the director's previews): the first to ask builds the view
  // under a lock and raises the flag after it.
  mutable WiseObject<SimpleDiskRestricted> view_;
  mutable std::atomic<bool> viewBuilt_;
};

}  // namespace PS
}  // namespace Fdisk

#include "engine/schemes/ps_location.h"
