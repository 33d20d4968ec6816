#pragma once
// The parameters of the dynamic-disk requests: the typed reads over a
// request bag with the driver's table of defaults behind it, the fields of
// an explicit extent as the bag carries it, and one entry of the plan the
// group database is handed.
#include <cstdint>
#include <deque>

#include "common/line_tag.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/plain_default_parameters.h"

namespace Fdisk {

// One entry of a plan: the space a new or grown volume takes on one disk.
struct LdmSpaceRequest {
  // The record id of the disk's record in the group database.
  uint64_t DiskId = 0;
  uint64_t Size = 0;
  // The number in the receiving plex's name; 0 where the planner leaves it.
  uint32_t PlexNumber = 0;
  // Column or sub-disk order within the plex.
  uint32_t Index = 0;
  // Copied unchanged from the caller's extent; planners leave them zero.
  uint32_t Tail[4] = {0, 0, 0, 0};
};

// The fields of an explicit extent: words 0 and 1 hold the size (low word
// first), word 2 the plex, words 3 to 6 travel on into the plan entry.
uint64_t LdmOpRequestSize(const LdmOpRequest& request) noexcept;
uint32_t LdmOpRequestPlex(const LdmOpRequest& request) noexcept;
LdmOpRequest MakeLdmOpRequest(InternalID disk, uint64_t size, uint32_t plex, const uint32_t tail[4]);
// The plan entry of an extent on the disk of record `diskRid`.
LdmSpaceRequest ToSpaceRequest(const LdmOpRequest& request, uint64_t diskRid, uint32_t index);

namespace PS {

// The request's value of `key`, else the table's. A stored value of another
// type is 0x100802 (also in the table); a key neither holds is 0x101C03 at
// `callerTag` whose reason is the same code at the read's own site.
template <class T>
T GetWithDefaults(uint64_t callerTag, const NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key,
                  const NamedVars::VarContainer& defaults) {
  if (bag.Has(key)) return bag.Get(key);
  if (defaults.Has(key)) return defaults.Get(key);
  NamedVars::ThrowVariableNotFound(callerTag, COMMON_LINE_TAG);
}
// With the driver's table (LdmDefaultParameters) behind the request.
template <class T>
T GetWithDefaults(uint64_t callerTag, const NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key) {
  return GetWithDefaults(callerTag, bag, key, LdmDefaultParameters());
}
// Keys the table leaves out (the aligner factories): absent fails at once.
template <class T>
T GetWithoutDefaults(uint64_t callerTag, const NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key) {
  if (bag.Has(key)) return bag.Get(key);
  NamedVars::ThrowVariableNotFound(callerTag, COMMON_LINE_TAG);
}

}  // namespace PS
}  // namespace Fdisk
