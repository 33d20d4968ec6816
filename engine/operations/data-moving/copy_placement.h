#pragma once
// Where a copied volume's extents go in the free spaces it may use: each
// source extent is scaled to the requested size and placed either where it
// fits (first fit per device, or best fit by length) or at its own start,
// and the spaces that remain are kept for the next volume.
#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "common/error.h"
#include "engine/operations/disk_space.h"
#include "engine/operations/location_info.h"

namespace Fdisk {
namespace Operations {

// A scaled source extent -> the free space that received it, as that space
// was when it was chosen.
using ExtentMap = std::map<DiskSpace, DiskSpace, DiskSpaceOrder>;

inline ExtentMap MakeExtentMap() { return ExtentMap(DiskSpaceOrder(0)); }

// Fills `map` and leaves in `pool` the spaces that remain. `sourceDevices`
// and `poolDevices` order the devices' groups of the two lists (the same
// order on both sides pairs them). Nothing fits, or fewer pool devices than
// source devices: 0x103003; an extent without a space around its own start
// in as-is mode: 0x103004. Lengths are scaled by `ratio` and truncated.
Common::Error AllocateExtents(ExtentMap& map, const DiskSpaceOrder& sourceDevices, const DiskSpaceOrder& poolDevices,
                              std::list<DiskSpace> source, std::list<DiskSpace>& pool, double ratio, bool asIs,
                              bool automatic);

// Plans the extents for a requested size into a fresh map.
using ExtentPlanner = std::function<Common::Error(ExtentMap& map, uint64_t size)>;

// The new location's `start` and `size` from the plan for `size`. A plan
// that fails is tried once more with the length of the smallest space of
// `pool`, when the file system can shrink to it (`minimum`), and then takes
// the receiving space whole; a failed retry is a fresh 0x103003. As is,
// the extent keeps its start and a failure comes back unchanged.
Common::Error PlaceNewLocation(const ExtentPlanner& plan, std::list<DiskSpace> pool, uint64_t minimum, bool asIs,
                               uint64_t& start, uint64_t& size);

// The pool without what the new location occupies: the first occupied
// extent inside a space splits it into the part before and the part after
// it; parts of length 0 go.
std::list<DiskSpace> RemainingSpaces(const std::list<DiskSpace>& pool, const std::list<DiskSpace>& occupied);

// 0x103003 unless every extent of `placed` lies inside one space of `pool`
// on its own device: the scheme's alignment may move a planned place out of
// the space that was chosen for it.
Common::Error CheckPlacedInPool(const std::list<DiskSpace>& placed, const std::list<DiskSpace>& pool);

// The records of a location as spaces.
std::list<DiskSpace> SpacesOf(const LocationInfo& location);

// The two lists share a sector of one device.
bool SpacesOverlap(const std::list<DiskSpace>& first, const std::list<DiskSpace>& second);

constexpr uint32_t kNotEnoughSpace = 0x103003;
constexpr uint32_t kNotEnoughSpaceMessage = 1007;
constexpr uint32_t kAsIsRefused = 0x103004;
constexpr uint32_t kAsIsRefusedMessage = 1406;

}  // namespace Operations
}  // namespace Fdisk
