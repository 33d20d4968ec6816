#pragma once
// The device-table services of the process-level probes: which disk holds a
// volume, a disk's identity text, and the host's connected NDAS devices.
#include "common/probes.h"

namespace Fdisk {
namespace Platform {

// Fills the device-table entries of the hooks; the others are left as they
// are, for their own layers to fill. Loading the library installs them.
void FillLinuxProbeHooks(Common::PlatformProbeHooks& hooks);

// The index of the whole disk that holds the volume (a partition) with these
// numbers; a whole disk is no volume.
bool DiskIndexOfVolume(uint32_t major, uint32_t minor, uint32_t& diskIndex);
// Kind 1: the disk's device node path.
bool DiskIdentity(uint32_t diskIndex, uint32_t kind, std::string& text);
// The host services' connected NDAS devices, the connection parameter as
// each one's name.
bool ConnectedNdasDevices(std::vector<Common::NdasDeviceInfo>& devices);

}  // namespace Platform
}  // namespace Fdisk
