/*
 * Moves the piece of a volume that the source parameters name into free space its group has on a
 * target device. CheckParameters makes sure that the portion holds the source range, that the
 * target device belongs to the portion's group and that enough space is free there; Run does not
 * repeat these tests. Run records the mount points, releases the volume, changes the portion under
 * a lock and then restores the records. If the release or the change fails, it puts back what it
 * can and reports that failure. Both methods catch Common::Error and return it wrapped.
 */
#include <memory>
#include <set>

#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/mount_point_keeper.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/group_types.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/framework_operations.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/observer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/shared_operation_helpers.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kEvacuateEvent = 35;

// One key with two uses: at the top level it is the optional place on the target to start from,
// inside the source container it is the required first sector to move.
const NamedVars::VarKey<uint64_t> kStart("Start");
const NamedVars::VarKey<uint64_t>& kSize = OperationKeys::Size;
const NamedVars::VarKey<NamedVars::VarContainer>& kSource = OperationKeys::Source;

// Gives each failure of this operation the same outer status and keeps the cause inside it. An
// empty inner error means that a test made here failed and there is no deeper cause.
Common::Error Failed(uint64_t lineTag, const Common::Error& inner) {
  return WrapOperationError(lineTag, kDiskStatus, kDiskStatusMessage, inner);
}

// Turns a failed lookup into a thrown internal error, so callers can use the result without
// testing it.
WiseObject<PortionImpl> RequirePortion(const StageParameters& pair) {
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(pair, portion)) ThrowInternalError(COMMON_LINE_TAG);
  return portion;
}

WiseObject<DeviceImpl> RequireDevice(const StageParameters& pair) {
  WiseObject<DeviceImpl> device;
  if (!ResolveDevice(pair, device)) ThrowInternalError(COMMON_LINE_TAG);
  return device;
}

// The sectors "Start" and "Size" name on the device of "DeviceID".
Platform::DiskRange RequireRange(const StageParameters& pair) {
  // The device comes from the pair passed in, so a source pair yields the source's disk and not
  // the target's.
  const WiseObject<DeviceImpl> device = RequireDevice(pair);
  const uint64_t start = pair.GetParameters().GetRequired(kStart);
  const uint64_t size = pair.GetParameters().GetRequired(kSize);
  return Platform::DiskRange(device->GetId().GetNumber(), start, size);
}

// One extent must hold the whole range. A range that runs across two extents is refused, even if
// they adjoin on the disk.
bool VolumeHoldsRange(const PortionImpl& portion, const Platform::DiskRange& range) {
  for (const Platform::DiskRange& extent : portion.GetExtents()) {
    if (extent.GetDisk() != range.GetDisk()) continue;
    if (RangeContains(extent.GetBegin(), extent.GetEnd(), range.GetBegin(), range.GetEnd())) return true;
  }
  return false;
}

// The sectors the portion's group has free on the target disk from "Start"
// on; a group that is not a dynamic-disk group has none.
uint64_t TargetFreeSpace(const StageParameters& pair, const PortionImpl& portion) {
  const WiseObject<PortionGroupImpl> group = portion.GetGroup();
  if (!group) return 0;
  const LdmFreeRegionList regions = GetGroupFreeRegions(*group);
  if (regions.empty()) return 0;
  const InternalID target = RequireDevice(pair)->GetId();
  // Without a start, 0 makes each region on the target count in full.
  const uint64_t from = pair.GetParameters().GetOr(kStart, uint64_t(0));
  uint64_t free = 0;
  // With from = 150, a region at 300 of length 40 adds 40; one at 100 of length 100 ends at 200
  // and adds 200 - 150 = 50; one that ends at 150 or before adds nothing.
  for (const LdmFreeRegion& region : regions) {
    if (Registry::ToInternalID(region.disk) != target) continue;
    if (from <= region.start)
      free += region.length;
    else if (region.start + region.length > from)
      free += region.start + region.length - from;
  }
  // A sum over regions: it tells how much is free, not that a single region could take it all.
  return free;
}

// Builds a new container with just the keys the change needs, so other operation parameters don't
// reach ChangePortion. The observer goes in as a bare pointer and must outlive the request.
NamedVars::VarContainer MakeRequest(const NamedVars::VarContainer& parameters, Observer* observer) {
  NamedVars::VarContainer request;
  (void)request.Set(EngineKeys::Evacuate, true);
  (void)request.Set(EngineKeys::DeviceID, parameters.GetRequired(EngineKeys::DeviceID));
  (void)request.Set(EngineKeys::PortionID, parameters.GetRequired(EngineKeys::PortionID));
  // An absent start stays absent and is not turned into 0.
  if (parameters.Has(kStart)) (void)request.Set(kStart, parameters.Get(kStart));
  (void)request.Set(EngineKeys::ProgressObserver, static_cast<Fdisk::ProgressObserver*>(observer));
  const NamedVars::VarContainer& given = parameters.GetRequired(kSource);
  NamedVars::VarContainer source;
  (void)source.Set(EngineKeys::DeviceID, given.GetRequired(EngineKeys::DeviceID));
  (void)source.Set(kStart, given.GetRequired(kStart));
  (void)source.Set(kSize, given.GetRequired(kSize));
  (void)request.Set(kSource, source);
  return request;
}

// The mount points the moved volume has before the move, so that a failed
// move can give the volume back with them.
class VolumeBefore {
 public:
  // Has to run before the volume is released, since it reads the mount points from the system and
  // the volume as they stand.
  VolumeBefore(ComputerImpl& computer, const PortionImpl& portion) {
    const WiseObject<OperatingSystemImpl> online = computer.GetOSManagerImpl().GetOnlineOperatingSystemImpl();
    if (online) points_ = online->GetMountPoints(portion);
    // A running system that keeps no record of its own still sees what the
    // volume carries.
    const WiseObject<Volume> volume = LockPortionVolume(portion);
    // The volume is asked only if the online system gave nothing; a portion without a volume then
    // leaves the set empty.
    if (points_.empty() && volume) points_ = volume->GetMountPoints();
  }

  // Best effort: the move's own failure is what the caller reports.
  void RecreateVolume(ComputerImpl& computer, const PortionImpl& portion) const {
    // CreateVolume can fail by a returned code or by a throw. Both are just logged, so the caller
    // can go on with its other recovery steps.
    try {
      NamedVars::VarContainer parameters;
      (void)parameters.Set(OperationKeys::SetMountPoints, points_);
      const Common::Error made = computer.CreateVolume(portion.GetId(), parameters);
      if (made.Code() != 0) Log::Dbg::Out() << "can't restore the volume: " << Log::ErrorToString(made);
    } catch (const Common::Error& error) {
      Log::Dbg::Out() << "can't restore the volume: " << Log::ErrorToString(error);
    }
  }

 private:
  std::set<MountPoint> points_;
};

// Best effort, after a failed move: the system's records of the group's
// portions as they were, where letting go of the volume dropped them.
void RestoreRecords(MountPointKeeper& keeper, OperatingSystemImpl& system, const PortionGroupImpl& group) {
  try {
    // The map is empty because after a failed move no portion has been replaced: the records go
    // back under the handles they were taken from.
    MountPointKeeper::RestoreOperatingSystemGroup(keeper, system, group, MountPointKeeper::HandleMap());
  } catch (const Common::Error& error) {
    Log::Dbg::Out() << "can't restore the mount points: " << Log::ErrorToString(error);
  }
}

}  // namespace

EvacuateImpl::EvacuateImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : EvacuateImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

EvacuateImpl::EvacuateImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : EvacuateImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

// Both public constructors end here and differ only in the stage kind they pass.
EvacuateImpl::EvacuateImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                           uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), observer_(observer) {}

// A failure is thrown even where a call returned it as a code, so that the single catch at the end
// handles them all. The errors built with Failed are therefore wrapped a second time there.
Common::Error EvacuateImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  try {
    ParameterReader reader(parameters);
    WiseObject<ComputerImpl> computer;
    WiseObject<OperatingSystemImpl> system;
    const Common::Error read = reader.GetComputerAndSystem(GetStage(), computer, system);
    if (read.Code() != 0) TraceAndThrow(Failed(COMMON_LINE_TAG, read));

    const StageParameters pair(GetStage(), parameters);
    const WiseObject<PortionImpl> portion = RequirePortion(pair);
    // The source pair has its own device and start, so this range is on the disk the data leaves,
    // while `pair` itself describes the target.
    const Platform::DiskRange source = RequireRange(MakeSourcePair(pair));
    if (!VolumeHoldsRange(*portion, source)) TraceAndThrow(Failed(COMMON_LINE_TAG, Common::Error()));

    const std::set<ObjectHandle> targetGroups = CollectDeviceGroups(*computer, RequireDevice(pair)->GetHandle());
    const WiseObject<PortionGroupImpl> group = portion->GetGroup();
    // A portion without a group is refused here too, so the free space test below always has a
    // group to ask.
    if (!group || targetGroups.count(group->GetHandle()) == 0)
      TraceAndThrow(Failed(COMMON_LINE_TAG, Common::Error()));

    // Equal sizes pass: a source of 2048 sectors needs at least 2048 free, and 2047 gives the
    // free-space error as the inner cause.
    if (TargetFreeSpace(pair, *portion) < source.GetSize())
      TraceAndThrow(Failed(COMMON_LINE_TAG, MakeOperationError(COMMON_LINE_TAG, kFreeSpaceNotFound,
                                                                kFreeSpaceNotFoundMessage)));
    return Common::Error();
  } catch (const Common::Error& error) {
    return Failed(COMMON_LINE_TAG, error);
  }
}

Common::Error EvacuateImpl::Run() {
  try {
    // The event goes out before anything is looked up or changed; the call's result and the reply
    // are dropped.
    if (observer_ != nullptr) {
      NamedVars::VarContainer reply;
      (void)static_cast<ProgressObserver*>(observer_)->OnEvent(kEvacuateEvent, GetParameters(), reply);
    }
    const StageParameters pair(GetStage(), GetParameters());
    WiseObject<ComputerImpl> computer;
    if (!ResolveComputer(pair, computer)) ThrowInternalError(COMMON_LINE_TAG);
    // Built while the volume is still in place, so a missing required parameter ends the run
    // before anything has been released.
    const NamedVars::VarContainer request = MakeRequest(pair.GetParameters(), observer_);
    WiseObject<OperatingSystemImpl> system;
    if (!ResolveOperatingSystem(pair, system)) ThrowInternalError(COMMON_LINE_TAG);
    const WiseObject<PortionImpl> portion = RequirePortion(pair);

    // What the system gives every portion of the group now; the move may
    // replace portions of the group, and the records follow them.
    MountPointKeeper keeper;
    MountPointKeeper::Create(keeper);
    const WiseObject<PortionGroupImpl> group = portion->GetGroup();
    // The records have to be taken before the release, which may drop them. A portion without a
    // group has none to take or to restore.
    if (group) MountPointKeeper::RecordOperatingSystemGroup(keeper, *system, *group);

    const VolumeBefore before(*computer, *portion);
    // Remembered now because the release changes the answer. A portion that had no volume must not
    // be given one when the move fails.
    const bool hadVolume = portion->HasVolume();
    if (hadVolume) {
      const Common::Error released = computer->ReleasePortionVolume(portion->GetId(), pair.GetParameters());
      if (released.Code() != 0) {
        // The systems may have let go of the volume before the platform
        // refused.
        if (group) RestoreRecords(keeper, *system, *group);
        TraceAndThrow(Failed(COMMON_LINE_TAG, released));
      }
    }

    // Held on the heap so that the failure path can end the lock early; otherwise it lasts until
    // the try block is left.
    std::unique_ptr<PortionImpl::ScopedLockGuard> hold(
        new PortionImpl::ScopedLockGuard(portion, PortionAccessType::kExclusiveRead));
    ComputerImpl::ChangeResult result;
    Common::Error changed;
    // A returned error and a thrown one both end up in `changed`. Without this inner catch a throw
    // would go straight to the outer one, and the released volume would not be given back.
    try {
      result = computer->ChangePortion(request);
      changed = result.error;
    } catch (const Common::Error& error) {
      changed = error;
    }
    if (changed.Code() != 0) {
      // The volume stays where it was: give it back its platform volume and
      // mount points before the failure travels on. The computer's lock
      // comes after the portion's, so the portion is let go first.
      hold.reset();
      if (hadVolume) before.RecreateVolume(*computer, *portion);
      if (group) RestoreRecords(keeper, *system, *group);
      // The recovery steps keep their own Common::Error failures to themselves, so the error of
      // the move is the one reported.
      TraceAndThrow(Failed(COMMON_LINE_TAG, changed));
    }

    // The rescan rebuilt the groups: follow the moved volume to its group
    // as it is now.
    const MountPointKeeper::HandleMap replaced{{portion->GetHandle(), result.portion}};
    const WiseObject<PortionImpl> moved = computer->FindPortion(result.portion).Lock();
    // If the moved portion or its group can't be found, the restore is skipped and the run still
    // succeeds.
    const WiseObject<PortionGroupImpl> after = moved ? moved->GetGroup() : WiseObject<PortionGroupImpl>();
    // Unlike RestoreRecords this is not best effort: an error thrown here makes Run report failure
    // although the move itself is done.
    if (after) MountPointKeeper::RestoreOperatingSystemGroup(keeper, *system, *after, replaced);
    return Common::Error();
  } catch (const Common::Error& error) {
    return Failed(COMMON_LINE_TAG, error);
  }
}

std::u16string EvacuateImpl::GetStartedText() { return StartedText(Subjects::kEvacuate); }
std::u16string EvacuateImpl::GetCompletedText() { return CompletedText(Subjects::kEvacuate); }
std::u16string EvacuateImpl::GetFailedText() { return FailedText(Subjects::kEvacuate); }

}  // namespace Operations
}  // namespace Fdisk
