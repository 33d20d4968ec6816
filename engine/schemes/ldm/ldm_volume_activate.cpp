// Marking a retained volume active: the active flag of the volume's own
// MBR entry, set through the MBR driver, and the volume's record of it.
#include "common/line_tag.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {

namespace {

constexpr uint32_t kMsgNotRetained = 7724;
constexpr uint32_t kActiveBit = 0x400000;

}  // namespace

// Works through the MBR driver first and the volume record last, so a failure on the way returns
// or throws with the record's flags untouched.
Common::Error LdmDgAccess::SetRetainedVolumeActive(PS::DirectorImpl& director, const WiseObject<LdmRecord>& volume,
                                                   bool active, bool store) {
  const WiseObject<LdmDriverSide> owner = driver_.LockOrThrow(COMMON_LINE_TAG);
  const LdmLayer layer = owner->GetConvertHeadLayer();
  const PS::Portion* entry = FindMbrPartitionOfVolume(*this, volume, layer);
  if (entry == nullptr) Ldm::Error::Throw(COMMON_LINE_TAG, 0x1090BB, kMsgNotRetained);
  uint32_t portionId = 0;
  // The key is recovered by comparing addresses, which relies on the lookup returning a pointer
  // into this same layer and not to a copy of the portion.
  for (const auto& p : layer)
    if (&p.second == entry) portionId = p.first;
  PS::Driver* mbr = director.GetDriver(entry->GetDriverId());
  if (mbr == nullptr) Ldm::ThrowInternal(COMMON_LINE_TAG);
  NamedVars::VarContainer bag;
  Common::Error error = bag.Set(OperationVars::PortionID, InternalID(portionId));
  if (!error.Failed()) error = bag.Set(PS::DefaultKeys::kActiveFlag, active);
  if (error.Failed()) return error;
  error = mbr->Change(director, bag);
  if (error.Failed()) return error;
  // Without store the driver's change stays unstored here, yet the record below is still updated.
  if (store) {
    error = mbr->Store();
    if (error.Failed()) return error;
  }
  uint32_t& flags = volume->Data().volume.flags;
  // Only this one bit moves: with active false, flags 0x400001 become 0x1, and clearing a bit that
  // is already clear changes nothing.
  flags = active ? flags | kActiveBit : flags & ~kActiveBit;
  return Common::Error();
}

}  // namespace Fdisk
