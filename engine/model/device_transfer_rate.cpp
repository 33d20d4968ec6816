// How fast a device reads, measured through the probe and kept in the
// device, for the duration estimates of the layout operations.
#include "engine/core/base/error.h"
#include "engine/model/device.h"
#include "engine/operations/read_speed_probe.h"

namespace Fdisk {

uint64_t DeviceImpl::GetTransferRate(bool remeasure) {
  {
    std::lock_guard<std::mutex> hold(backingMutex_);
    if (!remeasure && transferRateKnown_) return transferRate_;
  }
  uint64_t rate = 0;
  try {
    const WiseObject<SimpleDisk> disk = GetSimpleDisk(IOAccessMode::ID::Unlocked);
    if (disk) rate = MeasureReadSpeed(*disk);
  } catch (const Error&) {
    rate = 0;
  }
  KeepTransferRate(rate);
  return rate;
}

void DeviceImpl::KeepTransferRate(uint64_t rate) {
  std::lock_guard<std::mutex> hold(backingMutex_);
  transferRate_ = rate;
  transferRateKnown_ = true;
}

}  // namespace Fdisk
