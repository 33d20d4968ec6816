#pragma once
// Typed equality of the locations: the other location is looked at through
// a read-only visit, so decorations are seen through and nothing is changed.
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {
namespace Detail {

template <class Kind>
class KindOf final : public LocationVisitor {
 public:
  using LocationVisitor::Visit;
  void Visit(const Kind& location) override {
    if (found_ == nullptr) found_ = &location;
  }
  const Kind* Get() const noexcept { return found_; }

 private:
  const Kind* found_ = nullptr;
};

// The location of kind `Kind` that `location` is or wraps; null otherwise.
template <class Kind>
const Kind* AsKind(const Location& location) {
  KindOf<Kind> detector;
  location.Accept(detector);
  return detector.Get();
}

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk
