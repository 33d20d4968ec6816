#pragma once
// Runs the full detection of operating systems on the stage's local
// computer again, after telling the observer (event 31). The record keeps
// the systems the computer knew before and still knows after: those whose
// identity survived the detection. Without a local computer nothing is
// detected.
#include <cstdint>
#include <set>

#include "engine/core/base/named_vars.h"
#include "engine/core/object_refs.h"
#include "engine/operations/operation.h"

namespace Fdisk {

class StageReal;
class StageVirtual;

namespace Operations {

class DetectOperatingSystems : public virtual ModifyOperation {
 public:
  ~DetectOperatingSystems() override = default;
};

class DetectOperatingSystemsImpl : public DetectOperatingSystems, public OpenOperationImpl {
 public:
  DetectOperatingSystemsImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  DetectOperatingSystemsImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~DetectOperatingSystemsImpl() override;

  // Answers the empty record unless something throws; what the detection
  // itself reports is not looked at.
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

  // The locations the caller named ("OperatingSystemLocation", then
  // "OperatingSystemLocationList"), as the last run read them. They do not
  // narrow the detection.
  const std::set<OSLocation>& GetRequestedLocations() const noexcept { return locations_; }

 protected:
  // Any stage; the stage must be held by a strong reference.
  DetectOperatingSystemsImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
                             Observer* observer);

 private:
  NamedVars::VarContainer givenParameters_;
  Observer* observer_;  // not owned
  std::set<OSLocation> locations_;
};

}  // namespace Operations
}  // namespace Fdisk
