#include "engine/operations/mount_point_record.h"

#include <utility>

#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Operations {

void MountPointRecord::Collect(const ComputerImpl& computer, const PortionImpl& portion) {
  for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
    if (!system) continue;
    std::set<MountPoint> points = system->GetMountPoints(portion);
    if (!points.empty()) points_[entry.first] = std::move(points);
  }
}

void MountPointRecord::Restore(const ComputerImpl& computer, PortionImpl& target) const {
  const OSManagerImpl::SystemMap systems = computer.GetOSManagerImpl().GetOperatingSystemImpls();
  for (const auto& entry : points_) {
    // A system that lay on the moved portion went with it; it is found
    // again on the copy, its letters from its own registry.
    const auto found = systems.find(entry.first);
    if (found == systems.end()) continue;
    const WiseObject<OperatingSystemImpl> system = found->second.Lock();
    if (!system) continue;
    // A portion changed in place still has them; asking again could only
    // fail on a system that cannot write them.
    if (system->GetMountPoints(target) == entry.second) continue;
    system->SetMountPoints(target, entry.second);
  }
}

}  // namespace Operations
}  // namespace Fdisk
