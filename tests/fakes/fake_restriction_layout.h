#pragma once
// Replaced by the layout model's disk devices and portions (Fdisk::DiskDeviceImpl over a platform disk and Fdisk::PortionImpl over a scheme portion): a device whose single-partition-medium answer and scheme kinds are set by the test, and a portion whose extents, free flag and link are set by the test.
#include <cstdint>
#include <list>
#include <set>
#include <utility>

#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/platform/disk_range.h"

namespace Fakes {

class FakeMediumDevice : public Fdisk::DeviceImpl {
 public:
  FakeMediumDevice(Fdisk::ComputerImpl* computer, bool medium, std::list<uint32_t> kinds)
      : DeviceImpl(computer), medium(medium), kinds(std::move(kinds)) {
    SetId(Fdisk::NewInternalID());
  }
  bool IsSinglePartitionMedium() const override { return medium; }
  std::list<uint32_t> GetSchemeTypes() const override { return kinds; }

  bool medium;
  std::list<uint32_t> kinds;
};

class FakeLinkedPortion : public Fdisk::PortionImpl {
 public:
  FakeLinkedPortion(Fdisk::ComputerImpl* computer, std::set<Fdisk::Platform::DiskRange> extents, bool free,
                    bool linked)
      : PortionImpl(computer, free), extents(std::move(extents)), free(free), linked(linked) {
    SetId(Fdisk::NewInternalID());
  }
  std::set<Fdisk::Platform::DiskRange> GetExtents() const override { return extents; }
  bool IsFree() const override { return free; }
  bool IsLinked() const override { return linked; }

  std::set<Fdisk::Platform::DiskRange> extents;
  bool free;
  bool linked;
};

}  // namespace Fakes
