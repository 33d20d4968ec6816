#pragma once
// Where a processor's sectors lie on the storage that finally keeps them.
// Two device objects over one disk or image file, or windows and views onto
// it, are one drive: only their sectors' places on that storage tell
// whether a copy runs onto its own source.
#include <cstdint>

#include "engine/platform/simple_disk.h"

namespace resizer {

class DrivePlace {
 public:
  // `sectors` sectors of the drive from `start` on; a null drive is a place
  // of its own that only another null drive shares.
  DrivePlace(const Fdisk::SimpleDisk* drive, uint64_t start, uint64_t sectors);

  bool SameDrive(const DrivePlace& other) const noexcept { return origin_.SameStorage(other.origin_); }
  // On the same drive with the same first byte.
  bool SameStart(const DrivePlace& other) const noexcept {
    return SameDrive(other) && begin_ == other.begin_;
  }
  // On the same drive, and the two byte ranges meet.
  bool Overlaps(const DrivePlace& other) const noexcept {
    return SameDrive(other) && begin_ < other.end_ && other.begin_ < end_;
  }
  // On the same drive, starting after `other` starts and before it ends: a
  // copy from `other` onto this place must run from the end backwards.
  bool StartsInside(const DrivePlace& other) const noexcept {
    return SameDrive(other) && other.begin_ < begin_ && begin_ < other.end_;
  }

 private:
  Fdisk::SectorOrigin origin_;
  // Bytes on the storage.
  uint64_t begin_;
  uint64_t end_;
};

}  // namespace resizer
