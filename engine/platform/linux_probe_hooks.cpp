#include "engine/platform/linux_probe_hooks.h"

#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/meskiv/meskiv.h"

namespace Fdisk {
namespace Platform {

namespace {

// The probes reach the device table from the moment the library is loaded.
// Only function addresses are stored: nothing is opened or read here. The
// volume handlers are not there yet, so their entry stays empty and that
// lookup answers "none".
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
  hooks.ConnectedNdasDevices = &ConnectedNdasDevices;
}

bool ConnectedNdasDevices(std::vector<Common::NdasDeviceInfo>& devices) {
  std::vector<HostServices::Ndas::Device> connected;
  if (!HostServices::Ndas::ConnectedDevices(connected)) return false;
  devices.clear();
  // The connection parameter is what a device's location carries.
  for (const auto& device : connected) devices.push_back({device.id, device.parameter, device.nodes});
  return true;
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
