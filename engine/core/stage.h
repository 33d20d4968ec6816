#pragma once
// A stage is one workspace of the engine: the computers it works on (the
// local one, foreign ones and those stored in opened archives) together with
// the archives. The real stage (StageReal) writes to the devices; a virtual
// stage (StageVirtual) only edits an in-memory copy. Every engine operation
// is obtained through one of the 40 factories of a stage.
//
// StageImpl carries what both kinds share: foreign computers, the reboot
// state, the ordinals, the open and lookup operations and the forwarding of
// computer notifications. StageReal and StageVirtual (stage_real.h,
// stage_virtual.h) hold the local computer and the archives; their
// LoadLocalComputer, AddArchive and the copying constructor of StageVirtual
// are in stage_copies.cpp, beside the stage operations that call them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/observers.h"
#include "engine/core/base/wise_ptr.h"

// The operations every stage builds, one factory pair each.
#define FDISK_STAGE_OPERATIONS(X) \
  X(Retain) \
  X(Create) \
  X(Delete) \
  X(Show) \
  X(Hide) \
  X(Wipe) \
  X(Copy) \
  X(Copy2) \
  X(Move) \
  X(CopyZeroTrack) \
  X(CopyDisk) \
  X(Resize) \
  X(Merge) \
  X(Split) \
  X(Remove) \
  X(Deploy) \
  X(Convert) \
  X(ClearGroup) \
  X(Format) \
  X(SetVolumeLabel) \
  X(SystemRestore) \
  X(SetVolumeLetter) \
  X(SetVolumePath) \
  X(CheckArchive) \
  X(CheckVolume) \
  X(InitDisk) \
  X(CopyBootability) \
  X(Backup) \
  X(Restore) \
  X(ChangeType) \
  X(Change) \
  X(OpenForeignComputer) \
  X(OpenArchive) \
  X(CloseArchive) \
  X(OpenLocalComputer) \
  X(DetectOperatingSystems) \
  X(MigrateDisks) \
  X(ChangePrimaryDynamicGroup) \
  X(ChangeDiskOnlineStatus) \
  X(Evacuate)

// Declares a stage variant's override of the factory of one operation.
#define FDISK_STAGE_MAKE_IMPL_OVERRIDE(Name)                                                       \
  std::unique_ptr<Operations::Name##Impl> Make##Name##Impl(const NamedVars::VarContainer& vars, \
                                                           Operations::Observer* observer) override;

namespace Fdisk {

class MasterImpl;
class StageImpl;
class StageReal;
class StageVirtual;
class Computer;
class ComputerImpl;
class Archive;
class ArchiveImpl;
class ForeignComputerImplReal;
class ForeignComputerReader;
class ProgressObserver;
struct ExtIdStageTable;

namespace Platform {
class Computer;
}  // namespace Platform

namespace Operations {
class Observer;
class Retain;
class RetainImpl;
class Create;
class CreateImpl;
class Delete;
class DeleteImpl;
class Show;
class ShowImpl;
class Hide;
class HideImpl;
class Wipe;
class WipeImpl;
class Copy;
class CopyImpl;
class Copy2;
class Copy2Impl;
class Move;
class MoveImpl;
class CopyZeroTrack;
class CopyZeroTrackImpl;
class CopyDisk;
class CopyDiskImpl;
class Resize;
class ResizeImpl;
class Merge;
class MergeImpl;
class Split;
class SplitImpl;
class Remove;
class RemoveImpl;
class Deploy;
class DeployImpl;
class Convert;
class ConvertImpl;
class ClearGroup;
class ClearGroupImpl;
class Format;
class FormatImpl;
class SetVolumeLabel;
class SetVolumeLabelImpl;
class SystemRestore;
class SystemRestoreImpl;
class SetVolumeLetter;
class SetVolumeLetterImpl;
class SetVolumePath;
class SetVolumePathImpl;
class CheckArchive;
class CheckArchiveImpl;
class CheckVolume;
class CheckVolumeImpl;
class InitDisk;
class InitDiskImpl;
class CopyBootability;
class CopyBootabilityImpl;
class Backup;
class BackupImpl;
class Restore;
class RestoreImpl;
class ChangeType;
class ChangeTypeImpl;
class Change;
class ChangeImpl;
class OpenForeignComputer;
class OpenForeignComputerImpl;
class OpenArchive;
class OpenArchiveImpl;
class CloseArchive;
class CloseArchiveImpl;
class OpenLocalComputer;
class OpenLocalComputerImpl;
class DetectOperatingSystems;
class DetectOperatingSystemsImpl;
class MigrateDisks;
class MigrateDisksImpl;
class ChangePrimaryDynamicGroup;
class ChangePrimaryDynamicGroupImpl;
class ChangeDiskOnlineStatus;
class ChangeDiskOnlineStatusImpl;
class Evacuate;
class EvacuateImpl;
}  // namespace Operations

// The stage's own view of a computer it observes: the computer's changes
// arrive here and go on to the stage's observers with the stage's handle.
class StageImplObserver : public ComputerObserver {
 public:
  ~StageImplObserver() override = default;
  virtual void SetTarget(StageImpl* target) {}
};

class Stage : public Observers::Subject<StageObserver>, public virtual HandledObject {
 public:
  // Answer of opening a foreign computer or an archive: on success the
  // handle of the object and the empty error, on failure an empty handle and
  // the error.
  struct OpenResult {
    ObjectHandle handle;
    Common::Error error;
  };

  using ComputerHandleMap = std::map<ObjectHandle, WeakObject<Computer>>;
  using ArchiveHandleMap = std::map<ObjectHandle, WeakObject<Archive>>;
  // {handle, computer}; both empty when no local computer is loaded.
  using LocalComputerPair = std::pair<ObjectHandle, WiseObject<Computer>>;

  ~Stage() override;

  // A registered virtual copy of this stage with this stage's mode.
  virtual WiseObject<Stage> Clone() = 0;
  virtual uint32_t GetMode() const = 0;
  // 0 a restart is needed, 1 a dynamic disk group was changed, 2 nothing
  // needs a restart, 3 a planning stage was asked, 4 power-off requested.
  virtual uint32_t GetRebootState() const = 0;
  virtual void ResetOrdinals() = 0;
  virtual Common::Error OpenLocalComputer(ProgressObserver* progress) = 0;
  virtual OpenResult OpenForeignComputer(const WiseObject<Platform::Computer>& platform) = 0;
  virtual LocalComputerPair GetLocalComputer() const = 0;
  virtual ComputerHandleMap GetComputers() const = 0;
  virtual ComputerHandleMap GetForeignComputers() const = 0;
  virtual ArchiveHandleMap GetArchives() const = 0;
  virtual OpenResult OpenArchive(const NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error CloseArchive(const ObjectHandle& archive) = 0;

  // The factories. The caller owns the operation; the observer may be null.
  virtual std::unique_ptr<Operations::Retain> MakeRetain(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Create> MakeCreate(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Delete> MakeDelete(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Show> MakeShow(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Hide> MakeHide(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Wipe> MakeWipe(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Copy> MakeCopy(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Copy2> MakeCopy2(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Move> MakeMove(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyZeroTrack> MakeCopyZeroTrack(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyDisk> MakeCopyDisk(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Resize> MakeResize(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Merge> MakeMerge(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Split> MakeSplit(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Remove> MakeRemove(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Deploy> MakeDeploy(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Convert> MakeConvert(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ClearGroup> MakeClearGroup(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Format> MakeFormat(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SetVolumeLabel> MakeSetVolumeLabel(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SystemRestore> MakeSystemRestore(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SetVolumeLetter> MakeSetVolumeLetter(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SetVolumePath> MakeSetVolumePath(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CheckArchive> MakeCheckArchive(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CheckVolume> MakeCheckVolume(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::InitDisk> MakeInitDisk(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyBootability> MakeCopyBootability(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Backup> MakeBackup(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Restore> MakeRestore(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangeType> MakeChangeType(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Change> MakeChange(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::OpenForeignComputer> MakeOpenForeignComputer(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::OpenArchive> MakeOpenArchive(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CloseArchive> MakeCloseArchive(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::OpenLocalComputer> MakeOpenLocalComputer(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::DetectOperatingSystems> MakeDetectOperatingSystems(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::MigrateDisks> MakeMigrateDisks(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangePrimaryDynamicGroup> MakeChangePrimaryDynamicGroup(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangeDiskOnlineStatus> MakeChangeDiskOnlineStatus(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Evacuate> MakeEvacuate(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
};

class StageImpl : public Stage,
                  public virtual HandledObjectImpl,
                  public Observers::Proxy<StageImplObserver>,
                  public EnableWiseFromThis<StageImpl> {
 public:
  using ComputerIdMap = std::map<InternalID, WeakObject<ComputerImpl>>;
  using ArchiveIdMap = std::map<InternalID, WeakObject<ArchiveImpl>>;
  using ForeignComputerMap = std::map<InternalID, WiseObject<ComputerImpl>>;

  // Numbers objects within a group for the external-identifier texts.
  class OrdinalTable {
   public:
    struct Group {
      uint32_t last = 0;
      std::map<uint32_t, uint32_t> members;
    };
    using Groups = std::map<uint64_t, Group>;

    // The member's ordinal in the group; a new member gets the group's next
    // one, so ordinals start at 1 and follow the order of first request.
    uint32_t GetOrAssign(uint64_t group, uint32_t member);
    void Clear() noexcept { groups_.clear(); }
    const Groups& GetGroups() const noexcept { return groups_; }

   private:
    Groups groups_;
  };

  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void Visit(StageReal& stage) = 0;
    virtual void Visit(StageVirtual& stage) = 0;
  };

  class ConstVisitor {
   public:
    virtual ~ConstVisitor() = default;
    virtual void Visit(const StageReal& stage) = 0;
    virtual void Visit(const StageVirtual& stage) = 0;
  };

  ~StageImpl() override;

  WiseObject<Stage> Clone() override;
  uint32_t GetMode() const override { return mode_; }
  uint32_t GetRebootState() const override;
  void ResetOrdinals() override {
    ordinals_.Clear();
    NoteModelChange();
  }
  Common::Error OpenLocalComputer(ProgressObserver* progress) override;
  OpenResult OpenForeignComputer(const WiseObject<Platform::Computer>& platform) override;
  // A computer described by `reader`: it builds its platform computer from
  // the reader and is reloaded at once. Errors as for the platform form.
  OpenResult OpenForeignComputer(const std::shared_ptr<ForeignComputerReader>& reader);
  LocalComputerPair GetLocalComputer() const override;
  ComputerHandleMap GetComputers() const override;
  ComputerHandleMap GetForeignComputers() const override;
  ArchiveHandleMap GetArchives() const override;
  OpenResult OpenArchive(const NamedVars::VarContainer& parameters) override;
  Common::Error CloseArchive(const ObjectHandle& archive) override;

  std::unique_ptr<Operations::Retain> MakeRetain(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Create> MakeCreate(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Delete> MakeDelete(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Show> MakeShow(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Hide> MakeHide(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Wipe> MakeWipe(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Copy> MakeCopy(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Copy2> MakeCopy2(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Move> MakeMove(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyZeroTrack> MakeCopyZeroTrack(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyDisk> MakeCopyDisk(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Resize> MakeResize(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Merge> MakeMerge(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Split> MakeSplit(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Remove> MakeRemove(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Deploy> MakeDeploy(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Convert> MakeConvert(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ClearGroup> MakeClearGroup(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Format> MakeFormat(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SetVolumeLabel> MakeSetVolumeLabel(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SystemRestore> MakeSystemRestore(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SetVolumeLetter> MakeSetVolumeLetter(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::SetVolumePath> MakeSetVolumePath(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CheckArchive> MakeCheckArchive(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CheckVolume> MakeCheckVolume(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::InitDisk> MakeInitDisk(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CopyBootability> MakeCopyBootability(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Backup> MakeBackup(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Restore> MakeRestore(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangeType> MakeChangeType(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Change> MakeChange(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::OpenForeignComputer> MakeOpenForeignComputer(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::OpenArchive> MakeOpenArchive(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::CloseArchive> MakeCloseArchive(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::OpenLocalComputer> MakeOpenLocalComputer(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::DetectOperatingSystems> MakeDetectOperatingSystems(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::MigrateDisks> MakeMigrateDisks(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangePrimaryDynamicGroup> MakeChangePrimaryDynamicGroup(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::ChangeDiskOnlineStatus> MakeChangeDiskOnlineStatus(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;
  std::unique_ptr<Operations::Evacuate> MakeEvacuate(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) override;

  // The local computer; empty when none is loaded.
  virtual WeakObject<ComputerImpl> GetLocalComputerImpl() const = 0;
  // Weak copies of the foreign computers.
  virtual ComputerIdMap GetForeignComputerImpls() const;
  // Weak copies of the archives.
  virtual ArchiveIdMap GetArchiveImpls() const = 0;
  virtual bool IsVirtual() const = 0;
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;

 protected:
  // The factories proper: build the real or the virtual implementation.
  virtual std::unique_ptr<Operations::RetainImpl> MakeRetainImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CreateImpl> MakeCreateImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::DeleteImpl> MakeDeleteImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ShowImpl> MakeShowImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::HideImpl> MakeHideImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::WipeImpl> MakeWipeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyImpl> MakeCopyImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::Copy2Impl> MakeCopy2Impl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::MoveImpl> MakeMoveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyZeroTrackImpl> MakeCopyZeroTrackImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyDiskImpl> MakeCopyDiskImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ResizeImpl> MakeResizeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::MergeImpl> MakeMergeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SplitImpl> MakeSplitImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::RemoveImpl> MakeRemoveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::DeployImpl> MakeDeployImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ConvertImpl> MakeConvertImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ClearGroupImpl> MakeClearGroupImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::FormatImpl> MakeFormatImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SetVolumeLabelImpl> MakeSetVolumeLabelImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SystemRestoreImpl> MakeSystemRestoreImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SetVolumeLetterImpl> MakeSetVolumeLetterImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::SetVolumePathImpl> MakeSetVolumePathImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CheckArchiveImpl> MakeCheckArchiveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CheckVolumeImpl> MakeCheckVolumeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::InitDiskImpl> MakeInitDiskImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CopyBootabilityImpl> MakeCopyBootabilityImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::BackupImpl> MakeBackupImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::RestoreImpl> MakeRestoreImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangeTypeImpl> MakeChangeTypeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangeImpl> MakeChangeImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::OpenForeignComputerImpl> MakeOpenForeignComputerImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::OpenArchiveImpl> MakeOpenArchiveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::CloseArchiveImpl> MakeCloseArchiveImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::OpenLocalComputerImpl> MakeOpenLocalComputerImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::DetectOperatingSystemsImpl> MakeDetectOperatingSystemsImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::MigrateDisksImpl> MakeMigrateDisksImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangePrimaryDynamicGroupImpl> MakeChangePrimaryDynamicGroupImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::ChangeDiskOnlineStatusImpl> MakeChangeDiskOnlineStatusImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;
  virtual std::unique_ptr<Operations::EvacuateImpl> MakeEvacuateImpl(const NamedVars::VarContainer& vars,
      Operations::Observer* observer) = 0;

 public:
  // A virtual stage copying this stage's model, registered nowhere.
  virtual std::unique_ptr<StageVirtual> CreateVirtualCopy(uint32_t mode) = 0;
  virtual bool IsPlatformRebootRequired() const;
  // Creates and reads the local computer when none is loaded.
  virtual void LoadLocalComputer(ProgressObserver* progress) = 0;
  virtual void ResetLocalComputer() = 0;
  // Registers the archive under its id, refreshes its computers and returns
  // the id.
  virtual InternalID AddArchive(const WiseObject<ArchiveImpl>& archive,
                                const NamedVars::VarContainer& parameters) = 0;
  // Forgets the archive of that id; an unknown id is no error.
  virtual void RemoveArchive(InternalID id) = 0;

  MasterImpl* GetMaster() const noexcept { return master_; }
  // Sticky: the copy-bootability operation asks for a power-off.
  void RequestPowerOff() noexcept { rebootState_ = 4; }
  OrdinalTable& GetOrdinalTable() noexcept { return ordinals_; }
  const OrdinalTable& GetOrdinalTable() const noexcept { return ordinals_; }

  // Counts the model changes the stage is told of (a reload of a computer,
  // an archive coming or going, the ordinals reset, an operation's run, the
  // systems found again); an identifier table built before the last one is
  // not used again.
  uint64_t GetModelGeneration() const noexcept { return generation_.load(std::memory_order_acquire); }
  void NoteModelChange() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }
  // Whether a change is under way: while one is, what a table is made of
  // may change with no word to the stage, so a table serves one batch of
  // questions only.
  bool IsModelChanging() const noexcept { return changing_.load(std::memory_order_acquire) != 0; }
  // Brackets code that changes the model: noted on both ends.
  class ModelChangeScope {
   public:
    explicit ModelChangeScope(StageImpl& stage) noexcept : stage_(stage) {
      stage_.changing_.fetch_add(1, std::memory_order_acq_rel);
      stage_.NoteModelChange();
    }
    ~ModelChangeScope() {
      stage_.NoteModelChange();
      stage_.changing_.fetch_sub(1, std::memory_order_acq_rel);
    }
    ModelChangeScope(const ModelChangeScope&) = delete;
    ModelChangeScope& operator=(const ModelChangeScope&) = delete;

   private:
    StageImpl& stage_;
  };
  // Where the identifier tables of the stage's current state are kept
  // (engine/core/external_identifier.h): the whole table, and the one of
  // the computers and devices alone. A table built while a change was under
  // way serves only the batch it was built for.
  struct ExtIdKeptTable {
    uint64_t batch = 0;
    uint64_t generation = 0;
    bool settled = false;
    std::shared_ptr<const ExtIdStageTable> table;
  };
  struct ExtIdTableSlot {
    std::mutex mutex;
    ExtIdKeptTable whole;
    ExtIdKeptTable devices;
  };
  ExtIdTableSlot& GetExtIdTableSlot() const noexcept { return extIdSlot_; }

  // CreateVirtualCopy's result, held with its self reference set.
  static WiseObject<StageImpl> MakeVirtualCopy(StageImpl& stage, uint32_t mode);

  // The computer notification, passed on with this stage's handle.
  void OnChanged(const ObjectHandle& computer) override;
  void SetTarget(StageImpl* target) override { target_ = target; }

 protected:
  // Only the real and the virtual stage construct it.
  StageImpl(MasterImpl* master, uint32_t mode);

  ForeignComputerMap& ForeignComputers() noexcept { return foreignComputers_; }
  const ForeignComputerMap& ForeignComputers() const noexcept { return foreignComputers_; }

  // Attaches this stage's proxy to the computer and remembers it, so that a
  // computer that outlives the stage is detached when the stage goes.
  void AttachProxy(const WiseObject<ComputerImpl>& computer);

 private:
  // Holds the new foreign computer under its id, reloads it and observes
  // it; on failure the stage is left as it was.
  OpenResult AddForeignComputer(const std::function<ForeignComputerImplReal*()>& make);

  StageImpl(const StageImpl&) = delete;
  StageImpl& operator=(const StageImpl&) = delete;

  StageImpl* target_;
  MasterImpl* master_;  // not owned
  ForeignComputerMap foreignComputers_;
  uint32_t mode_;
  uint32_t rebootState_;
  OrdinalTable ordinals_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint32_t> changing_{0};
  mutable ExtIdTableSlot extIdSlot_;
  // Computers the proxy was attached to.
  std::map<ComputerImpl*, WeakObject<ComputerImpl>> observed_;
};

// Stage lookups. None takes a lock: the stage's caller serialises access.

// Every computer of the stage (local, foreign and archive computers) by id;
// expired entries are left out.
StageImpl::ComputerIdMap CollectStageComputers(const StageImpl& stage);
// Throws 0x101C05 when no computer of the stage has the handle, 0x101C01
// when an entry expired during the search.
WeakObject<ComputerImpl> FindStageComputer(const StageImpl& stage, const ObjectHandle& handle);
// The same from a weak stage reference; a gone stage throws 0x101C02.
WeakObject<ComputerImpl> GetStageComputer(const WeakObject<StageImpl>& stage, const ObjectHandle& handle);
// Empty when the stage has no computer of that id.
WeakObject<ComputerImpl> FindStageComputerById(const StageImpl& stage, InternalID id);
WeakObject<ComputerImpl> GetStageComputerById(const WeakObject<StageImpl>& stage, InternalID id);
// Throws 0x101C0E when no archive of the stage has the handle, 0x101C01
// when an entry expired during the search.
WeakObject<ArchiveImpl> FindStageArchive(const StageImpl& stage, const ObjectHandle& handle);
WeakObject<ArchiveImpl> GetStageArchive(const WeakObject<StageImpl>& stage, const ObjectHandle& handle);
// Lets every computer of the stage release its device handles; run after
// each operation on the stage.
void ReleaseStageResources(const StageImpl& stage);

}  // namespace Fdisk
