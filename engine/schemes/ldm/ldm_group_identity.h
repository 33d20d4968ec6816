#pragma once
// What a disk group is known by: its group GUID and the GUIDs of the disks
// that are here.
#include <cstdint>
#include <set>
#include <tuple>

#include "common/endian.h"
#include "common/guid.h"

namespace Fdisk {

// First field, then the two short ones as numbers, then the last eight
// bytes as one big-endian number.
struct LdmGuidOrder {
  bool operator()(const Common::Guid& a, const Common::Guid& b) const {
    const uint64_t ta = Common::GetBE64(a.data4), tb = Common::GetBE64(b.data4);
    return std::tie(a.data1, a.data2, a.data3, ta) < std::tie(b.data1, b.data2, b.data3, tb);
  }
};

struct LdmGroupIdentity {
  Common::Guid groupGuid;
  std::set<Common::Guid, LdmGuidOrder> diskGuids;
};

}  // namespace Fdisk
