#pragma once
// Host services used by the platform layer: the snapshot driver's event
// callbacks. Callbacks run on a thread of this library; while the host holds
// them back, events wait and are delivered on release, in order.
#include <stdint.h>

#include <string>
#include <vector>

#include "hostlibs/meskiv/smb_browser.h"

#define MESKIV_API __attribute__((visibility("default")))

// One event of the snapshot driver: 32 bytes, the type first. An array of
// them ends at the first record of type 0.
struct frostap_message {
  uint32_t type;
  uint8_t data[28];
};
static_assert(sizeof(frostap_message) == 32, "a snapshot-driver record is 32 bytes");

typedef void (*FrostapCallback)(const frostap_message* messages, void* context);

class MESKIV_API HostServices {
 public:
  // A callback registered twice is kept once, with the newer context.
  static void RegisterFrostapCallback(FrostapCallback callback, void* context);
  // Returns once no delivery to the callback is running any more.
  static void UnregisterFrostapCallback(FrostapCallback callback);
  static void HoldCallbacks();
  static void ReleaseCallbacks();
  // True when an interface other than the loopback one is up.
  static bool HasNetwork();
  // The SMB network browser, built on first use.
  static MeskivSmb::Browser* NetworkBrowser();
  // IPv4 only: the dotted address of a name, or empty.
  static bool AddressOf(const char* name, std::string& address);
  // The name of a dotted address, or empty.
  static bool NameOf(const char* address, std::string& name);

  // NDAS devices: disks on the network that this library attaches as local
  // block devices. The stand-in knows the devices MESKIV_NDAS_DEVICES names
  // (or MeskivSetNdasDevices): "ID=NODE[+NODE...]" separated by ',', an ID
  // starting with '*' already connected (its parameter empty).
  class MESKIV_API Ndas {
   public:
    struct Device {
      std::string id;
      std::string parameter;  // the connection's
      std::vector<std::string> nodes;  // device-node paths
    };
    // 0 connected now; 0x40013 already connected (the parameter kept);
    // 0x40011 no such device. Safe on any thread.
    static uint32_t Connect(const std::string& id, const std::string& parameter);
    // The connected devices in id order; false when the list cannot be had.
    static bool ConnectedDevices(std::vector<Device>& devices);
  };
};

extern "C" {
// Test hook: delivers the records (up to and with the first of type 0) to
// every registered callback on a thread of the library and returns when
// they have been delivered, or queued while callbacks are held.
MESKIV_API void MeskivFireFrostapEvents(const frostap_message* messages);
// Test hook: how many callbacks are registered.
MESKIV_API uint32_t MeskivFrostapCallbackCount(void);
// Test hook: HasNetwork answers `present` (0 or 1) from now on; -1 asks the
// machine again.
MESKIV_API void MeskivSetNetworkPresent(int present);
// Test hook: more SMB hosts, in the form of MESKIV_SMB_HOSTS; a host named
// again takes the new port.
MESKIV_API void MeskivAddSmbHosts(const char* hosts);
// Test hook: the NDAS devices from now on, in the form of MESKIV_NDAS_DEVICES
// (null: read the setting again); every connection made before is dropped.
MESKIV_API void MeskivSetNdasDevices(const char* devices);
// Test hook: how many times Connect ran.
MESKIV_API uint32_t MeskivNdasConnectCount(void);
// The local tree's file calls: open, close and fcntl's F_SETLK64 and
// F_SETLKW64 on a `struct flock64`; -1 (non-zero) with errno on failure.
MESKIV_API int HostOpen(const char* path, int flags, unsigned mode);
MESKIV_API int HostClose(int fd);
MESKIV_API int HostRangeLock(int fd, int command, void* lock);
}
