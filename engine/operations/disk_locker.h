#pragma once
// The platform locks around real changes: a disk locker takes the device
// lock of each disk device of a set, in ascending id, and a group locker
// an exclusive pass of each portion group of a set. Beside them the scopes
// that tie a disk locker to a store or an operation, and the apply step a
// disk device runs after its layout changed.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/locker.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"

namespace Fdisk {

class ComputerImpl;
class DeviceImpl;
class PortionImpl;

namespace Operations {

// Deleting a locker never unlocks by itself.
class DiskLocker {
 public:
  class Guard;
  class Holder;

  virtual ~DiskLocker() = default;
  // Locks in order; on the first refusal everything locked so far is
  // unlocked again and the refusal is answered.
  virtual Common::Error Lock() = 0;
  // Unlocks in order; the first failure is answered at once.
  virtual Common::Error Unlock() = 0;

  // The disk devices of the ids, each once, in ascending id.
  static std::unique_ptr<DiskLocker> Create(ComputerImpl& computer, const std::list<uint32_t>& ids);
  // The device itself (a RAID device is not expanded); gone: 0x101C07.
  static std::unique_ptr<DiskLocker> Create(ComputerImpl& computer, const WeakObject<DeviceImpl>& device);
  // The devices a scheme driver's disk map is keyed by.
  template <class Value>
  static std::unique_ptr<DiskLocker> Create(ComputerImpl& computer, const std::map<uint32_t, Value>& disks) {
    std::list<uint32_t> ids;
    for (const auto& entry : disks) ids.push_back(entry.first);
    return CreateShared(computer, ids);
  }
  // The devices of the group that holds the portion; gone: 0x101C09.
  static std::unique_ptr<DiskLocker> Create(ComputerImpl& computer, const WeakObject<PortionImpl>& portion);

 private:
  // Create from ids under the computer's shared lock.
  static std::unique_ptr<DiskLocker> CreateShared(ComputerImpl& computer, const std::list<uint32_t>& ids);
};

// The ids of the devices under the extents that the computer holds, for a
// locker over the disks a portion's ranges lie on.
std::list<uint32_t> HeldExtentDisks(const ComputerImpl& computer, const std::set<Platform::DiskRange>& extents);

class DiskLockerImpl : public DiskLocker {
 public:
  // The computer's devices of the handles; one the computer does not hold
  // throws 0x101C01, one that has gone 0x100C0C.
  static std::unique_ptr<DiskLocker> Create(ComputerImpl& computer, const std::set<ObjectHandle>& devices);

  Common::Error Lock() override;
  Common::Error Unlock() override;

 private:
  explicit DiskLockerImpl(std::vector<WiseObject<DeviceImpl>> devices) : devices_(std::move(devices)) {}

  std::vector<WiseObject<DeviceImpl>> devices_;
};

// Locks at construction (a refusal is thrown) and unlocks at the end of the
// scope, where a failure only writes a debug line.
class DiskLocker::Guard {
 public:
  explicit Guard(DiskLocker& locker);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  DiskLocker& locker_;
};

// Owns a locker for the length of a real change and disposes of it.
class DiskLocker::Holder {
 public:
  // Takes the source's locker and locks it; a refusal deletes the locker
  // and is thrown. An empty source gives an empty holder.
  explicit Holder(std::unique_ptr<DiskLocker> source);
  Holder(Holder&& source);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // False when empty or when the unlock failed (the locker is kept then).
  bool Unlock();

 private:
  std::unique_ptr<DiskLocker> locker_;
};

class GroupLocker {
 public:
  virtual ~GroupLocker() = default;
  virtual Common::Error Lock() = 0;
  virtual Common::Error Unlock() = 0;
};

// Exclusive passes of the groups of one computer of one stage.
class GroupLockerImpl : public GroupLocker {
 public:
  GroupLockerImpl(uint32_t stage, uint32_t computer, const std::list<ObjectHandle>& groups)
      : stage_(stage), computer_(computer), groups_(groups) {}
  ~GroupLockerImpl() override;

  // A stage, computer or group that cannot be found throws before any pass
  // is taken; a group gone since answers 0x101C08, a busy one 0x101801
  // after every pass taken is dropped.
  Common::Error Lock() override;
  // Drops the passes; never fails.
  Common::Error Unlock() override;

  const std::list<ObjectHandle>& GetGroups() const noexcept { return groups_; }

 private:
  uint32_t stage_;
  uint32_t computer_;
  std::list<ObjectHandle> groups_;
  std::list<Locker::PassPtr> passes_;
};

// One step of a disk device's locking strategy; other kinds of device
// succeed without doing anything.
class DevicesVisitor {
 public:
  enum class Mode : uint32_t { Lock = 0, Unlock = 1, ApplyChanges = 2 };
  static Common::Error Visit(DeviceImpl& device, Mode mode);
};

// The apply step of one device: a failure is traced as a warning and marks
// the computer as needing a restart, and the step still succeeds.
Common::Error ApplyDeviceChange(DeviceImpl& device);
// The same for the devices of the ids, in order; an id the computer does
// not hold answers 0x101C07.
Common::Error ApplyDeviceChangesById(const ComputerImpl& computer, const std::list<InternalID>& ids);
// The same by handle, under the computer's shared lock.
Common::Error ApplyDeviceChangesByDeviceHandle(const ComputerImpl& computer, const std::list<ObjectHandle>& devices);
Common::Error ApplyDeviceChangesByDeviceHandle(const ComputerImpl& computer, const ObjectHandle& device);

}  // namespace Operations
}  // namespace Fdisk
