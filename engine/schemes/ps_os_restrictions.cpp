#include "engine/schemes/ps_os_restrictions.h"

#include <vector>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

namespace {

// The devices the portion lies on, one per extent as the portion
// enumerates them: a device under two extents counts twice, and a device the
// computer lacks or that has gone fails the question (0x100C01).
std::vector<WiseObject<DeviceImpl>> DevicesOf(const PortionImpl& portion) {
  if (portion.GetExtents().empty()) return {};
  return portion.EnumerateDevices();
}

uint32_t AllocatedPortionCount(const DeviceImpl& device) {
  uint32_t count = 0;
  for (const auto& entry : device.EnumeratePortions())
    if (!entry.second.LockOrThrow(COMMON_LINE_TAG)->IsFree()) ++count;
  return count;
}

const SchemeKindList kPlainMbr{PS::TypeBits(PS::Type::kMbr), PS::TypeBits(PS::Type::kRaw)};
const SchemeKindList kBare{PS::TypeBits(PS::Type::kRaw)};

}  // namespace

bool HasSinglePartitionMediumDevice(const PortionImpl& portion) {
  for (const WiseObject<DeviceImpl>& device : DevicesOf(portion))
    if (device->IsSinglePartitionMedium()) return true;
  return false;
}

bool WindowsOperatingSystemRestrictions::IsDeviceLayoutAllowed(const DeviceImpl& device,
                                                               const SchemeKindList& kinds) const {
  if (!device.IsSinglePartitionMedium()) return true;
  return kinds == kPlainMbr || kinds == kBare;
}

bool WindowsOperatingSystemRestrictions::AreSchemeKindsSupported(const SchemeKindList& kinds) const {
  if (version_.hasCapabilities == 0) return false;
  for (uint32_t kind : kinds) {
    if (kind <= PS::TypeBits(PS::Type::kMbr)) continue;
    if (kind == PS::TypeBits(PS::Type::kGpt) && (version_.capabilities & OsVersionRecord::kGpt) != 0) continue;
    if (kind == PS::TypeBits(PS::Type::kLdm) && (version_.capabilities & OsVersionRecord::kDynamicDisks) != 0)
      continue;
    return false;
  }
  return true;
}

bool WindowsOperatingSystemRestrictions::AllowsPortion(const PortionImpl& portion) const {
  return !HasSinglePartitionMediumDevice(portion);
}

bool WindowsOperatingSystemRestrictions::AllowsNewPortion(const PortionImpl& portion) const {
  if (!HasSinglePartitionMediumDevice(portion)) return true;
  const std::vector<WiseObject<DeviceImpl>> devices = DevicesOf(portion);
  if (devices.size() != 1) return false;
  return AllocatedPortionCount(*devices.front()) == 0;
}

bool WindowsOperatingSystemRestrictions::AllowsPortionLayout(const PortionImpl& portion) const {
  return !HasSinglePartitionMediumDevice(portion);
}

bool WindowsOperatingSystemRestrictions::IsPortionAccessible(const PortionImpl& portion) const {
  for (const WiseObject<DeviceImpl>& device : DevicesOf(portion))
    if (!AreSchemeKindsSupported(device->GetSchemeTypes())) return false;
  if (HasSinglePartitionMediumDevice(portion)) return portion.IsLinked();
  return true;
}

}  // namespace Fdisk
