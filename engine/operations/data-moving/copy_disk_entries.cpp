// The entry lists of a disk copy and the small routines its steps share.
#include "engine/operations/data-moving/copy_disk_entries.h"

#include "engine/core/property_keys.h"
#include "engine/core/engine_keys.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

namespace {

// Both sorts must keep equal elements in their input order; std::list::sort
// is stable.
const DiskSpaceOrder& SpaceOrder() {
  static const DiskSpaceOrder order(0);
  return order;
}

}  // namespace

EntryList SortEntries(const EntryList& entries) {
  EntryList sorted(entries);
  for (PortionEntry& entry : sorted) entry.spaces.sort(SpaceOrder());
  // An entry without a space has nothing to be placed by; it goes last.
  sorted.sort([](const PortionEntry& a, const PortionEntry& b) {
    if (a.spaces.empty() || b.spaces.empty()) return !a.spaces.empty() && b.spaces.empty();
    return SpaceOrder().Less(a.spaces.front(), b.spaces.front());
  });
  return sorted;
}

uint64_t SpaceTotal(const EntryList& entries) {
  uint64_t total = 0;
  for (const PortionEntry& entry : entries)
    for (const DiskSpace& space : entry.spaces) {
      // Lengths of one computer's disks never reach 2^64 together; a sum
      // that would is held at the top rather than wrapped small.
      total = space.size > UINT64_MAX - total ? UINT64_MAX : total + space.size;
    }
  return total;
}

double ComputeProportion(const EntryList& source, const EntryList& target) {
  const uint64_t from = SpaceTotal(source);
  if (from == 0) return 1.0;
  return static_cast<double>(SpaceTotal(target)) / static_cast<double>(from);
}

bool PortionPrecedes(const PS::Portion& a, const PS::Portion& b) {
  const DiskSpaceOrder& order = SpaceOrder();
  auto lowest = [&order](const PS::Portion& portion) {
    std::list<LocationInfo::Extent> extents = LocationInfo(portion.GetLocation()).GetExtents();
    extents.sort(order);
    return extents;
  };
  const std::list<LocationInfo::Extent> first = lowest(a);
  const std::list<LocationInfo::Extent> second = lowest(b);
  if (first.empty() || second.empty()) return !first.empty() && second.empty();
  return order.Less(first.front(), second.front());
}

bool FixedSizeFirst(const PlannedCopy& a, const PlannedCopy& b) {
  return a.minSize == a.maxSize && b.minSize != b.maxSize;
}

LocationInfo GetPredictedLocation(const NamedVars::VarContainer& bag) {
  return bag.GetRequired(HeaderKeys::kPredictedLocationInfo);
}

std::list<DiskSpace> GetRemainingSpaces(const NamedVars::VarContainer& bag) {
  return bag.GetRequired(HeaderKeys::kRemaindSpacePool);
}

std::list<ObjectHandle> GetHandleList(const NamedVars::VarContainer& bag,
                                      const NamedVars::VarKey<std::list<ObjectHandle>>& key,
                                      const std::list<ObjectHandle>& fallback) {
  return bag.GetOr(key, fallback);
}

void SetFilteredSpaces(NamedVars::VarContainer& bag, const std::list<DiskSpace>& spaces) {
  (void)bag.Set(HeaderKeys::kFilteredNewSpacePool, spaces);
}

}  // namespace Operations
}  // namespace Fdisk
