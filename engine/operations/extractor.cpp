/*
 * Resolves portions, drivers, devices and scheme locations down to the numbers of the disks
 * beneath them, and builds group lookups, the apply step and disk lockers around that. AddPortion
 * and AddDevice call each other: a portion leads to the devices of its extents, and a RAID device
 * leads back to its own portion, until a disk device puts its number into found_. Results pile up
 * there until Clear, and GetDevices sorts them and drops repeats. AddGroupDevices,
 * GetPhysicalDisks and ApplyDeviceChanges rely on this descent, whereas CollectPortionDevices and
 * the locker factories take devices as recorded.
 */
#include "engine/operations/extractor.h"

#include <algorithm>
#include <iterator>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/computer_hold.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."
constexpr uint32_t kDriverNotFound = 0x101C0A;
constexpr uint32_t kDriverNotFoundMessage = 2386;  // "Object 'Driver' cannot be found."

[[noreturn]] void ThrowGroupNotFound(uint64_t tag) { Error::Throw(tag, kGroupNotFound, Common::Msg(kGroupNotFoundMessage)); }

// Returns the ids ascending and without repeats, the order set_intersection needs in
// AddTouchingGroups: handles with ids 7, 3, 7 become 3, 7.
std::vector<uint32_t> SortedIds(const std::list<ObjectHandle>& handles) {
  std::vector<uint32_t> ids;
  for (const ObjectHandle& handle : handles) ids.push_back(Registry::ToInternalID(handle).GetNumber());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::list<ObjectHandle> HandlesOf(const std::vector<uint32_t>& ids) {
  std::list<ObjectHandle> handles;
  for (uint32_t id : ids) handles.push_back(Registry::ToObjectHandle(InternalID(id)));
  return handles;
}

}  // namespace

// The strong reference lasts for this call; the extractor keeps a plain pointer and does not keep
// the computer alive.
Extractor Extractor::Create(const WeakObject<ComputerImpl>& computer) {
  const WiseObject<ComputerImpl> strong(computer);  // expired: BadWeakPtr
  return Create(*strong);
}

Extractor Extractor::Create(ComputerImpl& computer) {
  return Extractor(std::make_shared<Implementation>(computer));
}

void Extractor::AddPortion(uint32_t portion) { impl_->AddPortion(portion); }
void Extractor::AddDevice(uint32_t device) { impl_->AddDevice(device); }
void Extractor::AddDriver(uint32_t driver) { impl_->AddDriver(driver); }
void Extractor::AddLocation(PS::Portion::Location& location) { impl_->AddLocation(location); }
void Extractor::Clear() { impl_->Clear(); }
std::vector<uint32_t> Extractor::GetDevices() { return impl_->GetDevices(); }

Extractor::Implementation::Implementation(ComputerImpl& computer)
    : computer_(&computer), layers_(GetDirector(computer).GetLayers()), devices_(computer.GetDevices()) {}

// Takes the first layer that lists the portion and follows its extents. Several extents on one
// disk reach that disk several times, which GetDevices evens out; a portion without extents adds
// nothing and is no error.
void Extractor::Implementation::AddPortion(uint32_t portion) {
  for (const auto& layer : layers_) {
    const auto found = layer.second.find(portion);
    if (found == layer.second.end()) continue;
    for (const Platform::DiskRange& extent : found->second.GetLocation().GetExtents()) AddDevice(extent.GetDisk());
    return;
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

void Extractor::Implementation::AddDevice(uint32_t device) {
  const auto found = devices_.find(InternalID(device));
  if (found == devices_.end())
    Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
  // The lock keeps the device alive while Accept calls back into a Visit overload below: a disk
  // ends the descent, a RAID device continues it.
  const WiseObject<DeviceImpl> strong = found->second.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  strong->Accept(static_cast<DeviceImpl::IntVisitor&>(*this));
}

void Extractor::Implementation::AddDriver(uint32_t driver) {
  const auto layer = layers_.find(driver);
  if (layer == layers_.end()) Error::Throw(COMMON_LINE_TAG, kDriverNotFound, Common::Msg(kDriverNotFoundMessage));
  // Entries of the layer with another driver id are passed over, since their disks would otherwise
  // count as this driver's. A layer with no entry of the driver's own adds nothing.
  for (const auto& entry : layer->second)
    if (entry.second.GetDriverId() == driver) AddPortion(entry.first);
}

std::vector<uint32_t> Extractor::Implementation::GetDevices() {
  // Sorting comes first because unique drops only neighbouring repeats: 4, 2, 4 becomes 2, 4. The
  // tidied found_ is kept, so further Add calls build on it.
  std::sort(found_.begin(), found_.end());
  found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
  return found_;
}

void Extractor::Implementation::Visit(PS::MbrLocation& location) { AddPortion(location.GetLowerLayerId()); }
void Extractor::Implementation::Visit(PS::GptLocation& location) { AddPortion(location.GetLowerLayerId()); }
void Extractor::Implementation::Visit(PS::ApplePTLocation& location) { AddPortion(location.GetLowerLayerId()); }

// The number is recorded without a look into devices_, so unlike AddDevice this path does not
// throw for a disk the computer does not list.
void Extractor::Implementation::Visit(PS::RawLocation& location) { found_.push_back(location.GetDiskId().GetNumber()); }

// Skips an id only when it repeats the one just before: extents on 5, 5, 7, 5 give 5, 7, 5. This
// saves lookups, and the repeats that remain vanish in GetDevices. The ids are resolved as portion
// numbers, not as devices.
void Extractor::Implementation::Visit(PS::LdmLocation& location) {
  std::vector<uint32_t> disks;
  for (const PS::LdmLocation::Extent& extent : location.GetLdmExtents())
    if (disks.empty() || disks.back() != extent.GetDiskId()) disks.push_back(extent.GetDiskId());
  for (uint32_t disk : disks) AddPortion(disk);
}

void Extractor::Implementation::Visit(PS::MDLocation& location) {
  std::vector<uint32_t> disks;
  // A member names the scheme portion it lies in by its number.
  for (const PS::MDLocation::Member& member : location.GetMembers())
    if (disks.empty() || disks.back() != member.number) disks.push_back(member.number);
  for (uint32_t disk : disks) AddPortion(disk);
}

void Extractor::Implementation::Visit(PS::MDLiveLocation&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

void Extractor::Implementation::Visit(DiskDeviceImpl& device) { found_.push_back(device.GetDiskId().GetNumber()); }

// Goes on at the portion the array stands for: if that portion's extents name disks 1 and 2, the
// array adds 1 and 2.
void Extractor::Implementation::Visit(RaidDeviceImpl& device) { AddPortion(device.GetPortionId()); }

void Extractor::Implementation::VisitUnused() {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

void AddGroupDevices(std::list<ObjectHandle>& devices, const ObjectHandle& group, const ComputerImpl& computer,
                     Extractor& extractor) {
  const WiseObject<PortionGroupImpl> strong = computer.FindPortionGroup(group).Lock();
  if (!strong) ThrowGroupNotFound(COMMON_LINE_TAG);
  for (const auto& entry : strong->GetDevices()) extractor.AddDevice(entry.first.GetNumber());
  // The extractor's whole result is appended, including disks it held before this call, so a
  // caller who wants the group's disks alone clears it first.
  const std::list<ObjectHandle> found = HandlesOf(extractor.GetDevices());
  devices.insert(devices.end(), found.begin(), found.end());
}

void AddTouchingGroups(std::list<ObjectHandle>& groups, std::list<ObjectHandle>& devices,
                       const ComputerImpl& computer, Extractor& extractor) {
  // The ids are compared as given, with no descent through the extractor, so they have to name
  // disk devices to match. The caller's list is rewritten even when no group matches.
  const std::vector<uint32_t> wanted = SortedIds(devices);
  devices = HandlesOf(wanted);
  if (wanted.empty()) return;
  for (const auto& entry : computer.GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.Lock();
    // An expired group is skipped here, while CollectPortionDevices treats it as an error.
    if (!group) continue;
    // Without this, disks of earlier groups would stay in the result: with disk 1 wanted, a group
    // on disk 1 followed by one on disk 3 would make the second yield 1 and 3 and match wrongly.
    extractor.Clear();
    std::list<ObjectHandle> own;
    AddGroupDevices(own, group->GetHandle(), computer, extractor);
    const std::vector<uint32_t> ownIds = SortedIds(own);
    std::vector<uint32_t> common;
    std::set_intersection(ownIds.begin(), ownIds.end(), wanted.begin(), wanted.end(), std::back_inserter(common));
    if (!common.empty()) groups.push_back(group->GetHandle());
  }
}

std::set<ObjectHandle> CollectPortionDevices(const ComputerImpl& computer, const PortionImpl& portion) {
  const InternalID id = portion.GetId();
  for (const auto& entry : computer.GetPortionGroups()) {
    const WiseObject<PortionGroupImpl> group = entry.second.Lock();
    // An expired group met before the portion is found ends the search, as it can no longer be
    // asked whether it holds the portion.
    if (!group) ThrowGroupNotFound(COMMON_LINE_TAG);
    const PortionGroupImpl::PortionIdMap portions = group->GetPortions();
    if (portions.find(id) == portions.end()) continue;
    std::set<ObjectHandle> devices;
    for (const auto& device : group->GetDevices()) devices.insert(Registry::ToObjectHandle(device.first));
    return devices;
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
}

Common::Error ApplyDeviceChanges(ComputerImpl& computer, const std::list<ObjectHandle>& portions) {
  // Taken before the extractor copies its tables and kept until the apply step returns, so the
  // disks are worked out and applied under one hold.
  SharedComputerHold hold(computer);
  Extractor extractor = Extractor::Create(computer);
  for (const ObjectHandle& handle : portions) extractor.AddPortion(Registry::ToInternalID(handle).GetNumber());
  std::list<InternalID> ids;
  for (uint32_t id : extractor.GetDevices()) ids.push_back(InternalID(id));
  return ApplyDeviceChangesById(computer, ids);
}

Common::Error ApplyDeviceChanges(ComputerImpl& computer, const ObjectHandle& portion) {
  return ApplyDeviceChanges(computer, std::list<ObjectHandle>{portion});
}

std::list<ObjectHandle> GetPhysicalDisks(ComputerImpl& computer, const std::list<ObjectHandle>& devices) {
  SharedComputerHold hold(computer);
  Extractor extractor = Extractor::Create(computer);
  for (const ObjectHandle& handle : devices) extractor.AddDevice(Registry::ToInternalID(handle).GetNumber());
  return HandlesOf(extractor.GetDevices());
}

// ---- the disk lockers' factories ----

std::unique_ptr<DiskLocker> DiskLocker::Create(ComputerImpl& computer, const std::list<uint32_t>& ids) {
  // The set merges repeated ids, so a device named twice is passed on once.
  std::set<ObjectHandle> handles;
  for (uint32_t id : ids) handles.insert(Registry::ToObjectHandle(InternalID(id)));
  return DiskLockerImpl::Create(computer, handles);
}

std::unique_ptr<DiskLocker> DiskLocker::CreateShared(ComputerImpl& computer, const std::list<uint32_t>& ids) {
  // The hold ends on return: it covers the making of the locker, not the locker's lifetime.
  SharedComputerHold hold(computer);
  return Create(computer, ids);
}

std::unique_ptr<DiskLocker> DiskLocker::Create(ComputerImpl& computer, const WeakObject<DeviceImpl>& device) {
  SharedComputerHold hold(computer);
  const WiseObject<DeviceImpl> strong = device.Lock();
  if (!strong) Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
  // The device's own id is passed, so a RAID device is handed over as itself and not as the disks
  // beneath it.
  return Create(computer, std::list<uint32_t>{strong->GetId().GetNumber()});
}

std::unique_ptr<DiskLocker> DiskLocker::Create(ComputerImpl& computer, const WeakObject<PortionImpl>& portion) {
  SharedComputerHold hold(computer);
  const WiseObject<PortionImpl> strong = portion.Lock();
  if (!strong) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  // The whole group's devices are taken, not just those the portion touches: a portion on disk 1
  // in a group of disks 1 and 2 gives both.
  return DiskLockerImpl::Create(computer, CollectPortionDevices(computer, *strong));
}

}  // namespace Operations
}  // namespace Fdisk
