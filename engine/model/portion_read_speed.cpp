// How fast a portion's sectors read, measured through the probe and kept in
// the portion.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/model/portion_lock.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/operations/read_speed_probe.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace {

// A device beneath the portion, measured in its place; one that cannot be
// measured either has no figure.
uint64_t DeviceReadSpeed(const DeviceImpl& device) {
  try {
    const WiseObject<SimpleDisk> disk = device.GetSimpleDisk(IOAccessMode::ID::Unlocked);
    return disk ? MeasureReadSpeed(*disk) : 0;
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace

uint64_t PortionImpl::GetReadSpeed(bool remeasure) {
  {
    Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
    if (!remeasure && impl_->readSpeed != 0) return impl_->readSpeed;
  }
  const WiseObject<SimpleDisk> disk = GetSimpleDisk().Lock();
  if (!disk)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, Common::Msg(SectorIo::Messages::kDiskNotFound));
  const auto* restricted = dynamic_cast<const SimpleDiskRestricted*>(disk.get());
  if (restricted == nullptr || restricted->GetRestrictionKind() != SimpleDiskRestricted::kOffline) {
    uint64_t speed = 0;
    try {
      speed = MeasureReadSpeed(*disk);
    } catch (const Error&) {
      // The devices beneath may still read where the portion's own view
      // does not; the slowest of them is the figure.
      speed = 0;
      for (const WiseObject<DeviceImpl>& device : EnumerateDevices()) {
        const WiseObject<DeviceImpl> found = computer_->FindDevice(device->GetHandle()).Lock();
        if (!found) continue;
        const uint64_t figure = DeviceReadSpeed(*found);
        if (figure != 0 && (speed == 0 || figure < speed)) speed = figure;
      }
    }
    Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
    impl_->readSpeed = speed;
  }
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  return impl_->readSpeed;
}

}  // namespace Fdisk
