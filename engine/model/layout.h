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
#include "engine/core/base/object_bases.h"
#include "engine/core/persistent_id_object.h"
#include "engine/core/object_visitor.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/portion.h"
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

namespace Detail {

// What the four implementations share: identity, properties and the
// computer they belong to (not owned).
template <class Interface>
class LayoutObjectImpl : public virtual Interface, public PersistentIDObjectImpl, public PropertyObjectImpl {
 public:
  explicit LayoutObjectImpl(ComputerImpl* computer) : PersistentIDObjectImpl(StageOf(computer)), computer_(computer) {}
  // The copy for `computer`: same id, same handle, a copy of the properties.
  LayoutObjectImpl(const LayoutObjectImpl& source, ComputerImpl* computer)
      : PersistentIDObjectImpl(source.GetHandle(), StageOf(computer)),
        PropertyObjectImpl(source),
        computer_(computer) {
    SetId(source.GetId());
  }

  ComputerImpl* GetComputer() const noexcept { return computer_; }

 private:
  ComputerImpl* computer_;
};

}  // namespace Detail

}  // namespace Fdisk

// The groups', the devices' and the disk's implementations need the bases
// above.
#include "engine/model/portion_group.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
