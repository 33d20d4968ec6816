#pragma once
// Stand-in for the dynamic-disk driver's side of the database (Fdisk::LdmComputer replaces it).
//
// Keeps the lists of dynamic disks and groups newest first, the four layers
// a test hands it and a host id text; the property source answers a bag per
// device id.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_driver_side.h"

namespace Fakes {

class FakeLdmDriverSide : public Fdisk::LdmDriverSide {
 public:
  FakeLdmDriverSide() { std::strcpy(hostId, "3f1c2a44-9b0e-4d6f-8a21-55c0e7d1b2a9"); }

  Fdisk::LdmLayer GetInitialHeadLayer() const override { return initialHead; }
  Fdisk::LdmLayer GetInitialRawLayer() const override { return initialRaw; }
  Fdisk::LdmLayer GetConvertHeadLayer() const override { return convertHead; }
  Fdisk::LdmLayer GetConvertRawLayer() const override { return convertRaw; }
  const char* GetHostGuidText() const override { return hostId; }

  void AddDisk(const Fdisk::WiseObject<Fdisk::LdmDisk>& disk) override {
    disks.insert(disks.begin(), disk);
    disk->driverLink = WiseFromThis();
  }
  void AddDiskGroup(const Fdisk::WiseObject<Fdisk::LdmDgAccess>& group) override {
    groups.insert(groups.begin(), group);
  }
  void RemoveDiskGroup(const Fdisk::WiseObject<Fdisk::LdmDgAccess>& group) override {
    groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
  }
  std::vector<Fdisk::WiseObject<Fdisk::LdmDisk>> GetDisks() const override { return disks; }
  void DropDisk(const Fdisk::WiseObject<Fdisk::LdmDisk>& disk) override {
    Fdisk::LdmDriverSide::DropDisk(disk);
    disks.erase(std::remove(disks.begin(), disks.end(), disk), disks.end());
  }
  std::vector<Fdisk::WiseObject<Fdisk::LdmDgAccess>> GetDiskGroups() const override { return groups; }

  Fdisk::LdmLayer initialHead, initialRaw, convertHead, convertRaw;
  char hostId[65] = {};
  std::vector<Fdisk::WiseObject<Fdisk::LdmDisk>> disks;
  std::vector<Fdisk::WiseObject<Fdisk::LdmDgAccess>> groups;
};

class FakeLdmPropertySource : public Fdisk::LdmPropertySource {
 public:
  Fdisk::NamedVars::VarContainer GetDeviceProperties(uint32_t deviceId) override {
    auto it = bags.find(deviceId);
    return it == bags.end() ? Fdisk::NamedVars::VarContainer() : it->second;
  }
  std::map<uint32_t, Fdisk::NamedVars::VarContainer> bags;
};

}  // namespace Fakes
