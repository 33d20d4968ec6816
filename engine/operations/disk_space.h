#pragma once
// Stretches of devices as the copy operations weigh them: a filter that
// tests a candidate stretch against a reference one, and an ordering that
// puts the preferred candidate first. Two kinds of each compare the disks
// beneath the devices by geometry.
#include <cstdint>
#include <list>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/location.h"
#include "engine/operations/location_info.h"

namespace Fdisk {

class ComputerImpl;
class SimpleDisk;
class StageImpl;

// A stretch [start, start + size) of one device, laid out like a location
// record; the fields after the size travel with it unread.
struct DiskSpace {
  ObjectHandle device;
  uint64_t start = 0;
  uint64_t size = 0;
  std::list<uint32_t> schemeTypes;
  uint32_t wordA = 0;
  uint32_t wordB = 0;
  uint32_t wordC = 0;
  uint32_t wordD = 0;
};

namespace Operations {

// Kinds: 0 the reference lies inside the candidate on the same device; 1
// inside it on any device; 2 it is no larger; 3 they overlap on the same
// device; 4 the disks beneath have the same geometry (looked up in
// `computer`, which the creator sets); 5 the same device. Any other kind
// throws 0x100401.
class DiskSpaceFilter {
 public:
  DiskSpaceFilter(const DiskSpace& reference, uint32_t kind) : reference(reference), kind(kind) {}

  bool Matches(const DiskSpace& candidate) const;
  bool Matches(const LocationCommonData& candidate) const;

  DiskSpace reference;
  uint32_t kind;
  WeakObject<ComputerImpl> computer;
};

// Kinds, "a before b": 0 by device, start, size; 1 by size, device, start;
// 2 by the disks' geometry across devices, by start and size on one; 3 by
// the disks' geometry alone; 4 by device, then a ending at or before b's
// start. Kinds 2 and 3 look devices up in the computer given at
// construction. Any other kind throws 0x100401. Location extents order the
// same way by disk id, start and length.
class DiskSpaceOrder {
 public:
  explicit DiskSpaceOrder(uint32_t kind) : kind_(kind) {}
  // The computer is found once, now (0x101C05 when the stage lacks it).
  DiskSpaceOrder(const StageImpl& stage, const ObjectHandle& computer, uint32_t kind);

  bool Less(const DiskSpace& a, const DiskSpace& b) const;
  bool Less(const LocationInfo::Extent& a, const LocationInfo::Extent& b) const;
  bool operator()(const DiskSpace& a, const DiskSpace& b) const { return Less(a, b); }
  bool operator()(const LocationInfo::Extent& a, const LocationInfo::Extent& b) const { return Less(a, b); }

 private:
  uint32_t kind_;
  WeakObject<ComputerImpl> computer_;
};

// Equal sector sizes and maximum loci; a device that has gone throws
// 0x100C01.
bool IsSameGeometry(const WeakObject<SimpleDisk>& x, const WeakObject<SimpleDisk>& y);
// By sector size, then the maximum locus's cylinder, head and sector.
bool GeometryLess(const WeakObject<SimpleDisk>& x, const WeakObject<SimpleDisk>& y);

}  // namespace Operations
}  // namespace Fdisk
