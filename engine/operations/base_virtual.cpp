// The virtual stage's primitives: they change the model of the stage's
// computers only. Nothing is locked, stored or handed to the platform; the
// computer's virtual director and holders keep the devices untouched.
#include <map>
#include <memory>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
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
#include "engine/operations/mount_point_record.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {
namespace {

void ThrowFailed(const Common::Error& error) {
  if (error.Code() != 0) Error::Throw(error);
}

}  // namespace

BaseVirtual::BaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters) : stage_(stage) {
  AssignParameters(parameters);
}

AlgorithmResult BaseVirtual::Create() {
  const WiseObject<PortionImpl> source = RequirePortion();
  const bool copiesSource = GetParameters().GetOr(LdmKeys::BreakMirror, false);
  // Recorded before PrepareCreate lets the source's volume go.
  MountPointRecord recorded;
  if (copiesSource || GetParameters().GetOr(kSplitVar, false)) recorded.Collect(*GetComputer(), *source);

  CreateSetup setup = PrepareCreate();
  NamedVars::VarContainer& p = setup.parameters;
  ComputerImpl& computer = *setup.computer;

  const NewPortion made = CreateNewPortion(setup);
  const ComputerImpl::ChangeResult& created = made.handles;
  const WiseObject<PortionImpl>& portion = made.portion;

  if (!p.GetOr(OperationKeys::NoCreateVolume, false)) {
    const Common::Error made = computer.CreateVolume(portion->GetId(), p);
    if (made.Code() != 0 && made.Code() != VolumeCodes::kNotSupported)
      Log::Dbg::Out() << "can't create volume: " << Log::ErrorToString(made);
  }

  if (copiesSource) {
    const PortionMap replacements = GetPortionMap();
    const auto replaced = replacements.find(source);
    if (replaced != replacements.end() && replaced->second) recorded.Restore(computer, *replaced->second);
    // The mirror's half keeps the data of the volume it was part of.
    portion->SetFsHolder(source->GetFsHolder().CreateVirtualCopy());
    portion->GetFsHolder().SetLabel(p);
  } else if (p.GetOr(kSplitVar, false)) {
    portion->GetFsHolder().SetLabel(p);
  } else {
    portion->GetFsHolder().Format(p);
  }

  if (setup.mountPointsGiven && setup.system) setup.system->SetMountPoints(*portion, setup.mountPoints);

  SetPortionParameters(created.portion);
  return AlgorithmResult(created.portion, created.freeBefore, created.freeAfter);
}

ObjectHandle BaseVirtual::Delete() {
  const WiseObject<ComputerImpl> computer = GetComputer();
  const ComputerImpl::DeleteResult deleted = computer->DeletePortion(GetParameters());
  ThrowFailed(deleted.error);
  return deleted.portion;
}

AlgorithmResult BaseVirtual::Change() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const WiseObject<ComputerImpl> computer = GetComputer();
  NamedVars::VarContainer p = GetChangeParameters();
  const bool addMirror = p.GetOr(LdmKeys::AddMirror, false);
  if (addMirror || p.GetOr(LdmKeys::RemoveMirror, false) || p.GetOr(LdmKeys::ReplaceColumn, false)) {
    if (addMirror) (void)p.Set(VolumeKeys::kNoPlatformLock, true);
    ThrowFailed(computer->ReleasePortionVolume(portion->GetId(), p));
  }
  const ComputerImpl::ChangeResult changed = computer->ChangePortion(p);
  ThrowFailed(changed.error);
  return AlgorithmResult(changed.portion, changed.freeBefore, changed.freeAfter);
}

AlgorithmResult BaseVirtual::Format() {
  AlgorithmResult result = Base::Format();
  // The model's portion now holds a file system its sectors do not: reading
  // them would show the old one.
  RequirePortion()->DisableIO();
  return result;
}

std::unique_ptr<SnapshotSupport::CopyTargetBase> BaseVirtual::GetCopyTarget(const WiseObject<PortionImpl>& portion) {
  // Checks the target and stops the stream before its receiver writes: a
  // virtual stage leaves the devices as they are.
  std::unique_ptr<SnapshotSupport::CopyTargetBase> target(new SnapshotSupport::CopyTargetVirtual());
  target->AddTarget(WeakObject<PortionImpl>(portion));
  return target;
}

}  // namespace Operations
}  // namespace Fdisk
