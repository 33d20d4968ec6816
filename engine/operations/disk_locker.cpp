#include "engine/operations/disk_locker.h"

#include <set>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/portion.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace Operations {
namespace {

// Only disk devices carry a device lock.
class DiskDeviceFinder : public DeviceImpl::IntVisitor {
 public:
  void Visit(DiskDeviceImpl& device) override { found = &device; }
  DiskDeviceImpl* found = nullptr;
};

}  // namespace

std::unique_ptr<DiskLocker> DiskLocker::Create(ComputerImpl* computer, const WiseObject<PortionImpl>& portion) {
  if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return OverDisks(computer, portion->GetExtents());
}

std::unique_ptr<DiskLocker> DiskLocker::Create(ComputerImpl* computer, const PS::Portion& portion) {
  return OverDisks(computer, portion.GetLocation().GetExtents());
}

std::unique_ptr<DiskLocker> DiskLocker::OverDisks(ComputerImpl* computer,
                                                  const std::set<Platform::DiskRange>& extents) {
  std::vector<WeakObject<DiskDeviceImpl>> devices;
  if (computer != nullptr) {
    std::set<uint32_t> disks;
    for (const Platform::DiskRange& extent : extents) disks.insert(extent.GetDisk());
    for (uint32_t id : disks) {
      const WiseObject<DeviceImpl> device = computer->FindDeviceById(InternalID(id)).Lock();
      if (!device) continue;
      DiskDeviceFinder finder;
      device->Accept(finder);
      if (finder.found != nullptr) devices.emplace_back(StaticPointerCast<DiskDeviceImpl>(device));
    }
  }
  return std::unique_ptr<DiskLocker>(new DiskLocker(std::move(devices)));
}

DiskLocker::DiskLocker(std::vector<WeakObject<DiskDeviceImpl>> devices) : devices_(std::move(devices)) {}

DiskLocker::~DiskLocker() { Unlock(); }

Common::Error DiskLocker::Lock() {
  for (; locked_ < devices_.size(); ++locked_) {
    const WiseObject<DiskDeviceImpl> device = devices_[locked_].Lock();
    if (!device) continue;
    const Common::Error error = device->LockDevice();
    if (error.Code() != 0) {
      Unlock();
      return error;
    }
  }
  return Common::Error();
}

Common::Error DiskLocker::Unlock() {
  Common::Error first;
  while (locked_ > 0) {
    --locked_;
    const WiseObject<DiskDeviceImpl> device = devices_[locked_].Lock();
    if (!device) continue;
    const Common::Error error = device->UnlockDevice();
    if (error.Code() != 0 && first.Code() == 0) first = error;
  }
  return first;
}

}  // namespace Operations
}  // namespace Fdisk
