#pragma once
// Process-level probes (the maker's boot media, an ESX appliance, the NDAS
// device behind a directory) and restarting or powering off the machine.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

class file_object;

namespace Common {

// Control request "GSYP": the device behind a directory object. Six u32
// fields; the first four bytes are the characters G, S, Y, P in this order.
struct DirectoryDeviceRequest {
  uint32_t code;
  uint32_t device;  // engine volume's device number, 0 for none
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t major;  // host device of a host directory
  uint32_t minor;
};
// The code field's value: the four characters in memory order.
uint32_t DirectoryDeviceRequestCode() noexcept;

// A connected NDAS device as the host-services library lists it.
struct NdasDeviceInfo {
  std::string id;    // the device's identifier
  std::string name;
  std::vector<std::string> nodes;  // device-node names of the device
};

// Services of the device-table library, the engine's volume handlers and the
// host-services library that the probes need. A null entry answers "none".
struct PlatformProbeHooks {
  // Device table: the index of the disk that holds the volume with these
  // device numbers.
  bool (*DiskIndexOfVolume)(uint32_t major, uint32_t minor, uint32_t& diskIndex);
  // Device table: the identity text of a disk (kind 1: the device identity).
  bool (*DiskIdentity)(uint32_t diskIndex, uint32_t kind, std::string& text);
  // Engine: the disk index of the volume handler serving this device number.
  bool (*DiskIndexOfVolumeHandler)(uint32_t device, uint32_t& diskIndex);
  // Host services: the connected NDAS devices; false on error.
  bool (*ConnectedNdasDevices)(std::vector<NdasDeviceInfo>& devices);
};

// Installs the hooks (all null, the start state, undoes it).
void SetPlatformProbeHooks(const PlatformProbeHooks& hooks);

// Probed files resolve under CORVANE_PROBE_ROOT when it names an absolute
// directory other than "/": ProbeRoot gives that directory without a
// trailing slash, or empty; ProbePath prefixes it to an absolute path.
std::string ProbeRoot();
std::string ProbePath(const char* path);

// The probed files are looked for under the directory named by the
// environment variable CORVANE_PROBE_ROOT (an absolute path) when it is set.
bool IsMediaForLinux();
bool IsEsxAppliance();

// False for a null directory, a directory that reports an error (taken out
// of it) or a device that cannot be identified.
bool GetDirectoryDeviceId(file_object* directory, std::string& id);
// On success `device` holds the NDAS device's identifier and name.
bool IsOnNdasDevice(file_object* directory, std::pair<std::string, std::string>& device);

// The power-control program could not be run or reported failure.
constexpr uint32_t kErrPowerControl = 25;

// Run the program named by CORVANE_REBOOT_PROGRAM / CORVANE_POWEROFF_PROGRAM
// (absolute paths; default /sbin/reboot and /sbin/poweroff) without a shell
// and wait for it. On success they return while the machine goes down.
// Only ever on the host's word: the host program when the user allowed it,
// the reboot manager when the host calls it; never on the engine's own.
bool Reboot();
Error PowerOff();
// Reboot's run with its failure as a record, for a caller that says why.
Error TryReboot();

}  // namespace Common
