#pragma once
// The platform side of a computer: the machine the engine runs on, or a
// foreign computer read by a foreign-computer reader. The computer model
// keeps one and reads the machine through it.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/observers.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"
#include "engine/platform/platform_disk.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class MountPointManager;
class Volume;

// Makes the volumes of a virtual stage: over extents and a device, as a copy
// of a volume, or as a copy that follows its living source.
class VirtualVolumeCreator {
 public:
  virtual WiseObject<Volume> Create(const std::set<Platform::DiskRange>& extents,
                                    const WeakObject<SimpleDisk>& device) = 0;
  virtual WiseObject<Volume> CreateCopy(const Volume& volume) = 0;
  virtual WiseObject<Volume> CreateFollower(const WiseObject<Volume>& volume) = 0;

 protected:
  ~VirtualVolumeCreator() = default;
};

namespace Platform {

class IoctlPlatformBase;

// What the platform says of the operating system it runs.
struct OSDescription {
  uint32_t kind = 0;
  std::u16string name;
  bool flag = false;
  std::shared_ptr<void> reference;
  std::u16string secondText;
};

// The running operating system with the volume it runs from, as the
// computer model looks for it among its portions.
struct OnlineOSInfo {
  uint32_t kind = 0;
  std::u16string name;
  bool present = false;
  WiseObject<Volume> volume;
  std::u16string systemRoot;
};

class ComputerObserver {
 public:
  virtual ~ComputerObserver() = default;
  // The machine behind the platform computer has changed.
  virtual void OnChanged() {}
};

class Computer : public Observers::Subject<Platform::ComputerObserver> {
 public:
  // Told when the machine's disks may have changed.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnDisksChanged() {}
    virtual void OnNotification3() {}
    virtual void OnNotification4() {}
    virtual void OnNotification5() {}
    virtual void OnNotification6() {}
    virtual void OnNotification7() {}
  };
  using DiskList = std::list<WiseObject<Disk>>;

  Computer() = default;
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;
  ~Computer() override = default;

  // (Re)reads the machine; the empty error on success.
  virtual Common::Error Load() = 0;
  // Whether the machine must be restarted before its changes take effect.
  virtual bool IsRebootRequired() const = 0;
  virtual std::u16string GetName() const = 0;
  // The disks of the machine as the last Load found them.
  virtual Common::Error EnumerateDisks(std::vector<WiseObject<SimpleDisk>>& disks) = 0;

  virtual Common::Error Refresh() { return Load(); }
  virtual Common::Error RefreshDisks() { return Load(); }
  virtual Common::Error PrepareRescan() { return Common::Error(); }
  virtual std::set<uint32_t> GetRescanSet() const { return {}; }
  virtual std::shared_ptr<void> GetExtension() const { return nullptr; }
  virtual WiseObject<VirtualVolumeCreator> CreateVirtualVolumeCreator() { return WiseObject<VirtualVolumeCreator>(); }
  virtual void ReleaseVolume(Volume& volume) {}
  virtual WiseObject<MountPointManager> GetMountPointManager() const { return WiseObject<MountPointManager>(); }
  virtual bool HasMountPointManager() const { return false; }
  virtual std::pair<bool, bool> GetMountFlags() const { return {false, false}; }
  virtual OSDescription GetCurrentOS() const;
  // The running system; the base reads GetCurrentOS, which names no volume,
  // so a platform that knows the system's volume answers this itself.
  virtual OnlineOSInfo GetOnlineOSInfo() const {
    const OSDescription current = GetCurrentOS();
    return OnlineOSInfo{current.kind, current.name, current.flag, WiseObject<Volume>(), current.secondText};
  }
  // The volumes the platform knows, as its last RefreshVolumes found them;
  // a platform whose volumes live in the model only knows none.
  virtual std::set<WiseObject<Volume>> GetVolumes() const { return std::set<WiseObject<Volume>>(); }
  virtual Common::Error RefreshVolumes() { return Common::Error(); }
  // The volume of a portion's extents, kept by the platform; none when the
  // platform makes no volumes.
  virtual WiseObject<Volume> CreateVolume(const std::set<DiskRange>& extents,
                                          const NamedVars::VarContainer& parameters) {
    return WiseObject<Volume>();
  }
  // No platform computer serves a request: 0x100401, returned.
  virtual Common::Error Ioctl(IoctlPlatformBase& request);
  virtual DiskList& GetDiskList() { return noDisks_; }

  // An observer is held once and never kept alive by the computer.
  void AddObserver(const WeakObject<Observer>& observer);
  void RemoveObserver(const WeakObject<Observer>& observer);
  // One entry per disk of the list; a disk already gone gives null.
  std::list<WeakObject<Disk>> GetDisks();
  // OnDisksChanged to every living observer, and OnChanged to the attached
  // ones. The set is copied first, so an observer may add or remove one.
  void NotifyDisksChanged();

 private:
  std::mutex observersMutex_;
  std::map<const void*, WeakObject<Observer>> observers_;  // by count block
  DiskList noDisks_;
};

// Shared by the Linux and the foreign computers: the disk list and its
// refresh, which keeps the disk objects that survive a rebuild.
class CommonComputer : public Computer {
 public:
  Common::Error Load() override { return Refresh(); }
  bool IsRebootRequired() const override { return false; }
  std::u16string GetName() const override { return u"local_computer"; }
  // The SimpleDisk of every disk of the list.
  Common::Error EnumerateDisks(std::vector<WiseObject<SimpleDisk>>& disks) override;

  Common::Error Refresh() override { return RefreshDisks(); }
  // BuildDisks, the sector-size filter, then the reconciliation.
  Common::Error RefreshDisks() override;
  DiskList& GetDiskList() override { return disks_; }

 protected:
  // Replaces the disk list with newly built disks.
  virtual Common::Error BuildDisks() = 0;

 private:
  void FilterSectorSizes();
  void Reconcile();

  DiskList disks_;
  DiskList kept_;
};

// Requests to platform computers, dispatched on their kind.
class GetVolumeByParams;
class IoctlVisitor {
 public:
  virtual ~IoctlVisitor() = default;
  virtual Common::Error Visit(GetVolumeByParams& request) = 0;
};

class IoctlPlatformBase {
 public:
  virtual ~IoctlPlatformBase() = default;
  virtual Common::Error Accept(IoctlVisitor& visitor) = 0;
  virtual void AcceptSecond(IoctlVisitor& visitor) {}
};

class GetVolumeByParams : public IoctlPlatformBase {
 public:
  GetVolumeByParams(uint32_t first, uint32_t second, const std::u16string& name)
      : first_(first), second_(second), name_(name) {}
  Common::Error Accept(IoctlVisitor& visitor) override { return visitor.Visit(*this); }
  uint32_t GetFirst() const noexcept { return first_; }
  uint32_t GetSecond() const noexcept { return second_; }
  const std::u16string& GetName() const noexcept { return name_; }
  uint32_t GetKind() const noexcept { return kind_; }
  uint32_t GetResult() const noexcept { return result_; }
  // The platform's answer: the parameter word of the volume it names.
  void SetResult(uint32_t value) noexcept { result_ = value; }

 private:
  uint32_t first_;
  uint32_t second_;
  std::u16string name_;
  uint32_t kind_ = 7;
  uint32_t result_ = 0;
};

// The process-wide way from snapshot-driver events to the local computer.
class ComputerDispatcher {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void Invoke(Computer& computer) = 0;
  };

  static void SetComputer(Computer* computer);
  // Clears only when `computer` is the one stored: a computer going away
  // must not cut off the one that registered after it.
  static void ClearComputer(Computer* computer);
  static Computer* GetComputer();
  // Invokes the callback with the stored computer, if any, under the
  // dispatcher's lock, so the computer cannot go away meanwhile.
  static void Dispatch(Callback& callback);
};

class DisksRefreshCallback : public ComputerDispatcher::Callback {
 public:
  void Invoke(Computer& computer) override { computer.NotifyDisksChanged(); }
};

// The local machine's platform computer, made once by the master object:
// the mock computer when the mock computer list files describe a disk,
// otherwise the Linux computer of the machine.
std::unique_ptr<Computer> CreateLocalComputer();

namespace Detail {
// Makes CreateLocalComputer answer what `factory` builds instead; null
// restores the default. For tests, which never read the machine's disks.
using LocalComputerFactory = std::unique_ptr<Computer> (*)();
void SetLocalComputerFactory(LocalComputerFactory factory) noexcept;
}  // namespace Detail

}  // namespace Platform
}  // namespace Fdisk
