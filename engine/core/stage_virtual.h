#pragma once
// A stage over an in-memory copy of the real stage's model. The master makes
// them on request (planning stages, and the lock-checking run before a
// commit), and any stage makes one of itself through CreateVirtualCopy. The
// operations it builds only change the model. It never reads anything: it
// copies what the real stage has read (stage_copies.cpp).
#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/stage.h"

namespace Fdisk {

class ProgressObserver;

class StageVirtual : public StageImpl {
 public:
  // The stage's local computer and archives.
  struct Impl {
    // A virtual copy of a computer; empty until loaded or copied.
    WiseObject<ComputerImpl> localComputer;
    // Virtual archives over the real stage's archives, by their ids.
    std::map<InternalID, WiseObject<ArchiveImpl>> archives;
  };

  // A new stage without computers or archives.
  StageVirtual(MasterImpl* master, uint32_t mode);
  // A stage with virtual copies of the source's local computer, foreign
  // computers and archives, under the same ids.
  StageVirtual(MasterImpl* master, StageImpl& source, uint32_t mode);
  ~StageVirtual() override;

  WeakObject<ComputerImpl> GetLocalComputerImpl() const override;
  ArchiveIdMap GetArchiveImpls() const override;
  bool IsVirtual() const override { return true; }
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;

  std::unique_ptr<StageVirtual> CreateVirtualCopy(uint32_t mode) override;
  void LoadLocalComputer(ProgressObserver* progress) override;
  void ResetLocalComputer() override;
  InternalID AddArchive(const WiseObject<ArchiveImpl>& archive,
                        const NamedVars::VarContainer& parameters) override;
  void RemoveArchive(InternalID id) override;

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
