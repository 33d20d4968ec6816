#pragma once
// The kind tests on scheme locations that the computer's rebuilds ask: the
// location of a const scheme portion as one kind, or null; the layer
// they walk.
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace Detail {

template <class Kind>
class ConstSchemeLocationFinder : public PS::LocationVisitor {
 public:
  using PS::LocationVisitor::Visit;
  void Visit(const Kind& location) override {
    if (found == nullptr) found = &location;
  }
  const Kind* found = nullptr;
};

template <class Kind>
const Kind* SchemeLocationAs(const PS::Portion& portion) {
  ConstSchemeLocationFinder<Kind> finder;
  portion.GetLocation().Accept(finder);
  return finder.found;
}

// The director's head layer; an empty one while it has built none.
PS::PortionMapSnapshot HeadLayerOf(const PS::DirectorImpl& director);

}  // namespace Detail
}  // namespace Fdisk
