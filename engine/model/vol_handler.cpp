/*
 * Answers questions about one portion by locking weak references at each call, so the model may
 * change while a caller holds the handler. CreateVolHandler resolves the handle to a portion, and
 * the constructor then fills the cached volume reference and mount points through Refresh. Letters
 * and mount points are read from that cache, while the disk and the portion handle are asked of
 * the live portion. The access lock is a guard held as a member, lasting until Unlock or the
 * handler's end.
 */
#include "engine/model/vol_handler.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/volume.h"

namespace Fdisk {

namespace {
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneText = 2428;  // "Object 'Partition' no longer exists."

// A reference whose object has gone is kept as an empty one.
template <typename T>
WeakObject<T> Living(const WeakObject<T>& reference) {
  return reference.Lock() ? reference : WeakObject<T>();
}
}  // namespace

// Throws when either object is already gone, because Refresh needs both.
VolHandlerImpl::VolHandlerImpl(const WeakObject<PortionImpl>& portion, const WeakObject<OperatingSystemImpl>& system)
    : portion_(Living(portion)), system_(Living(system)) {
  Refresh();
}

WiseObject<SimpleDisk> VolHandlerImpl::GetDisk() const {
  const WiseObject<PortionImpl> portion = portion_.Lock();
  if (!portion) return WiseObject<SimpleDisk>();
  return portion->GetSimpleDisk().Lock();
}

uint32_t VolHandlerImpl::GetVolumeHandle() const {
  const WiseObject<Volume> volume = volume_.Lock();
  return volume ? volume->GetWord().value : 0;
}

std::u16string VolHandlerImpl::GetVolumeParam() const {
  const WiseObject<Volume> volume = volume_.Lock();
  if (!volume) return std::u16string();
  GetVolParams request(true);
  // A volume that answers nothing leaves the request's texts empty.
  (void)volume->IOCTL(request);
  return request.GetDeviceName();
}

char VolHandlerImpl::GetLetter() const {
  // The set's own order decides which letter comes first, not the order in which letters were
  // assigned.
  for (const MountPoint& point : mountPoints_)
    if (point.IsLetter()) return point.GetLetter();
  return 0;
}

ObjectHandle VolHandlerImpl::GetPortionHandle() const {
  const WiseObject<PortionImpl> portion = portion_.Lock();
  if (!portion) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return portion->GetHandle();
}

Common::Error VolHandlerImpl::Lock() {
  const WiseObject<PortionImpl> portion = portion_.Lock();
  if (!portion) return Common::Error(COMMON_LINE_TAG, kPartitionGone, Common::Msg(kPartitionGoneText));
  // The new lock is taken before the old one goes, so the portion is never
  // left unlocked in between; a refused lock keeps the old one.
  WiseObject<PortionImpl::ScopedLockGuard> guard;
  // A Common::Error becomes the answer; any other exception passes on to the caller, with guard_
  // untouched either way.
  try {
    guard = WiseObject<PortionImpl::ScopedLockGuard>(new PortionImpl::ScopedLockGuard(portion, PortionAccessType::kWrite));
  } catch (const Common::Error& error) {
    return error;
  }
  guard_ = guard;
  return Common::NoError;
}

Common::Error VolHandlerImpl::Unlock() {
  guard_ = WiseObject<PortionImpl::ScopedLockGuard>();
  return Common::NoError;
}

void VolHandlerImpl::Refresh() {
  // With the portion gone, volume_ keeps its old value and GetPortionHandle below throws, so
  // mountPoints_ stays as it was too. With only the system gone, volume_ is already renewed when
  // the throw comes.
  if (const WiseObject<PortionImpl> portion = portion_.Lock()) volume_ = portion->GetVolume();
  const WiseObject<OperatingSystemImpl> system = system_.Lock();
  if (!system) throw Common::Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
  mountPoints_ = system->GetMountPointsOf(GetPortionHandle());
}

}  // namespace Fdisk

namespace Fdisk {

WiseObject<VolHandler> OperatingSystemImpl::CreateVolHandler(const ObjectHandle& handle) {
  const WiseObject<PortionImpl> portion =
      computer_ != nullptr ? computer_->FindPortion(handle).Lock() : WiseObject<PortionImpl>();
  if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  // The handler's weak reference needs a counted one to start from, and it must lead to this very
  // object.
  const WiseObject<OperatingSystemImpl> self = WiseFromThis();
  if (!self) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  if (self.get() != this) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return WiseObject<VolHandler>(
      new VolHandlerImpl(WeakObject<PortionImpl>(portion), WeakObject<OperatingSystemImpl>(self)));
}

}  // namespace Fdisk
