#pragma once
// The computer whose devices are real disks: the common model bound to one
// platform computer, with its own director and its own disk objects. The
// local and foreign computers say which platform computer it is.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "engine/model/computer_real_prelude.h"

namespace Fdisk {

class MountPointManager;

class ComputerImplReal : public ComputerImpl {
 public:
  ~ComputerImplReal() override;

  // The platform computer behind this one; never null (a kind without one
  // throws 0x10047F).
  virtual Platform::Computer* GetPlatformComputer() const = 0;

  // First load: the platform's Rescan (an error with a code is thrown as
  // Fdisk::Error), Refresh, then OnChanged to every observer.
  void Load(ProgressObserver* progress);
  bool IsPlatformRebootRequired() const;

  // The platform's disks become this computer's disks, a disk that stays
  // keeping its object and its own signature variables; then the devices,
  // the scheme layers, the portions and the systems follow.
  void Refresh(ProgressObserver* progress) override;
  std::u16string GetName() const override;
  DiskIdMap GetDisks() const override;
  std::optional<OSLocation> GetOnlineOSLocation() const override;

  // Writes what the director holds pending; its first driver error.
  virtual Common::Error StoreLayout();
  Common::Error StoreChanges() override { return StoreLayout(); }
  // Real holders over the provider's disk, the whole of it.
  WiseObject<FS::Holder> CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) override;
  // Whole-computer requests: the volume of a portion by its platform
  // parameters. A request of another kind answers 0x100404.
  Common::Error Ioctl(ComputerIoctlBase* request) override;
  // Platform requests; only the local computer passes them on.
  virtual Common::Error PlatformIoctl(Platform::IoctlPlatformBase& request);
  // An expired volume is no error; one without a platform lock only turns
  // into a zombie, any other is dismounted and handed back first.
  Common::Error ReleaseVolume(const WeakObject<Volume>& volume) override;
  // The platform's volumes re-read and bound to the portions; a dynamic
  // volume's platform lock follows its driver's availability.
  void RefreshVolumes() override;
  // The platform's volume over the portion's extents, made under the
  // portion's offline hold; a dynamic volume gets none here. A failure is
  // answered.
  Common::Error CreatePortionVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters) override;

  // Shared with the virtual copies that keep the computer's mount points.
  const WiseObject<MountPointManager>& GetMountPointManager() const noexcept;

 protected:
  explicit ComputerImplReal(StageImpl* stage);
  // The copy of a real computer for `target` that stays a real kind (a
  // foreign computer's virtual copy): the base's copy of the model, a clone
  // of the source's mount points, and no director of its own yet; the kind
  // installs its director's copy with SetDirector.
  ComputerImplReal(const ComputerImplReal& source, StageImpl* target);
  // Gives the copy the mount points, volume creator and running system's
  // place that a copy of this computer keeps.
  void EquipVirtualCopy(ComputerImpl& copy) const;

  // The computer's lock, held exclusively for one scope.
  class ExclusiveHold {
   public:
    explicit ExclusiveHold(const ComputerImplReal& computer) : held_(computer.LockExclusive()) {}
    ~ExclusiveHold() { UnlockExclusive(held_); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

   private:
    LockHolder* held_;
  };

 private:
  void RefreshUnderLock(ProgressObserver* progress);
  void UpdateDynamicVolumes();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Passes every notification of a platform computer on to the observers of
// the model computer that owns this observer (and outlives its platform
// registration).
class PlatformChangePasser : public Platform::Computer::Observer {
 public:
  explicit PlatformChangePasser(ComputerImpl* computer) : computer_(computer) {}
  void OnDisksChanged() override { Pass(); }
  void OnNotification3() override { Pass(); }
  void OnNotification4() override { Pass(); }
  void OnNotification5() override { Pass(); }
  void OnNotification6() override { Pass(); }

 protected:
  void Pass() { computer_->NotifyChanged(); }

 private:
  ComputerImpl* computer_;
};

}  // namespace Fdisk
