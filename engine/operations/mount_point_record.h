#pragma once
// The mount points each operating system of a computer gives one portion,
// kept while the portion is changed or replaced, so that the portion that
// stands for it afterwards gets them back.
#include <map>
#include <set>

#include "component/mount_point.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;

namespace Operations {

class MountPointRecord {
 public:
  // What every system of the computer gives the portion now; systems that
  // give it none are not recorded.
  void Collect(const ComputerImpl& computer, const PortionImpl& portion);
  // Gives `target` the recorded points in each system that had some. A
  // system that already gives it exactly those is not asked again; one the
  // manager no longer holds throws 0x101C0F.
  void Restore(const ComputerImpl& computer, PortionImpl& target) const;
  bool Empty() const noexcept { return points_.empty(); }

 private:
  std::map<InternalID, std::set<MountPoint>> points_;
};

}  // namespace Operations
}  // namespace Fdisk
