#pragma once
// The short answer to "where does this portion lie": its size and, when
// its location is one piece, that piece's start and device.
#include <cstdint>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class PortionImpl;

struct PortionExtent {
  uint64_t size = 0;
  // Set only when the location is exactly one extent; start and device are
  // meaningful only then.
  bool single = false;
  uint64_t start = 0;
  ObjectHandle device;
};

// A portion without a location answers size 0 and no extent.
PortionExtent GetPortionExtent(const WiseObject<PortionImpl>& portion);

}  // namespace Fdisk
