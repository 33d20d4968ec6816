#pragma once
// Object references inside bags and records: clients name engine objects by
// handles, stored parameters by ids; these pieces move between the two and
// order the small records that carry handles.
#include <cstdint>
#include <list>
#include <string>

#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

namespace NamedVars {

// When the bag holds `handleKey`, stores the id of that handle under `idKey`
// (the empty handle gives id 0). A read-only id variable keeps its value.
void HandleToId(VarContainer& bag, const VarKey<ObjectHandle>& handleKey,
                const VarKey<InternalID>& idKey);

// The same for a handle list, converted element by element in list order.
void HandleListToIdList(VarContainer& bag, const VarKey<std::list<ObjectHandle>>& handleKey,
                        const VarKey<std::list<InternalID>>& idKey);

}  // namespace NamedVars

// Where an operating system lives: the computer, the portion that holds the
// system, and a path.
struct OSLocation {
  ObjectHandle computer;
  ObjectHandle portion;
  std::u16string path;

  OSLocation() = default;
  OSLocation(const ObjectHandle& computer, const ObjectHandle& portion, const std::u16string& path)
      : computer(computer), portion(portion), path(path) {}

  bool operator==(const OSLocation& other) const noexcept;
  bool operator!=(const OSLocation& other) const noexcept { return !(*this == other); }
  // By the first handles' numbers, then the second's, then the paths unit by
  // unit (a proper prefix first).
  bool operator<(const OSLocation& other) const noexcept;
};

// A sector range on a device. The two trailing words travel with the range
// but take no part in the order, so records that differ only there are one
// key of a set.
struct DeviceSectorRange {
  ObjectHandle device;
  uint64_t begin;
  uint64_t end;
  uint32_t extra1;
  uint32_t extra2;

  DeviceSectorRange() noexcept : begin(0), end(0), extra1(0), extra2(0) {}
  // Begin and end as two words each, low word first.
  DeviceSectorRange(const ObjectHandle& device, uint32_t beginLow, uint32_t beginHigh,
                    uint32_t endLow, uint32_t endHigh, uint32_t extra1, uint32_t extra2) noexcept
      : device(device),
        begin(static_cast<uint64_t>(beginHigh) << 32 | beginLow),
        end(static_cast<uint64_t>(endHigh) << 32 | endLow),
        extra1(extra1),
        extra2(extra2) {}
  DeviceSectorRange(const ObjectHandle& device, uint64_t begin, uint64_t end, uint32_t extra1 = 0,
                    uint32_t extra2 = 0) noexcept
      : device(device), begin(begin), end(end), extra1(extra1), extra2(extra2) {}

  bool operator<(const DeviceSectorRange& other) const noexcept {
    if (device != other.device) return device < other.device;
    if (begin != other.begin) return begin < other.begin;
    return end < other.end;
  }
};

namespace Detail {
inline const NamedVars::VarContainer& BagOf(const NamedVars::VarContainer& bag) noexcept { return bag; }
inline const NamedVars::VarContainer& BagOf(const NamedVars::VarContainer* bag) noexcept { return *bag; }
}  // namespace Detail

// The "BIOS_NUMBER" property of a bag (0 when absent; another type throws
// 0x100802), also stored through `out` when it is not null.
int ReadBiosNumber(const NamedVars::VarContainer& properties, int* out);

// The same for an object that answers its property bag (by reference or by
// pointer) from GetProperties.
template <class Object>
int ReadBiosNumber(const Object& object, int* out) {
  return ReadBiosNumber(Detail::BagOf(object.GetProperties()), out);
}

}  // namespace Fdisk
