/*
 * Forwards each observer call synchronously, arguments unchanged, to one of two targets, and gives
 * a fixed answer when that target is null.
 */
#include "engine/operations/data-moving/observer_splitter.h"

namespace Fdisk {
namespace Operations {

bool ObserverSplitter::OnDeviceLockError(const Callback::DeviceLockErrorInfo& info) {
  // The null test comes first, so false means either no target or a target that answered false;
  // the caller cannot tell which.
  return callbacks_ != nullptr && callbacks_->OnDeviceLockError(info);
}

void ObserverSplitter::OnProgress(uint64_t done, uint64_t total) {
  // Nothing is scaled here: 50 of 100 is passed on as 50 of 100.
  if (progress_ != nullptr) progress_->OnProgress(done, total);
}

uint32_t ObserverSplitter::OnEvent(uint32_t event, const NamedVars::VarContainer& data,
                                   NamedVars::VarContainer& reply) {
  // With no progress target the result is 0 and `reply` keeps what the caller put in it.
  return progress_ != nullptr ? progress_->OnEvent(event, data, reply) : 0;
}

bool ObserverSplitter::OnVolumeLockError(const Callback::VolumeLockErrorInfo& info) {
  return callbacks_ != nullptr && callbacks_->OnVolumeLockError(info);
}

bool ObserverSplitter::OnDeviceIOError(const Callback::DeviceIOErrorInfo& info) {
  return callbacks_ != nullptr && callbacks_->OnDeviceIOError(info);
}

}  // namespace Operations
}  // namespace Fdisk
