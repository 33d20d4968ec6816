#include "engine/platform/linux_probe_hooks.h"

#include "hostlibs/hallorn/hallorn.h"

namespace Fdisk {
namespace Platform {

namespace {

// The probes reach the device table from the moment the library is loaded.
// Only function addresses are stored: nothing is opened or read here. The
// volume handlers and the host's NDAS list are not there yet, so their
// entries stay empty and those lookups answer "none".
[[maybe_unused]] const bool kProbeHooksInstalled = [] {
  Common::PlatformProbeHooks hooks{nullptr, nullptr, nullptr, nullptr};
  FillLinuxProbeHooks(hooks);
  Common::SetPlatformProbeHooks(hooks);
  return true;
}();

}  // namespace

void FillLinuxProbeHooks(Common::PlatformProbeHooks& hooks) {
  hooks.DiskIndexOfVolume = &DiskIndexOfVolume;
  hooks.DiskIdentity = &DiskIdentity;
}

bool DiskIndexOfVolume(uint32_t major, uint32_t minor, uint32_t& diskIndex) {
  DeviceTable* table = DeviceTable::instance();
  if (table == nullptr) return false;
  for (const auto& volume : table->Volumes())
    if (volume.second.Major == major && volume.second.Minor == minor)
      return table->DiskIndexOf(volume.first, diskIndex);
  return false;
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
