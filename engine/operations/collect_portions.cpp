// The portions of a device, group or portion of a computer.
#include "engine/operations/collect_portions.h"

#include <list>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/parameter_devices.h"
#include "engine/operations/portion_neighbours.h"

namespace Fdisk {
namespace Operations {

// Turns one handle into a map of portions by trying it as a portion, then as a portion group, then
// as a device; the first kind that matches decides, and the caller has to lock the weak references
// it gets back.
std::map<InternalID, WeakObject<PortionImpl>> CollectPortions(const WiseObject<ComputerImpl>& computer,
                                                              const ObjectHandle& object) {
  if (!computer) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  std::map<InternalID, WeakObject<PortionImpl>> portions;
  if (!object.IsValid()) return portions;
  if (const WiseObject<PortionImpl> portion = computer->FindPortion(object).Lock()) {
    portions.emplace(portion->GetId(), WeakObject<PortionImpl>(portion));
    return portions;
  }
  if (const WiseObject<PortionGroupImpl> group = computer->FindPortionGroup(object).Lock()) {
    for (const auto& entry : group->GetPortions()) portions.emplace(entry.first, entry.second);
    return portions;
  }
  if (computer->FindDevice(object).Lock()) {
    for (const ObjectHandle& handle : GetPortionsOnDevices(*computer, std::list<ObjectHandle>{object})) {
      // The device's portions are listed as handles first, so each is looked up again, and one
      // that no longer resolves throws instead of being left out of the map.
      const WiseObject<PortionImpl> portion = computer->FindPortion(handle).LockOrThrow(COMMON_LINE_TAG);
      portions.emplace(portion->GetId(), WeakObject<PortionImpl>(portion));
    }
  }
  return portions;
}

}  // namespace Operations
}  // namespace Fdisk
