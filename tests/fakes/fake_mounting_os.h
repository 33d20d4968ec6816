#pragma once
// Stand-in for a Windows installation's mount-point records (the registry layer's Fdisk::OperatingSystemActiveOsReal replaces it).
//
// MountingOs gives the portions of the handles it was told their mount
// points and records every set of mount points it is asked to give. Its
// copies (a refresh of the computer's systems makes them) share both.
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "component/mount_point.h"
#include "engine/model/os_manager.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"

namespace Fakes {

class MountingOs : public Fdisk::OperatingSystemImpl {
 public:
  struct Records {
    std::map<Fdisk::ObjectHandle, std::set<Fdisk::MountPoint>> given;
    std::vector<std::pair<Fdisk::ObjectHandle, std::set<Fdisk::MountPoint>>> set;
  };

  explicit MountingOs(Fdisk::ComputerImpl* computer) : OperatingSystemImpl(computer), records(new Records()) {}
  MountingOs(const MountingOs& source, Fdisk::ComputerImpl* computer)
      : OperatingSystemImpl(source, computer), records(source.records) {}

  Fdisk::WiseObject<Fdisk::OperatingSystemImpl> CopyFor(Fdisk::ComputerImpl* computer) const override {
    return Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(new MountingOs(*this, computer));
  }
  std::set<Fdisk::MountPoint> GetMountPoints(const Fdisk::PortionImpl& portion) const override {
    const auto found = records->given.find(portion.GetHandle());
    return found == records->given.end() ? std::set<Fdisk::MountPoint>() : found->second;
  }
  void SetMountPoints(Fdisk::PortionImpl& portion, const std::set<Fdisk::MountPoint>& points) override {
    records->set.emplace_back(portion.GetHandle(), points);
  }

  std::shared_ptr<Records> records;
};

// A system that counts the disks of the given ids offline and records the
// disks it is told to set online (a Windows installation's disk records
// replace it).
class OfflineDisksOs : public Fdisk::OperatingSystemImpl {
 public:
  explicit OfflineDisksOs(Fdisk::ComputerImpl* computer) : OperatingSystemImpl(computer) {}

  bool IsDiskOnline(const Fdisk::DiskImpl& disk) const override { return offline.count(disk.GetId()) == 0; }
  Common::Error SetDiskOnline(Fdisk::DiskImpl& disk, bool online) override {
    setOnline.emplace_back(disk.GetId(), online);
    if (online) offline.erase(disk.GetId());
    return Common::Error();
  }

  std::set<Fdisk::InternalID> offline;
  std::vector<std::pair<Fdisk::InternalID, bool>> setOnline;
};

}  // namespace Fakes
