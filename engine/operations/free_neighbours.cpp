// Free neighbours of a portion, found among its computer's portions.
#include "engine/operations/free_neighbours.h"

#include <set>

#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Operations {
namespace {

// A table entry lies between its disk's free spaces; the extents of a
// dynamic or md volume are laid out by its own metadata, not by them.
class PlainSeen final : public Portion::LocationShallowVisitor {
 public:
  void Visit(PlainLocation&) override { plain = true; }
  void Visit(const PlainLocation&) override { plain = true; }
  bool plain = false;
};

bool HasPlainLocation(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  PlainSeen seen;
  location->Accept(seen);
  return seen.plain;
}

}  // namespace

std::pair<WiseObject<PortionImpl>, WiseObject<PortionImpl>> FindFreeNeighbours(const PortionImpl& portion) {
  std::pair<WiseObject<PortionImpl>, WiseObject<PortionImpl>> found;
  const ComputerImpl* computer = portion.GetComputer();
  const std::set<Platform::DiskRange> own = portion.GetExtents();
  if (computer == nullptr || own.size() != 1 || !HasPlainLocation(portion)) return found;
  const Platform::DiskRange& range = *own.begin();
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<PortionImpl> other = entry.second.Lock();
    if (!other || other.get() == &portion || !other->IsFree()) continue;
    const std::set<Platform::DiskRange> extents = other->GetExtents();
    if (extents.size() != 1) continue;
    const Platform::DiskRange& free = *extents.begin();
    if (free.GetDisk() != range.GetDisk()) continue;
    if (!found.first && free.GetEnd() == range.GetBegin()) found.first = other;
    if (!found.second && free.GetBegin() == range.GetEnd()) found.second = other;
  }
  return found;
}

}  // namespace Operations
}  // namespace Fdisk
