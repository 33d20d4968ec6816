// The placement of a copied volume's extents in the free spaces it may use.
#include "engine/operations/data-moving/copy_placement.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"

namespace Fdisk {
namespace Operations {

namespace {

Common::Error Failure(uint64_t lineTag, uint32_t code, uint32_t message) {
  return Common::Error(lineTag, code, Common::Msg(message));
}

DiskSpace Space(const ObjectHandle& device, uint64_t start, uint64_t size) {
  DiskSpace space;
  space.device = device;
  space.start = start;
  space.size = size;
  return space;
}

// Both ends may touch, since an extent runs up to but not including `start + size`: 100+50 lies
// inside 100+50, and 120+30 does too. The device isn't compared here, so callers that mix devices
// must test SameDevice as well.
bool Inside(const DiskSpace& extent, const DiskSpace& space) {
  return space.start <= extent.start && extent.start + extent.size <= space.start + space.size;
}

bool SameDevice(const DiskSpace& a, const DiskSpace& b) { return a.device.GetNumber() == b.device.GetNumber(); }

// One device's extents, in list order.
std::vector<std::list<DiskSpace>> GroupByDevice(std::list<DiskSpace> spaces, const DiskSpaceOrder& devices) {
  // Each pass takes every space of the device at the front of the list, so a group is never empty
  // and `front()` in the sort below is valid.
  std::vector<std::list<DiskSpace>> groups;
  while (!spaces.empty()) {
    // Copied, not referenced: the loop below erases the front element while still comparing
    // against it.
    const DiskSpace head = spaces.front();
    std::list<DiskSpace> group;
    for (auto it = spaces.begin(); it != spaces.end();) {
      if (SameDevice(*it, head)) {
        group.push_back(*it);
        it = spaces.erase(it);
      } else {
        ++it;
      }
    }
    groups.push_back(std::move(group));
  }
  // The groups' order decides which source device is paired with which pool device in
  // AllocateExtents. Devices the order holds equal stay in the order they first appeared.
  std::stable_sort(groups.begin(), groups.end(), [&](const std::list<DiskSpace>& a, const std::list<DiskSpace>& b) {
    return devices.Less(a.front(), b.front());
  });
  return groups;
}

// Lets an extent go to any device. It works on the caller's list directly, so when an extent finds
// no space, the ones placed before it have already been taken out of `pool`.
Common::Error BestFit(ExtentMap& map, std::list<DiskSpace>& extents, std::list<DiskSpace>& pool) {
  const DiskSpaceOrder byLength(1);
  extents.sort(byLength);
  pool.sort(byLength);
  for (const DiskSpace& extent : extents) {
    // With the pool ascending by length, the first space long enough is also the tightest one.
    // Extents 30 and 50 over spaces 40 and 60: 30 takes 40 and leaves 10, then 50 skips that 10,
    // takes 60 and leaves another 10.
    auto found = pool.begin();
    while (found != pool.end() && found->size < extent.size) ++found;
    if (found == pool.end()) return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);
    const DiskSpace chosen = *found;
    map[extent] = chosen;
    pool.erase(found);
    if (chosen.size == extent.size) continue;
    const DiskSpace rest = Space(chosen.device, chosen.start + extent.size, chosen.size - extent.size);
    // The rest goes back at its sorted place; appended at the end, it would break the ascending
    // order that the next extent's search relies on.
    auto at = pool.begin();
    while (at != pool.end() && byLength.Less(*at, rest)) ++at;
    pool.insert(at, rest);
  }
  return Common::Error();
}

}  // namespace

Common::Error AllocateExtents(ExtentMap& map, const DiskSpaceOrder& sourceDevices, const DiskSpaceOrder& poolDevices,
                              std::list<DiskSpace> source, std::list<DiskSpace>& pool, double ratio, bool asIs,
                              bool automatic) {
  map.clear();
  std::list<DiskSpace> extents;
  for (const DiskSpace& extent : source) {
    // A length of 1001 at a ratio of 0.5 gives 500. Zero and negative products become 0 before the
    // cast, because converting a negative double to an unsigned integer is undefined. The start
    // stays unscaled, which as-is placement depends on.
    const double scaled = std::trunc(static_cast<double>(extent.size) * ratio);
    extents.push_back(Space(extent.device, extent.start, scaled <= 0 ? 0 : static_cast<uint64_t>(scaled)));
  }
  // As-is wins over automatic: best fit would move the extents, so it runs only when they may
  // move.
  if (automatic && !asIs) return BestFit(map, extents, pool);

  const DiskSpaceOrder byPlace(0);
  extents.sort(byPlace);
  pool.sort(byPlace);
  const std::vector<std::list<DiskSpace>> sourceGroups = GroupByDevice(extents, sourceDevices);
  std::vector<std::list<DiskSpace>> poolGroups = GroupByDevice(pool, poolDevices);
  // Surplus pool devices are fine: their groups are never visited below and return to the pool
  // whole.
  if (sourceGroups.size() > poolGroups.size())
    return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);

  for (size_t i = 0; i < sourceGroups.size(); ++i) {
    std::list<DiskSpace>& spaces = poolGroups[i];
    for (const DiskSpace& extent : sourceGroups[i]) {
      if (!asIs) {
        auto found = spaces.begin();
        while (found != spaces.end() && found->size < extent.size) ++found;
        if (found == spaces.end()) return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);
        // Recorded before the space is shortened, so the map holds it as it was chosen. Its start
        // is therefore where the extent goes, which PlaceNewLocation reads.
        map[extent] = *found;
        found->start += extent.size;
        found->size -= extent.size;
        if (found->size == 0) spaces.erase(found);
        continue;
      }
      auto found = spaces.begin();
      while (found != spaces.end() && !Inside(extent, *found)) ++found;
      if (found == spaces.end()) return Failure(COMMON_LINE_TAG, kAsIsRefused, kAsIsRefusedMessage);
      // Copied because the erase below destroys the element, while its bounds are still needed for
      // the two parts.
      const DiskSpace chosen = *found;
      map[extent] = chosen;
      found = spaces.erase(found);
      const uint64_t end = chosen.start + chosen.size;
      const uint64_t after = extent.start + extent.size;
      // The part after goes in first and `found` moves to it, so the part before lands ahead of it
      // and the group stays in place order. Extent 120+30 in space 100+100 leaves 100+20 and
      // 150+50.
      if (after != end) found = spaces.insert(found, Space(chosen.device, after, end - after));
      if (extent.start != chosen.start)
        (void)spaces.insert(found, Space(chosen.device, chosen.start, extent.start - chosen.start));
    }
  }
  // The groups were built from a copy, so a failure above leaves the pool's spaces intact, only
  // sorted. On success the leftovers replace them, device by device.
  pool.clear();
  for (std::list<DiskSpace>& group : poolGroups) pool.splice(pool.end(), group);
  return Common::Error();
}

Common::Error PlaceNewLocation(const ExtentPlanner& plan, std::list<DiskSpace> pool, uint64_t minimum, bool asIs,
                               uint64_t& start, uint64_t& size) {
  ExtentMap map = MakeExtentMap();
  // `size` is the requested length on entry. It changes only when the retry succeeds, and `start`
  // is written only on success.
  const Common::Error first = plan(map, size);
  // A plan that placed nothing gives no place to read.
  if (first.Code() == 0 && map.empty()) return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);
  if (first.Code() == 0) {
    // The map is ordered by place, so with several extents the first one gives the start. A moved
    // extent begins at the start of its receiving space; an as-is one keeps its own.
    start = asIs ? map.begin()->first.start : map.begin()->second.start;
    return Common::Error();
  }
  if (asIs) return first;
  // The smallest space, not the largest: the one a shrunk copy is sure to
  // find.
  pool.sort(DiskSpaceOrder(1));
  if (pool.empty() || minimum > pool.front().size)
    return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);
  // A failed plan may have left entries behind, and `begin()` must not read one of them.
  map = MakeExtentMap();
  if (plan(map, pool.front().size).Code() != 0 || map.empty())
    return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);
  start = map.begin()->second.start;
  size = map.begin()->second.size;
  return Common::Error();
}

std::list<DiskSpace> RemainingSpaces(const std::list<DiskSpace>& pool, const std::list<DiskSpace>& occupied) {
  std::list<DiskSpace> remainder;
  for (const DiskSpace& space : pool) {
    const DiskSpace* cut = nullptr;
    for (const DiskSpace& extent : occupied) {
      if (SameDevice(extent, space) && Inside(extent, space)) {
        cut = &extent;
        break;
      }
    }
    if (cut == nullptr) {
      remainder.push_back(space);
      continue;
    }
    // Space 100+50 with 110+20 occupied leaves 100+10 and 130+20. An extent that fills the space
    // exactly leaves nothing.
    if (cut->start != space.start) remainder.push_back(Space(space.device, space.start, cut->start - space.start));
    const uint64_t end = space.start + space.size;
    const uint64_t after = cut->start + cut->size;
    if (after != end) remainder.push_back(Space(space.device, after, end - after));
  }
  return remainder;
}

Common::Error CheckPlacedInPool(const std::list<DiskSpace>& placed, const std::list<DiskSpace>& pool) {
  for (const DiskSpace& extent : placed) {
    // Touching spaces are not joined: an extent 90+20 over spaces 0+100 and 100+100 is refused. An
    // empty `placed` passes.
    const bool held = std::any_of(pool.begin(), pool.end(), [&](const DiskSpace& space) {
      return SameDevice(extent, space) && Inside(extent, space);
    });
    if (!held) return Failure(COMMON_LINE_TAG, kNotEnoughSpace, kNotEnoughSpaceMessage);
  }
  return Common::Error();
}

std::list<DiskSpace> SpacesOf(const LocationInfo& location) {
  std::list<DiskSpace> spaces;
  for (const LocationCommonData& record : location.GetRecords())
    spaces.push_back(Space(record.device, record.start, record.size));
  return spaces;
}

// Ranges that only touch don't overlap: 0+100 and 100+50 share no sector. Extents of length 0 are
// skipped, as they cover none.
bool SpacesOverlap(const std::list<DiskSpace>& first, const std::list<DiskSpace>& second) {
  for (const DiskSpace& a : first)
    for (const DiskSpace& b : second)
      if (SameDevice(a, b) && a.size != 0 && b.size != 0 && a.start < b.start + b.size && b.start < a.start + a.size)
        return true;
  return false;
}

}  // namespace Operations
}  // namespace Fdisk
