#pragma once
// The location of a portion as one kind, seen through a decorated location.
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace PS {
namespace Detail {

// Null when the portion's location is of another kind.
template <class Kind>
const Kind* SeenLocation(const Portion& portion) {
  Detector::DeepPsLocation<Kind> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk
