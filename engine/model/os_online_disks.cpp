// Which disks an operating system sees online, as its own records keep it.
#include "engine/core/base/handle_registry.h"
#include "engine/model/disk.h"
#include "engine/model/os_kinds.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

bool OperatingSystemImpl::IsDiskOnlineByHandle(const ObjectHandle& disk) const {
  if (IsBootableMediaEnvironment()) return true;
  InternalID id;
  try {
    id = Registry::ToInternalID(disk);
  } catch (const Error&) {
    // A handle of no object has the null id, under which nothing is kept.
    return true;
  }
  const auto recorded = disksOnline_.find(id);
  return recorded == disksOnline_.end() ? true : recorded->second;
}

bool OperatingSystemImpl::IsDiskOnlineByDisk(const DiskImpl& disk) const { return IsDiskOnline(disk.GetHandle()); }

Common::Error OperatingSystemImpl::RecordDiskOnline(const DiskImpl& disk, bool online) {
  if (IsWindowsOsKind(GetKind())) disksOnline_[disk.GetId()] = online;
  return Common::Error();
}

}  // namespace Fdisk
