#pragma once
// Devices: the things that carry a partition scheme (a physical disk, a
// RAID device, an absent group member, a disk stored in an archive), with
// their sector I/O and locking: the access modes a sector device is asked
// for, the lock strategies of a disk device, the questions put to the host
// when a device cannot be locked or a transfer fails, and the process-wide
// "ignore lock failures" answer. The kinds are in
// engine/model/device_kinds.h.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "common/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/master.h"
#include "engine/core/object_visitor.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"
#include "engine/model/layout.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

namespace IOAccessMode {
// 0: sector access without the device lock; 1: under the device lock. Any
// other value yields no sector device.
enum class ID : uint32_t { Unlocked = 0, Locked = 1 };
}  // namespace IOAccessMode

namespace Callback {

// The lock question: the disk's lock error, the disk's BIOS number and the
// answer, preset to 0 (0 fail, 1 pass the error on, 2 pass it on and stop
// asking, anything else try again).
struct DeviceLockErrorInfo {
  const Common::Error* error;
  const int* biosNumber;
  int* answer;
};

// The I/O question; the answer's meaning is the disk's.
struct DeviceIOErrorInfo {
  const Common::Error* error;
  const int* biosNumber;
  uint64_t sector;
  DiskOp op;
  uint32_t* answer;
};

}  // namespace Callback

class DiskDevice;
class RaidDevice;
class MissingDevice;
class ComplexLocation;

class Device : public virtual Object, public virtual PropertyObject {
 public:
  // Tells the client-facing kinds apart.
  class Visitor;

  // Where the device's sectors come from instead of its own sector device:
  // another device, of a computer of the same stage. Applies only with both
  // flags set.
  struct Backing {
    bool enabled = false;
    bool valid = false;
    ObjectHandle computer;
    ObjectHandle device;
  };

  ~Device() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
  // Mode 0: read-only without the device lock; mode 1: full access under
  // it; any other mode: empty.
  virtual WiseObject<SimpleDisk> GetSimpleDisk(IOAccessMode::ID mode) const = 0;
  virtual bool HasPlatformMark() const = 0;
  // The scheme kinds on the device, the outermost first.
  virtual std::list<uint32_t> GetSchemeTypes() const = 0;
  // Each kind calls its own visit; a device of no kind visits nothing.
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(Visitor& visitor) const = 0;
  virtual void SetBacking(const Backing& backing) = 0;
  virtual Backing GetBacking() const = 0;
  virtual bool IsOnline() const = 0;
};

// A physical disk, or a disk stored in an archive.
class DiskDevice : public virtual Device {
 public:
  ~DiskDevice() override = default;
  // The disk's own property container.
  virtual const NamedVars::VarContainer& GetDiskProperties() const = 0;
  virtual NamedVars::VarContainer& GetDiskProperties() = 0;
};

// A device assembled from the members of an md array.
class RaidDevice : public virtual Device {
 public:
  ~RaidDevice() override = default;
  // The complex view of the array's location; the device keeps it.
  virtual const ComplexLocation* GetComplexLocation() const = 0;
};

// A member that a group's metadata names but that is absent.
class MissingDevice : public virtual Device {
 public:
  ~MissingDevice() override = default;
  // The scheme bit of the driver that reports the member.
  virtual uint32_t GetSchemeType() const = 0;
};

// One visit pair per client-facing kind; every visit does nothing by
// default. An archive device is visited as a disk device.
class Device::Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(DiskDevice&) {}
  virtual void Visit(const DiskDevice&) {}
  virtual void Visit(RaidDevice&) {}
  virtual void Visit(const RaidDevice&) {}
  virtual void Visit(MissingDevice&) {}
  virtual void Visit(const MissingDevice&) {}
};

class DeviceImpl : public Detail::LayoutObjectImpl<Device>, public EnableWiseFromThis<DeviceImpl> {
 public:
  // Visitor over the device kinds (engine/model/device_kinds.h).
  class IntVisitor;
  using PortionGroupIdMap = std::map<InternalID, WeakObject<PortionGroupImpl>>;

  using Backing = Device::Backing;

  explicit DeviceImpl(ComputerImpl* computer);
  // The copy carries no backing and gets a sector device of its own.
  DeviceImpl(const DeviceImpl& source, ComputerImpl* computer);
  ~DeviceImpl() override;

  virtual WiseObject<DeviceImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<DeviceImpl>(new DeviceImpl(*this, computer));
  }

  // False exactly when the "DiskOffline" property is true; a property of
  // another type throws 0x100802.
  bool IsOnline() const override;
  // Only a disk device can carry the platform's mark, through its disk.
  bool HasPlatformMark() const override { return false; }
  // Media that take one partition only are disks; no other kind is one.
  virtual bool IsSinglePartitionMedium() const { return false; }
  // The scheme kinds the computer's schemes find on the device; a device
  // without a computer throws 0x10047F.
  std::list<uint32_t> GetSchemeTypes() const override;
  // Gives back the platform handles the device holds.
  virtual Common::Error ReleaseHandles() { return Common::NoError; }

  // Each kind calls its own visit; a device of no kind visits nothing.
  using Device::Accept;
  void Accept(Device::Visitor&) override {}
  void Accept(Device::Visitor&) const override {}
  virtual void Accept(IntVisitor&) {}
  virtual void Accept(IntVisitor&) const {}
  // The computer's groups whose device set holds this device, by id.
  PortionGroupIdMap EnumeratePortionGroups() const;
  // The computer's portions with at least one extent on this device, by id.
  std::map<InternalID, WeakObject<PortionImpl>> EnumeratePortions() const;

  void SetBacking(const Backing& backing) override;
  Backing GetBacking() const override;
  // The own sector device, or the backing device's raw one (backings
  // chain). A backing computer that is not on the stage throws 0x101C05, a
  // backing device that is not on it or gone 0x101C07, backings that lead
  // round in a circle 0x10047F.
  WeakObject<SimpleDisk> GetRawSimpleDisk() const;
  // The device's own sector device: for any kind but a disk device one
  // without sectors, on which every transfer succeeds and moves nothing.
  virtual WeakObject<SimpleDisk> GetOwnSimpleDisk() const;
  // The raw sector device; a disk device answers its own, ignoring backing.
  virtual WeakObject<SimpleDisk> GetDirectSimpleDisk() const { return GetRawSimpleDisk(); }
  // A view of the raw sector device: mode 0 read-only, mode 1 full access,
  // any other mode none (MakeModeView below). An expired raw device
  // throws BadWeakPtr 0x100C01.
  WiseObject<SimpleDisk> GetSimpleDisk(IOAccessMode::ID mode) const override;

  // The file-system holder of the whole device; none throws 0x10047F.
  void SetFileSystemHolder(const WiseObject<FS::Holder>& holder);
  WiseObject<FS::Holder> GetFileSystemHolder() const;
  // The file-system layer's way to the whole device: locked (mode 1) for
  // the access modes 1 to 3, read-only otherwise; once the device has gone,
  // an offline view of the sectors it had. The device's self reference
  // expired throws BadWeakPtr 0x100C01, one naming another object 0x10047F.
  WiseObject<FS::IOProvider> CreateIOProvider() const;
  // Bytes per second the device reads at: measured once on its sector
  // device and kept, anew with `remeasure`; 0 when it cannot be measured.
  uint64_t GetTransferRate(bool remeasure);
  // Keeps a figure without measuring; a kept 0 stays unknown.
  void KeepTransferRate(uint64_t rate);

 private:
  class Impl;

  WeakObject<SimpleDisk> GetRawSimpleDisk(uint32_t depth) const;
  WiseObject<FS::Holder> GetFileSystemHolderOrNone() const;

  // Guards the backing record and the file-system holder.
  mutable std::mutex backingMutex_;
  Backing backing_;
  WiseObject<SimpleDisk> io_;
  WiseObject<FS::Holder> fsHolder_;
  uint64_t transferRate_ = 0;  // guarded by backingMutex_
  bool transferRateKnown_ = false;
};

// What a disk device needs of its disk's platform side: the nesting device
// lock and the re-read of its partition table.
class LockableDisk {
 public:
  virtual ~LockableDisk() = default;
  virtual Common::Error Lock() = 0;
  virtual Common::Error Unlock() = 0;
  virtual Common::Error Reread() = 0;
};

// The lock of a disk device. Lock in mode 1 takes (acquire) or gives back
// the device lock and drops its error; the other modes do nothing.
class DeviceLockingStrategy : public Locking::Target<IOAccessMode::ID> {
 public:
  ~DeviceLockingStrategy() override = default;
  // Empty on success; a disk that has gone throws 0x101C06.
  virtual Common::Error LockDevice() = 0;
  virtual Common::Error UnlockDevice() = 0;
  virtual Common::Error RereadDevice() = 0;
};

// Locks `disk`, asking `handler` (may be null: then the answer stays 0)
// when the lock fails.
WiseObject<DeviceLockingStrategy> CreateRegularLockingStrategy(const WeakObject<LockableDisk>& disk,
                                                               Callback::DeviceLockError* handler,
                                                               int biosNumber);
// Does nothing and always succeeds: the explicit lock of a virtual copy.
WiseObject<DeviceLockingStrategy> CreateDummyLockingStrategy();

namespace DeviceLocking {
// Set by the host's answer 2; while set, a failing lock returns at once.
bool IgnoresLockFailures() noexcept;
// The answer holds for one commit only: the commit clears it when it ends,
// failed or not.
void ResetIgnoreLockFailures() noexcept;
}  // namespace DeviceLocking

// The restricted view of `raw` for `mode`: read-only for mode 0, full access
// for mode 1 unless `lockedKind` says otherwise; empty for any other mode.
// An expired `raw` throws BadWeakPtr 0x100C01.
WiseObject<SimpleDiskRestricted> MakeModeView(const WeakObject<SimpleDisk>& raw, IOAccessMode::ID mode,
                                              uint32_t lockedKind = SimpleDiskRestricted::kFullAccess);

// `view` behind a guard on `target` in `mode`: the lock is held exactly as
// long as the returned device (and its copies) lives.
WiseObject<SimpleDisk> MakeGuardedView(const WiseObject<SimpleDiskRestricted>& view,
                                       const WiseObject<Locking::Target<IOAccessMode::ID>>& target,
                                       IOAccessMode::ID mode);

}  // namespace Fdisk
