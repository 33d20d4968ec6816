#pragma once
// Operating-system records of a view computer, with the mount points each
// system gives the computer's volumes and the online state of its disks.
#include <boost/shared_ptr.hpp>

#include "component/mount_point.h"
#include "component/packets/disk_layout.h"
#include "component/packets/operating_system.h"

namespace Zoapi {
class OperatingSystem;
}  // namespace Zoapi

namespace DiskManagementEx {

// A drive-letter root is a letter, the root "/" a root, any other path a
// folder.
MountPoint ToMountPoint(const Fdisk::MountPoint& point);

// Makes the record, hands it to `out`, then fills it. The computer record
// is not read; the system's own computer supplies volumes and disks.
void LoadOperatingSystem(const boost::shared_ptr<Computer>& computer,
                         const boost::shared_ptr<const Zoapi::OperatingSystem>& system,
                         boost::shared_ptr<OperatingSystem>& out);

}  // namespace DiskManagementEx
