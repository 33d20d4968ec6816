#pragma once
// Plain values the volume changes of a disk group take and give: one disk's
// share of a volume request, one extent of a volume's layout and a volume's
// health.
#include <cstdint>

#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class LdmDisk;

// One disk's share of a create, grow, mirror or column request.
struct LdmDiskRequest {
  uint64_t diskRid = 0;
  uint64_t size = 0;  // 0: as much as the layout needs
  uint32_t plexIndex = 0;
  uint32_t columnIndex = 0;
  // Placement window: first sector and length; a length of 0 places
  // anywhere on the disk.
  uint64_t windowStart = 0;
  uint64_t windowLength = 0;
};

enum class LdmVolumeState : uint32_t {
  kUndetermined = 0,
  kHealthy = 1,
  kFailedRedundancy = 2,
  kFailed = 3,
};

// One sub-disk of a volume as the driver lays the volume out.
struct LdmLayoutEntry {
  WiseObject<LdmDisk> disk;
  uint64_t start = 0;  // absolute when `absolute`, else the recorded disk start
  uint64_t size = 0;
  uint64_t volumeOffset = 0;
  uint32_t plexNumber = 0;
  uint32_t columnIndex = 0;
  bool absolute = false;
  uint32_t resync = 0;
  uint32_t diskKind = 0;  // 3 dynamic, 6 stalled, 5 any other
  // The sub-disk awaits regeneration: its bytes are not the column's yet.
  uint32_t regenerate = 0;
};

// A sector range with a word that travels with it.
struct LdmWordRange {
  uint64_t first = 0;
  uint64_t end = 0;
  uint32_t word = 0;
};

}  // namespace Fdisk
