// The computer's scheme requests: deleting a portion, creating and removing
// partition schemes and the director's further request. Each goes to the
// director with handles turned into ids and leaves the model re-collected;
// the scheme requests tell which groups they made or changed.
#include <algorithm>
#include <list>

#include "boot/os/os_objects.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/thread.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/object_refs.h"
#include "engine/model/computer.h"
#include "engine/model/detail/request_ids.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace {

constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;  // "Object 'Partition' no longer exists."
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;  // "The operation is not supported."
constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr uint32_t kGroupNotFoundMessage = 2389;  // "Object 'Group' cannot be found."

const NamedVars::VarKey<PS::LdmLocation::GroupInfo>& kLdmGroupInfo = LdmKeys::LdmGroupInfo;

using Detail::IdNames;
using Detail::WithIds;

[[noreturn]] void ThrowPartitionNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

Common::Error NotImplemented(uint64_t tag) {
  return Common::Error(tag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

// A dynamic group named by "GroupID" travels as its description: the
// director finds such a group by what it is, not by the model's id.
void DescribeNamedGroup(const ComputerImpl& computer, NamedVars::VarContainer& parameters) {
  if (!parameters.Has(OperationVars::GroupID)) return;
  const WiseObject<PortionGroupImpl> group =
      computer.FindPortionGroupById(parameters.Get(OperationVars::GroupID)).Lock();
  if (!group) return;
  Detector::GroupImplDetector<LdmGroupImpl> detector;
  group->GetTypeImpl().Accept(detector);
  // A read-only "LdmGroupInfo" keeps its value.
  if (detector.found != nullptr) (void)parameters.Set(kLdmGroupInfo, detector.found->GetGroupInfo());
  parameters.Erase(OperationVars::GroupID.name);
}

template <class HandleMap>
std::map<InternalID, ObjectHandle> ById(const HandleMap& members) {
  std::map<InternalID, ObjectHandle> ids;
  for (const auto& entry : members) ids.emplace(Registry::ToInternalID(entry.first), entry.first);
  return ids;
}

bool SameIds(const std::map<InternalID, ObjectHandle>& a, const std::map<InternalID, ObjectHandle>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

ComputerImpl::GroupSnapshot ComputerImpl::SnapshotPortionGroups() const {
  GroupSnapshot snapshot;
  for (const auto& entry : EnumeratePortionGroups()) {
    const WiseObject<PortionGroup> group = entry.second.Lock();
    if (!group) Error::Throw(COMMON_LINE_TAG, kGroupNotFound, Common::Msg(kGroupNotFoundMessage));
    GroupMembers members;
    members.group = entry.first;
    members.devices = ById(group->EnumerateDevices());
    members.portions = ById(group->EnumeratePortions());
    snapshot.emplace(Registry::ToInternalID(entry.first), std::move(members));
  }
  return snapshot;
}

std::list<ObjectHandle> ComputerImpl::DiffGroupSnapshots(const GroupSnapshot& before, const GroupSnapshot& after) {
  std::list<ObjectHandle> changed;
  for (const auto& entry : after) {
    const auto earlier = before.find(entry.first);
    if (earlier == before.end() || !SameIds(earlier->second.devices, entry.second.devices) ||
        !SameIds(earlier->second.portions, entry.second.portions))
      changed.push_back(entry.second.group);
  }
  return changed;
}

ComputerImpl::DeleteResult ComputerImpl::DeletePortion(const NamedVars::VarContainer& parameters) {
  return DeleteListedPortion(parameters, true);
}

ComputerImpl::DeleteResult ComputerImpl::DeletePortionPending(const NamedVars::VarContainer& parameters) {
  return DeleteListedPortion(parameters, false);
}

ComputerImpl::DeleteResult ComputerImpl::DeleteListedPortion(const NamedVars::VarContainer& parameters, bool store) {
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = WithIds(parameters, IdNames::kPortions);
  const InternalID id = converted.Get(OperationVars::PortionID);

  // The one entry is asked for: a copy of the table per deletion cost more
  // than the deletion's own checks on a large computer.
  const ListedPortion found = FindListedPortion(id);
  if (!found.listed) ThrowPartitionNotFound(COMMON_LINE_TAG);
  const WiseObject<PortionImpl> portion = found.portion.Lock();
  if (!portion) Error::Throw(COMMON_LINE_TAG, kPartitionGone, Common::Msg(kPartitionGoneMessage));
  if (!portion->HasLocation()) Error::Throw(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage));

  // The running system loses its own disk space only at the next start.
  const WiseObject<OperatingSystemActiveOs> online = GetOSManagerImpl().GetOnlineOperatingSystem();
  if (online) {
    const WiseObject<PortionImpl> runsOn = online->GetPortion();
    if (runsOn && runsOn->GetId() == portion->GetId()) SetRebootRequired(true);
  }

  if (portion->GetVolume().Lock()) {
    const Common::Error released = ReleasePortionVolume(id, converted);
    if (released.Failed()) Error::Throw(released);
  }

  const PS::DeleteResult deleted = GetDirector().DeletePortion(converted);
  // What the director left pending is written and read back even when the
  // deletion failed, so the model never shows less than the disks hold;
  // a pending deletion is the caller's to store or to drop by a refresh.
  if (store) {
    const Common::Error stored = StoreChanges();
    if (stored.Failed()) Error::Throw(stored);
  }
  RefreshContents(nullptr);
  if (deleted.error.Failed()) Error::Throw(deleted.error);

  DeleteResult result;
  if (deleted.replacement != 0) {
    const WiseObject<PortionImpl> replacement = FindPortionById(InternalID(deleted.replacement)).Lock();
    if (!replacement) ThrowPartitionNotFound(COMMON_LINE_TAG);
    result.portion = replacement->GetHandle();
  }
  return result;
}

ComputerImpl::GroupsResult ComputerImpl::CreatePartitionScheme(const NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(lock_);
  const GroupSnapshot before = SnapshotPortionGroups();
  NamedVars::VarContainer converted = WithIds(parameters, IdNames::kDevices);
  DescribeNamedGroup(*this, converted);
  return RunSchemeRequest(before, converted, &PS::DirectorImpl::CreateScheme);
}

ComputerImpl::GroupsResult ComputerImpl::RemovePartitionScheme(const NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = WithIds(parameters, IdNames::kGroupAndDevices);
  const GroupSnapshot before = SnapshotPortionGroups();
  return RunSchemeRequest(before, converted, &PS::DirectorImpl::RemoveScheme);
}

ComputerImpl::GroupsResult ComputerImpl::RunSchemeRequest(const GroupSnapshot& before,
                                                          NamedVars::VarContainer& converted,
                                                          SchemeRequest request) {
  ReleaseServiceVolumes(converted);
  GroupsResult result;
  result.error = (GetDirector().*request)(converted);
  // A refused request leaves the model as it was; the difference is still
  // told, normally none.
  if (!result.error.Failed()) {
    ReconcileDiskSignatures();
    RefreshContents(nullptr);
  }
  result.groups = DiffGroupSnapshots(before, SnapshotPortionGroups());
  return result;
}

Common::Error ComputerImpl::ApplyDirectorRequest(const NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = WithIds(parameters, IdNames::kGroupAndDevices);
  const Common::Error answered = GetDirector().ApplyRequest(converted);
  ReconcileDiskSignatures();
  RefreshContents(nullptr);
  return answered;
}

Common::Error ComputerImpl::ClearGroup(const NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = WithIds(parameters, IdNames::kGroupAndDevices);
  const Common::Error answered = GetDirector().StripLayers(converted);
  ReconcileDiskSignatures();
  RefreshContents(nullptr);
  return answered;
}

ComputerImpl::DeleteResult ComputerArchiveImpl::DeletePortion(const NamedVars::VarContainer&) {
  return DeleteResult{NotImplemented(COMMON_LINE_TAG), ObjectHandle()};
}

ComputerImpl::DeleteResult ComputerArchiveImpl::DeletePortionPending(const NamedVars::VarContainer&) {
  return DeleteResult{NotImplemented(COMMON_LINE_TAG), ObjectHandle()};
}

ComputerImpl::GroupsResult ComputerArchiveImpl::CreatePartitionScheme(const NamedVars::VarContainer&) {
  return GroupsResult{NotImplemented(COMMON_LINE_TAG), {}};
}

ComputerImpl::GroupsResult ComputerArchiveImpl::RemovePartitionScheme(const NamedVars::VarContainer&) {
  return GroupsResult{NotImplemented(COMMON_LINE_TAG), {}};
}

Common::Error ComputerArchiveImpl::ApplyDirectorRequest(const NamedVars::VarContainer&) {
  return NotImplemented(COMMON_LINE_TAG);
}

Common::Error ComputerArchiveImpl::ClearGroup(const NamedVars::VarContainer&) { return NotImplemented(COMMON_LINE_TAG); }

}  // namespace Fdisk
