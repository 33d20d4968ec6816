// Reads of a computer's tables: weak copies, maps by handle and the
// disk-information answers. Everything handed out is a copy of references,
// never the tables themselves.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_id_text.h"
#include "engine/core/file_system_kinds.h"
#include "engine/model/computer.h"
#include "engine/model/group_collection.h"
#include "engine/model/group_types.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Fdisk {
namespace {

template <class Map, class Table>
Map WeakCopyOf(const Table& table) {
  Map copy;
  for (const auto& entry : table) copy.emplace_hint(copy.end(), entry.first, typename Map::mapped_type(entry.second));
  return copy;
}

const uint32_t kGroupNotFound = 0x101C08;
const uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."

}  // namespace

ComputerImpl::DeviceIdMap ComputerImpl::GetDevices() const {
  Common::SharedLockGuard guard(lock_);
  return WeakCopyOf<DeviceIdMap>(devices_);
}

ComputerImpl::PortionIdMap ComputerImpl::GetPortions() const {
  Common::SharedLockGuard guard(lock_);
  return WeakCopyOf<PortionIdMap>(portions_);
}

ComputerImpl::PortionList ComputerImpl::ListPortions() const {
  Common::SharedLockGuard guard(lock_);
  PortionList list;
  list.reserve(portions_.size());
  for (const auto& entry : portions_) list.emplace_back(entry.first, entry.second);
  return list;
}

ComputerImpl::DiskIdMap ComputerImpl::GetDisks() const {
  Common::SharedLockGuard guard(lock_);
  return WeakCopyOf<DiskIdMap>(disks_);
}

ComputerImpl::PortionGroupIdMap ComputerImpl::GetPortionGroups() const {
  Common::SharedLockGuard guard(lock_);
  return WeakCopyOf<PortionGroupIdMap>(groups_);
}

// The lock stays held while the copy is converted, so the handles name one
// state of the tables.
ComputerImpl::DiskHandleMap ComputerImpl::EnumerateDisks() const {
  Common::SharedLockGuard guard(lock_);
  return HandleMapOfIds<DiskHandleMap>(GetDisks(), COMMON_LINE_TAG);
}

ComputerImpl::DeviceHandleMap ComputerImpl::EnumerateDevices() const {
  Common::SharedLockGuard guard(lock_);
  return HandleMapOfIds<DeviceHandleMap>(GetDevices(), COMMON_LINE_TAG);
}

ComputerImpl::PortionHandleMap ComputerImpl::EnumeratePortions() const {
  Common::SharedLockGuard guard(lock_);
  return HandleMapOfIds<PortionHandleMap>(GetPortions(), COMMON_LINE_TAG);
}

Computer::PortionGroupHandleMap ComputerImpl::EnumeratePortionGroups() const {
  Common::SharedLockGuard guard(lock_);
  return HandleMapOfIds<PortionGroupHandleMap>(GetPortionGroups(), COMMON_LINE_TAG);
}

MemberEnumerator<const DeviceImpl> ComputerImpl::EnumerateDeviceImpls() const {
  return MemberEnumerator<const DeviceImpl>(GetDevices(), COMMON_LINE_TAG);
}
MemberEnumerator<DeviceImpl> ComputerImpl::EnumerateDeviceImpls() {
  return MemberEnumerator<DeviceImpl>(GetDevices(), COMMON_LINE_TAG);
}
MemberEnumerator<const PortionImpl> ComputerImpl::EnumeratePortionImpls() const {
  return MemberEnumerator<const PortionImpl>(GetPortions(), COMMON_LINE_TAG);
}
MemberEnumerator<PortionImpl> ComputerImpl::EnumeratePortionImpls() {
  return MemberEnumerator<PortionImpl>(GetPortions(), COMMON_LINE_TAG);
}
MemberEnumerator<const PortionGroupImpl> ComputerImpl::EnumeratePortionGroupImpls() const {
  return MemberEnumerator<const PortionGroupImpl>(GetPortionGroups(), COMMON_LINE_TAG);
}
MemberEnumerator<PortionGroupImpl> ComputerImpl::EnumeratePortionGroupImpls() {
  return MemberEnumerator<PortionGroupImpl>(GetPortionGroups(), COMMON_LINE_TAG);
}

WeakObject<DiskInformationProvider> ComputerImpl::GetDiskInformationProvider() const {
  return WeakObject<DiskInformationProvider>(diskInformationProvider_);
}

NamedVars::VarContainer ComputerImpl::MyDiskInformationProvider::GetDiskInformation(InternalID disk) const {
  const DiskIdMap disks = owner_.GetDisks();
  const auto found = disks.find(disk);
  if (found == disks.end()) return NamedVars::VarContainer();
  const WiseObject<DiskImpl> strong = found->second.LockOrThrow(COMMON_LINE_TAG);
  const DiskImpl& constDisk = *strong;
  return constDisk.GetProperties();
}

namespace {

std::string FileSystemIdTextOf(const PortionImpl& portion) {
  const WiseObject<FileSystemImpl> fileSystem = portion.GetFileSystem(2);
  return fileSystem ? GetFileSystemIdText(*fileSystem) : std::string();
}

}  // namespace

WiseObject<PortionImpl> FindPortionByFileSystemId(const ComputerImpl& computer, const std::string& idText) {
  // Every file system without an identifier answers the empty text; it must
  // not make unrelated portions the same volume.
  if (idText.empty()) return WiseObject<PortionImpl>();
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    if (portion->IsFree()) continue;
    if (FileSystemIdTextOf(*portion) == idText) return portion;
  }
  return WiseObject<PortionImpl>();
}

bool HasPortionWithFileSystemIdOf(const ComputerImpl& computer, const PortionImpl& portion) {
  return static_cast<bool>(FindPortionByFileSystemId(computer, FileSystemIdTextOf(portion)));
}

namespace {

// Carries each earlier group's handle and id over to the fresh group whose
// key equals its own, the earliest earlier group first, as the comparator
// would pair them one by one. False, with nothing done, when some group has
// no key: the comparator then judges every pair.
template <class Insert>
bool MatchPortionGroupsByKey(const std::map<InternalID, WiseObject<PortionGroupImpl>>& previous,
                             const std::map<InternalID, WiseObject<PortionGroupImpl>>& fresh, const Insert& insert) {
  if (fresh.empty()) return false;
  std::map<PortionGroupKey, std::list<std::pair<InternalID, WiseObject<PortionGroupImpl>>>> earlier;
  for (const auto& entry : previous) {
    PortionGroupKey key;
    const PortionGroupKeyKind kind = KeyOfPortionGroup(*entry.second, key);
    if (kind == PortionGroupKeyKind::kUnkeyed) return false;
    if (kind == PortionGroupKeyKind::kKeyed) earlier[key].push_back(entry);
  }
  std::vector<std::pair<PortionGroupKeyKind, PortionGroupKey>> keys(fresh.size());
  auto slot = keys.begin();
  for (const auto& entry : fresh) {
    slot->first = KeyOfPortionGroup(*entry.second, slot->second);
    if (slot->first == PortionGroupKeyKind::kUnkeyed) return false;
    ++slot;
  }
  slot = keys.begin();
  std::vector<std::pair<InternalID, WiseObject<PortionGroupImpl>>> unmatched;
  for (const auto& entry : fresh) {
    const auto& key = *slot++;
    const auto found = key.first == PortionGroupKeyKind::kKeyed ? earlier.find(key.second) : earlier.end();
    if (found == earlier.end() || found->second.empty()) {
      unmatched.push_back(entry);
      continue;
    }
    // The new object answers to the earlier group's handle and id.
    entry.second->SetHandle(found->second.front().second->GetHandle());
    insert(found->second.front().first, entry.second);
    found->second.pop_front();
  }
  for (const auto& entry : unmatched) insert(entry.first, entry.second);
  return true;
}

}  // namespace

void ComputerImpl::CollectPortionGroups() {
  std::unique_ptr<std::set<uint32_t>> regroup(std::move(regroupDisks_));
  std::vector<InternalID> remade;
  remade.swap(remadePortions_);
  if (regroup && CollectPortionGroupsOn(*regroup, remade)) return;
  const std::list<WiseObject<PortionGroupImpl>> collected = BuildPortionGroups(*this);
  // The earlier groups go when the collection ends, failed or not.
  std::map<InternalID, WiseObject<PortionGroupImpl>> previous;
  previous.swap(groups_);
  std::map<InternalID, WiseObject<PortionGroupImpl>> fresh;
  for (const auto& group : collected) fresh.emplace(group->GetId(), group);

  const auto insert = [this](InternalID id, const WiseObject<PortionGroupImpl>& group) {
    if (!groups_.emplace(id, group).second)
      Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
  };
  if (MatchPortionGroupsByKey(previous, fresh, insert)) return;
  for (auto next = fresh.begin(); next != fresh.end();) {
    auto match = previous.begin();
    for (; match != previous.end(); ++match) {
      const ObjectHandle handle = match->second->GetHandle();
      bool same = false;
      PortionGroupComparator comparator(*match->second, *next->second, same);
      match->second->GetTypeImpl().Accept(comparator);
      if (!same) continue;
      // The new object answers to the earlier group's handle and id, so
      // whoever holds the handle finds the group again.
      next->second->SetHandle(handle);
      insert(match->first, next->second);
      break;
    }
    if (match == previous.end()) {
      ++next;
      continue;
    }
    previous.erase(match);
    next = fresh.erase(next);
  }
  for (const auto& entry : fresh) insert(entry.first, entry.second);
}

bool ComputerImpl::CollectPortionGroupsOn(const std::set<uint32_t>& disks, const std::vector<InternalID>& remade) {
  // Every group must lie on one device and be of a kind made per device;
  // the groups on other devices stay, and a collection over every portion
  // would pair each of them with itself by its key.
  std::vector<InternalID> replaced;
  std::set<PortionGroupKey> staying;
  PortionGroupImpl::PortionIdMap members;
  for (const auto& entry : groups_) {
    const PortionGroupImpl& group = *entry.second;
    const uint32_t kind = group.GetTypeImpl().GetType();
    if (kind != GroupKinds::kMbr && kind != GroupKinds::kGpt && kind != GroupKinds::kRaw &&
        kind != GroupKinds::kApple)
      return false;
    const PortionGroupImpl::DeviceIdMap& devices = group.GetDevices();
    if (devices.size() != 1 || !FindDeviceById(devices.begin()->first).Lock()) return false;
    PortionGroupKey key;
    if (KeyOfPortionGroup(group, key) != PortionGroupKeyKind::kKeyed) return false;
    if (disks.count(devices.begin()->first.GetNumber()) == 0) {
      if (!staying.insert(key).second) return false;
      continue;
    }
    replaced.push_back(entry.first);
    for (const auto& member : group.PortionMembers()) {
      const auto found = portions_.find(member.first);
      if (found != portions_.end() && found->second->HasLocation())
        members.emplace(found->first, WeakObject<PortionImpl>(found->second));
    }
  }
  // The portions on those disks that the update made or placed anew; the
  // others were members of the groups there.
  for (const InternalID id : remade) {
    const auto found = portions_.find(id);
    if (found == portions_.end() || !found->second->HasLocation()) continue;
    for (const Platform::DiskRange& extent : found->second->GetExtents())
      if (disks.count(extent.GetDisk()) == 0) return false;
    members.emplace(found->first, WeakObject<PortionImpl>(found->second));
  }
  std::list<WiseObject<PortionGroupImpl>> collected;
  if (!BuildPlainPortionGroups(*this, members, collected)) return false;
  std::map<InternalID, WiseObject<PortionGroupImpl>> fresh;
  for (const auto& group : collected) {
    PortionGroupKey key;
    const PortionGroupKeyKind kind = KeyOfPortionGroup(*group, key);
    if (kind == PortionGroupKeyKind::kUnkeyed) return false;
    if (kind == PortionGroupKeyKind::kKeyed && staying.count(key) != 0) return false;
    const auto& devices = group->GetDevices();
    if (devices.size() != 1 || disks.count(devices.begin()->first.GetNumber()) == 0) return false;
    fresh.emplace(group->GetId(), group);
  }

  // The earlier groups there go when the collection ends, failed or not.
  std::map<InternalID, WiseObject<PortionGroupImpl>> previous;
  for (const InternalID id : replaced) {
    const auto found = groups_.find(id);
    previous.emplace(found->first, found->second);
    groups_.erase(found);
  }
  const auto insert = [this](InternalID id, const WiseObject<PortionGroupImpl>& group) {
    if (!groups_.emplace(id, group).second)
      Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
  };
  if (!fresh.empty()) (void)MatchPortionGroupsByKey(previous, fresh, insert);
  return true;
}

}  // namespace Fdisk
