#pragma once
// A computer other than the one the engine runs on: a real computer whose
// platform computer is built from a foreign-computer reader and owned by
// the computer, and its copy on a virtual stage. The copy keeps its
// source's identity and carries its own disks and director; nothing it does
// reaches the described disks.
#include <map>
#include <memory>
#include <string>

#include "engine/model/computer_real_prelude.h"
#include "engine/model/computer_real.h"
#include "engine/platform/foreign_computer_reader.h"

namespace Fdisk {

namespace Platform {
class ForeignComputer;
}  // namespace Platform

class ForeignComputerImplVirtual;

class ForeignComputerImpl : public ComputerImplReal {
 public:
  ~ForeignComputerImpl() override;

  // The name the platform computer gave at construction.
  std::u16string GetName() const override { return name_; }
  // Never null; a computer without one throws 0x10047F.
  Platform::Computer* GetPlatformComputer() const override;

  // The copy for a virtual stage, with this computer's handle and id.
  std::unique_ptr<ForeignComputerImplVirtual> CreateVirtualCopy(StageImpl& stage) const;
  std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const override;
  // Reads the described disks again; the virtual copy reads nothing.
  virtual void Reload() {}

 protected:
  // Over a platform computer of its own, built from `reader` (which may be
  // empty); the host system is the one that platform describes.
  ForeignComputerImpl(StageImpl& stage, const std::shared_ptr<ForeignComputerReader>& reader);
  // Over a platform computer shared with whoever else holds it.
  ForeignComputerImpl(StageImpl& stage, const WiseObject<Platform::Computer>& platform);
  // The virtual copy: a reader-less platform computer of its own.
  ForeignComputerImpl(const ForeignComputerImpl& source, StageImpl& target);

  void SetName(const std::u16string& name) { name_ = name; }

 private:
  void InstallHostSystem();

  std::u16string name_;
  std::unique_ptr<Platform::ForeignComputer> platform_;
  WiseObject<Platform::Computer> sharedPlatform_;
};

class ForeignComputerImplReal : public ForeignComputerImpl {
 public:
  ForeignComputerImplReal(StageImpl& stage, const std::shared_ptr<ForeignComputerReader>& reader);
  // The platform computer is shared; an empty one is refused with 0x100404.
  ForeignComputerImplReal(StageImpl& stage, const WiseObject<Platform::Computer>& platform);
  ~ForeignComputerImplReal() override;

  // Refresh without progress; failures are thrown.
  void Reload() override { Refresh(nullptr); }
  void RefreshNoProgress() { Reload(); }

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

// Answers as every virtual computer does: it is never re-read, stores
// nothing, and its volumes are planned ones of its own.
class ForeignComputerImplVirtual : public ForeignComputerImpl {
 public:
  ForeignComputerImplVirtual(const ForeignComputerImpl& source, StageImpl& target);
  ~ForeignComputerImplVirtual() override;

  DiskIdMap GetDisks() const override;
  void Refresh(ProgressObserver* progress) override {}
  // The director's copies, without re-reading them.
  void ProcessLayout();
  Common::Error StoreLayout() override { return Common::NoError; }
  // Planning holders, as the virtual computer's: a planned create must never
  // reach the real disk.
  WiseObject<FS::Holder> CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) override;
  // Only the platform and the real kinds answer requests: 0x100401.
  Common::Error Ioctl(ComputerIoctlBase* request) override;
  void RefreshVolumes() override;
  Common::Error ReleaseVolume(const WeakObject<Volume>& volume) override;
  // A planned volume from the copy's creator; the foreign platform's makes
  // none, so the portion stays without one.
  Common::Error CreatePortionVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters) override;
  VolumeSet GetVolumes() const { return volumes_; }
  const WiseObject<VirtualVolumeCreator>& GetVolumeCreator() const noexcept { return creator_; }

 private:
  std::map<InternalID, WiseObject<DiskImpl>> disks_;
  VolumeSet volumes_;
  WiseObject<VirtualVolumeCreator> creator_;
};

}  // namespace Fdisk
