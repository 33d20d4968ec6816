/*
 * Fills a group's holder and works out the answers that depend on other objects: sizes from its
 * devices, and the view through the owning computer, which gives an empty pointer once that
 * computer is gone.
 */
#include "api/model/disk_group.h"

#include <utility>

#include "api/model/computer.h"

namespace Zoapi {

DiskGroup::DiskGroup(Symbol symbol, DiskSpaceList diskSpaces, DeviceList devices,
                     const boost::shared_ptr<PS::GroupParamsBase>& params)
    : holder_(new Holder{symbol, params, std::move(devices), std::move(diskSpaces), {}}) {}

// A RaidDevice reports 0, so disks of 1000 and 500 beside one give 1500.
uint64_t DiskGroup::GetSize() const {
  uint64_t size = 0;
  for (const boost::shared_ptr<Device>& device : holder_->devices) size += device->GetSize();
  return size;
}

boost::shared_ptr<View> DiskGroup::GetView() {
  const boost::shared_ptr<Computer> computer = GetOwner();
  return computer ? computer->GetView() : boost::shared_ptr<View>();
}

boost::shared_ptr<const View> DiskGroup::GetView() const {
  const boost::shared_ptr<const Computer> computer = GetOwner();
  return computer ? computer->GetView() : boost::shared_ptr<const View>();
}

// Compares addresses, not text: the params must carry the kLdm pointer itself.
bool DiskGroup::IsLdm() const { return GetType() == SchemeNames::kLdm; }

uint32_t DiskGroup::GetSectorSize() const {
  const Enumerator<boost::shared_ptr<const Device>> devices = GetDevices();
  if (!devices.IsValid()) return 512;
  return static_cast<uint32_t>(devices.Current()->GetSectorSize());
}

}  // namespace Zoapi
