// The real stage's primitives: the partition tables are stored to the disks
// under the disk locks, the operating-system volumes follow the layout, and
// the platform is told about every device that changed.
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/copy_target.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/extractor.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/platform/volume.h"
#include "resizer/clone_transmitter.h"

namespace Fdisk {
namespace Operations {
namespace {

bool OnArchive(const StageImpl* stage, const ComputerImpl& computer) {
  return stage != nullptr && IsArchiveComputer(*stage, computer.GetId().GetNumber());
}

void ThrowFailed(const Common::Error& error) {
  if (error.Code() != 0) Error::Throw(error);
}

}  // namespace

BaseReal::BaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters) : stage_(stage) {
  AssignParameters(parameters);
}

AlgorithmResult BaseReal::Create() { return CreateFilled(PortionFill()); }

AlgorithmResult BaseReal::CreateFilled(const PortionFill& fill) {
  CreateSetup setup = PrepareCreate();
  NamedVars::VarContainer& p = setup.parameters;
  ComputerImpl& computer = *setup.computer;

  const NewPortion made = CreateNewPortion(setup);
  const ComputerImpl::ChangeResult& created = made.handles;
  const WiseObject<PortionImpl>& portion = made.portion;
  (void)p.Set(ObjectKeys::kPortionID, portion->GetId());

  // Once begun, the create runs to its end: a cancel waits for the next
  // command, so a table is never left naming a half-done partition.
  NamedVars::VarContainer steady(p);
  steady.Erase(OperationKeys::CancelFlag.name);
  const bool formatted = !p.GetOr(LdmKeys::BreakMirror, false) && !p.GetOr(kSplitVar, false);
  const bool bare = steady.GetOr(FsKeys::FSType, fs_type(0)) == fs_type(0);
  // A new partition never appears over stale bytes: its head and tail are
  // cleared, behind a barrier, before the table names it.
  const auto clear = [&] {
    if (!formatted) return;
    NamedVars::VarContainer cleared;
    (void)cleared.Set(FsKeys::FSType, fs_type(0));
    portion->GetFsHolder().Format(bare ? steady : cleared);
  };
  if (fill) {
    // Lock order: the disks, then the new portion; the fill takes the
    // portions it copies between itself.
    {
      DiskLocker::Holder disks(DiskLocker::Create(computer, WeakObject<PortionImpl>(portion)));
      clear();
    }
    fill(portion);
  }
  DiskLocker::Holder disks(DiskLocker::Create(computer, WeakObject<PortionImpl>(portion)));
  if (!fill) clear();
  if (!OnArchive(GetStageImpl(), computer)) ThrowFailed(computer.StoreChanges());
  PortionImpl::ScopedLockGuard offline(portion, PortionAccessType::kExclusiveOffline);

  if (formatted && !bare)
    portion->GetFsHolder().Format(steady);
  else if (!formatted && p.Has(FsKeys::VolumeLabel))
    portion->GetFsHolder().SetLabel(steady);

  if (!p.GetOr(OperationKeys::NoCreateVolume, false)) {
    computer.RefreshVolumes();
    if (!portion->GetVolume().Lock()) {
      const Common::Error made = computer.CreateVolume(portion->GetId(), p);
      // The partition stands; a volume the platform could not make is a
      // warning only.
      if (made.Code() != 0 && made.Code() != VolumeCodes::kNotSupported) Common::TraceError(Log::kWarningLevel, made);
    }
  }

  if (setup.mountPointsGiven && !setup.mountPoints.empty() && setup.system) {
    if (setup.foreign || setup.system->GetMountPoints(*portion).empty())
      setup.system->SetMountPoints(*portion, setup.mountPoints);
  }

  (void)ApplyDeviceChanges(computer, created.portion);
  SetPortionParameters(*portion);
  { PortionImpl::ScopedLockGuard write(portion, PortionAccessType::kWrite); }
  return AlgorithmResult(created.portion, created.freeBefore, created.freeAfter);
}

ObjectHandle BaseReal::Delete() {
  const std::list<ObjectHandle> devices = GetPortionDevices();
  const WiseObject<ComputerImpl> computer = GetComputer();
  const ComputerImpl::DeleteResult deleted = computer->DeletePortion(GetParameters());
  ThrowFailed(deleted.error);
  ApplyChangesToDevices(devices);
  computer->RefreshVolumes();
  return deleted.portion;
}

AlgorithmResult BaseReal::Change() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const WiseObject<ComputerImpl> computer = GetComputer();
  const NamedVars::VarContainer p = GetChangeParameters();
  if (p.GetOr(LdmKeys::RemoveMirror, false)) ThrowFailed(computer->ReleasePortionVolume(portion->GetId(), p));
  const ComputerImpl::ChangeResult changed = computer->ChangePortion(p);
  ThrowFailed(changed.error);
  if (!OnArchive(GetStageImpl(), *computer)) ThrowFailed(computer->StoreChanges());
  return AlgorithmResult(changed.portion, changed.freeBefore, changed.freeAfter);
}

std::unique_ptr<SnapshotSupport::CopyTargetBase> BaseReal::GetCopyTarget(const WiseObject<PortionImpl>& portion) {
  return std::unique_ptr<SnapshotSupport::CopyTargetBase>(
      new SnapshotSupport::CopyTarget(WeakObject<PortionImpl>(portion)));
}

void BaseReal::Dismount(const WiseObject<PortionImpl>& portion) {
  if (!portion) return;
  const WiseObject<Volume> volume = portion->GetVolume().Lock();
  if (!volume) return;
  DismountVolume request;
  (void)volume->IOCTL(request);
}

void BaseReal::RunTransmitter(resizer::CloneTransmitter& transmitter) {
  const NamedVars::VarContainer& p = GetParameters();
  bool volatile* cancel = p.GetOr(OperationKeys::CancelFlag, nullptr);
  ::ResizerCallback* progress = p.GetOr(FsKeys::FormatCallback, nullptr);
  ThrowFailed(transmitter.Commit(cancel, nullptr, progress));
}

}  // namespace Operations
}  // namespace Fdisk
