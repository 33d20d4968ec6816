#pragma once
// Where a Linux block device lies: its size, names, numbers and its places
// on the physical disks (one for a disk or partition, one per member for an
// md array).
#include <cstdint>
#include <list>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"

class DeviceId;

namespace Fdisk {
namespace VolumeInfoLinux {

struct Location {
  uint64_t start;
  uint64_t size;
  uint32_t diskMajor;
  uint32_t diskMinor;  // of the whole disk, partition bits cleared
};

inline bool operator==(const Location& a, const Location& b) {
  return a.start == b.start && a.size == b.size && a.diskMajor == b.diskMajor && a.diskMinor == b.diskMinor;
}

using Locations = std::list<Location>;

namespace Keys {
extern const NamedVars::VarKey<uint64_t> kSize;
extern const NamedVars::VarKey<std::string> kDeviceName;
extern const NamedVars::VarKey<uint32_t> kMajor;
extern const NamedVars::VarKey<uint32_t> kMinor;
extern const NamedVars::VarKey<Locations> kLocations;
}  // namespace Keys

// An md array is scanned slot by slot past its member count, up to this
// many slots (the most device roles a 1.x superblock holds), since members
// need not sit in the first slots.
constexpr uint32_t kMdSlotBound = 1920;

namespace Codes {
constexpr uint32_t kCannotOpenVolume = 0x10C804;
}  // namespace Codes

class Info : public PropertyObjectImpl {
 public:
  // Throws 0x10C804 (with the system error as reason) when an md array's
  // node cannot be opened or asked for its members.
  explicit Info(const DeviceId& device);
};

}  // namespace VolumeInfoLinux
}  // namespace Fdisk
