#pragma once
// An operating system found on a computer, with its version information and
// the mount points it gives each space.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "component/packets/packet_enums.h"

namespace DiskManagementEx {

struct Version {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
};

struct VersionInformation {
  Optional<Version> OSVersion;
  Optional<Version> ServicePackVersion;
  Optional<OperatingSystemPlatformType> PlatformType;
  Optional<OperatingSystemProductType> ProductType;
  // Bits 0 to 5 are the engine's capability flags of the system.
  Optional<uint32_t> Capabilities;
};

struct MountPoint {
  MountPointType Type = MOUNT_POINT_ROOT;
  std::u16string Path;
};

using MountPointMap = std::map<Guid, std::vector<MountPoint>, GuidLess>;
using DiskOnlineStatusMap = std::map<Guid, bool, GuidLess>;

struct OperatingSystem {
  Guid ID;
  Optional<Guid> SpaceID;
  Optional<std::vector<Guid>> BootSpacesIDs;
  Optional<std::u16string> RootFolder;
  std::u16string DisplayName;
  OperatingSystemType Type = OS_TYPE_UNKNOWN;
  DiskManagementEx::VersionInformation VersionInformation;
  MountPointMap MountPoints;
  Optional<Guid> PrimaryDynamicGroupID;
  bool IsBootableMedia = false;
  DiskOnlineStatusMap DisksOnlineStatuses;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::Version, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::VersionInformation, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::MountPoint, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::OperatingSystem, 5)
