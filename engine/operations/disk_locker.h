#pragma once
// The device lock of every disk device a portion lies on, taken and given
// back together: how the exclusive holds of a portion without a lockable
// volume reach its devices.
#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"

namespace Fdisk {

class ComputerImpl;
class DiskDeviceImpl;
class PortionImpl;

namespace PS {
class Portion;
}

namespace Operations {

class DiskLocker {
 public:
  // The disk devices under the portion's extents, each once, in id order.
  // A portion that has gone throws 0x101C09.
  static std::unique_ptr<DiskLocker> Create(ComputerImpl* computer, const WiseObject<PortionImpl>& portion);
  // The same for a scheme portion of the computer's director, which may
  // lie in a layer below the model's portions.
  static std::unique_ptr<DiskLocker> Create(ComputerImpl* computer, const PS::Portion& portion);
  DiskLocker(const DiskLocker&) = delete;
  DiskLocker& operator=(const DiskLocker&) = delete;
  ~DiskLocker();

  // Locks the devices in order; the first failure is answered and the
  // devices locked so far are given back.
  Common::Error Lock();
  // Gives back what Lock took, in reverse order; the first failure is
  // answered, the others still unlocked.
  Common::Error Unlock();

 private:
  explicit DiskLocker(std::vector<WeakObject<DiskDeviceImpl>> devices);
  static std::unique_ptr<DiskLocker> OverDisks(ComputerImpl* computer, const std::set<Platform::DiskRange>& extents);

  std::vector<WeakObject<DiskDeviceImpl>> devices_;
  size_t locked_ = 0;
};

}  // namespace Operations
}  // namespace Fdisk
