#pragma once
// The objects of a computer's layout model as the engine core sees them:
// devices, disks, portions and portion groups. Each carries its id, its
// handle and its property bag; a copy made for a virtual computer keeps the
// id and the handle of its source, so one handle names the object on every
// stage.
#include <cstdint>

#include "common/error.h"
#include "engine/core/object_bases.h"
#include "engine/core/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;

class Device : public virtual HandledObject, public virtual PropertyObject {
 public:
  ~Device() override = default;
  virtual bool IsOnline() const = 0;
};

class Disk : public virtual HandledObject, public virtual PropertyObject {
 public:
  ~Disk() override = default;
};

class Portion : public virtual HandledObject, public virtual PropertyObject {
 public:
  ~Portion() override = default;
  // The portion stands for unallocated space.
  virtual bool IsFree() const = 0;
};

class PortionGroup : public virtual HandledObject, public virtual PropertyObject {
 public:
  ~PortionGroup() override = default;
};

namespace Detail {

// What the four implementations share: identity, properties and the
// computer they belong to (not owned).
template <class Interface>
class LayoutObjectImpl : public virtual Interface, public HandledObjectImpl, public PropertyObjectImpl {
 public:
  explicit LayoutObjectImpl(ComputerImpl* computer) : computer_(computer) {}
  // The copy for `computer`: same id, same handle, a copy of the properties.
  LayoutObjectImpl(const LayoutObjectImpl& source, ComputerImpl* computer)
      : HandledObjectImpl(source.GetHandle()), PropertyObjectImpl(source), computer_(computer) {
    SetId(source.GetId());
  }

  ComputerImpl* GetComputer() const noexcept { return computer_; }

 private:
  ComputerImpl* computer_;
};

}  // namespace Detail

class DeviceImpl : public Detail::LayoutObjectImpl<Device>, public EnableWiseFromThis<DeviceImpl> {
 public:
  explicit DeviceImpl(ComputerImpl* computer) : LayoutObjectImpl(computer) {}
  DeviceImpl(const DeviceImpl& source, ComputerImpl* computer) : LayoutObjectImpl(source, computer) {}

  virtual WiseObject<DeviceImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<DeviceImpl>(new DeviceImpl(*this, computer));
  }

  // False exactly when the "DiskOffline" property is true; a property of
  // another type throws 0x100802.
  bool IsOnline() const override;
  // Gives back the platform handles the device holds.
  virtual Common::Error ReleaseHandles() { return Common::NoError; }
};

class DiskImpl : public Detail::LayoutObjectImpl<Disk>, public EnableWiseFromThis<DiskImpl> {
 public:
  explicit DiskImpl(ComputerImpl* computer) : LayoutObjectImpl(computer) {}
  DiskImpl(const DiskImpl& source, ComputerImpl* computer) : LayoutObjectImpl(source, computer) {}

  virtual WiseObject<DiskImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<DiskImpl>(new DiskImpl(*this, computer));
  }
};

class PortionImpl : public Detail::LayoutObjectImpl<Portion>, public EnableWiseFromThis<PortionImpl> {
 public:
  explicit PortionImpl(ComputerImpl* computer, bool free = false)
      : LayoutObjectImpl(computer), free_(free) {}
  PortionImpl(const PortionImpl& source, ComputerImpl* computer)
      : LayoutObjectImpl(source, computer), free_(source.free_) {}

  virtual WiseObject<PortionImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<PortionImpl>(new PortionImpl(*this, computer));
  }

  bool IsFree() const override { return free_; }

 private:
  bool free_;
};

class PortionGroupImpl : public Detail::LayoutObjectImpl<PortionGroup>,
                         public EnableWiseFromThis<PortionGroupImpl> {
 public:
  explicit PortionGroupImpl(ComputerImpl* computer) : LayoutObjectImpl(computer) {}
  PortionGroupImpl(const PortionGroupImpl& source, ComputerImpl* computer)
      : LayoutObjectImpl(source, computer) {}

  virtual WiseObject<PortionGroupImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<PortionGroupImpl>(new PortionGroupImpl(*this, computer));
  }
};

}  // namespace Fdisk
