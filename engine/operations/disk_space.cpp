/*
 * Tests a reference stretch against a candidate and decides which of two stretches comes first.
 * Each record type is reduced to a Span of device number, start and size, so one template does the
 * matching and one the ordering. The public methods pass in lambdas that find the sector devices;
 * these run just for the geometry kinds, which first lock the weakly held computer. An expired
 * reference, an unknown device or an unknown kind throws and is not reported as "no match" or "not
 * less".
 */
#include "engine/operations/disk_space.h"

#include <tuple>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {
namespace {

// Being noreturn, it can end the switches below without a value to return.
[[noreturn]] void ThrowNotImplemented() {
  Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

// What a filter or an order reads of a stretch.
struct Span {
  // The registry's internal number, so that a span made from a handle and one made from an
  // extent's disk id use the same numbering.
  uint32_t device;
  uint64_t start;
  uint64_t size;
};

Span SpanOf(const ObjectHandle& device, uint64_t start, uint64_t size) {
  return Span{Registry::ToInternalID(device).GetNumber(), start, size};
}

// Ends may touch: [10, 20) is inside [10, 20) and [0, 20) but not [0, 19). Devices are not
// compared; kind 0 does that itself.
bool Inside(const Span& a, const Span& b) { return a.start >= b.start && a.start + a.size <= b.start + b.size; }

WiseObject<ComputerImpl> LockComputer(const WeakObject<ComputerImpl>& computer) {
  const WiseObject<ComputerImpl> held = computer.Lock();
  if (!held) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return held;
}

// The sector device beneath a device; one that has gone the geometry tests
// refuse.
WeakObject<SimpleDisk> DiskOf(const WiseObject<DeviceImpl>& device) { return device->GetRawSimpleDisk(); }

WeakObject<SimpleDisk> DiskByHandle(const ComputerImpl& computer, const ObjectHandle& handle) {
  const WeakObject<DeviceImpl> found = computer.FindDevice(handle);
  // An empty reference means the handle found nothing; one with a block that no longer locks means
  // the device has gone since. The two get different errors.
  if (found.Block() == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
  const WiseObject<DeviceImpl> device = found.Lock();
  if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return DiskOf(device);
}

// Without the Block test of DiskByHandle, whatever can't be locked here ends as an expired
// reference.
WeakObject<SimpleDisk> DiskById(const ComputerImpl& computer, uint32_t id) {
  const WiseObject<DeviceImpl> device = computer.FindDeviceById(InternalID(id)).Lock();
  if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return DiskOf(device);
}

struct Geometry {
  uint32_t sectorSize;
  uint64_t cylinder;
  uint8_t head;
  uint8_t sector;
};

// The values are copied out while `held` keeps the disk alive, so the locus pointer is not used
// after the lock ends.
Geometry GeometryOf(const WeakObject<SimpleDisk>& disk) {
  const WiseObject<SimpleDisk> held = disk.Lock();
  if (!held) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const Locus* locus = held->GetMaxLocus();
  return Geometry{held->GetSectorSize(), locus->cylinder, locus->head, locus->sector};
}

template <class DiskOfA, class DiskOfB>
bool MatchesSpan(const DiskSpaceFilter& filter, const Span& a, const Span& b, DiskOfA diskOfA, DiskOfB diskOfB) {
  switch (filter.kind) {
    case 0:
      return a.device == b.device && Inside(a, b);
    case 1:
      return Inside(a, b);
    case 2:
      return a.size <= b.size;
    case 3:
      // Touching is not overlapping: [0, 10) and [10, 20) fail because 10 > 10 is false, while [0,
      // 11) and [10, 20) match.
      return a.device == b.device && a.start + a.size > b.start && b.start + b.size > a.start;
    case 4: {
      const WiseObject<ComputerImpl> computer = LockComputer(filter.computer);
      return IsSameGeometry(diskOfA(*computer), diskOfB(*computer));
    }
    case 5:
      return a.device == b.device;
    default:
      ThrowNotImplemented();
  }
}

// `disks` finds the sector devices of a and b (a first) in the computer.
template <class Disks>
bool LessSpan(uint32_t kind, const WeakObject<ComputerImpl>& computer, const Span& a, const Span& b, Disks disks) {
  const auto byPlace = [](const Span& x, const Span& y) {
    return std::tie(x.start, x.size) < std::tie(y.start, y.size);
  };
  switch (kind) {
    case 0:
      return std::tie(a.device, a.start, a.size) < std::tie(b.device, b.start, b.size);
    case 1:
      return std::tie(a.size, a.device, a.start) < std::tie(b.size, b.device, b.start);
    case 2: {
      const WiseObject<ComputerImpl> held = LockComputer(computer);
      // Both disks are found before the device numbers are compared, so a failed lookup throws
      // even for two stretches of one device.
      const auto pair = disks(*held);
      // Across devices start and size play no part: with equal geometry neither stretch comes
      // first.
      if (a.device != b.device) return GeometryLess(pair.first, pair.second);
      return byPlace(a, b);
    }
    case 3: {
      const WiseObject<ComputerImpl> held = LockComputer(computer);
      const auto pair = disks(*held);
      return GeometryLess(pair.first, pair.second);
    }
    case 4:
      if (a.device != b.device) return a.device < b.device;
      // Overlapping stretches of one device are equivalent: for [0, 10) and [5, 15) neither 10 <=
      // 5 nor 15 <= 0 holds.
      return a.start + a.size <= b.start;
    default:
      ThrowNotImplemented();
  }
}

}  // namespace

// The reference goes in as `a`, so kinds 0 to 2 ask whether it fits the candidate, not the
// reverse.
bool DiskSpaceFilter::Matches(const DiskSpace& candidate) const {
  return MatchesSpan(
      *this, SpanOf(reference.device, reference.start, reference.size),
      SpanOf(candidate.device, candidate.start, candidate.size),
      [&](const ComputerImpl& c) { return DiskByHandle(c, reference.device); },
      [&](const ComputerImpl& c) { return DiskByHandle(c, candidate.device); });
}

bool DiskSpaceFilter::Matches(const LocationCommonData& candidate) const {
  return MatchesSpan(
      *this, SpanOf(reference.device, reference.start, reference.size),
      SpanOf(candidate.device, candidate.start, candidate.size),
      [&](const ComputerImpl& c) { return DiskByHandle(c, reference.device); },
      [&](const ComputerImpl& c) { return DiskByHandle(c, candidate.device); });
}

// The stage is used just here; later calls depend on the computer still being alive.
DiskSpaceOrder::DiskSpaceOrder(const StageImpl& stage, const ObjectHandle& computer, uint32_t kind)
    : kind_(kind), computer_(FindStageComputer(stage, computer)) {}

bool DiskSpaceOrder::Less(const DiskSpace& a, const DiskSpace& b) const {
  return LessSpan(kind_, computer_, SpanOf(a.device, a.start, a.size), SpanOf(b.device, b.start, b.size),
                  [&](const ComputerImpl& c) {
                    // A separate statement fixes the order: the arguments of make_pair may be
                    // evaluated in either order, and the failure of a's lookup must come first.
                    WeakObject<SimpleDisk> first = DiskByHandle(c, a.device);
                    return std::make_pair(first, DiskByHandle(c, b.device));
                  });
}

bool DiskSpaceOrder::Less(const LocationInfo::Extent& a, const LocationInfo::Extent& b) const {
  return LessSpan(kind_, computer_, Span{a.diskId, a.start, a.length}, Span{b.diskId, b.start, b.length},
                  [&](const ComputerImpl& c) {
                    WeakObject<SimpleDisk> first = DiskById(c, a.diskId);
                    return std::make_pair(first, DiskById(c, b.diskId));
                  });
}

bool IsSameGeometry(const WeakObject<SimpleDisk>& x, const WeakObject<SimpleDisk>& y) {
  const Geometry gx = GeometryOf(x);
  const Geometry gy = GeometryOf(y);
  return gx.sectorSize == gy.sectorSize && gx.cylinder == gy.cylinder && gx.head == gy.head &&
         gx.sector == gy.sector;
}

bool GeometryLess(const WeakObject<SimpleDisk>& x, const WeakObject<SimpleDisk>& y) {
  const Geometry gx = GeometryOf(x);
  const Geometry gy = GeometryOf(y);
  // An earlier field outweighs the later ones: 512-byte sectors with cylinder 9000 come before
  // 4096-byte sectors with cylinder 100.
  return std::tie(gx.sectorSize, gx.cylinder, gx.head, gx.sector) <
         std::tie(gy.sectorSize, gy.cylinder, gy.head, gy.sector);
}

}  // namespace Operations
}  // namespace Fdisk
