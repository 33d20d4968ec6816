#pragma once
// The kinds of device: a physical disk, a RAID device assembled from an md
// array's members, an absent member of a dynamic group, and a disk stored in
// an archive. Callers tell them apart by visiting.
//
// Only the face the engine core reads is declared here; the layout model
// builds the kinds' data and their sector I/O.
#include <cstdint>
#include <memory>
#include <string>

#include "common/guid.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/layout.h"
#include "engine/model/location.h"

namespace Fdisk {

class DiskDeviceImpl;
class RaidDeviceImpl;
class MissingDeviceImpl;
class ArchiveFakeDeviceImpl;

// One visit pair per kind, and a fourth pair that no kind calls; every visit
// does nothing by default.
class DeviceImpl::IntVisitor {
 public:
  virtual ~IntVisitor() = default;
  virtual void Visit(DiskDeviceImpl&) {}
  virtual void Visit(const DiskDeviceImpl&) {}
  virtual void Visit(RaidDeviceImpl&) {}
  virtual void Visit(const RaidDeviceImpl&) {}
  virtual void Visit(MissingDeviceImpl&) {}
  virtual void Visit(const MissingDeviceImpl&) {}
  virtual void VisitUnused() {}
  virtual void VisitUnused() const {}
  virtual void Visit(ArchiveFakeDeviceImpl&) {}
  virtual void Visit(const ArchiveFakeDeviceImpl&) {}
};

// The disk's I/O question put to the host's handler (may be null: then the
// answer is 0) with the disk's BIOS number.
std::unique_ptr<DiskImpl::CallbacksBundle> CreateDiskCallbacksBundle(Callback::DeviceIOError* handler,
                                                                     int biosNumber);

namespace Detail {

// A kind of device: `Interface` is the face clients visit it as.
template <class Kind, class Interface>
class DeviceKind : public virtual Interface, public DeviceImpl {
 public:
  using DeviceImpl::DeviceImpl;
  using DeviceImpl::Accept;
  void Accept(Device::Visitor& visitor) override { visitor.Visit(static_cast<Interface&>(*this)); }
  void Accept(Device::Visitor& visitor) const override { visitor.Visit(static_cast<const Interface&>(*this)); }
  void Accept(IntVisitor& visitor) override { visitor.Visit(static_cast<Kind&>(*this)); }
  void Accept(IntVisitor& visitor) const override { visitor.Visit(static_cast<const Kind&>(*this)); }
};

}  // namespace Detail

class DiskDeviceImpl : public Detail::DeviceKind<DiskDeviceImpl, DiskDevice> {
 public:
  using DeviceKind::DeviceKind;
  // The copy for a virtual computer: its explicit lock, unlock and re-read
  // do nothing, its locked sector devices still take the real disk's lock,
  // and its own view is read-only, so nothing done on a virtual stage
  // writes the real disk.
  DiskDeviceImpl(const DiskDeviceImpl& source, ComputerImpl* computer);
  // The device of `disk`, whose id it takes: the disk's lock guards its
  // writes and the host's lock and I/O handlers of `callbacks` (which must
  // outlive the device) are asked when the disk cannot be locked or a
  // transfer fails. A gone disk throws 0x101C06; a "BIOS_NUMBER" that is not
  // an int throws 0x100802.
  DiskDeviceImpl(ComputerImpl* computer, const WeakObject<DiskImpl>& disk, CallbacksBundle& callbacks);
  // The same with the master's handlers, which reach the handlers the
  // asking thread has registered with the master. No master, or one without
  // handlers, throws 0x10047F.
  DiskDeviceImpl(ComputerImpl* computer, const WeakObject<DiskImpl>& disk);
  ~DiskDeviceImpl() override;

  // The disk the device was made over; none throws 0x10047F.
  WiseObject<DiskImpl> GetDisk() const;
  WiseObject<DeviceImpl> CopyFor(ComputerImpl* computer) const override;
  // The disk's answer; without a disk throws 0x10047F.
  bool HasPlatformMark() const override;
  // The disk's answer; a device bound only through AttachDisk reads its own
  // "DiskOffline" property.
  bool IsOnline() const override;
  // The disk's answer; without a disk throws 0x10047F.
  bool IsSinglePartitionMedium() const override;
  // The disk's own properties; without a disk throws 0x10047F.
  const NamedVars::VarContainer& GetDiskProperties() const override { return GetDisk()->GetProperties(); }
  NamedVars::VarContainer& GetDiskProperties() override { return GetDisk()->GetProperties(); }

  // The id of the disk the device stands for, which scheme locations name;
  // a disk device carries its disk's id.
  InternalID GetDiskId() const { return GetId(); }

  // Binds the device to its disk's lock and sector device. The handler
  // (may be null) is asked when the disk cannot be locked.
  void AttachDisk(const WeakObject<LockableDisk>& disk, const WeakObject<SimpleDisk>& sectors,
                  Callback::DeviceLockError* lockHandler, int biosNumber);

  // The device's own view of its disk's sectors.
  WeakObject<SimpleDisk> GetOwnSimpleDisk() const override;
  // The own view whatever the backing.
  WeakObject<SimpleDisk> GetDirectSimpleDisk() const override;
  // Mode 0: read-only, no lock. Mode 1: holds the device lock for as long as
  // the answered device lives. Other modes: empty. Without a disk attached
  // throws BadWeakPtr 0x100C01.
  WiseObject<SimpleDisk> GetSimpleDisk(IOAccessMode::ID mode) const override;

  // The strategy's error; without a disk attached 0x10047F is thrown.
  Common::Error LockDevice();
  Common::Error UnlockDevice();
  // Never fails: a failed re-read is traced and marks the computer as
  // needing a restart.
  Common::Error RereadDevice();

 private:
  void BindDisk(const WeakObject<DiskImpl>& disk, CallbacksBundle* callbacks);
  static WiseObject<SimpleDiskRestricted> MakeOwnView(const WeakObject<SimpleDisk>& sectors, uint32_t kind);
  const WiseObject<DeviceLockingStrategy>& Strategy() const;

  WiseObject<DiskImpl> diskImpl_;
  WiseObject<LockableDisk> diskLink_;
  WeakObject<LockableDisk> disk_;
  WeakObject<SimpleDisk> sectors_;
  Callback::DeviceLockError* lockHandler_ = nullptr;
  int biosNumber_ = 0;
  bool virtualCopy_ = false;
  WiseObject<DeviceLockingStrategy> lockStrategy_;
  WiseObject<DeviceLockingStrategy> ioLockTarget_;
  WiseObject<SimpleDiskRestricted> ownView_;
};

class RaidDeviceImpl : public Detail::DeviceKind<RaidDeviceImpl, RaidDevice> {
 public:
  using DeviceKind::DeviceKind;
  // The device of the array `location` describes; a location without a
  // complex view throws 0x101C09.
  RaidDeviceImpl(ComputerImpl* computer, std::unique_ptr<LocationImpl> location, uint32_t portionId);
  // The copy owns a clone of the source's location.
  RaidDeviceImpl(const RaidDeviceImpl& source, ComputerImpl* computer);
  WiseObject<DeviceImpl> CopyFor(ComputerImpl* computer) const override;
  // The complex view of the array's location; the device keeps it.
  const ComplexLocation* GetComplexLocation() const override { return complexLocation_; }
  // The number of the scheme portion the device was built on.
  uint32_t GetPortionId() const noexcept { return schemePortionNumber_; }
  uint32_t GetSchemePortionNumber() const noexcept { return schemePortionNumber_; }
  void SetSchemePortionNumber(uint32_t number) noexcept { schemePortionNumber_ = number; }

 private:
  std::unique_ptr<LocationImpl> location_;
  const ComplexLocation* complexLocation_ = nullptr;
  uint32_t schemePortionNumber_ = 0;
};

class MissingDeviceImpl : public Detail::DeviceKind<MissingDeviceImpl, MissingDevice> {
 public:
  using DeviceKind::DeviceKind;
  MissingDeviceImpl(ComputerImpl* computer, uint32_t schemeType, uint32_t portionNumber,
                    const Common::Guid& memberGuid);
  MissingDeviceImpl(const MissingDeviceImpl& source, ComputerImpl* computer);
  WiseObject<DeviceImpl> CopyFor(ComputerImpl* computer) const override;
  // The scheme bit of the driver that reports the member.
  uint32_t GetSchemeType() const override { return schemeType_; }
  virtual Common::Guid GetMemberGuid() const { return memberGuid_; }
  uint32_t GetPortionNumber() const noexcept { return schemePortionNumber_; }
  // The number of the scheme portion the device was built on.
  uint32_t GetSchemePortionNumber() const noexcept { return schemePortionNumber_; }
  void SetSchemePortionNumber(uint32_t number) noexcept { schemePortionNumber_ = number; }

 private:
  uint32_t schemeType_ = 0;
  uint32_t schemePortionNumber_ = 0;
  Common::Guid memberGuid_;
};

class ArchiveFakeDeviceImpl : public Detail::DeviceKind<ArchiveFakeDeviceImpl, DiskDevice> {
 public:
  using DeviceKind::DeviceKind;
  // The device does not keep `disk` alive: once it has gone, the answers
  // that need it fail.
  ArchiveFakeDeviceImpl(ComputerImpl* computer, const WeakObject<DiskImpl>& disk, const std::string& archiveId,
                        uint32_t archiveIndex);
  // The copy reads the same sectors as the source.
  ArchiveFakeDeviceImpl(const ArchiveFakeDeviceImpl& source, ComputerImpl* computer);
  WiseObject<DeviceImpl> CopyFor(ComputerImpl* computer) const override;
  virtual std::string GetArchiveId() const { return archiveId_; }
  // The disk's index inside its archive.
  virtual uint32_t GetArchiveIndex() const { return archiveIndex_; }
  // The stored disk; gone throws 0x101C06.
  WiseObject<DiskImpl> GetDisk() const;
  // The stored disk's properties; a gone disk throws 0x101C06.
  const NamedVars::VarContainer& GetDiskProperties() const override { return GetDisk()->GetProperties(); }
  NamedVars::VarContainer& GetDiskProperties() override { return GetDisk()->GetProperties(); }
  WeakObject<SimpleDisk> GetOwnSimpleDisk() const override;

 private:
  WeakObject<DiskImpl> disk_;
  WiseObject<SimpleDisk> io_;
  std::string archiveId_;
  uint32_t archiveIndex_ = 0;
};

}  // namespace Fdisk
