#pragma once
// The unbound volumes of a binding walk, looked up by the extents a portion
// covers. A volume that matches by its extents alone is found in its bucket;
// any other kind of match is tried in turn, so the answer is always the
// first volume (in set order) that matches.
#include <cstdint>
#include <map>
#include <set>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/volume.h"

namespace Fdisk {

class VolumeIndex {
 public:
  using VolumeSet = std::set<WiseObject<Volume>>;

  explicit VolumeIndex(const VolumeSet& volumes);

  bool Empty() const noexcept { return count_ == 0; }
  void Erase(const WiseObject<Volume>& volume);
  // The first volume of the set still held that matches; it leaves the
  // index. None when no volume matches.
  WiseObject<Volume> Take(const Volume::Extents& extents, const Volume::Extents& aux);

 private:
  std::map<Volume::Extents, VolumeSet> byExtents_;
  VolumeSet others_;
  uint64_t count_ = 0;
};

}  // namespace Fdisk
