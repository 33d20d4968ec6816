#pragma once
// What a system knows of one of its computer's portions, for a holder of
// nothing else: the portion's sector device, its platform volume, the
// letter and mount points the system gives it, its handle and its access
// lock. Only weak references are kept, so the handler keeps nothing alive;
// the volume and the mount points are those of the last Refresh.
#include <cstdint>
#include <set>
#include <string>

#include "common/error.h"
#include "component/mount_point.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/portion.h"

namespace Fdisk {

class OperatingSystemImpl;
class SimpleDisk;
class Volume;

class VolHandler {
 public:
  virtual ~VolHandler() = default;
  // Empty when the portion or its device is gone.
  virtual WiseObject<SimpleDisk> GetDisk() const = 0;
  // 0 without a volume.
  virtual uint32_t GetVolumeHandle() const = 0;
  // The volume's device name; empty without a volume, or when the volume
  // tells none (no volume of this platform does).
  virtual std::u16string GetVolumeParam() const = 0;
  // The first drive letter among the mount points; 0 when none is one.
  virtual char GetLetter() const = 0;
  virtual std::set<MountPoint> GetMountPoints() const = 0;
  // The portion gone: 0x100C01.
  virtual ObjectHandle GetPortionHandle() const = 0;
  // Takes the portion's write lock, waiting for it; the portion gone:
  // 0x100C08 answered, nothing held.
  virtual Common::Error Lock() = 0;
  virtual Common::Error Unlock() = 0;
  struct Reserved {
    uint32_t words[3] = {0, 0, 0};
  };
  virtual Reserved GetReserved() const = 0;
  virtual void Refresh() = 0;

 protected:
  VolHandler() = default;
  VolHandler(const VolHandler&) = delete;
  VolHandler& operator=(const VolHandler&) = delete;
};

class VolHandlerImpl : public VolHandler {
 public:
  VolHandlerImpl(const WeakObject<PortionImpl>& portion, const WeakObject<OperatingSystemImpl>& system);

  WiseObject<SimpleDisk> GetDisk() const override;
  uint32_t GetVolumeHandle() const override;
  std::u16string GetVolumeParam() const override;
  char GetLetter() const override;
  std::set<MountPoint> GetMountPoints() const override { return mountPoints_; }
  ObjectHandle GetPortionHandle() const override;
  Common::Error Lock() override;
  Common::Error Unlock() override;
  Reserved GetReserved() const override { return Reserved(); }
  void Refresh() override;

 private:
  WeakObject<PortionImpl> portion_;
  WeakObject<Volume> volume_;
  WeakObject<OperatingSystemImpl> system_;
  std::set<MountPoint> mountPoints_;
  WiseObject<PortionImpl::ScopedLockGuard> guard_;
};

}  // namespace Fdisk
