#include <atomic>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/os_kinds.h"
#include "engine/model/os_manager.h"

namespace Fdisk {
namespace {

std::atomic<Detail::MountPointReaderMaker> g_readerMaker{nullptr};

}  // namespace

std::unique_ptr<MountPointReader> MakeMountPointReader(OperatingSystemImpl& system) {
  if (!IsWindowsOsKind(system.GetKind())) return nullptr;
  // The Windows reader comes with the registry layer.
  const Detail::MountPointReaderMaker maker = g_readerMaker.load(std::memory_order_acquire);
  return maker != nullptr ? maker(system) : nullptr;
}

namespace Detail {
void SetMountPointReaderMaker(MountPointReaderMaker maker) noexcept {
  g_readerMaker.store(maker, std::memory_order_release);
}
}  // namespace Detail

void OperatingSystemImpl::SetMountPointStorage(const WiseObject<MountPointStorage>& storage) {
  mountPointStorage_ = storage ? storage : WiseObject<MountPointStorage>(new MountPointStorage::Null());
}

std::set<MountPoint> OperatingSystemImpl::GetMountPoints(const PortionImpl&) const { return std::set<MountPoint>(); }

std::set<MountPoint> OperatingSystemImpl::GetUsedMountPoints() const {
  std::set<MountPoint> used;
  if (computer_ == nullptr) return used;
  for (const auto& entry : computer_->GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    const std::set<MountPoint> points = GetMountPoints(*portion);
    used.insert(points.begin(), points.end());
  }
  return used;
}

std::set<MountPoint> OperatingSystemImpl::GetFreeLetters() const {
  std::set<char> taken;
  for (const MountPoint& point : GetUsedMountPoints()) {
    const char letter = point.GetLetter();
    if (letter != 0) taken.insert(letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter);
  }
  std::set<MountPoint> free;
  for (char letter = 'C'; letter <= 'Z'; ++letter)
    if (taken.count(letter) == 0) free.insert(MountPoint(letter));
  return free;
}

void OperatingSystemImpl::SetMountPoints(PortionImpl&, const std::set<MountPoint>&) {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace Fdisk
