// The computer's volume services: the release of a portion's platform
// volume before the portion changes, the creation of the volume of a
// portion the operating system should see, and the retain request through
// the director.
#include <list>
#include <memory>
#include <set>

#include "boot/os/os_objects.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/thread.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/object_refs.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/detail/request_ids.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/parameter_devices.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/platform/volume.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace {

constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;  // "Object 'Partition' no longer exists."

const NamedVars::VarKey<std::set<MountPoint>>& kSetMountPoints = OperationKeys::SetMountPoints;

// The portion of `id` in a copy of the computer's map, into `portion`; an
// id the map lacks answers 0x101C09, a portion gone 0x100C08.
Common::Error FindNamedPortion(const ComputerImpl& computer, InternalID id, WiseObject<PortionImpl>& portion) {
  const ComputerImpl::PortionIdMap portions = computer.GetPortions();
  const auto found = portions.find(id);
  if (found == portions.end())
    return Common::Error(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  portion = found->second.Lock();
  if (!portion) return Common::Error(COMMON_LINE_TAG, kPartitionGone, Common::Msg(kPartitionGoneMessage));
  return Common::Error();
}

bool IsMicrosoftReserved(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::DeepLocation<GptLocation> detector;
  location->Accept(detector);
  // The GUIDs compare as their 16 stored bytes.
  return detector.constFound != nullptr && detector.constFound->GetTypeGuid() == Gpt::TypeMsReserved();
}

bool IsServiceEntry(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  return location != nullptr && location->IsServicePartition();
}

using VolumeRequest = Common::Error (ComputerImpl::*)(InternalID, const NamedVars::VarContainer&);

// Asks `request`, with an empty bag, for every portion that `wanted` takes
// among the non-free portions of the devices `parameters` names, in the
// order the lists give them; the first answer with a code is thrown, and
// the portions asked before it keep what they got.
void ForEachNamedPortion(ComputerImpl& computer, const NamedVars::VarContainer& parameters,
                         bool (*wanted)(const PortionImpl&), VolumeRequest request) {
  const std::list<ObjectHandle> devices = Operations::GetParameterDevices(computer, parameters);
  for (const ObjectHandle& handle : Operations::GetPortionsOnDevices(computer, devices)) {
    const WiseObject<PortionImpl> portion = computer.FindPortion(handle).LockOrThrow(COMMON_LINE_TAG);
    if (!wanted(*portion)) continue;
    const Common::Error answer = (computer.*request)(portion->GetId(), NamedVars::VarContainer());
    if (answer.Code() != 0) Error::Throw(answer);
  }
}

}  // namespace

Common::Error CreatePlannedVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters,
                                  const WiseObject<VirtualVolumeCreator>& creator,
                                  const WeakObject<MountPointManager>& mountPoints, ComputerImpl::VolumeSet& volumes) {
  if (!creator) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  // The planned volume borrows the geometry of the portion's device.
  const WiseObject<Volume> volume = creator->Create(portion.GetExtents(), portion.GetSimpleDisk());
  if (!volume) return Common::Error();
  const std::set<MountPoint> points = parameters.GetOr(kSetMountPoints, std::set<MountPoint>());
  volume->SetMountPointManager(mountPoints);
  // With a manager the points are taken in it, so that no later volume of
  // the copy is given them; without one they are only recorded.
  if (mountPoints.Lock())
    volume->SetMountPoints(points);
  else
    volume->AssignMountPoints(points);
  volumes.insert(volume);
  portion.SetVolume(WeakObject<Volume>(volume));
  return Common::Error();
}

void ComputerImpl::UpdateOperatingSystems(uint32_t mode) {
  if (osManager_) osManager_->UpdateNoted(mode, OSManagerImpl::ReplacementMap());
}

Common::Error ComputerImpl::CreatePortionVolume(PortionImpl&, const NamedVars::VarContainer&) {
  return VolumeNotSupported(COMMON_LINE_TAG);
}

Common::Error ComputerImpl::ReleasePortionVolume(InternalID id, const NamedVars::VarContainer& parameters) {
  // Held to the end: no rescan may replace the portion in between.
  Common::ExclusiveLockGuard guard(lock_);
  WiseObject<PortionImpl> portion;
  const Common::Error named = FindNamedPortion(*this, id, portion);
  if (named.Code() != 0) return named;

  // Every system lets go of the portion, also when it has no volume.
  for (const auto& entry : GetOSManagerImpl().GetOperatingSystemImpls())
    entry.second.LockOrThrow(COMMON_LINE_TAG)->ReleasePortion(*portion);

  const WiseObject<Volume> volume = portion->GetVolume().Lock();
  if (!volume) return Common::Error();
  // A volume the platform holds no lock on needs no exclusive portion.
  const bool noPlatformLock = volume->GetProperties().GetOr(VolumeKeys::kNoPlatformLock, false) ||
                              parameters.GetOr(VolumeKeys::kNoPlatformLock, false);
  std::unique_ptr<PortionImpl::ScopedLockGuard> exclusive;
  if (!noPlatformLock) exclusive.reset(new PortionImpl::ScopedLockGuard(portion, PortionAccessType::kWriteOffline));

  const Common::Error released = ReleaseVolume(WeakObject<Volume>(volume));
  if (released.Code() != 0) return released;
  portion->SetVolume(WeakObject<Volume>());
  RefreshOperatingSystems(nullptr);
  return Common::Error();
}

void ComputerImpl::ReleaseServiceVolumes(const NamedVars::VarContainer& parameters) {
  ForEachNamedPortion(*this, parameters, &IsServiceEntry, &ComputerImpl::ReleasePortionVolume);
}

Common::Error ComputerImpl::RetainPortion(const NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(lock_);
  NamedVars::VarContainer converted = Detail::WithIds(parameters, Detail::IdNames::kPortions);
  const Common::Error retained = GetDirector().RetainPortion(converted);
  if (retained.Code() != 0) return retained;
  const Common::Error stored = StoreChanges();
  if (stored.Code() != 0) return stored;
  Rescan();
  UpdatePortions(nullptr);
  // The caller's bag names the portion; its fault shows once the model is
  // whole again.
  const ObjectHandle handle = parameters.Get(ObjectKeys::kPortionHandle);
  CollectPortionGroups();
  (void)FindPortion(handle).LockOrThrow(COMMON_LINE_TAG);
  return Common::Error();
}

Common::Error ComputerImpl::CreateVolume(InternalID id, const NamedVars::VarContainer& parameters) {
  Common::ExclusiveLockGuard guard(lock_);
  WiseObject<PortionImpl> portion;
  const Common::Error named = FindNamedPortion(*this, id, portion);
  if (named.Code() != 0) return named;
  if (portion->IsFree())
    return Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));

  RefreshVolumes();
  const WiseObject<OperatingSystemActiveOs> online = GetOSManagerImpl().GetOnlineOperatingSystem();
  const bool givesMountPoints = online && parameters.Has(kSetMountPoints);
  if (portion->GetVolume().Lock()) {
    // A portion never gets a second volume; only its mount points change.
    if (givesMountPoints) online->SetMountPoints(*portion, parameters.Get(kSetMountPoints));
    return Common::Error();
  }

  const Common::Error made = CreatePortionVolume(*portion, parameters);
  if (made.Code() == 0) {
    if (givesMountPoints) online->AdoptVolumeMountPoints(*portion);
    return made;
  }
  if (made.Code() == VolumeCodes::kNotSupported) return made;
  // The layout change the volume was asked for stands: a volume the
  // platform could not make is only noted.
  Log::Dbg::Out() << "can't create volume: " << Log::ErrorToString(made);
  return Common::Error();
}

void ComputerImpl::CreateReservedVolumes(const NamedVars::VarContainer& parameters) {
  ForEachNamedPortion(*this, parameters, &IsMicrosoftReserved, &ComputerImpl::CreateVolume);
}

}  // namespace Fdisk
