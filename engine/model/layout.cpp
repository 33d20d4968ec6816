/*
 * Tells whether a device is online and which of its computer's portion groups lie on it, working
 * both out afresh on each call.
 */
#include "engine/model/layout.h"

#include <utility>

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"

namespace Fdisk {
namespace {
const NamedVars::VarKey<bool> kDiskOffline("DiskOffline");
}  // namespace

// A device without the property counts as online.
bool DeviceImpl::IsOnline() const { return !GetProperties().GetOr(kDiskOffline, false); }

DeviceImpl::PortionGroupIdMap DeviceImpl::EnumeratePortionGroups() const {
  PortionGroupIdMap groups;
  if (GetComputer() == nullptr) return groups;
  const InternalID id = GetId();
  for (const auto& entry : GetComputer()->GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.Lock();
    // The computer's map may still name groups that are gone; they are passed over.
    if (!group) continue;
    const PortionGroupImpl::DeviceIdMap members = group->GetDevices();
    if (members.find(id) != members.end()) groups.emplace(entry.first, entry.second);
  }
  return groups;
}


}  // namespace Fdisk
