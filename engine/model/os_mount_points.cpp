#include <atomic>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "boot/os/os_objects.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/os_kinds.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/platform/volume.h"
#include "engine/schemes/ps_os_restrictions.h"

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

WiseObject<OperatingSystemRestrictions> OperatingSystemImpl::GetRestrictions() const {
  if (!IsWindowsOsKind(GetKind()))
    return WiseObject<OperatingSystemRestrictions>(new NoneOperatingSystemRestrictions());
  return WiseObject<OperatingSystemRestrictions>(new WindowsOperatingSystemRestrictions(MakeOsVersionRecord(GetWindowsVersion())));
}

void OperatingSystemImpl::SetMountPointStorage(const WiseObject<MountPointStorage>& storage) {
  mountPointStorage_ = storage ? storage : WiseObject<MountPointStorage>(new MountPointStorage::Null());
}

bool OperatingSystemImpl::IsOutsidePrimaryGroup(const PortionImpl& portion) const {
  const WiseObject<PortionGroupImpl> group = portion.GetGroup();
  if (!group) return false;
  Detector::GroupImplDetector<LdmGroupImpl> ldm;
  group->GetTypeImpl().Accept(ldm);
  if (ldm.found == nullptr) return false;
  const WiseObject<PortionGroupImpl> primary = GetPortionGroup();
  return !primary || primary->GetId() != group->GetId();
}

std::set<MountPoint> OperatingSystemImpl::GetMountPoints(const PortionImpl& portion) const {
  std::set<MountPoint> points;
  if (mountPointStorage_ && !IsOutsidePrimaryGroup(portion)) (void)mountPointStorage_->GetMountPoints(portion, points);
  return points;
}

void OperatingSystemImpl::RemoveMountPoints(const PortionImpl& portion) {
  if (IsOutsidePrimaryGroup(portion)) return;
  if (mountPointStorage_) mountPointStorage_->Remove(portion);
}

std::set<MountPoint> OperatingSystemImpl::GetMountPointsOf(const ObjectHandle& handle) const {
  const WiseObject<PortionImpl> portion =
      computer_ != nullptr ? computer_->FindPortion(handle).Lock() : WiseObject<PortionImpl>();
  if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return GetMountPoints(*portion);
}

void OperatingSystemImpl::StoreMountPoints(const PortionImpl& portion, const std::set<MountPoint>& points) {
  if (IsOutsidePrimaryGroup(portion)) return;
  if (!mountPointStorage_) mountPointStorage_ = WiseObject<MountPointStorage>(new MountPointStorage::Null());
  mountPointStorage_->SetMountPoints(portion, points);
}

std::set<MountPoint> OperatingSystemImpl::GetUsedMountPoints() const {
  std::set<MountPoint> used;
  if (computer_ == nullptr) return used;
  for (const auto& entry : computer_->GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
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

void OperatingSystemOfflineOs::SetMountPoints(PortionImpl& portion, const std::set<MountPoint>& points) {
  const std::set<MountPoint> before = GetMountPoints(portion);
  const std::unique_ptr<MountPointSetter> setter = CreateMountPointSetter();
  if (!setter) Error::Throw(VolumeNotSupported(COMMON_LINE_TAG));
  for (const MountPoint& point : points)
    if (!setter->IsSupported(point))
      Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  StoreMountPoints(portion, points);
  if (!WritesMountPoints()) return;
  for (const MountPoint& point : before)
    if (points.count(point) == 0) setter->RemoveMountPoint(portion, point);
  for (const MountPoint& point : points)
    if (before.count(point) == 0) setter->AddMountPoint(portion, point);
}

}  // namespace Fdisk

namespace Fdisk {

std::map<MountPoint, WeakObject<PortionImpl>> OperatingSystemImpl::GetMountPointMap() const {
  std::map<MountPoint, WeakObject<PortionImpl>> map;
  if (GetComputer() == nullptr) return map;
  for (const auto& entry : GetComputer()->GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    // Later ids overwrite: the larger id holds a point two portions name.
    for (const MountPoint& point : GetMountPoints(*portion)) map[point] = entry.second;
  }
  return map;
}

}  // namespace Fdisk
