#pragma once
// What the dynamic-disk database asks of the scheme driver that owns it:
// the layers below the dynamic disks, the driver's lists of dynamic disks
// and groups, the host's id text, and the properties of each device. The
// driver implements it; the database code holds it by a weak reference.
#include <cstdint>
#include <map>
#include <vector>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class LdmDisk;
class LdmDgAccess;

using LdmLayer = std::map<uint32_t, PS::Portion>;

class LdmDriverSide : public EnableWiseFromThis<LdmDriverSide> {
 public:
  virtual ~LdmDriverSide() = default;

  // Copies, walked in key order by the callers.
  virtual LdmLayer GetInitialHeadLayer() const = 0;
  virtual LdmLayer GetInitialRawLayer() const = 0;
  virtual LdmLayer GetConvertHeadLayer() const = 0;
  virtual LdmLayer GetConvertRawLayer() const = 0;
  // NUL-terminated, 65 bytes.
  virtual const char* GetHostGuidText() const = 0;

  // Puts the disk at the head of the list of dynamic disks and makes this
  // driver the disk's driver.
  virtual void AddDisk(const WiseObject<LdmDisk>& disk) = 0;
  virtual void AddDiskGroup(const WiseObject<LdmDgAccess>& group) = 0;
  virtual void RemoveDiskGroup(const WiseObject<LdmDgAccess>& group) = 0;
  // Newest first.
  virtual std::vector<WiseObject<LdmDisk>> GetDisks() const = 0;
  virtual std::vector<WiseObject<LdmDgAccess>> GetDiskGroups() const = 0;
  // The disks of kind dynamic that no group of the driver contains, in list
  // order.
  std::vector<WiseObject<LdmDisk>> GetUngroupedDynamicDisks() const;
  virtual WiseObject<LdmDisk> FindDiskByObjectId(uint32_t id) const;
  // Off its group and off the list of dynamic disks; the base only takes it
  // off its group.
  virtual void DropDisk(const WiseObject<LdmDisk>& disk);
};

// Hands out the named-variable bag of a device ("DiskOffline" among them).
class LdmPropertySource {
 public:
  virtual ~LdmPropertySource() = default;
  virtual NamedVars::VarContainer GetDeviceProperties(uint32_t deviceId) = 0;
};

}  // namespace Fdisk
