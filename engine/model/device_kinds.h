#pragma once
// The kinds of device: a physical disk, a RAID device assembled from an md
// array's members, an absent member of a dynamic group, and a disk stored in
// an archive. Callers tell them apart by visiting.
//
// Only the face the engine core reads is declared here; the layout model
// builds the kinds' data and their sector I/O.
#include <cstdint>
#include <string>

#include "common/guid.h"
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

namespace Detail {

template <class Kind>
class DeviceKind : public DeviceImpl {
 public:
  using DeviceImpl::DeviceImpl;
  using DeviceImpl::Accept;
  void Accept(IntVisitor& visitor) override { visitor.Visit(static_cast<Kind&>(*this)); }
  void Accept(IntVisitor& visitor) const override { visitor.Visit(static_cast<const Kind&>(*this)); }
};

}  // namespace Detail

class DiskDeviceImpl : public Detail::DeviceKind<DiskDeviceImpl> {
 public:
  using DeviceKind::DeviceKind;
  // The id of the disk the device stands for, which scheme locations name;
  // a disk device carries its disk's id.
  InternalID GetDiskId() const { return GetId(); }
};

class RaidDeviceImpl : public Detail::DeviceKind<RaidDeviceImpl> {
 public:
  using DeviceKind::DeviceKind;
  // The complex view of the array's location; the device keeps it.
  virtual const ComplexLocation* GetComplexLocation() const = 0;
  // The number of the scheme portion the device was built on.
  uint32_t GetSchemePortionNumber() const noexcept { return schemePortionNumber_; }
  void SetSchemePortionNumber(uint32_t number) noexcept { schemePortionNumber_ = number; }

 private:
  uint32_t schemePortionNumber_ = 0;
};

class MissingDeviceImpl : public Detail::DeviceKind<MissingDeviceImpl> {
 public:
  using DeviceKind::DeviceKind;
  // The scheme bit of the driver that reports the member.
  virtual uint32_t GetSchemeType() const = 0;
  virtual Common::Guid GetMemberGuid() const = 0;
  // The number of the scheme portion the device was built on.
  uint32_t GetSchemePortionNumber() const noexcept { return schemePortionNumber_; }
  void SetSchemePortionNumber(uint32_t number) noexcept { schemePortionNumber_ = number; }

 private:
  uint32_t schemePortionNumber_ = 0;
};

class ArchiveFakeDeviceImpl : public Detail::DeviceKind<ArchiveFakeDeviceImpl> {
 public:
  using DeviceKind::DeviceKind;
  virtual std::string GetArchiveId() const = 0;
  // The disk's index inside its archive.
  virtual uint32_t GetArchiveIndex() const = 0;
};

}  // namespace Fdisk
