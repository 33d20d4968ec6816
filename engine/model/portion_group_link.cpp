#include "engine/model/computer.h"
#include "engine/model/layout.h"

namespace Fdisk {

WiseObject<PortionGroupImpl> PortionImpl::GetGroup() const {
  if (GetComputer() == nullptr) return WiseObject<PortionGroupImpl>();
  const InternalID id = GetId();
  for (const auto& entry : GetComputer()->GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.Lock();
    if (!group) continue;
    const PortionGroupImpl::PortionIdMap members = group->GetPortions();
    if (members.find(id) != members.end()) return group;
  }
  return WiseObject<PortionGroupImpl>();
}

}  // namespace Fdisk
