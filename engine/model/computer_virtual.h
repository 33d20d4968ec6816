#pragma once
// The in-memory copy of a computer on a virtual stage: copies of its disks,
// portions, volumes and director that may be changed freely. Nothing it does
// reaches a device or the platform.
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
  // The copy of `source` for the target stage, with the source's id.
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
  // Drops the volume from the copy's set; never an error.
  virtual Common::Error ReleaseVolume(const WeakObject<Volume>& volume);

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
  void CopyDisksFrom(const ComputerImpl& source);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Fdisk
