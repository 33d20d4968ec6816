#pragma once
// Space and sub-disk records: one Space per volume or free space of a view
// group, one SubDisk per extent the space occupies on a device.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "component/packets/disk_layout.h"

namespace Zoapi {
class DiskSpace;
class DeviceSpace;
}  // namespace Zoapi

namespace DiskManagementEx {

// Makes the record, hands it to `out`, then fills it; `groupId` is the ID
// of the group record being loaded.
void LoadSpace(const boost::shared_ptr<Computer>& computer, const boost::shared_ptr<const Zoapi::DiskSpace>& space,
               Guid groupId, boost::shared_ptr<Space>& out);
// Replaces the record's sub-disks.
void LoadSubDisks(const boost::shared_ptr<Computer>& computer, const boost::shared_ptr<const Zoapi::DiskSpace>& space,
                  const boost::shared_ptr<Space>& record);
void LoadSubDisk(const boost::shared_ptr<const Zoapi::DeviceSpace>& piece, boost::shared_ptr<SubDisk>& out);
// Names the space from its size (free space) or its label and the drive
// letter the online system gives it.
void LoadDisplayName(const boost::shared_ptr<Computer>& computer, const boost::shared_ptr<Space>& record);
// The name of a volume space no drive letter names: its label and one
// blank, whatever the label holds.
std::u16string LabelDisplayName(const std::u16string& label);

}  // namespace DiskManagementEx
