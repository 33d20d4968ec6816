#pragma once
// Lays the portions of a source group out in one target space, in the
// order of their starts on the source: portions whose file system cannot
// change size keep it, the others and the free gaps between them share one
// scale factor so that the group fills the target. A strategy copies each
// portion to the place it is given; after each copy the run goes on in the
// free space behind the new partition, and the next resizable portion
// absorbs what alignment moved.
#include <cstdint>

#include "common/noncopyable.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class PortionImpl;
class PortionGroupImpl;

namespace Operations {
namespace Algorithms {

// Where one portion goes, in sectors; the start only when hasStart is set.
struct Placement {
  bool hasSize = true;
  uint64_t size = 0;
  bool hasStart = false;
  uint64_t start = 0;
};

// Copies one source portion into the target free space at the placement.
class CopyPortionStrategy : private Common::NonCopyable {
 public:
  virtual void Copy(const WiseObject<PortionImpl>& source, const WiseObject<PortionImpl>& target,
                    const Placement& placement) = 0;
  virtual ~CopyPortionStrategy() = default;
};

struct CopyPortionsSettings {
  bool hasStart = false;
  uint64_t start = 0;
  bool hasSize = false;
  uint64_t size = 0;
  // Free members of the source are neither counted nor reproduced.
  bool skipFree = false;
  bool noStretch = false;
  CopyPortionStrategy* strategy = nullptr;  // not owned

  // The first six fields of `from`, with `copier` as the strategy.
  static CopyPortionsSettings Build(const CopyPortionsSettings& from, CopyPortionStrategy* copier) {
    CopyPortionsSettings settings = from;
    settings.strategy = copier;
    return settings;
  }
};

// Free space scales; otherwise the file system's own answer.
bool IsScalable(const WiseObject<PortionImpl>& portion);
// By the start of the single extent; portions of several extents last.
bool PortionStartLess(const WiseObject<PortionImpl>& a, const WiseObject<PortionImpl>& b);

// Copies the members of `source` into `target` (normally a free space)
// through the settings' strategy. A requested size above the target's is
// refused with 0x100404 before anything is copied; an empty source throws
// 0x101C09; a next target that is not free 0x10047F. Portions copied before
// a failure stay copied.
void CopyPortions(const CopyPortionsSettings& settings, const WiseObject<PortionGroupImpl>& source,
                  const WiseObject<PortionImpl>& target);

}  // namespace Algorithms
}  // namespace Operations
}  // namespace Fdisk
