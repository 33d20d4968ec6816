#pragma once
// The operating-system objects of the registry layer as the computer model
// sees them: the running system and the installations that do not run.
// The registry layer fills in what they read of their own records.
#include <memory>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/disk.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

class MountPointManager;
class RegistryChange;
namespace WinRegistry {
class AccessProvider;
}

class OperatingSystemActiveOs : public OperatingSystemImpl {
 public:
  using OperatingSystemImpl::OperatingSystemImpl;
  void Accept(Visitor& visitor) override { visitor.Visit(*this); }
  void SetMountPointManager(const WeakObject<MountPointManager>& manager) { mountPoints_ = manager; }
  const WeakObject<MountPointManager>& GetMountPointManager() const noexcept { return mountPoints_; }
  // Takes into the running system the mount points the portion's newly
  // made volume carries. The registry layer writes them; until then the
  // request is refused with 0x100401.
  virtual void AdoptVolumeMountPoints(PortionImpl& portion) {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }

 private:
  WeakObject<MountPointManager> mountPoints_;
};

class OperatingSystemOfflineOs : public OperatingSystemImpl {
 public:
  using OperatingSystemImpl::OperatingSystemImpl;
  void Accept(Visitor& visitor) override { visitor.Visit(*this); }
  // The writer checks every mount point before anything changes (no
  // writer: 0x100C07; one it cannot write: 0x100404); then the set is
  // recorded, and a system of the real stage has the writer remove the old
  // points the set drops and add the new ones, removals first.
  void SetMountPoints(PortionImpl& portion, const std::set<MountPoint>& points) override;
  // The writer of the system's records. The registry layer brings the
  // Windows one; no other kind has one.
  virtual std::unique_ptr<MountPointSetter> CreateMountPointSetter() { return nullptr; }

 protected:
  // Whether a change reaches the system's records, not only the model.
  virtual bool WritesMountPoints() const { return false; }
};

namespace Detail {
// The real systems' forms: the flag is recorded first and stays recorded
// when the disk refuses; the mount points come from the system's reader.
inline Common::Error SetDiskOnlineReal(OperatingSystemImpl& system, DiskImpl& disk, bool online) {
  (void)system.RecordDiskOnline(disk, online);
  return disk.SetOnline(online);
}
inline void ReadMountPointsReal(OperatingSystemImpl& system) {
  const std::shared_ptr<MountPointReader> reader(MakeMountPointReader(system).release());
  if (reader) system.SetMountPointStorage(reader->Read());
  system.ReadMountPointsBase();
}
}  // namespace Detail

// The running system on a virtual stage: it records, and touches no disk.
class OperatingSystemActiveOsVirtual : public OperatingSystemActiveOs {
 public:
  OperatingSystemActiveOsVirtual(const OperatingSystemActiveOs& source, ComputerImpl* computer)
      : OperatingSystemActiveOs(source, computer) {
    SetMountPointManager(source.GetMountPointManager());
  }
  WiseObject<OperatingSystemImpl> CopyFor(ComputerImpl* computer) const override {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemActiveOsVirtual(*this, computer));
  }
};

// The running system of a real computer.
class OperatingSystemActiveOsReal : public OperatingSystemActiveOs {
 public:
  OperatingSystemActiveOsReal(ComputerImpl* computer, const OperatingSystemDescription& description)
      : OperatingSystemActiveOs(computer, description) {}
  OperatingSystemActiveOsReal(const OperatingSystemActiveOsReal& source, ComputerImpl* computer)
      : OperatingSystemActiveOs(source, computer) {}
  WiseObject<OperatingSystemImpl> CopyFor(ComputerImpl* computer) const override {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemActiveOsReal(*this, computer));
  }
  WiseObject<OperatingSystemImpl> CreateVirtual(ComputerImpl* computer) const override {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemActiveOsVirtual(*this, computer));
  }
  Common::Error SetDiskOnline(DiskImpl& disk, bool online) override {
    return Detail::SetDiskOnlineReal(*this, disk, online);
  }
};

// An installation on a virtual stage that does not run: it records, and
// keeps the mount points it has.
class OperatingSystemOfflineOsVirtual : public OperatingSystemOfflineOs {
 public:
  OperatingSystemOfflineOsVirtual(const OperatingSystemOfflineOs& source, ComputerImpl* computer)
      : OperatingSystemOfflineOs(source, computer) {}
  WiseObject<OperatingSystemImpl> CopyFor(ComputerImpl* computer) const override {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemOfflineOsVirtual(*this, computer));
  }
  // The Windows writer answers which letters a plan may give; a virtual
  // stage never has it write.
  std::unique_ptr<MountPointSetter> CreateMountPointSetter() override;
};

// An installation on a real computer that does not run. A Windows one
// takes its version, its name and its primary dynamic group from its own
// registry (none of them when that cannot be read), and writes the changes
// of that group and of its dynamic-disk boot driver there.
class OperatingSystemOfflineOsReal : public OperatingSystemOfflineOs {
 public:
  OperatingSystemOfflineOsReal(ComputerImpl* computer, const OperatingSystemDescription& description);
  OperatingSystemOfflineOsReal(const OperatingSystemOfflineOsReal& source, ComputerImpl* computer)
      : OperatingSystemOfflineOs(source, computer) {}
  WiseObject<OperatingSystemImpl> CopyFor(ComputerImpl* computer) const override {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemOfflineOsReal(*this, computer));
  }
  WiseObject<OperatingSystemImpl> CreateVirtual(ComputerImpl* computer) const override {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemOfflineOsVirtual(*this, computer));
  }
  Common::Error SetDiskOnline(DiskImpl& disk, bool online) override {
    return Detail::SetDiskOnlineReal(*this, disk, online);
  }
  void ReadMountPoints() override { Detail::ReadMountPointsReal(*this); }
  // The manager's refresh reloads the letters from the registry.
  void Refresh() override { ReadMountPoints(); }
  // What the constructor takes from a Windows installation's registry: the
  // version block (left unset when a value has another type), the product
  // name, else "Microsoft Windows", and the primary group the registry
  // names, when the computer holds it.
  void ReadFromRegistry(WinRegistry::AccessProvider& provider);
  // Registry failures are thrown. Moving the primary role away from the
  // group that holds the system's partition is refused with 0x100C07.
  Common::Error SetPrimaryDynamicGroup(const PortionGroupImpl& group) override;
  // Removes the installation's record; the model keeps its group.
  Common::Error ClearPrimaryDynamicGroup() override;
  void EnableDynamicBoot() override;
  void DisableDynamicBoot() override;
  // A Windows installation's letters are written into its MountedDevices
  // key, one change of its registry per letter.
  std::unique_ptr<MountPointSetter> CreateMountPointSetter() override;

 protected:
  bool WritesMountPoints() const override { return true; }
  // The installation's registry over its mounted system partition, for one
  // change.
  virtual std::unique_ptr<RegistryChange> OpenRegistry();
};

}  // namespace Fdisk
