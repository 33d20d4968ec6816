#pragma once
// The accounting of the clusters an attribute's runs name, shared by the
// snapshot check and the change digests: every cluster named once, and the
// runs covering exactly the attribute's VCN range.
#include <cstdint>

#include "common/line_tag.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {
namespace ntfs {

// Sets in `bitmap` the clusters `runs` (a reader over `attribute`) names
// and answers how many. A cluster already set is CorruptRunList; runs that
// do not add up to the attribute's VCN range are CorruptFileRecord.
template <class Runs>
uint32_t MarkNamedClusters(Runs& runs, const uint8_t* attribute, Bitmap& bitmap) {
  uint32_t lcn = 0;
  uint32_t length = 0;
  uint64_t total = 0;
  uint32_t named = 0;
  while (runs.Next(lcn, length)) {
    total += length;
    if (lcn == kNone) continue;
    if (CountBitsInRange(bitmap.Bytes(), lcn, lcn + length) != 0) throw CorruptRunList(COMMON_LINE_TAG);
    bitmap.SetRange(lcn, lcn + length, true);
    named += length;
  }
  if (total != GetLE64(attribute + attr::kHighestVcn) + 1 - GetLE64(attribute + attr::kLowestVcn))
    throw CorruptFileRecord(COMMON_LINE_TAG);
  return named;
}

}  // namespace ntfs
}  // namespace resizer
