#pragma once
// Finding and loading every dynamic disk group of a machine: one disk
// object per candidate device, its kind detected, the ungrouped dynamic
// disks gathered into groups (online before offline), every group's primary
// disk chosen and its database loaded into a linked tree in device sectors.
#include <cstdint>
#include <map>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_driver_side.h"

namespace Fdisk {
namespace Ldm {

using DeviceMap = std::map<uint32_t, WeakObject<SimpleDisk>>;
using RawPortionMap = std::map<uint32_t, uint32_t>;

// Keeps the disks that pass, in their order.
class DisksFilter {
 public:
  virtual ~DisksFilter() = default;
  virtual std::vector<WiseObject<LdmDisk>> Apply(const std::vector<WiseObject<LdmDisk>>& disks) const = 0;
};
class OnlineDisksFilter : public DisksFilter {
 public:
  std::vector<WiseObject<LdmDisk>> Apply(const std::vector<WiseObject<LdmDisk>>& disks) const override;
};
class OfflineDisksFilter : public DisksFilter {
 public:
  std::vector<WiseObject<LdmDisk>> Apply(const std::vector<WiseObject<LdmDisk>>& disks) const override;
};

// The whole load; 0x100C01 (raised) when the driver has gone.
Common::Error InitLdm(const WeakObject<LdmDriverSide>& driver, const DeviceMap& devices,
                      const RawPortionMap& rawPortions, LdmPropertySource& properties);
void CreateLdmDisks(const WeakObject<LdmDriverSide>& driver, const DeviceMap& devices,
                    const RawPortionMap& rawPortions, LdmPropertySource& properties);
void BuildDiskGroups(const WeakObject<LdmDriverSide>& driver, uint32_t& counter, const DisksFilter& filter);
// Record sizes and offsets from 512-byte units to each disk's sectors;
// 0x101C06 for a record whose disk is not in the group.
Common::Error ConvertRecordUnits(LdmDgAccess& group);
bool VmdbHeadersMatch(const LdmVmdb& a, const LdmVmdb& b);
void DropGroupsWithoutPrimary(const WeakObject<LdmDriverSide>& driver);
// Disks and records the grouping has stepped over, for tests of how it
// grows.
uint64_t GroupingSteps() noexcept;

}  // namespace Ldm
}  // namespace Fdisk
