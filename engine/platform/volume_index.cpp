/*
 * Splits the volumes between two containers, each volume in just one, and keeps count_ equal to
 * their total. Erase looks a volume up by its current extents, so these must not change while it
 * is held.
 */
#include "engine/platform/volume_index.h"

namespace Fdisk {

VolumeIndex::VolumeIndex(const VolumeSet& volumes) {
  for (const WiseObject<Volume>& volume : volumes) {
    if (!volume) continue;
    if (volume->MatchesByExtentsOnly())
      byExtents_[volume->GetExtents()].insert(volume);
    else
      others_.insert(volume);
    ++count_;
  }
}

void VolumeIndex::Erase(const WiseObject<Volume>& volume) {
  if (!volume) return;
  if (others_.erase(volume) != 0) {
    --count_;
    return;
  }
  const auto bucket = byExtents_.find(volume->GetExtents());
  if (bucket == byExtents_.end() || bucket->second.erase(volume) == 0) return;
  // Take dereferences a bucket's first element unchecked, so an emptied bucket must not stay.
  if (bucket->second.empty()) byExtents_.erase(bucket);
  --count_;
}

WiseObject<Volume> VolumeIndex::Take(const Volume::Extents& extents, const Volume::Extents& aux) {
  WiseObject<Volume> found;
  const auto bucket = byExtents_.find(extents);
  if (bucket != byExtents_.end() && bucket->second.begin()->get()->Matches(extents, aux))
    found = *bucket->second.begin();
  // Only a volume ahead of the bucket's first can come before it.
  for (const WiseObject<Volume>& other : others_) {
    // With the bucket's hit fifth in set order and others_ holding the third and seventh, the
    // third is tried and the seventh ends the loop.
    if (found && !(other < found)) break;
    if (!other->Matches(extents, aux)) continue;
    found = other;
    break;
  }
  if (found) Erase(found);
  return found;
}

}  // namespace Fdisk
