#pragma once
// Scripted pieces for the disk copy's steps: device handles, spaces,
// locations of a given size over given stretches, planned copies and
// target entries, and a trial that places a copy at the front of an
// entry's first space that is long enough.
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/operations/data-moving/copy_disk_entries.h"
#include "engine/operations/data-moving/copy_disk_steps.h"
#include "engine/operations/location_info.h"

namespace CopyDiskTesting {

using Fdisk::DiskSpace;
using Fdisk::ObjectHandle;
namespace Ops = Fdisk::Operations;
namespace Steps = Fdisk::Operations::CopyDiskSteps;

inline ObjectHandle NewHandle() { return Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID()); }

inline DiskSpace Space(const ObjectHandle& device, uint64_t start, uint64_t size) {
  DiskSpace space;
  space.device = device;
  space.start = start;
  space.size = size;
  return space;
}

// A location of `size` sectors whose records are the given stretches.
class ScriptedLocation : public Fdisk::UnsupportedLocationImpl {
 public:
  ScriptedLocation(const std::list<Fdisk::LocationCommonData>& records, uint64_t size)
      : UnsupportedLocationImpl(records), size_(size) {}
  uint64_t GetSize() const override { return size_; }

 private:
  uint64_t size_;
};

inline Ops::LocationInfo Location(const std::list<DiskSpace>& stretches, uint64_t size) {
  std::list<Fdisk::LocationCommonData> records;
  for (const DiskSpace& space : stretches) {
    Fdisk::LocationCommonData record;
    record.device = space.device;
    record.start = space.start;
    record.size = space.size;
    records.push_back(record);
  }
  const ScriptedLocation location(records, size);
  return Ops::LocationInfo(static_cast<const Fdisk::Portion::Location&>(location));
}

// A partition of `size` sectors at `start` of `device`, used whole.
inline Ops::LocationInfo Location(const ObjectHandle& device, uint64_t start, uint64_t size) {
  return Location({Space(device, start, size)}, size);
}

inline Ops::PlannedCopy Planned(uint64_t size, uint64_t minSize, uint64_t maxSize, double factor = 1.0) {
  Ops::PlannedCopy copy;
  copy.source = NewHandle();
  copy.sourceLocation = Location(NewHandle(), 2048, size);
  copy.minSize = minSize;
  copy.maxSize = maxSize;
  copy.ratio = Steps::StartingRatio(size, minSize, factor);
  return copy;
}

inline Ops::PortionEntry Entry(const std::list<DiskSpace>& spaces) {
  Ops::PortionEntry entry;
  entry.portion = NewHandle();
  entry.spaces = spaces;
  return entry;
}

inline uint64_t Length(const std::list<DiskSpace>& spaces) {
  uint64_t total = 0;
  for (const DiskSpace& space : spaces) total += space.size;
  return total;
}

// One trial as the scripted placer saw it.
struct Tried {
  ObjectHandle copy;
  ObjectHandle entry;
  uint64_t length;
};

// Takes the front of the first space of the entry that holds `length`;
// every call is recorded.
class FrontPlacer {
 public:
  bool operator()(const Ops::PlannedCopy& copy, const Ops::PortionEntry& entry, uint64_t length,
                  std::list<DiskSpace>& remaining, Ops::LocationInfo& predicted) {
    tried.push_back(Tried{copy.source, entry.portion, length});
    remaining = entry.spaces;
    for (DiskSpace& space : remaining) {
      if (space.size < length) continue;
      predicted = Location(space.device, space.start, length);
      space.start += length;
      space.size -= length;
      remaining.remove_if([](const DiskSpace& s) { return s.size == 0; });
      return true;
    }
    return false;
  }
  std::vector<Tried> tried;
};

// The bag of one side: the computer, one device by its id, and the 1 MiB
// alignment the commands give every layout change.
inline Fdisk::NamedVars::VarContainer DeviceBag(const Fdisk::ComputerImpl& on, uint32_t deviceId) {
  Fdisk::NamedVars::VarContainer bag;
  Fdisk::SetComputerVars(bag, on);
  const Fdisk::WiseObject<Fdisk::DeviceImpl> device = on.FindDeviceById(Fdisk::InternalID(deviceId)).Lock();
  EXPECT_TRUE(device);
  if (device) (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, device->GetHandle());
  (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                Fdisk::WiseObject<Fdisk::PSAlignerFactory>(
                    new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
  return bag;
}

}  // namespace CopyDiskTesting
