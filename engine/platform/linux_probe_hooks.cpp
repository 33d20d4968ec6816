#include "engine/platform/linux_probe_hooks.h"

#include "engine/schemes/io_correction_disk.h"
#include "hostlibs/hallorn/hallorn.h"

namespace Fdisk {
namespace Platform {

void FillLinuxProbeHooks(Common::PlatformProbeHooks& hooks) {
  hooks.DiskIndexOfVolume = &DiskIndexOfVolume;
  hooks.DiskIdentity = &DiskIdentity;
}

bool DiskIndexOfVolume(uint32_t major, uint32_t minor, uint32_t& diskIndex) {
  DeviceTable* table = DeviceTable::instance();
  if (table == nullptr) return false;
  DeviceId wanted;
  wanted.Major = major;
  wanted.Minor = minor;
  if (table->IndexByNumber(wanted, DeviceTable::kDisks, diskIndex)) return true;
  uint32_t index = 0;
  DeviceId partition;
  if (!table->IndexByNumber(wanted, DeviceTable::kVolumes, index) ||
      !table->IdByIndex(index, DeviceTable::kVolumes, partition))
    return false;
  wanted.Minor = GetWholeDiskMinor(major, minor);
  if (wanted.Minor != minor && table->IndexByNumber(wanted, DeviceTable::kDisks, diskIndex)) return true;
  // Majors whose minors carry no partition bits: the disk whose node name
  // begins the partition's, the longest such name.
  size_t best = 0;
  for (const auto& disk : table->Disks()) {
    const std::string& name = disk.second.DevName;
    if (disk.second.Major == major && name.size() > best && partition.DevName.compare(0, name.size(), name) == 0) {
      best = name.size();
      diskIndex = disk.first;
    }
  }
  return best != 0;
}

bool DiskIdentity(uint32_t diskIndex, uint32_t kind, std::string& text) {
  DeviceTable* table = DeviceTable::instance();
  DeviceId device;
  if (kind != DeviceTable::kDisks || table == nullptr || !table->IdByIndex(diskIndex, kind, device)) return false;
  text = device.DevName;
  return true;
}

}  // namespace Platform
}  // namespace Fdisk
