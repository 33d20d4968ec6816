#pragma once
// Stand-in for the registry layer's operating-system objects (Fdisk::OperatingSystemActiveOsReal and Fdisk::OperatingSystemOfflineOsReal replace it).
//
// RecordingActiveOs is a running system that records what the computer asks
// of it: the portions it lets go of, the mount points it is told to set and
// the portions whose new volume's mount points it takes. RecordingOfflineOs
// records only the portions it lets go of. Both record the primary
// dynamic-disk groups they are given (0 for a clear) and take the kind a
// test gives them.
#include <set>
#include <utility>
#include <vector>

#include "boot/os/os_objects.h"
#include "component/mount_point.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"

namespace Fakes {

class RecordingActiveOs : public Fdisk::OperatingSystemActiveOs {
 public:
  explicit RecordingActiveOs(Fdisk::ComputerImpl* computer) : OperatingSystemActiveOs(computer) {}

  void ReleasePortion(Fdisk::PortionImpl& portion) override { released.push_back(portion.GetId()); }
  void SetMountPoints(Fdisk::PortionImpl& portion, const std::set<Fdisk::MountPoint>& points) override {
    mountPointsSet.emplace_back(portion.GetId(), points);
  }
  void AdoptVolumeMountPoints(Fdisk::PortionImpl& portion) override { adopted.push_back(portion.GetId()); }
  uint32_t GetKind() const override { return kind != 0 ? kind : OperatingSystemActiveOs::GetKind(); }
  Common::Error SetPrimaryDynamicGroup(const Fdisk::PortionGroupImpl& group) override {
    primaryGroups.push_back(group.GetId().GetNumber());
    return OperatingSystemActiveOs::SetPrimaryDynamicGroup(group);
  }
  Common::Error ClearPrimaryDynamicGroup() override {
    primaryGroups.push_back(0);
    return OperatingSystemActiveOs::ClearPrimaryDynamicGroup();
  }

  std::vector<Fdisk::InternalID> released;
  std::vector<std::pair<Fdisk::InternalID, std::set<Fdisk::MountPoint>>> mountPointsSet;
  std::vector<Fdisk::InternalID> adopted;
  std::vector<uint32_t> primaryGroups;
  uint32_t kind = 0;
};

class RecordingOfflineOs : public Fdisk::OperatingSystemOfflineOs {
 public:
  explicit RecordingOfflineOs(Fdisk::ComputerImpl* computer) : OperatingSystemOfflineOs(computer) {}

  void ReleasePortion(Fdisk::PortionImpl& portion) override { released.push_back(portion.GetId()); }
  uint32_t GetKind() const override { return kind != 0 ? kind : OperatingSystemOfflineOs::GetKind(); }
  Common::Error SetPrimaryDynamicGroup(const Fdisk::PortionGroupImpl& group) override {
    primaryGroups.push_back(group.GetId().GetNumber());
    return OperatingSystemOfflineOs::SetPrimaryDynamicGroup(group);
  }
  Common::Error ClearPrimaryDynamicGroup() override {
    primaryGroups.push_back(0);
    return OperatingSystemOfflineOs::ClearPrimaryDynamicGroup();
  }

  std::vector<Fdisk::InternalID> released;
  std::vector<uint32_t> primaryGroups;
  uint32_t kind = 0;
};

}  // namespace Fakes
