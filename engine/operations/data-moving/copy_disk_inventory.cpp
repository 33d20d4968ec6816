// The inventory of one side of a disk copy, and the check that keeps the
// target apart from the source.
#include "engine/operations/data-moving/copy_disk_inventory.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/computer_hold.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/extractor.h"
#include "engine/operations/location_info.h"
#include "engine/operations/parameter_devices.h"
#include "engine/schemes/gpt/gpt_type_guids.h"

namespace Fdisk {
namespace Operations {

namespace {

WiseObject<ComputerImpl> SideComputer(const CopyDiskImpl::Strategy& strategy, uint32_t side) {
  const ObjectHandle handle = strategy.GetComputerHandle(side);
  return FindStageComputer(*strategy.GetStage(), handle).LockOrThrow(COMMON_LINE_TAG);
}

bool IsMicrosoftReserved(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::DeepLocation<GptLocation> detector;
  location->Accept(detector);
  const GptLocation* gpt = detector.found != nullptr ? detector.found : detector.constFound;
  return gpt != nullptr && gpt->GetTypeGuid() == Gpt::TypeMsReserved();
}

std::set<uint32_t> IdsOf(const std::list<ObjectHandle>& handles) {
  std::set<uint32_t> ids;
  for (const ObjectHandle& handle : handles) ids.insert(Registry::ToInternalID(handle).GetNumber());
  return ids;
}

bool Meets(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
  for (uint32_t id : a)
    if (b.count(id) != 0) return true;
  return false;
}

}  // namespace

std::map<InternalID, WeakObject<DeviceImpl>> SelectDevices(const ComputerImpl& computer,
                                                            const NamedVars::VarContainer& bag) {
  return CollectOperationDevices(computer, bag);
}

std::list<ObjectHandle> ListSelectedDevices(const ComputerImpl& computer, const NamedVars::VarContainer& bag) {
  return CollectOperationDeviceHandles(computer, bag);
}

std::list<ObjectHandle> CollectDeviceDisks(const ComputerImpl& computer, const std::list<ObjectHandle>& devices) {
  SharedComputerHold hold(computer);
  Extractor extractor = Extractor::Create(const_cast<ComputerImpl&>(computer));
  for (const ObjectHandle& device : devices) extractor.AddDevice(Registry::ToInternalID(device).GetNumber());
  std::list<ObjectHandle> disks;
  for (uint32_t id : extractor.GetDevices()) disks.push_back(Registry::ToObjectHandle(InternalID(id)));
  return disks;
}

std::map<InternalID, WeakObject<PortionImpl>> CollectDevicePortions(const ComputerImpl& computer,
                                                                     const ObjectHandle& device) {
  SharedComputerHold hold(computer);
  const uint32_t id = Registry::ToInternalID(device).GetNumber();
  std::map<InternalID, WeakObject<PortionImpl>> found;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    for (const Platform::DiskRange& range : portion->GetExtents())
      if (range.GetDisk() == id) {
        found.emplace(entry.first, entry.second);
        break;
      }
  }
  return found;
}

std::list<ObjectHandle> ListSideDevices(const CopyDiskImpl::Strategy& strategy, uint32_t side) {
  const WiseObject<ComputerImpl> computer = SideComputer(strategy, side);
  return ListSelectedDevices(*computer, strategy.GetSideBag(side));
}

std::list<ObjectHandle> ListSideDisks(const CopyDiskImpl::Strategy& strategy, uint32_t side) {
  const WiseObject<ComputerImpl> computer = SideComputer(strategy, side);
  return CollectDeviceDisks(*computer, ListSideDevices(strategy, side));
}

EntryList ListSideEntries(const CopyDiskImpl::Strategy& strategy, uint32_t side) {
  const WiseObject<ComputerImpl> computer = SideComputer(strategy, side);
  SharedComputerHold hold(*computer);
  const std::set<uint32_t> disks = IdsOf(ListSideDisks(strategy, side));
  // The disks under each device, asked once per device.
  std::map<ObjectHandle, bool> onSide;
  auto selected = [&](const ObjectHandle& device) {
    auto known = onSide.find(device);
    if (known == onSide.end())
      known = onSide.emplace(device, Meets(IdsOf(CollectDeviceDisks(*computer, {device})), disks)).first;
    return known->second;
  };
  EntryList entries;
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    if (portion->IsFree() != (side == kTargetSide)) continue;
    if (IsMicrosoftReserved(*portion)) continue;
    // A portion elsewhere on the computer is not described at all: its
    // location may be of a kind that cannot be (a live md array).
    bool near = false;
    for (const Platform::DiskRange& range : portion->GetExtents())
      near = near || selected(Registry::ToObjectHandle(InternalID(range.GetDisk())));
    if (!near) continue;
    std::list<DiskSpace> spaces =
        SpacesOf(LocationInfo(WeakObject<ComputerImpl>(computer), portion->GetPsPortion().GetLocation()));
    spaces.remove_if([&](const DiskSpace& space) { return !selected(space.device); });
    if (spaces.empty()) continue;
    entries.push_back(PortionEntry{Registry::ToObjectHandle(entry.first), spaces});
  }
  return SortEntries(entries);
}

Common::Error CheckSidesApart(const CopyDiskImpl::Strategy& strategy) {
  if (strategy.GetComputerHandle(kSourceSide) != strategy.GetComputerHandle(kTargetSide)) return Common::Error();
  const WiseObject<ComputerImpl> computer = SideComputer(strategy, kTargetSide);
  const std::set<uint32_t> source = IdsOf(ListSideDisks(strategy, kSourceSide));
  const std::set<uint32_t> target = IdsOf(ListSideDisks(strategy, kTargetSide));
  bool apart = !Meets(source, target);
  // Clearing a target disk clears every group it belongs to.
  if (apart) {
    SharedComputerHold hold(*computer);
    for (const auto& entry : computer->GetPortionGroups()) {
      const WiseObject<PortionGroupImpl> group = entry.second.Lock();
      if (!group) continue;
      std::set<uint32_t> members;
      for (const auto& device : group->GetDevices()) members.insert(device.first.GetNumber());
      if (Meets(members, target) && Meets(members, source)) {
        apart = false;
        break;
      }
    }
  }
  if (apart) return Common::Error();
  return Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
}

}  // namespace Operations
}  // namespace Fdisk
