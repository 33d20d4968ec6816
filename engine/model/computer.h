#pragma once
// The computers of the engine's model: the local machine, foreign computers
// described to the engine, virtual copies of either on a virtual stage, and
// the computers stored in backup archives. A computer belongs to one stage;
// its layout (disks, devices, portions, groups) and its operating systems
// sit in id-keyed tables, and its partition-scheme director owns the scheme
// drivers that read and change that layout.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/thread.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/persistent_id_object.h"
#include "engine/core/object_refs.h"
#include "engine/core/object_visitor.h"
#include "engine/core/base/observers.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/archive_volume_record.h"
#include "engine/model/disk_information.h"
#include "engine/model/layout.h"
#include "engine/model/os_manager.h"
#include "engine/platform/platform_computer.h"
#include "engine/schemes/ps_director.h"

class BackupImageReader;

namespace Common {
struct DiskRecord;
}  // namespace Common

namespace Fdisk {

class ProgressObserver;
class SimpleDisk;
class StageImpl;
class Volume;
namespace FS {
class Holder;
class IOProvider;
}  // namespace FS
class ComputerIoctlVisitor;
// A request a kind of computer may answer through Ioctl; it calls the
// visitor's operation for its own kind (engine/model/computer_requests.h).
class ComputerIoctlBase {
 public:
  virtual ~ComputerIoctlBase() = default;
  // The bare request visits nothing.
  virtual void Accept(ComputerIoctlVisitor& visitor) {}
};

class Computer : public Observers::Subject<ComputerObserver>,
                 public virtual Object,
                 public virtual PropertyObject {
 public:
  using PortionGroupHandleMap = std::map<ObjectHandle, WeakObject<PortionGroup>>;

  ~Computer() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }

  virtual std::u16string GetName() const = 0;
  // The name the client sees: the kind's own name.
  virtual std::u16string GetComputerName() const { return GetName(); }
  virtual PortionGroupHandleMap EnumeratePortionGroups() const = 0;
  // A computer that keeps no operating systems throws 0x100401.
  virtual OSManager& GetOSManager();
  virtual const OSManager& GetOSManager() const;
};

class ComputerImpl : public virtual Computer,
                     public PersistentIDObjectImpl,
                     public PropertyObjectImpl,
                     public EnableWiseFromThis<ComputerImpl> {
 public:
  using DiskHandleMap = std::map<ObjectHandle, WeakObject<Disk>>;
  using DeviceHandleMap = std::map<ObjectHandle, WeakObject<Device>>;
  using PortionHandleMap = std::map<ObjectHandle, WeakObject<Portion>>;
  using DeviceIdMap = std::map<InternalID, WeakObject<DeviceImpl>>;
  using PortionIdMap = std::map<InternalID, WeakObject<PortionImpl>>;
  using DiskIdMap = std::map<InternalID, WeakObject<DiskImpl>>;
  using PortionGroupIdMap = std::map<InternalID, WeakObject<PortionGroupImpl>>;

  ~ComputerImpl() override;

  // The stage the computer belongs to (not owned).
  StageImpl* GetStage() const noexcept { return stage_; }
  // The computer's self reference; empty until a strong reference holds it.
  WeakObject<ComputerImpl> GetWeakSelf() const { return WeakSelf(); }

  // A virtual copy of the model bound to `target`, with this computer's id
  // and handle; the caller holds it with its self reference set.
  virtual std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const = 0;

  // Re-reads the computer; errors are thrown as Fdisk::Error. The base
  // refreshes under the lock and then gives back the device handles.
  virtual void Refresh(ProgressObserver* progress);
  // Under the computer's lock, held exclusively: PrepareRefresh, then
  // RefreshContents.
  void RefreshLocked(ProgressObserver* progress);
  // Called before every refresh, under the exclusive lock.
  virtual void PrepareRefresh() {}
  // The answers the computer gives about its disks' properties.
  WeakObject<DiskInformationProvider> GetDiskInformationProvider() const;
  // The running system's place; none unless the kind finds it.
  virtual std::optional<OSLocation> GetOnlineOSLocation() const { return std::nullopt; }

  // What follows a change of the devices, in this order: Rescan, the
  // portion update over the first half of the progress, the file-system
  // reset (mode 0) over the second, group collection, the "OnlineOSLocation"
  // property, the operating systems. The caller holds the lock exclusively.
  void RefreshContents(ProgressObserver* progress);
  // Rebuilds the device map from the disks, the drivers' known disks and the
  // md layers; a device that still stands for its source keeps its object.
  virtual void Rescan();
  // Brings the portion map in line with the director's head layer: a listed
  // portion keeps its object and takes its new scheme record.
  virtual void UpdatePortions(ProgressObserver* progress);
  // Its walk; null `changedDisks` makes every kept portion's location anew.
  void UpdatePortionsFrom(PS::DirectorImpl& director, const std::set<uint32_t>* changedDisks,
                          ProgressObserver* progress);
  // The walk after requests on `changedDisks` alone: a table entry of any
  // other disk whose record is the one it holds is passed by untouched.
  void UpdatePortionsOnDisks(PS::DirectorImpl& director, const std::set<uint32_t>& changedDisks,
                             ProgressObserver* progress);
  // Drops what the last update told the reset and the group collection.
  void ForgetUpdate();
  // Rebuilds the group map; a group that is the same group as before takes
  // over the earlier group's handle and id.
  virtual void CollectPortionGroups();
  // Builds again only the groups on `disks`, keeping every other group's
  // object; false, with nothing changed, when that could differ from a
  // collection over every portion.
  bool CollectPortionGroupsOn(const std::set<uint32_t>& disks, const std::vector<InternalID>& remade);
  // Mode 1 also forgets where the file system was; free spaces are skipped.
  virtual void ResetFileSystem(const WiseObject<PortionImpl>& portion, uint32_t mode);
  // Mode 0 right after an update leaves the portions it kept in place on
  // disks no request changed: nothing beneath them moved.
  virtual void ResetFileSystems(ProgressObserver* progress, uint32_t mode);
  // Lets the OS manager detect the systems again; without one, nothing.
  virtual void RefreshOperatingSystems(ProgressObserver* progress);

  // Gives every disk that shares its signature with a disk of lower rank,
  // or that a scheme claims without one, a new signature through its
  // driver, then records "Signature", "NTSerial" and "GptSignature".
  void ReconcileDiskSignatures();
  void StoreSignatureProperties();
  // The first driver, in the director's order, that reports `expected` for
  // `disk` takes `newSignature`; none reporting it is no error.
  Common::Error FixDiskSignature(uint32_t disk, const std::string& expected, const std::string& newSignature);

  // What a model edit answers: its error, the portion it made or changed and
  // the free spaces next to it; an empty handle stands for none.
  struct ChangeResult {
    Common::Error error;
    ObjectHandle portion;
    ObjectHandle freeBefore;
    ObjectHandle freeAfter;
  };
  ChangeResult CollectPortionHandles(const WiseObject<PortionImpl>& portion) const;
  // Writes the drivers' pending changes; a computer that writes nothing
  // answers no error.
  virtual Common::Error StoreChanges() { return Common::Error(); }
  // The edits through the director; each holds the lock exclusively and
  // leaves the model re-collected. A failed creation is answered, never
  // thrown.
  virtual ChangeResult CreatePortion(const NamedVars::VarContainer& parameters);
  // The scheme requests (computer_schemes.cpp). Each holds the lock
  // exclusively, hands the director the bag with handles turned into ids
  // and leaves the model re-collected.
  struct DeleteResult {
    Common::Error error;
    ObjectHandle portion;  // what took the deleted portion's place; empty for none
  };
  // The director's failure is thrown, after the store and the refresh.
  virtual DeleteResult DeletePortion(const NamedVars::VarContainer& parameters);
  // As DeletePortion, but the director's change stays pending for the
  // caller's one StoreChanges with the rest of a layout; the director's
  // failure is thrown.
  virtual DeleteResult DeletePortionPending(const NamedVars::VarContainer& parameters);
  virtual ChangeResult ChangePortion(const NamedVars::VarContainer& parameters);
  struct GroupsResult {
    Common::Error error;
    std::list<ObjectHandle> groups;  // new or changed groups, ascending id
  };
  // The director's failure is answered, with the (normally empty) groups
  // difference; the model is then left as it was.
  virtual GroupsResult CreatePartitionScheme(const NamedVars::VarContainer& parameters);
  virtual GroupsResult RemovePartitionScheme(const NamedVars::VarContainer& parameters);
  // The director's further request; the model is re-collected whatever it
  // answered.
  virtual Common::Error ApplyDirectorRequest(const NamedVars::VarContainer& parameters);
  // The director drops the scheme layers of the devices the bag names; the
  // changes stay pending until StoreChanges, and the model is re-collected
  // whatever the director answered.
  virtual Common::Error ClearGroup(const NamedVars::VarContainer& parameters);
  // Every group's members, by id, to tell which groups a request made or
  // changed. A group gone meanwhile throws 0x101C08.
  struct GroupMembers {
    ObjectHandle group;
    std::map<InternalID, ObjectHandle> devices;
    std::map<InternalID, ObjectHandle> portions;
  };
  using GroupSnapshot = std::map<InternalID, GroupMembers>;
  GroupSnapshot SnapshotPortionGroups() const;
  // The groups of `after` that `before` lacks or whose members differ, in
  // ascending id; a group that went is not named.
  static std::list<ObjectHandle> DiffGroupSnapshots(const GroupSnapshot& before, const GroupSnapshot& after);
  // Formats the portion named by "PortionHandle" under its write access
  // only; the guard goes before the signatures and the change take the
  // computer's lock, so the lock order computer, director, portion holds.
  virtual ChangeResult FormatPortion(const NamedVars::VarContainer& parameters);

  // The platform's volumes, found by the identity of their objects.
  using VolumeSet = std::set<WiseObject<Volume>>;
  // Real and virtual computers bind their volumes here; the base has none.
  virtual void RefreshVolumes() {}

  // The volume services (computer_volumes.cpp). Every system lets go of
  // the portion, then its volume is released under the portion's exclusive
  // guard, unless "NoPlatformLock" (on the volume or in `parameters`) says
  // no platform lock is held. A portion without a volume is no error; an
  // unknown or gone portion is answered.
  Common::Error ReleasePortionVolume(InternalID id, const NamedVars::VarContainer& parameters);
  // Releases the volumes of the service entries (reserved GPT entries, the
  // Apple map entry) on the devices `parameters` names; the first failure
  // is thrown.
  void ReleaseServiceVolumes(const NamedVars::VarContainer& parameters);
  // The driver's retain request for the portion of "PortionHandle", then
  // the store and the re-collection; the driver's or the store's failure is
  // answered.
  virtual Common::Error RetainPortion(const NamedVars::VarContainer& parameters);
  // The platform volume of a non-free portion unless it has a live one,
  // and its "SetMountPoints" through the online system. A creation that
  // fails for any reason but "not supported" is logged, not answered.
  Common::Error CreateVolume(InternalID id, const NamedVars::VarContainer& parameters);
  // CreateVolume for every Microsoft reserved entry on the devices
  // `parameters` names; the first failure is thrown.
  void CreateReservedVolumes(const NamedVars::VarContainer& parameters);
  // The kind's making of a portion's volume (the model's MakeVolume); a
  // kind without volumes answers 0x100C07.
  virtual Common::Error CreatePortionVolume(PortionImpl& portion, const NamedVars::VarContainer& parameters);
  // The kind's release of a volume; a kind without volumes has nothing to
  // release.
  virtual Common::Error ReleaseVolume(const WeakObject<Volume>& volume) { return Common::Error(); }
  // The OS manager's Update with `mode` and no replacements; none, nothing.
  void UpdateOperatingSystems(uint32_t mode);
  // A portion that keeps a live volume keeps it; every other non-free
  // portion takes the first unbound volume that matches it, or none.
  void BindVolumes(const VolumeSet& volumes);
  // The portion's extents on missing devices and the placed extents of its
  // dynamic volume: the ranges a volume match takes besides the extents.
  static std::set<Platform::DiskRange> CollectMatchExtents(const ComputerImpl& computer, const PortionImpl& portion);
  // A holder over a portion's or device's I/O; the base answers none, which
  // the objects take as an empty holder.
  virtual WiseObject<FS::Holder> CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider);

  // Strong references read one at a time from a copy taken now; the copy
  // owns nothing, and an element that has gone fails its read (0x100C01).
  MemberEnumerator<const DeviceImpl> EnumerateDeviceImpls() const;
  MemberEnumerator<DeviceImpl> EnumerateDeviceImpls();
  MemberEnumerator<const PortionImpl> EnumeratePortionImpls() const;
  MemberEnumerator<PortionImpl> EnumeratePortionImpls();
  MemberEnumerator<const PortionGroupImpl> EnumeratePortionGroupImpls() const;
  MemberEnumerator<PortionGroupImpl> EnumeratePortionGroupImpls();

  virtual bool IsRebootRequired() const;
  void SetRebootRequired(bool required);

  // The computer's lock for the length of one call; give the holder back
  // on every path.
  class LockHolder;
  LockHolder* LockShared() const;
  static void UnlockShared(LockHolder* holder);
  LockHolder* LockExclusive() const;
  // Null, at once, when another thread holds the lock in any mode.
  LockHolder* TryLockExclusive() const;
  static void UnlockExclusive(LockHolder* holder);

  // Requests of a kind of computer; the kinds that have none answer (never
  // throw) 0x100401.
  virtual Common::Error Ioctl(ComputerIoctlBase* request);

  // Asks every device's sector device to give back the platform handles it
  // holds; runs outside the lock, and a gone device or a failed release is
  // only traced.
  virtual void ReleaseDeviceHandles();

  DiskHandleMap EnumerateDisks() const;
  DeviceHandleMap EnumerateDevices() const;
  PortionHandleMap EnumeratePortions() const;
  PortionGroupHandleMap EnumeratePortionGroups() const override;
  // Copies of the tables; the lookups below go through them.
  virtual DeviceIdMap GetDevices() const;
  virtual PortionIdMap GetPortions() const;
  virtual DiskIdMap GetDisks() const;
  virtual PortionGroupIdMap GetPortionGroups() const;
  // The table's entries in id order, held strongly: one walk under the lock
  // for a reader of every portion, without a map node per portion. A gone
  // portion is an empty reference. A kind that overrides GetPortions
  // overrides this to agree with it.
  using PortionList = std::vector<std::pair<InternalID, WiseObject<PortionImpl>>>;
  virtual PortionList ListPortions() const;

  // The entry GetPortions() would list under `id`, found without copying
  // the table: `listed` false when it lists no such id, an empty reference
  // for a portion that has gone, and `goneBefore` when it lists a gone
  // portion under a lower id (where a walk by handle stops). The base's
  // table holds live portions only. A kind that overrides GetPortions
  // overrides this to agree with it.
  struct ListedPortion {
    bool listed = false;
    WeakObject<PortionImpl> portion;
    bool goneBefore = false;
  };
  virtual ListedPortion FindListedPortion(InternalID id) const;

  // Lookups by id: an id not in the map answers the empty reference.
  WeakObject<DeviceImpl> FindDeviceById(InternalID id) const;
  WeakObject<PortionImpl> FindPortionById(InternalID id) const;
  WeakObject<PortionGroupImpl> FindPortionGroupById(InternalID id) const;
  WeakObject<DiskImpl> FindDiskById(InternalID id) const;
  // The same lookups for every id of `ids` under one lock, in id order: each
  // entry answers what FindDeviceById / FindPortionById answer for its id.
  DeviceIdMap FindDevicesById(const DeviceIdMap& ids) const;
  PortionIdMap FindPortionsById(const PortionIdMap& ids) const;
  // Lookups by handle, walked in id order: no match answers the empty
  // reference; an entry whose object is gone throws 0x101C01.
  WeakObject<DeviceImpl> FindDevice(const ObjectHandle& handle) const;
  WeakObject<PortionImpl> FindPortion(const ObjectHandle& handle) const;
  WeakObject<PortionGroupImpl> FindPortionGroup(const ObjectHandle& handle) const;
  WeakObject<DiskImpl> FindDisk(const ObjectHandle& handle) const;

  // Entries keyed by the object's id; an object of a present id replaces it.
  void AddDisk(const WiseObject<DiskImpl>& disk);
  void AddDevice(const WiseObject<DeviceImpl>& device);
  void AddPortion(const WiseObject<PortionImpl>& portion);
  void AddPortionGroup(const WiseObject<PortionGroupImpl>& group);
  void ClearLayout();

  OSManager& GetOSManager() override { return GetOSManagerImpl(); }
  const OSManager& GetOSManager() const override { return GetOSManagerImpl(); }
  // 0x10047F when the computer has no manager.
  OSManagerImpl& GetOSManagerImpl();
  const OSManagerImpl& GetOSManagerImpl() const;
  void SetOSManager(std::unique_ptr<OSManagerImpl> manager);

  PS::Director& GetDirector() noexcept {
    BindDriversOnceHeld();
    return *director_;
  }
  const PS::Director& GetDirector() const noexcept {
    BindDriversOnceHeld();
    return *director_;
  }

  // Tells every observer OnChanged with this computer's handle.
  void NotifyChanged();

 protected:
  explicit ComputerImpl(StageImpl* stage);
  // The virtual copy: same id, handle and properties; a copy of every
  // layout object, system and driver, bound to the copy.
  ComputerImpl(const ComputerImpl& source, StageImpl* target);
  // The same for a kind that sets a director of its own at once: the copy
  // starts with an empty director, not a copy of the source's drivers that
  // would be thrown away.
  struct OwnDirectorFollows {};
  ComputerImpl(const ComputerImpl& source, StageImpl* target, OwnDirectorFollows);
  // The kinds that own a director of their own (real and virtual computers).
  void SetDirector(std::unique_ptr<PS::Director> director) {
    director_ = std::move(director);
    driversAwaitHolder_.store(true, std::memory_order_release);
  }

 private:
  ComputerImpl(const ComputerImpl& source, StageImpl* target, std::unique_ptr<PS::Director> director);
  // Answers from the computer's GetDisks.
  class MyDiskInformationProvider final : public DiskInformationProvider {
   public:
    explicit MyDiskInformationProvider(const ComputerImpl& owner) noexcept : owner_(owner) {}
    NamedVars::VarContainer GetDiskInformation(InternalID disk) const override;

   private:
    const ComputerImpl& owner_;
  };

  ComputerImpl& operator=(const ComputerImpl&) = delete;

  // A scheme request of the director over the converted bag, and what
  // follows it.
  using SchemeRequest = Common::Error (PS::DirectorImpl::*)(NamedVars::VarContainer&);
  GroupsResult RunSchemeRequest(const GroupSnapshot& before, NamedVars::VarContainer& converted,
                                SchemeRequest request);
  // The deletion of the listed portion the bag names, stored or left
  // pending.
  DeleteResult DeleteListedPortion(const NamedVars::VarContainer& parameters, bool store);

  // A director set before any reference held the computer has its drivers
  // bound to nothing (a copy's are cloned in its constructor): the first
  // use once a reference holds the computer binds them to it.
  void BindDriversOnceHeld() const noexcept;

  StageImpl* stage_;
  mutable std::atomic<bool> driversAwaitHolder_{false};
  mutable std::mutex bindMutex_;
  // Set and read outside the tables' lock, from any thread.
  std::atomic<bool> rebootRequired_;
  std::unique_ptr<PS::Director> director_;
  std::unique_ptr<OSManagerImpl> osManager_;
  // The computer's lock over its tables: shared for reads, exclusive for
  // changes; a holder may take it again in either mode.
  mutable Common::SharedMutex lock_;
  std::map<InternalID, WiseObject<DiskImpl>> disks_;
  std::map<InternalID, WiseObject<DeviceImpl>> devices_;
  std::map<InternalID, WiseObject<PortionImpl>> portions_;
  // The portions the last update kept in place on disks no request
  // changed, sorted: the reset that follows leaves their file systems.
  std::vector<InternalID> unmovedPortions_;
  // Set by an update that passed untouched disks by: the disks whose groups
  // may have changed and the portions it made or placed anew. The next
  // group collection takes them.
  std::unique_ptr<std::set<uint32_t>> regroupDisks_;
  std::vector<InternalID> remadePortions_;
  std::map<InternalID, WiseObject<PortionGroupImpl>> groups_;
  // Dropped before the tables: it answers from them.
  WiseObject<MyDiskInformationProvider> diskInformationProvider_;
};

// The lookups through a weak reference to the computer: a computer that is
// gone throws 0x101C05.
WeakObject<DeviceImpl> FindDeviceById(const WeakObject<ComputerImpl>& computer, InternalID id);
WeakObject<PortionImpl> FindPortionById(const WeakObject<ComputerImpl>& computer, InternalID id);
WeakObject<PortionGroupImpl> FindPortionGroupById(const WeakObject<ComputerImpl>& computer, InternalID id);
WeakObject<DiskImpl> FindDiskById(const WeakObject<ComputerImpl>& computer, InternalID id);
WeakObject<DeviceImpl> FindDevice(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle);
WeakObject<PortionImpl> FindPortion(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle);
WeakObject<PortionGroupImpl> FindPortionGroup(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle);
WeakObject<DiskImpl> FindDisk(const WeakObject<ComputerImpl>& computer, const ObjectHandle& handle);

// The first portion of the computer, in id order, that is not free space and
// whose file system answers `idText`; empty when there is none. An empty
// text names no file system, so it matches nothing.
WiseObject<PortionImpl> FindPortionByFileSystemId(const ComputerImpl& computer, const std::string& idText);
// Whether a portion of the computer carries the file system of `portion`
// (the portion itself counts when it belongs to the computer); false for a
// file system without an identifier.
bool HasPortionWithFileSystemIdOf(const ComputerImpl& computer, const PortionImpl& portion);

// The computer's partition-scheme director.
inline PS::Director& GetDirector(ComputerImpl& computer) { return computer.GetDirector(); }

// A computer stored in a backup archive: the records from its header up to
// the next one. Its name is the text of its GUID.
class ComputerArchiveImpl : public ComputerImpl {
 public:
  ComputerArchiveImpl(StageImpl* stage, BackupImageReader* reader, const std::vector<uint32_t>& records);
  // The virtual copy, without a reader.
  ComputerArchiveImpl(const ComputerArchiveImpl& source, StageImpl* target);

  std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const override;
  // Makes a disk of each disk description whose stored sectors the reader
  // gives, once, and reads the model over them as a real computer's is
  // read; a virtual copy keeps the model it was copied with. The archive's
  // open calls it, so a view lists the archive's disks and partitions.
  void Refresh(ProgressObserver* progress) override;
  std::u16string GetName() const override;
  // An archive's layout is read only: these answer 0x100401.
  DeleteResult DeletePortion(const NamedVars::VarContainer& parameters) override;
  DeleteResult DeletePortionPending(const NamedVars::VarContainer& parameters) override;
  GroupsResult CreatePartitionScheme(const NamedVars::VarContainer& parameters) override;
  GroupsResult RemovePartitionScheme(const NamedVars::VarContainer& parameters) override;
  Common::Error ApplyDirectorRequest(const NamedVars::VarContainer& parameters) override;
  Common::Error ClearGroup(const NamedVars::VarContainer& parameters) override;
  WiseObject<FS::Holder> CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) override;
  // The text of the GUID, 8-bit.
  const std::string& GetGuidText() const noexcept { return guidText_; }
  const std::vector<uint32_t>& GetRecords() const noexcept { return records_; }
  // Not owned; null in a virtual copy.
  BackupImageReader* GetReader() const noexcept { return reader_; }
  // The disk description the model's disk or device of `id` was read from
  // (a virtual copy answers as its source); false when none.
  bool FindDiskRecord(InternalID id, uint32_t& record) const;
  // The volume record the portion's partition was backed up in, and the
  // sectors its restore writes: the record a refresh matched to a
  // partition the drivers found, or the one a portion was built from
  // alone (a virtual copy answers as its source); false when none.
  bool FindVolumeRecord(const PortionImpl& portion, uint32_t& record, uint64_t& sectors) const;
  // What the reader filled for volume record `record` at the last refresh
  // (a virtual copy answers as its source); null when it read none.
  const ArchiveVolumeRecord* GetVolumeInformation(uint32_t record) const;

  // The base's devices with the fake disks' devices, but for the base's own
  // device rebuild, which knows only the real disks.
  DeviceIdMap GetDevices() const override;
  void Rescan() override;
  // The base's update, then the unlinked volume records matched to the
  // drivers' partitions, inside the contents refresh: the file-system pass,
  // the groups and the systems that follow see each matched partition with
  // its record's volume and file system. A partition that matches no more
  // loses both; a virtual copy keeps what it was copied with.
  void UpdatePortions(ProgressObserver* progress) override;
  // The disks the archive describes without sectors to read (a group
  // record, a description the reader gives no data for or marks fake):
  // reached through their devices, never through GetDisks.
  DiskIdMap GetFakeDisks() const;
  // The archive record a disk, a fake disk or a portion came from: a
  // portion built from its volume record alone, or one whose partition a
  // volume record holds. None throws 0x101C03.
  uint32_t GetArchiveIndex(InternalID id) const;
  // A volume record that follows a fake disk: its portion, if its scheme
  // has one, is built from the record alone on that disk.
  bool IsLinkedRecord(uint32_t record) const;
  // The group parameters a linked volume record follows; null for none.
  std::shared_ptr<const std::vector<uint8_t>> GetGroupParameters(uint32_t record) const;

 private:
  // A fake disk of record `index` over `source` (may be null) with its
  // device; its id.
  InternalID MakeFakeDisk(uint32_t index, SimpleDisk* source, const Common::DiskRecord* record);
  // The portion of a linked volume record on fake disk `disk`, in the
  // portion map; none for a scheme without a location of its own (LDM, MD).
  void BuildLinkedPortion(uint32_t record, InternalID disk);
  // A linked portion's file system: what its record says, read no further.
  void SetLinkedFileSystem(PortionImpl& portion) const;
  // The record's volume, made once over the reader's data; none without.
  WeakObject<Volume> ArchiveVolumeOf(uint32_t record);
  // What a record is tried on: a drivers' partition, or a head-layer entry
  // that no partition stands for (a missing member, a live md array).
  struct MatchTarget {
    WiseObject<PortionImpl> portion;
    const PS::Portion* absent = nullptr;
  };
  // The head layer's entries in the order records are tried on them, and
  // the records each takes; a record index once more given two partitions
  // throws 0x101C09.
  std::vector<MatchTarget> MatchOrder(const PS::PortionMap& head) const;
  void MatchVolumeRecords();
  // The file system a matched partition shows: its record's, completed
  // from the stored sectors where the record gives only kind and size.
  resizer::PartitionInformation RecordedFileSystem(PortionImpl& portion, const resizer::PartitionInformation& recorded);

  BackupImageReader* reader_;  // not owned; null in a copy
  std::vector<uint32_t> records_;
  // The platform disks the model's disks stand for, by record index.
  std::map<uint32_t, WiseObject<Platform::Disk>> platformDisks_;
  // Volume records by disk description and first sector: record, sectors.
  std::map<std::pair<uint32_t, uint64_t>, std::pair<uint32_t, uint64_t>> volumeRecords_;
  std::map<uint32_t, ArchiveVolumeRecord> volumeInformation_;
  // The archived volumes by record, each bound to the portion of its
  // partition; a virtual copy holds copies of its source's.
  std::map<uint32_t, WiseObject<Volume>> archiveVolumes_;
  VolumeSet copiedVolumes_;
  // Made once, as the real disks are; a copy shares the disks and copies
  // the devices.
  std::map<InternalID, WiseObject<Platform::Disk>> fakePlatformDisks_;
  std::map<InternalID, WiseObject<DiskImpl>> fakeDisks_;
  std::map<InternalID, WiseObject<DeviceImpl>> fakeDevices_;
  // Fake disks and linked portions by id: their records.
  std::map<InternalID, uint32_t> recordIndexes_;
  std::set<uint32_t> linkedRecords_;
  std::map<uint32_t, std::shared_ptr<const std::vector<uint8_t>>> groupParameters_;
  std::map<uint32_t, InternalID> fakeByRecord_;
  // The portions built from linked volume records, by record.
  std::map<uint32_t, InternalID> linkedByRecord_;
  // The unlinked volume records of the last walk, each with the disk
  // description it follows (an invalid id: none).
  std::vector<std::pair<uint32_t, InternalID>> unlinkedRecords_;
  // The drivers' partition each unlinked record's volume is bound to.
  std::map<uint32_t, InternalID> matchedByRecord_;
  // Set under the exclusive lock while the base rebuilds the devices.
  bool hideFakeDevices_ = false;
  std::string guidText_;
  std::u16string label_;
};

}  // namespace Fdisk

// The concrete computers, here for the users of this header.
#ifndef FDISK_COMPUTER_KINDS_DEFERRED
#include "engine/model/computer_real.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/computer_local.h"
#include "engine/model/computer_foreign.h"
#endif
