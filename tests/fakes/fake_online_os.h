#pragma once
// Stand-in for the registry layer's operating-system objects (Fdisk::OperatingSystemActiveOsReal and Fdisk::OperatingSystemOfflineOsReal replace it).
//
// RecordingActiveOs is a running system that records what the computer asks
// of it: the portions it lets go of, the mount points it is told to set and
// the portions whose new volume's mount points it takes. RecordingOfflineOs
// records only the portions it lets go of.
#include <set>
#include <utility>
#include <vector>

#include "boot/os/os_objects.h"
#include "component/mount_point.h"
#include "engine/model/portion.h"

namespace Fakes {

class RecordingActiveOs : public Fdisk::OperatingSystemActiveOs {
 public:
  explicit RecordingActiveOs(Fdisk::ComputerImpl* computer) : OperatingSystemActiveOs(computer) {}

  void ReleasePortion(Fdisk::PortionImpl& portion) override { released.push_back(portion.GetId()); }
  void SetMountPoints(Fdisk::PortionImpl& portion, const std::set<Fdisk::MountPoint>& points) override {
    mountPointsSet.emplace_back(portion.GetId(), points);
  }
  void AdoptVolumeMountPoints(Fdisk::PortionImpl& portion) override { adopted.push_back(portion.GetId()); }

  std::vector<Fdisk::InternalID> released;
  std::vector<std::pair<Fdisk::InternalID, std::set<Fdisk::MountPoint>>> mountPointsSet;
  std::vector<Fdisk::InternalID> adopted;
};

class RecordingOfflineOs : public Fdisk::OperatingSystemOfflineOs {
 public:
  explicit RecordingOfflineOs(Fdisk::ComputerImpl* computer) : OperatingSystemOfflineOs(computer) {}

  void ReleasePortion(Fdisk::PortionImpl& portion) override { released.push_back(portion.GetId()); }

  std::vector<Fdisk::InternalID> released;
};

}  // namespace Fakes
