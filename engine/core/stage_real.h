#pragma once
// The stage over the devices of the machine. The master makes exactly one;
// the operations it builds change disks, partition tables and file systems.
// It reads the local computer and the archives itself (stage_copies.cpp).
#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/stage.h"

namespace Fdisk {

class LocalComputerImpl;
class ProgressObserver;

class StageReal : public StageImpl {
 public:
  // The stage's local computer and archives.
  struct Impl {
    // Empty until LoadLocalComputer succeeds; the stage's reference keeps
    // the computer alive, everyone else gets weak ones.
    WiseObject<LocalComputerImpl> localComputer;
    // Keyed by the archive's own id; the stage owns the archives.
    std::map<InternalID, WiseObject<ArchiveImpl>> archives;
  };

  explicit StageReal(MasterImpl* master);
  ~StageReal() override;

  WeakObject<ComputerImpl> GetLocalComputerImpl() const override;
  ArchiveIdMap GetArchiveImpls() const override;
  bool IsVirtual() const override { return false; }
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;

  std::unique_ptr<StageVirtual> CreateVirtualCopy(uint32_t mode) override;
  bool IsPlatformRebootRequired() const override;
  void LoadLocalComputer(ProgressObserver* progress) override;
  void ResetLocalComputer() override;
  InternalID AddArchive(const WiseObject<ArchiveImpl>& archive,
                        const NamedVars::VarContainer& parameters) override;
  void RemoveArchive(InternalID id) override;

  // Refreshes every computer of the stage in id order, each reporting its
  // progress as one n-th of the whole. The master's refresh calls it.
  void RefreshComputers(ProgressObserver* progress);

 protected:
  std::unique_ptr<Operations::RetainImpl> MakeRetainImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CreateImpl> MakeCreateImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::DeleteImpl> MakeDeleteImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ShowImpl> MakeShowImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::HideImpl> MakeHideImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::WipeImpl> MakeWipeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyImpl> MakeCopyImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Copy2Impl> MakeCopy2Impl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::MoveImpl> MakeMoveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyZeroTrackImpl> MakeCopyZeroTrackImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyDiskImpl> MakeCopyDiskImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ResizeImpl> MakeResizeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::MergeImpl> MakeMergeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SplitImpl> MakeSplitImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::RemoveImpl> MakeRemoveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::DeployImpl> MakeDeployImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ConvertImpl> MakeConvertImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ClearGroupImpl> MakeClearGroupImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::FormatImpl> MakeFormatImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SetVolumeLabelImpl> MakeSetVolumeLabelImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SystemRestoreImpl> MakeSystemRestoreImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SetVolumeLetterImpl> MakeSetVolumeLetterImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SetVolumePathImpl> MakeSetVolumePathImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CheckArchiveImpl> MakeCheckArchiveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CheckVolumeImpl> MakeCheckVolumeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::InitDiskImpl> MakeInitDiskImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyBootabilityImpl> MakeCopyBootabilityImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::BackupImpl> MakeBackupImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::RestoreImpl> MakeRestoreImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangeTypeImpl> MakeChangeTypeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangeImpl> MakeChangeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::OpenForeignComputerImpl> MakeOpenForeignComputerImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::OpenArchiveImpl> MakeOpenArchiveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CloseArchiveImpl> MakeCloseArchiveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::OpenLocalComputerImpl> MakeOpenLocalComputerImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::DetectOperatingSystemsImpl> MakeDetectOperatingSystemsImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::MigrateDisksImpl> MakeMigrateDisksImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangePrimaryDynamicGroupImpl> MakeChangePrimaryDynamicGroupImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangeDiskOnlineStatusImpl> MakeChangeDiskOnlineStatusImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::EvacuateImpl> MakeEvacuateImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;

 private:
  // The data block; a missing one is an internal error.
  Impl& Data();
  const Impl& Data() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace Fdisk
