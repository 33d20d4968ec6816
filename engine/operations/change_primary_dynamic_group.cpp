// Change primary dynamic group: an operating system takes a dynamic-disk
// group as its primary one, or none. For the active Windows system the
// group's disks are imported anew, and the mount points it gave the
// group's volumes follow them to the portions that stand for them.
#include <algorithm>
#include <iterator>
#include <list>
#include <map>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/dynamic_volume_matching.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/os_kinds.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/mount_point_record.h"
#include "engine/operations/observer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kChangeFailed = 0x103032;
constexpr uint32_t kChangeFailedMessage = 7644;  // "Cannot change the primary dynamic group."
constexpr uint32_t kChangeEvent = 33;
constexpr int32_t kErrorLevel = 4;

// Puts the operation's own code and message around the cause. An import failure gets this wrapping
// twice, once in ImportGroup and once more in the operation's Run.
Common::Error Failed(uint64_t tag, const Common::Error& inner) {
  return WrapOperationError(tag, kChangeFailed, kChangeFailedMessage, inner);
}

// Turns a returned error into a throw, so that every step below ends in the one catch of the
// operation's Run. Code 0 is success.
void ThrowIfFailed(const Common::Error& error) {
  if (error.Code() != 0) Error::Throw(error);
}

using HandleMap = std::map<ObjectHandle, ObjectHandle>;
// The mount points of each of the group's volumes before the import.
using RecordMap = std::map<ObjectHandle, MountPointRecord>;

// One run of the change. Objects are resolved from the stage and the parameters when a step needs
// them, and replacements go straight into the operation's own map, so entries made before a throw
// stay there.
class PrimaryGroupChange {
 public:
  PrimaryGroupChange(const StageVarsPair& pair, bool isVirtual, HandleMap& replaced)
      : pair_(pair), virtual_(isVirtual), replaced_(replaced) {}

  // A group that does not resolve is the request for "none", not an error: the system's primary
  // group is cleared and nothing is imported.
  void Run() {
    WiseObject<PortionGroupImpl> group;
    if (!ResolvePortionGroup(pair_, group) || !group) {
      WiseObject<OperatingSystemImpl> system = RequireSystem();
      ThrowIfFailed(system->ClearPrimaryDynamicGroup());
      return;
    }
    SetPrimaryGroup(group);
  }

 private:
  // Here a missing system is an internal error, unlike a missing group. SetPrimaryGroup calls this
  // a second time after the import, to work on the system as it is resolved then.
  WiseObject<OperatingSystemImpl> RequireSystem() {
    WiseObject<OperatingSystemImpl> system;
    if (!ResolveOperatingSystem(pair_, system) || !system) ThrowInternalError(COMMON_LINE_TAG);
    return system;
  }
  WiseObject<ComputerImpl> RequireComputer() {
    WiseObject<ComputerImpl> computer;
    if (!ResolveComputer(pair_, computer) || !computer) ThrowInternalError(COMMON_LINE_TAG);
    return computer;
  }

  // The order matters: mount points are collected while the old portions still stand, then the
  // group is recorded and imported, then the record is corrected if the import replaced the group,
  // and only then are the mount points restored.
  void SetPrimaryGroup(const WiseObject<PortionGroupImpl>& group) {
    const WiseObject<OperatingSystemImpl> system = RequireSystem();
    const WiseObject<ComputerImpl> computer = RequireComputer();
    const WiseObject<OperatingSystemImpl> active = computer->GetOSManagerImpl().GetActiveOperatingSystemImpl();
    const bool isActive = active && active->GetId() == system->GetId();
    // Any other system only has its choice recorded. No disk is imported, no mount point moves and
    // the map of replaced objects stays as it was.
    if (!IsWindowsOsKind(system->GetKind()) || !isActive) {
      ThrowIfFailed(system->SetPrimaryDynamicGroup(*group));
      return;
    }
    // Keyed by the portions' handles from before the import, which Remap later translates through
    // the replaced objects.
    RecordMap records;
    for (const auto& entry : group->GetPortions()) {
      const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
      if (portion->IsFree()) continue;
      MountPointRecord record;
      record.Collect(*computer, *portion);
      // Portions without mount points leave no entry, so a group with none at all makes Remap
      // return at once.
      if (!record.Empty()) records.emplace(portion->GetHandle(), record);
    }
    // Taken before the import, which may put another group in this one's place; the later steps
    // need the old handle to look up what replaced it.
    const ObjectHandle groupHandle = group->GetHandle();
    const InternalID groupId = group->GetId();
    ThrowIfFailed(system->SetPrimaryDynamicGroup(*group));
    ImportGroup(*computer, *group);
    if (virtual_) CreateVolumes(*computer, groupId);
    const WiseObject<OperatingSystemImpl> again = RequireSystem();
    // A group the import made anew is the one the system now records.
    const ObjectHandle now = SelectReplacingGroup(replaced_, groupHandle);
    // For example, if the import turned group A into B, the map holds A to B, `now` is B and B is
    // recorded in place of A. Without an entry for A, `now` equals the old handle and the first
    // record stands.
    if (now != groupHandle) ThrowIfFailed(again->SetPrimaryDynamicGroup(*computer->FindPortionGroup(now).LockOrThrow(COMMON_LINE_TAG)));
    Remap(*computer, groupHandle, records);
  }

  // Imports exactly the disks the group lists, as one dynamic-disk request, and notes what the
  // result replaced. The caller's map changes only when the import returns a group with another
  // handle.
  void ImportGroup(ComputerImpl& computer, const PortionGroupImpl& group) {
    EngineKeys::IDList devices;
    for (const auto& entry : group.GetDevices()) devices.push_back(entry.first);
    NamedVars::VarContainer request;
    (void)request.Set(LdmKeys::ImportForeign, true);
    (void)request.Set(OperationVars::DeviceIDList, devices);
    (void)request.Set(EngineKeys::PSType, PS::kLdm);
    // The matcher is given the same map the group's own entry goes into, so that map holds both
    // portions and groups. It must learn the old group before the import, since the comparison
    // afterwards needs the earlier state.
    LdmVolumeMatcher matcher(&replaced_);
    matcher.LearnGroup(group);
    const ComputerImpl::GroupsResult imported = computer.CreatePartitionScheme(request);
    if (imported.error.Code() != 0) {
      const Common::Error failed = Failed(COMMON_LINE_TAG, imported.error);
      Common::TraceError(kErrorLevel, failed);
      Error::Throw(failed);
    }
    // The request covers the disks of one group, so at most one may come back; with two there
    // would be no single group to stand for the old one.
    if (imported.groups.size() > 1) ThrowInternalError(COMMON_LINE_TAG);
    // No group returned is not a failure: no replacement is recorded and the old handle stays in
    // use.
    if (imported.groups.empty()) return;
    const ObjectHandle now = imported.groups.front();
    // The group kept its handle, so it needs no entry and its volumes are not matched.
    if (now == group.GetHandle()) return;
    const WiseObject<PortionGroupImpl> result = computer.FindPortionGroup(now).LockOrThrow(COMMON_LINE_TAG);
    RecordGroupReplacement(*result, group);
    matcher.MatchGroup(*result);
  }

  // The new group stands for the old one when they share a disk.
  void RecordGroupReplacement(const PortionGroupImpl& now, const PortionGroupImpl& old) {
    // The intersection needs both lists in ascending order of disk number, the order its
    // comparison uses, and relies on GetDevices to give them so. Old disks 1 and 2 against new
    // disks 2 and 3 share disk 2, which makes an entry; against disk 3 alone they share nothing
    // and no entry is made.
    std::vector<InternalID> a, b, common;
    for (const auto& entry : now.GetDevices()) a.push_back(entry.first);
    for (const auto& entry : old.GetDevices()) b.push_back(entry.first);
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common),
                          [](InternalID x, InternalID y) { return x.GetNumber() < y.GetNumber(); });
    if (!common.empty()) replaced_[old.GetHandle()] = now.GetHandle();
  }

  // Runs on the virtual stage only. The group is looked up afresh by its id, and finding none ends
  // the step quietly.
  void CreateVolumes(ComputerImpl& computer, InternalID groupId) {
    const WiseObject<PortionGroupImpl> group = computer.FindPortionGroupById(groupId).Lock();
    if (!group) return;
    for (const auto& entry : group->GetPortions()) {
      const WiseObject<PortionImpl> portion = entry.second.Lock();
      // Free space gets no volume. What CreateVolume returns is dropped, so it cannot end the loop
      // early.
      if (!portion || portion->IsFree()) continue;
      (void)computer.CreateVolume(entry.first, NamedVars::VarContainer());
    }
  }

  // The mount points go to the volumes of the group that stands for the
  // old one: the group's own entry of the replaced objects, whatever entry
  // comes first, or the old group itself when it was kept.
  void Remap(ComputerImpl& computer, const ObjectHandle& oldGroup, const RecordMap& records) {
    // Comes before the group lookup, which throws when the group is gone: with nothing to restore,
    // that must not fail the change.
    if (records.empty()) return;
    const ObjectHandle target = SelectReplacingGroup(replaced_, oldGroup);
    const WiseObject<PortionGroupImpl> group = computer.FindPortionGroup(target).LockOrThrow(COMMON_LINE_TAG);
    // A copy held for the whole loop, so that `find` and `end` below refer to the same container.
    const auto portions = group->GetPortions();
    for (const auto& record : records) {
      // A portion with an entry P to Q gets its mount points restored on Q; one without an entry
      // is looked for under its own handle P.
      const auto stands = replaced_.find(record.first);
      const ObjectHandle now = stands != replaced_.end() ? stands->second : record.first;
      const auto found = portions.find(Registry::ToInternalID(now));
      // A volume with no counterpart in the target group loses its record here without an error,
      // and the remaining ones are still restored.
      if (found == portions.end()) continue;
      const WiseObject<PortionImpl> portion = found->second.Lock();
      if (portion) record.second.Restore(computer, *portion);
    }
  }

  StageVarsPair pair_;
  bool virtual_;
  // Belongs to the operation and must outlive this object; GetReplacedObjects reads it after the
  // run.
  HandleMap& replaced_;
};

}  // namespace

ChangePrimaryDynamicGroupImpl::ChangePrimaryDynamicGroupImpl(StageReal& stage,
                                                             const NamedVars::VarContainer& parameters,
                                                             Observer* observer)
    : ChangePrimaryDynamicGroupImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

ChangePrimaryDynamicGroupImpl::ChangePrimaryDynamicGroupImpl(StageVirtual& stage,
                                                             const NamedVars::VarContainer& parameters,
                                                             Observer* observer)
    : ChangePrimaryDynamicGroupImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

ChangePrimaryDynamicGroupImpl::ChangePrimaryDynamicGroupImpl(StageImpl& stage,
                                                             const NamedVars::VarContainer& parameters,
                                                             Observer* observer, uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), observer_(observer) {}

// Only the computer and the system must resolve. The group is not checked, because leaving it out
// is a valid request.
Common::Error ChangePrimaryDynamicGroupImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  WiseObject<OperatingSystemImpl> system;
  const Common::Error read = reader.GetComputerAndSystem(GetStage(), computer, system);
  if (read.Code() != 0) return Failed(COMMON_LINE_TAG, read);
  return Common::Error();
}

// Reports a Common::Error as a returned, wrapped error; an exception of another type passes
// through.
Common::Error ChangePrimaryDynamicGroupImpl::Run() {
  try {
    // The observer hears of the change before anything is touched, and its reply is not read. The
    // cast requires that a non-null observer is a ProgressObserver.
    if (observer_ != nullptr) {
      NamedVars::VarContainer reply;
      (void)static_cast<ProgressObserver*>(observer_)->OnEvent(kChangeEvent, GetParameters(), reply);
    }
    PrimaryGroupChange change(StageVarsPair(GetStage(), GetParameters()), IsVirtual(), replaced_);
    change.Run();
    return Common::Error();
  } catch (const Common::Error& error) {
    return Failed(COMMON_LINE_TAG, error);
  }
}

ObjectMap ChangePrimaryDynamicGroupImpl::GetReplacedObjects() {
  // Only what still lives on the computer can be handed out as an object.
  ObjectMap objects;
  WiseObject<ComputerImpl> computer;
  if (!ResolveComputer(StageVarsPair(GetStage(), GetParameters()), computer) || !computer) return objects;
  // The map mixes portions and groups, so each handle is tried as a portion first and then as a
  // group. Null means the computer has neither.
  const auto find = [&](const ObjectHandle& handle) -> WiseObject<Object> {
    if (const WiseObject<PortionImpl> portion = computer->FindPortionById(Registry::ToInternalID(handle)).Lock())
      return portion;
    if (const WiseObject<PortionGroupImpl> group = computer->FindPortionGroupById(Registry::ToInternalID(handle)).Lock())
      return group;
    return WiseObject<Object>();
  };
  for (const auto& entry : replaced_) {
    const WiseObject<Object> old = find(entry.first);
    const WiseObject<Object> now = find(entry.second);
    // A pair needs both ends: if either the old or the new object can no longer be found, the pair
    // is left out.
    if (old && now) objects.emplace(old, now);
  }
  return objects;
}

std::u16string ChangePrimaryDynamicGroupImpl::GetStartedText() {
  return StartedText(Subjects::kChangePrimaryDynamicGroup);
}
std::u16string ChangePrimaryDynamicGroupImpl::GetCompletedText() {
  return CompletedText(Subjects::kChangePrimaryDynamicGroup);
}
std::u16string ChangePrimaryDynamicGroupImpl::GetFailedText() {
  return FailedText(Subjects::kChangePrimaryDynamicGroup);
}

}  // namespace Operations
}  // namespace Fdisk
