#pragma once
// The values the API's commands keep in their parameter bags: objects named
// by symbol, and the records of dynamic-disk requests and analysed sector
// ranges in the API's form. The engine forms (handles, LdmOpRequest2,
// DeviceSectorRange) are the engine core's.
#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "api/commands/symbol.h"
#include "engine/core/base/object_bases.h"

namespace Zoapi {

// A request to the dynamic-disk driver for one disk. The body belongs to
// the driver and is carried unchanged.
struct LdmOpRequest {
  Symbol device;
  uint64_t first = 0;
  uint32_t second = 0;
  uint64_t third = 0;
  uint64_t fourth = 0;

  friend bool operator==(const LdmOpRequest& a, const LdmOpRequest& b) noexcept {
    return a.device == b.device && a.first == b.first && a.second == b.second && a.third == b.third &&
           a.fourth == b.fourth;
  }
};

// A sector range on a device. The attributes travel with the range but take
// no part in the order, so a set holds one range per device, first and end.
struct DiskRange {
  Symbol device;
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive
  uint32_t attribute1 = 0;
  uint32_t attribute2 = 0;

  friend bool operator<(const DiskRange& a, const DiskRange& b) noexcept {
    if (a.device != b.device) return a.device < b.device;
    if (a.begin != b.begin) return a.begin < b.begin;
    return a.end < b.end;
  }
};

using SymbolList = std::list<Symbol>;
using LdmOpRequestList = std::list<LdmOpRequest>;
using DiskRangeSet = std::set<DiskRange>;
using SymbolMap = std::map<Symbol, Symbol>;
using PersistentIdSymbolMap = std::map<Fdisk::PersistentID, Symbol>;

}  // namespace Zoapi
