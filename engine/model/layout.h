#pragma once
// The objects of a computer's layout model as the engine core sees them:
// devices, disks, portions and portion groups. Each carries its id, its
// handle and its property bag; a copy made for a virtual computer keeps the
// id and the handle of its source, so one handle names the object on every
// stage.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/error.h"
#include "engine/core/object_bases.h"
#include "engine/core/object_visitor.h"
#include "engine/core/wise_ptr.h"
#include "engine/platform/disk_range.h"

namespace Fdisk {

class ComputerImpl;
class DiskImpl;
class SimpleDisk;
class Device;
class DeviceImpl;
class PortionImpl;
class PortionGroupImpl;
class LocationImpl;

class Disk : public virtual HandledObject, public virtual PropertyObject {
 public:
  ~Disk() override = default;
  // The sector device clients read and write the disk through.
  virtual WeakObject<SimpleDisk> GetSimpleDisk() = 0;
  virtual uint32_t GetLockCount() const = 0;
  virtual Common::Error Lock() = 0;
  virtual Common::Error Unlock() = 0;
  virtual Common::Error Reread() = 0;
  virtual bool IsRemoved() const = 0;
  virtual bool IsOnline() const = 0;
};

class Portion : public virtual Object, public virtual PropertyObject {
 public:
  // Where the portion lies (engine/model/location.h).
  class Location;
  class LocationDeepVisitor;
  class LocationShallowVisitor;

  ~Portion() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
  // The portion stands for unallocated space.
  virtual bool IsFree() const = 0;
};

class PortionGroup : public virtual Object, public virtual PropertyObject {
 public:
  ~PortionGroup() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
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

class PortionImpl : public Detail::LayoutObjectImpl<Portion>, public EnableWiseFromThis<PortionImpl> {
 public:
  explicit PortionImpl(ComputerImpl* computer, bool free = false);
  // The copy owns a clone of the source's location.
  PortionImpl(const PortionImpl& source, ComputerImpl* computer);
  ~PortionImpl() override;

  virtual WiseObject<PortionImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<PortionImpl>(new PortionImpl(*this, computer));
  }

  bool IsFree() const override { return free_; }
  // The sectors the portion occupies; none until it has a scheme location.
  virtual std::set<Platform::DiskRange> GetExtents() const { return {}; }

  // The portion's location; null while it has none.
  const LocationImpl* GetLocation() const noexcept { return location_.get(); }
  LocationImpl* GetLocation() noexcept { return location_.get(); }
  void SetLocation(std::unique_ptr<LocationImpl> location);

  // The first group of the portion's computer whose member map holds the
  // portion; empty when there is none.
  WiseObject<PortionGroupImpl> GetGroup() const;

  // The portion's ghost: the shared part of the portion that outlives a
  // stage switch, made over the portion on first request; and the state
  // that carries it (engine/model/portion_ghost.h).
  class Ghost;
  class GhostState;
  // A new state holding the ghost, made first when the portion has none
  // (the portion's self reference expired: BadWeakPtr 0x100C01; naming
  // another object: 0x10047F).
  WiseObject<GhostState> GetGhostState() const;
  // The portion shares the state's ghost from now on.
  void SetGhostState(const GhostState& state);
  // The ghost as it is, without making one.
  WiseObject<Ghost> PeekGhost() const;

 private:
  bool free_;
  std::unique_ptr<LocationImpl> location_;
  mutable std::mutex ghostMutex_;
  mutable WiseObject<Ghost> ghost_;
};

class PortionGroupImpl : public Detail::LayoutObjectImpl<PortionGroup>,
                         public EnableWiseFromThis<PortionGroupImpl> {
 public:
  // The group's kind (engine/model/group_types.h).
  class TypeImpl;
  using DeviceIdMap = std::map<InternalID, WeakObject<DeviceImpl>>;
  using PortionIdMap = std::map<InternalID, WeakObject<PortionImpl>>;

  explicit PortionGroupImpl(ComputerImpl* computer);
  // Members by id and the group's type, which the group takes over (the
  // caller's pointer is left null).
  PortionGroupImpl(ComputerImpl* computer, const DeviceIdMap& devices, const PortionIdMap& portions,
                   std::unique_ptr<TypeImpl>& type);
  // The copy for `computer` names that computer's objects of the members'
  // ids (an id it lacks gets an empty reference) and owns a clone of the
  // type.
  PortionGroupImpl(const PortionGroupImpl& source, ComputerImpl* computer);
  ~PortionGroupImpl() override;

  virtual WiseObject<PortionGroupImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<PortionGroupImpl>(new PortionGroupImpl(*this, computer));
  }

  // Snapshots of the members: a member that is gone keeps its id with an
  // empty reference.
  DeviceIdMap GetDevices() const;
  PortionIdMap GetPortions() const;
  // A group made without a type throws 0x10047F.
  const TypeImpl& GetTypeImpl() const;

 private:
  DeviceIdMap devices_;
  PortionIdMap portions_;
  std::unique_ptr<TypeImpl> type_;
};

}  // namespace Fdisk

// The devices' and the disk's implementations need the bases above.
#include "engine/model/device.h"
#include "engine/model/disk.h"
