#pragma once
// The in-memory copy of a computer on a virtual stage: copies of its disks,
// portions, volumes and director that may be changed freely. Nothing it does
// reaches a device or the platform.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "engine/model/computer_real_prelude.h"

namespace Fdisk {

class MountPointManager;

class ComputerImplVirtual : public ComputerImpl {
 public:
  // The copy of `source` for the target stage, with the source's id; the
  // source's lock is held exclusively from the first read to the last copy.
  ComputerImplVirtual(const ComputerImpl& source, StageImpl& target);
  ~ComputerImplVirtual() override;

  std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const override;
  // A copy is never re-read: it is what operations have made of it.
  void Refresh(ProgressObserver* progress) override {}
  std::u16string GetName() const override;
  DiskIdMap GetDisks() const override;
  std::optional<OSLocation> GetOnlineOSLocation() const override;
  void RefreshVolumes() override;

  // The director processes the copies without re-reading them.
  virtual void ProcessLayout();
  // Nothing is written: no error.
  virtual Common::Error StoreLayout() { return Common::NoError; }
  Common::Error StoreChanges() override { return StoreLayout(); }
  // Planning holders over a description of the provider's disk.
  WiseObject<FS::Holder> CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) override;
  // Drops the volume from the copy's set; never an error.
  Common::Error ReleaseVolume(const WeakObject<Volume>& volume) override;
  // A planned volume from the copy's volume creator (CreatePlannedVolume);
  // no creator throws 0x10047F.
  Common::Error CreatePortionVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters) override;

  void SetMountPointManager(const WiseObject<MountPointManager>& manager);
  const WiseObject<MountPointManager>& GetMountPointManager() const noexcept;
  void SetVolumeCreator(const WiseObject<VirtualVolumeCreator>& creator);
  const WiseObject<VirtualVolumeCreator>& GetVolumeCreator() const noexcept;
  void SetOnlineOSLocation(const std::optional<OSLocation>& location);
  // The volumes the copy owns; its portions keep weak references.
  VolumeSet GetVolumes() const;

 protected:
  // A further copy keeps a clone of the mount points and shares the volume
  // creator; the running system's place is not handed on.
  void EquipFurtherCopy(ComputerImplVirtual& copy) const;

 private:
  struct Impl;
  // The source's exclusive hold, alive for the whole of the copy's making.
  struct SourceHold;
  ComputerImplVirtual(const ComputerImpl& source, StageImpl& target, const SourceHold&);

  std::unique_ptr<Impl> impl_;
};

// What every kind of virtual copy does with its source: copies of the
// disks under the same ids (a gone disk throws 0x100C01), its own copy of
// every live volume of a portion, and its disks as weak references taken
// under the computer's shared lock.
void CopyVirtualDisks(const ComputerImpl& source, std::map<InternalID, WiseObject<DiskImpl>>& disks);
void CopyPortionVolumes(ComputerImpl& copy, ComputerImpl::VolumeSet& volumes);
ComputerImpl::DiskIdMap WeakDisks(const ComputerImpl& computer, const std::map<InternalID, WiseObject<DiskImpl>>& disks);

// The volume a computer that reaches no platform plans for a portion: the
// creator's volume over the portion's extents, with the "SetMountPoints" of
// `parameters` (none when absent) under `mountPoints`, kept in `volumes`
// and bound to the portion. A creator that makes none leaves the portion as
// it was; an empty creator throws 0x10047F.
Common::Error CreatePlannedVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters,
                                  const WiseObject<VirtualVolumeCreator>& creator,
                                  const WeakObject<MountPointManager>& mountPoints, ComputerImpl::VolumeSet& volumes);

}  // namespace Fdisk
