#pragma once
// The free spaces next to a portion, as the layout requests report them.
#include <utility>

#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class PortionImpl;

namespace Operations {

// The free portion that ends where `portion` begins and the one that begins
// where it ends, on the same device; either may be empty. Only a portion of
// one extent with a plain location (a partition of a plain table) has
// neighbours.
std::pair<WiseObject<PortionImpl>, WiseObject<PortionImpl>> FindFreeNeighbours(const PortionImpl& portion);

}  // namespace Operations
}  // namespace Fdisk
