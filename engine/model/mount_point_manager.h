#pragma once
// A computer's registry of the mount points its volumes hold, so that no two
// volumes take the same one.
#include <cstdint>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/error.h"

namespace Fdisk {

namespace MountPointCodes {
constexpr uint32_t kInUse = 0x10302A;
constexpr uint32_t kInUseMessage = 3185;  // "The specified mount point is already in use."
}  // namespace MountPointCodes

class MountPointManager {
 public:
  MountPointManager() = default;
  MountPointManager(const MountPointManager&) = delete;
  MountPointManager& operator=(const MountPointManager&) = delete;

  // Records the mount point as in use; one already recorded is refused.
  void Allocate(const MountPoint& point) {
    if (!inUse_.insert(point).second)
      Error::Throw(COMMON_LINE_TAG, MountPointCodes::kInUse, Common::Msg(MountPointCodes::kInUseMessage));
  }
  // Giving back one that is not recorded is a fault of the caller.
  void Release(const MountPoint& point) {
    if (inUse_.erase(point) == 0)
      Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  }
  bool IsAllocated(const MountPoint& point) const { return inUse_.count(point) != 0; }
  // A manager of its own holding the same points, for a virtual copy.
  MountPointManager* Clone() const {
    MountPointManager* copy = new MountPointManager();
    copy->inUse_ = inUse_;
    return copy;
  }

 private:
  std::set<MountPoint> inUse_;
};

}  // namespace Fdisk
