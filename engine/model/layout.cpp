#include "engine/model/layout.h"

#include <utility>

#include "common/message_table.h"
#include "engine/core/error.h"
#include "engine/core/named_vars.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"

namespace Fdisk {
namespace {
const NamedVars::VarKey<bool> kDiskOffline("DiskOffline");
}  // namespace

bool DeviceImpl::IsOnline() const { return !GetProperties().GetOr(kDiskOffline, false); }

DeviceImpl::PortionGroupIdMap DeviceImpl::EnumeratePortionGroups() const {
  PortionGroupIdMap groups;
  if (GetComputer() == nullptr) return groups;
  const InternalID id = GetId();
  for (const auto& entry : GetComputer()->GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.Lock();
    if (!group) continue;
    const PortionGroupImpl::DeviceIdMap members = group->GetDevices();
    if (members.find(id) != members.end()) groups.emplace(entry.first, entry.second);
  }
  return groups;
}

PortionImpl::PortionImpl(ComputerImpl* computer, bool free) : LayoutObjectImpl(computer), free_(free) {}

PortionImpl::PortionImpl(const PortionImpl& source, ComputerImpl* computer)
    : LayoutObjectImpl(source, computer),
      free_(source.free_),
      location_(source.location_ ? source.location_->Clone() : nullptr) {}

PortionImpl::~PortionImpl() = default;

void PortionImpl::SetLocation(std::unique_ptr<LocationImpl> location) { location_ = std::move(location); }

namespace {

// Members as they are now: a gone one keeps its id with an empty reference.
template <class Map>
Map Snapshot(const Map& members) {
  Map snapshot;
  for (const auto& entry : members) snapshot.emplace(entry.first, typename Map::mapped_type(entry.second.Lock()));
  return snapshot;
}

// The objects of `available` under the ids of `members`.
template <class Map>
Map Remap(const Map& members, const Map& available) {
  Map remapped;
  for (const auto& entry : members) {
    const auto found = available.find(entry.first);
    remapped.emplace(entry.first, found == available.end() ? typename Map::mapped_type() : found->second);
  }
  return remapped;
}

}  // namespace

PortionGroupImpl::PortionGroupImpl(ComputerImpl* computer) : LayoutObjectImpl(computer) {}

PortionGroupImpl::PortionGroupImpl(ComputerImpl* computer, const DeviceIdMap& devices,
                                   const PortionIdMap& portions, std::unique_ptr<TypeImpl>& type)
    : LayoutObjectImpl(computer), devices_(devices), portions_(portions), type_(std::move(type)) {}

PortionGroupImpl::PortionGroupImpl(const PortionGroupImpl& source, ComputerImpl* computer)
    : LayoutObjectImpl(source, computer),
      devices_(computer ? Remap(source.devices_, computer->GetDevices()) : DeviceIdMap()),
      portions_(computer ? Remap(source.portions_, computer->GetPortions()) : PortionIdMap()),
      type_(source.type_ ? source.type_->Clone() : nullptr) {}

PortionGroupImpl::~PortionGroupImpl() = default;

PortionGroupImpl::DeviceIdMap PortionGroupImpl::GetDevices() const { return Snapshot(devices_); }

PortionGroupImpl::PortionIdMap PortionGroupImpl::GetPortions() const { return Snapshot(portions_); }

const PortionGroupImpl::TypeImpl& PortionGroupImpl::GetTypeImpl() const {
  if (!type_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *type_;
}

}  // namespace Fdisk
