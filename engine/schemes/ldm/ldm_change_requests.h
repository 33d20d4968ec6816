#pragma once
// The volume changes the change dispatch hands on once it has found the
// volume and read the common variables: mirrors added and removed, a
// RAID-5 column replaced, growth and shrinking. Each answers its result and
// never throws an Fdisk::Error.
#include <cstdint>
#include <functional>
#include <set>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"

namespace Fdisk {

class LdmDgAccess;
class LdmRecord;
class PSAlignerFactory;

namespace PS {

class DirectorImpl;
class LdmDriver;

// What the dispatch has read before it chooses the change.
struct LdmChangeContext {
  DirectorImpl* director = nullptr;
  const NamedVars::VarContainer* bag = nullptr;
  WiseObject<LdmDgAccess> group;
  WiseObject<LdmRecord> volume;
  uint32_t autoStrategy = 4;
  bool bootVolume = false;
  WiseObject<PSAlignerFactory> alignment;
  // The asked size for growth and shrinking.
  uint64_t size = 0;
  // The driver's retain request, which a retained volume is handed to
  // after it grew, shrank or got a mirror, with the extents it had before
  // and has no more; none answers 0x10047F then.
  std::function<Common::Error(DirectorImpl&, NamedVars::VarContainer&, const std::set<Platform::DiskRange>&)> retain;
};

Common::Error LdmAddMirrorRequest(LdmDriver& driver, const LdmChangeContext& context);
// A refusal of the database is the result: nothing stored, no mark set.
Common::Error LdmRemoveMirrorRequest(LdmDriver& driver, const LdmChangeContext& context);
// A refusal of the database is the result here too.
Common::Error LdmReactivateRequest(LdmDriver& driver, const LdmChangeContext& context);
Common::Error LdmReplaceColumnRequest(LdmDriver& driver, const LdmChangeContext& context);
// Growth when the size is above the volume's, shrinking when below.
Common::Error LdmResizeRequest(LdmDriver& driver, const LdmChangeContext& context);
// The retain request from its start: an entry of the volume's kind exactly
// over each of `replaced` (extents the volume gave up) goes first, then
// every extent gets its entry and the volume its retained mark.
Common::Error LdmRetainRequest(LdmDriver& driver, DirectorImpl& director, const NamedVars::VarContainer& bag,
                               const std::set<Platform::DiskRange>& replaced);

}  // namespace PS
}  // namespace Fdisk
