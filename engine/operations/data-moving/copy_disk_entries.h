#pragma once
// The values the steps of a disk copy hand each other: the portions of a
// side with the spaces they cover, the planned copy of one partition and a
// scheme group of one side. All are plain values; a copy copies every
// member, so each step may change its own copies freely.
#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/disk_space.h"
#include "engine/operations/location_info.h"
#include "engine/schemes/ps_portion.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class Object;

namespace Operations {

// Side 0 is the source (the bag under "Source"), side 1 the target (the
// parameter bag).
constexpr uint32_t kSourceSide = 0;
constexpr uint32_t kTargetSide = 1;

// One portion of one side: a partition of a source disk or a free space of
// a target disk, with the spaces it covers on that side's disks.
struct PortionEntry {
  ObjectHandle portion;
  std::list<DiskSpace> spaces;
};
using EntryList = std::list<PortionEntry>;

// What a finished copy hands back: no error and the reference the copy's
// result held.
using Handover = std::pair<Common::Error, WiseObject<Object>>;

// The copy of one source partition: its bounds, its planned length as a
// ratio of the source's size, and where it was placed.
struct PlannedCopy {
  ObjectHandle source;
  LocationInfo sourceLocation;
  uint64_t minSize = 0;
  uint64_t maxSize = 0;
  double ratio = 1.0;
  double weight = 0.0;
  LocationInfo targetLocation;
  std::list<DiskSpace> freeSpaces;
  ObjectHandle target;
  // 0 within the bounds, 1 held at minSize, 2 held at maxSize.
  uint32_t clamp = 0;
  bool active = false;
  Handover handover;
};
using CopyPlan = std::list<PlannedCopy>;
// Keyed by the number of the source partition's handle.
using PlannedCopyMap = std::map<uint64_t, PlannedCopy>;

// A source bag and a parameter bag, as one Copy operation was made with.
using BagPair = std::pair<NamedVars::VarContainer, NamedVars::VarContainer>;
using CopyList = std::list<BagPair>;

// The scheme portions one driver has for the selected disks of a side.
struct SchemeGroup {
  struct Item {
    uint32_t id = 0;
    PS::Portion portion;
  };
  PS::Type type = PS::kRaw;
  std::list<Item> items;
};
using SchemeGroupList = std::list<SchemeGroup>;

// Each entry's spaces in device, start, length order, then the entries by
// their first space; both sorts stable. The input is not changed.
EntryList SortEntries(const EntryList& entries);

// Target total over source total. A source without any space gives 1.0:
// nothing to scale means no scaling.
double ComputeProportion(const EntryList& source, const EntryList& target);

// The lowest extent of a's location comes before that of b's.
bool PortionPrecedes(const PS::Portion& a, const PS::Portion& b);

// A copy whose length cannot change goes before one whose length can.
bool FixedSizeFirst(const PlannedCopy& a, const PlannedCopy& b);

// The summed lengths of the spaces of every entry, without wrapping.
uint64_t SpaceTotal(const EntryList& entries);

// Typed reads of what a Copy operation's planning leaves in a bag. Absent:
// 0x101C03; another type: 0x100802.
LocationInfo GetPredictedLocation(const NamedVars::VarContainer& bag);
std::list<DiskSpace> GetRemainingSpaces(const NamedVars::VarContainer& bag);
// "DiskHandleList" / "DeviceHandleList" with a default when absent.
std::list<ObjectHandle> GetHandleList(const NamedVars::VarContainer& bag, const NamedVars::VarKey<std::list<ObjectHandle>>& key,
                                      const std::list<ObjectHandle>& fallback);
// Writes of planning results never fail: a read-only variable keeps its
// value and the refusal is dropped.
void SetFilteredSpaces(NamedVars::VarContainer& bag, const std::list<DiskSpace>& spaces);

}  // namespace Operations
}  // namespace Fdisk
