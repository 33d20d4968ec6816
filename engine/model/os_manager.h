#pragma once
// The operating systems of a computer and the manager that keeps them.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "boot/os/os_description.h"
#include "boot/os/windows_version.h"
#include "component/mount_point.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/persistent_id_object.h"
#include "engine/core/object_visitor.h"
#include "engine/core/os_info.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/os_kinds.h"

class file_object;

namespace Fdisk {

class ComputerImpl;
class DiskImpl;
class MountPointManager;
class OperatingSystemRestrictions;
class OperatingSystemActiveOs;
class OperatingSystemOfflineOs;
class PortionGroupImpl;
class PortionImpl;
class ProgressObserver;

class OperatingSystem : public virtual Object, public virtual PropertyObject {
 public:
  ~OperatingSystem() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
};

class VolHandler;

class OperatingSystemImpl : public virtual OperatingSystem,
                            public PersistentIDObjectImpl,
                            public PropertyObjectImpl,
                            public EnableWiseFromThis<OperatingSystemImpl> {
 public:
  // Dispatch on the kind of system; the bare kind visits nothing.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void Visit(OperatingSystemActiveOs& system) = 0;
    virtual void Visit(OperatingSystemOfflineOs& system) = 0;
  };

  explicit OperatingSystemImpl(ComputerImpl* computer)
      : PersistentIDObjectImpl(StageOf(computer)), computer_(computer) {}
  // The system of the media kind is the bootable-media environment.
  OperatingSystemImpl(ComputerImpl* computer, const OperatingSystemDescription& description)
      : PersistentIDObjectImpl(StageOf(computer)),
        computer_(computer),
        description_(description),
        bootableMedia_(description.GetKind() == kMediaOsKind) {
    // The bootable-media environment can use every layout.
    if (bootableMedia_) SetMediaCapabilities();
  }
  // The copy for `computer`, with the source's id and handle.
  OperatingSystemImpl(const OperatingSystemImpl& source, ComputerImpl* computer)
      : PersistentIDObjectImpl(source.GetHandle(), StageOf(computer)),
        PropertyObjectImpl(source),
        computer_(computer),
        description_(source.description_),
        bootableMedia_(source.bootableMedia_),
        disksOnline_(source.disksOnline_),
        mountPointStorage_(CloneStorage(source.mountPointStorage_)),
        primaryGroup_(source.primaryGroup_) {
    SetId(source.GetId());
  }

  virtual WiseObject<OperatingSystemImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemImpl(*this, computer));
  }
  // The copy for a virtual computer, with the same id and handle: the
  // virtual kind of a real system, the same kind otherwise.
  virtual WiseObject<OperatingSystemImpl> CreateVirtual(ComputerImpl* computer) const { return CopyFor(computer); }
  virtual void Accept(Visitor& visitor) {}
  // Re-reads the system's own records; the bare kind has none.
  virtual void Refresh() {}

  ComputerImpl* GetComputer() const noexcept { return computer_; }

  // The manager rewrites the partition ids in place.
  OperatingSystemDescription& GetDescription() noexcept { return description_; }
  const OperatingSystemDescription& GetDescription() const noexcept { return description_; }
  std::u16string GetName() const { return description_.GetName(); }
  std::u16string GetSystemRoot() const { return description_.GetSystem().root; }
  // The portions the record names; empty for id 0 or a portion gone.
  WiseObject<PortionImpl> GetSystemPortion() const;
  WiseObject<PortionImpl> GetBootPortion() const;

  // What the system's description says; OS detection fills it in. The
  // portion the system lies on is empty when it lies on none.
  virtual WiseObject<PortionImpl> GetPortion() const { return GetSystemPortion(); }
  virtual uint32_t GetKind() const { return description_.GetKind(); }
  virtual std::u16string GetRootFolder() const { return GetSystemRoot(); }

  // The mount points the system gives to the portion; none unless the
  // system's own records say so.
  virtual std::set<MountPoint> GetMountPoints(const PortionImpl& portion) const;
  // Every mount point of the system with the portion mounted there, in
  // mount-point order; of two portions on one point the one with the larger
  // id is named. A portion reference of the computer that has expired
  // throws 0x100C01.
  virtual std::map<MountPoint, WeakObject<PortionImpl>> GetMountPointMap() const;
  // The mount points of the portion of the handle; no such portion:
  // 0x101C09.
  std::set<MountPoint> GetMountPointsOf(const ObjectHandle& portion) const;
  // A handler of the portion of the handle for this system; no such
  // portion: 0x101C09.
  WiseObject<VolHandler> CreateVolHandler(const ObjectHandle& portion);
  // Forgets the portion's mount points in the storage, unless the portion
  // is outside.
  void RemoveMountPoints(const PortionImpl& portion);
  // Every mount point the system gives to any portion of its computer.
  virtual std::set<MountPoint> GetUsedMountPoints() const;
  // The drive-letter roots C to Z that no portion holds in this system; A
  // and B are never offered.
  std::set<MountPoint> GetFreeLetters() const;
  // Gives the portion these mount points in this system through the
  // system's mount-point writer, unless the system's own check declines.
  // A system without a writer refuses with 0x100401.
  virtual void SetMountPoints(PortionImpl& portion, const std::set<MountPoint>& points);
  // The layouts the system can use: a Windows system judges by its version
  // record, any other allows everything.
  virtual WiseObject<OperatingSystemRestrictions> GetRestrictions() const;
  // A Windows system's version block as the registry said it; nothing is
  // known of a system whose identity was not read.
  virtual WinRegistry::VersionInformation GetWindowsVersion() const { return description_.GetVersion(); }
  // Lets go of what the system holds on the portion before the portion's
  // volume is released; the bare kind holds nothing.
  virtual void ReleasePortion(PortionImpl& portion) {}

  // Whether the system sees a disk online. A system running from bootable
  // media sees every disk; any other sees a disk online unless its record
  // says otherwise. Never fails: a handle of no object names no record.
  virtual bool IsDiskOnline(const ObjectHandle& disk) const { return IsDiskOnlineByHandle(disk); }
  // Re-reads the system's mount points; the bare kind has none to read.
  virtual void ReadMountPoints() { ReadMountPointsBase(); }
  virtual bool IsDiskOnline(const DiskImpl& disk) const { return IsDiskOnlineByDisk(disk); }
  // Records the flag and answers success; the real systems also ask the
  // disk itself.
  virtual Common::Error SetDiskOnline(DiskImpl& disk, bool online) { return RecordDiskOnline(disk, online); }

  bool IsBootableMediaEnvironment() const noexcept { return bootableMedia_; }
  void SetBootableMediaEnvironment(bool value) noexcept { bootableMedia_ = value; }
  bool IsDiskOnlineByHandle(const ObjectHandle& disk) const;
  bool IsDiskOnlineByDisk(const DiskImpl& disk) const;
  // Only a Windows system keeps the flag; the answer is always success.
  Common::Error RecordDiskOnline(const DiskImpl& disk, bool online);
  const OperatingSystemInfo::DisksOnline& GetDisksOnline() const noexcept { return disksOnline_; }
  void ReadMountPointsBase() {}
  const WiseObject<MountPointStorage>& GetMountPointStorage() const noexcept { return mountPointStorage_; }
  // An empty storage is a storage without mount points.
  void SetMountPointStorage(const WiseObject<MountPointStorage>& storage);
  // Whether the portion lies beyond the system's view: a volume of a
  // dynamic-disk group has mount points only in the system whose primary
  // group it is; a system without a primary group sees none of them.
  bool IsOutsidePrimaryGroup(const PortionImpl& portion) const;
  // Records the set in the storage only, unless the portion is outside.
  void StoreMountPoints(const PortionImpl& portion, const std::set<MountPoint>& points);

  // The dynamic-disk group the system takes as its primary one; 0 for none.
  InternalID GetPrimaryDynamicGroupId() const noexcept { return primaryGroup_; }
  // Records the group. The running system of a virtual computer marks it
  // as needing a restart when another group was recorded. The registry
  // layer writes a Windows installation's own records as well.
  virtual Common::Error SetPrimaryDynamicGroup(const PortionGroupImpl& group);
  // Records no group.
  virtual Common::Error ClearPrimaryDynamicGroup();
  // The recorded group as its computer holds it; empty when none is
  // recorded or it has gone.
  WiseObject<PortionGroupImpl> GetPortionGroup() const;
  // An offline Windows installation on the real stage switches its
  // dynamic-disk boot driver on or off in its own records; that writer
  // comes with the registry layer. Every other system, and every system of
  // a virtual stage, does nothing.
  virtual void EnableDynamicBoot() {}
  virtual void DisableDynamicBoot() {}
  // The hand-over of SetMountPoints for the running system; a system that
  // is not running does nothing.
  virtual void SetMountPointsOnline(PortionImpl& portion, const std::set<MountPoint>& points);

 private:
  static WiseObject<MountPointStorage> CloneStorage(const WiseObject<MountPointStorage>& storage) {
    return WiseObject<MountPointStorage>(storage ? storage->Clone() : new MountPointStorage::Null());
  }
  void SetMediaCapabilities() {
    WinRegistry::VersionInformation version = description_.GetVersion();
    version.Capabilities = WinRegistry::kAllCapabilities;
    description_.SetVersion(version);
  }

  ComputerImpl* computer_;
  OperatingSystemDescription description_;
  bool bootableMedia_ = false;
  OperatingSystemInfo::DisksOnline disksOnline_;
  WiseObject<MountPointStorage> mountPointStorage_;
  InternalID primaryGroup_;
};

class OSManager {
 public:
  virtual ~OSManager() = default;
  virtual std::list<WiseObject<OperatingSystem>> GetOperatingSystems() const = 0;
  virtual WiseObject<OperatingSystem> GetActiveOperatingSystem() const = 0;
  // A handle of no system of this manager: 0x101C0F.
  virtual WiseObject<OperatingSystem> GetOperatingSystem(const ObjectHandle& handle) const = 0;
  // The portion whose file system holds `directory`, as the engine's mount
  // wrappers tell it; no directory: 0x100404; one that cannot tell:
  // 0x101C09. A directory that names no portion gives the empty handle.
  virtual ObjectHandle GetPortionOfDirectory(file_object* directory) const = 0;
};

// Keeps the systems of one computer, and their identities while the
// portions under them are replaced: a system whose portion went is parked
// under that portion's id until a replacement map names the new portion.
// The designated system is the active one.
class OSManagerImpl : public OSManager {
 public:
  using SystemMap = std::map<InternalID, WeakObject<OperatingSystemImpl>>;
  // Replaced portion's handle -> the handle of the portion that replaced it.
  using ReplacementMap = std::map<ObjectHandle, ObjectHandle>;
  using SystemList = std::list<WiseObject<OperatingSystemImpl>>;

  OSManagerImpl() = default;
  explicit OSManagerImpl(ComputerImpl* computer) : computer_(computer) {}
  // Copies of the source's systems for `computer`; the designated one is
  // the copy of the source's designated system.
  OSManagerImpl(const OSManagerImpl& source, ComputerImpl* computer);
  OSManagerImpl& operator=(const OSManagerImpl&) = delete;
  ~OSManagerImpl() override;

  // Follows a change of the model. The bare and virtual managers only
  // apply the replacements; they never read the disks.
  virtual void Update(uint32_t mode, const ReplacementMap& replacements) { Refresh(replacements); }
  // Update, and the computer's stage told of a model change when the
  // systems, or what their identifiers are made of, came out different.
  void UpdateNoted(uint32_t mode, const ReplacementMap& replacements);
  // The copy for a virtual computer, already updated once.
  virtual std::unique_ptr<OSManagerImpl> CreateVirtual(ComputerImpl* computer) const;

  // Id not present: 0x101C0F; an empty entry: 0x10047F.
  WiseObject<OperatingSystemImpl> GetOperatingSystemImpl(InternalID id) const;
  WiseObject<OperatingSystem> GetActiveOperatingSystem() const override { return GetDesignatedOperatingSystem(); }
  WiseObject<OperatingSystem> GetOperatingSystem(const ObjectHandle& handle) const override;
  ObjectHandle GetPortionOfDirectory(file_object* directory) const override;
  WiseObject<OperatingSystemImpl> GetActiveOperatingSystemImpl() const { return GetDesignatedOperatingSystem(); }
  // The system the computer runs: the active one when it is of the online
  // kind; empty otherwise.
  WiseObject<OperatingSystemActiveOs> GetOnlineOperatingSystem() const;
  // The same system through its shared face, for callers that only ask it.
  WiseObject<OperatingSystemImpl> GetOnlineOperatingSystemImpl() const;
  // `system` takes over the identity of the active system it replaces.
  void SetActiveOperatingSystem(const WiseObject<OperatingSystemImpl>& system);
  // Hands every current active system the manager's weak reference.
  void SetMountPointManager(const WiseObject<MountPointManager>& manager);
  // Systems whose boot or system portion is the portion of the handle;
  // systems whose portion has gone are skipped.
  SystemMap GetOperatingSystemsBootingFrom(const ObjectHandle& portion) const;
  SystemMap GetOperatingSystemsOnPortion(const ObjectHandle& portion) const;
  // Systems on any portion of the device, group or portion of the handle,
  // on the owning computer; the computer gone throws 0x100C01.
  SystemMap GetOperatingSystemsOnObject(const ObjectHandle& object) const;

  void Refresh(const ReplacementMap& replacements);
  void DropVanished();
  void RebindPending(const ReplacementMap& replacements);
  void RemapBootPartitions(const ReplacementMap& replacements);
  void ParkAll();
  void RetainOnly(const SystemMap& kept);
  void Park(const WiseObject<OperatingSystemImpl>& system);
  // The parked systems by the system-partition id they were parked under.
  std::map<InternalID, SystemList> GetPending() const;
  void ClearPending();
  // Replaces the current systems wholesale; `active` is one of them.
  void ReplaceOperatingSystems(std::map<InternalID, WiseObject<OperatingSystemImpl>> systems,
                               const WiseObject<OperatingSystemImpl>& active);

  std::list<WiseObject<OperatingSystem>> GetOperatingSystems() const override;
  // Looks for the computer's systems again; the kinds that detect systems
  // answer it, the bare manager keeps what it was given.
  virtual void DetectOperatingSystems(ProgressObserver* progress) {}
  SystemMap GetOperatingSystemImpls() const;
  SystemMap GetOperatingSystemsById() const { return GetOperatingSystemImpls(); }
  WiseObject<OperatingSystemImpl> GetDesignatedOperatingSystem() const;

  void AddOperatingSystem(const WiseObject<OperatingSystemImpl>& system);
  // Empty designates none.
  void SetDesignatedOperatingSystem(const WiseObject<OperatingSystemImpl>& system);

 protected:
  ComputerImpl* GetComputer() const noexcept { return computer_; }

 private:
  std::map<InternalID, WiseObject<OperatingSystemImpl>> CopySystems() const;
  SystemMap SystemsWhosePortionIs(const ObjectHandle& portion, bool boot) const;

  // Held only while the tables are read or written, never while a system
  // or the computer is asked.
  mutable std::mutex mutex_;
  ComputerImpl* computer_ = nullptr;
  WeakObject<MountPointManager> mountPoints_;
  std::map<InternalID, WiseObject<OperatingSystemImpl>> systems_;
  std::map<InternalID, SystemList> pending_;
  WiseObject<OperatingSystemImpl> designated_;
};

// The manager of a computer on the real stage: it re-reads the
// installations from the disks and keeps a host system for the one the
// computer runs.
class OSManagerImplReal : public OSManagerImpl {
 public:
  struct HostDescription {
    std::u16string name;
    uint32_t kind = 0;
  };

  OSManagerImplReal(ComputerImpl* computer, uint32_t activeFlag, const HostDescription& host);

  // Mode 0 applies the replacements; 1 re-reads the installations; 2
  // re-reads and then forgets the parked systems; others do nothing.
  void Update(uint32_t mode, const ReplacementMap& replacements) override;
  // The computer's refresh: a re-read that keeps the parked systems.
  void DetectOperatingSystems(ProgressObserver* progress) override { Update(1, ReplacementMap()); }
  WiseObject<OperatingSystemImpl> CreateHostOperatingSystem() const;

 private:
  void Reread(const ReplacementMap& replacements);

  uint32_t activeFlag_;
  HostDescription host_;
};

// The manager of a virtual computer: it follows the model's changes only.
class OSManagerImplVirtual : public OSManagerImpl {
 public:
  OSManagerImplVirtual(ComputerImpl* computer, const SystemList& systems,
                       const WiseObject<OperatingSystemImpl>& active);
};

}  // namespace Fdisk
