#pragma once
// Disk order numbers: the position of each disk device of a computer in a
// fixed order of interface kind and address, counted from 1. A numerator is
// made from all the computer's disks once per build of its devices and
// writes each disk's number into the bag a fixed disk is made from.
#include <boost/shared_ptr.hpp>
#include <map>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class Device;
class ComputerImpl;
}  // namespace Fdisk

namespace Zoapi {

using EngineDiskMap = std::map<Fdisk::PersistentID, Fdisk::WeakObject<Fdisk::Device>>;

// The devices of an engine computer keyed by their persistent ids; a device
// that is gone by the time it is read is left out.
EngineDiskMap EnumerateDisksByPersistentID(const Fdisk::ComputerImpl& computer);

class FixedDiskNumerator {
 public:
  // Takes each disk's persistent id from the map's key, as
  // EnumerateDisksByPersistentID made it, and reads none again.
  // Sorts the disk devices by interface rank (ATA, SCSI, RAID, 1394, USB,
  // then everything else), host, bus and target. A device that is gone is
  // skipped; a disk without one of the four interface properties fails with
  // the bag's error (0x100803 absent, 0x100802 another type).
  static boost::shared_ptr<FixedDiskNumerator> Create(const EngineDiskMap& disks);

  // Sets "DiskOrderNumber" (position + 1, u32) when the device has a number;
  // a read-only variable keeps its value.
  virtual void Number(const Fdisk::Device& device, Fdisk::NamedVars::VarContainer& properties) const = 0;
  virtual ~FixedDiskNumerator() = default;
};

// The rank of an interface kind in the order.
uint32_t InterfaceRank(uint32_t interfaceType);

}  // namespace Zoapi
