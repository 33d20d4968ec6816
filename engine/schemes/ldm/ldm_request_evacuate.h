#pragma once
// The evacuate request of the dynamic-disk driver's change entry: one
// extent of a volume is copied to another place on a dynamic disk and its
// record then points there.
#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/schemes/ldm/ldm_driver.h"

namespace Fdisk {
namespace PS {

// "Evacuate" true, after the change entry's common start and its lookup of
// the volume and group the bag names. "DeviceID" (object id of the
// destination disk), optional "Start", "Source" {"DeviceID", "Start",
// "Size"}; progress to "ProgressObserver". Every Fdisk::Error is the result.
Common::Error RunLdmEvacuateRequest(LdmDriver& driver, const NamedVars::VarContainer& bag,
                                    const WiseObject<LdmRecord>& volume, const WiseObject<LdmDgAccess>& group);

}  // namespace PS
}  // namespace Fdisk
