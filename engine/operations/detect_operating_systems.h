#pragma once
// Runs the full detection of operating systems on the stage's local
// computer again, after telling the observer (event 31). The record keeps
// the systems the computer knew before and still knows after: those whose
// identity survived the detection. Without a local computer nothing is
// detected.
#include <set>

#include "engine/core/object_refs.h"
#include "engine/operations/opening_operation.h"

namespace Fdisk {
namespace Operations {

class DetectOperatingSystems : public virtual ModifyOperation {
 public:
  ~DetectOperatingSystems() override = default;
};

class DetectOperatingSystemsImpl
    : public OpeningOperation<DetectOperatingSystems, Subjects::kDetectOperatingSystems> {
 public:
  using OpeningOperation::OpeningOperation;

  // Answers the empty record unless something throws; what the detection
  // itself reports is not looked at.
  Common::Error Run() override;

  // The locations the caller named ("OperatingSystemLocation", then
  // "OperatingSystemLocationList"), as the last run read them. They do not
  // narrow the detection.
  const std::set<OSLocation>& GetRequestedLocations() const noexcept { return locations_; }

 private:
  std::set<OSLocation> locations_;
};

}  // namespace Operations
}  // namespace Fdisk
