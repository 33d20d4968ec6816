#pragma once
// The inputs a strategy or algorithm object of an operation works from: its
// stage, its parameters, the parameters of its source and the observer it
// hands on. Accessors fetch a bag by index (0 the parameters, 1 the source
// parameters; no other index is used) and what the bag names; none changes
// the block.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class StageImpl;

namespace Operations {

class Observer;

class OperationData {
 public:
  OperationData(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : stage_(stage), parameters_(parameters), observer_(observer) {}
  OperationData(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                const NamedVars::VarContainer& sourceParameters, Observer* observer)
      : stage_(stage), parameters_(parameters), sourceParameters_(sourceParameters), observer_(observer) {}

  const WiseObject<StageImpl>& GetStage() const noexcept { return stage_; }
  Observer* GetObserver() const noexcept { return observer_; }

  NamedVars::VarContainer* GetVars(uint32_t index);
  const NamedVars::VarContainer* GetVars(uint32_t index) const;
  NamedVars::VarContainer* GetParameters() { return &parameters_; }
  NamedVars::VarContainer* GetSourceParameters() { return &sourceParameters_; }

  // "PortionHandle" and "ComputerHandle" of the bag: absent 0x101C03,
  // another type 0x100802.
  ObjectHandle GetPortionHandle(uint32_t index) const;
  ObjectHandle GetComputerHandle(uint32_t index) const;
  // The computer the bag names on the stage: not there 0x101C05, gone
  // 0x100C01.
  WiseObject<ComputerImpl> GetComputer(uint32_t index) const;
  // The portion the bag names on that computer, its handle read first: not
  // held 0x101C01, gone 0x100C01.
  WiseObject<PortionImpl> GetPortion(uint32_t index) const;

 private:
  WiseObject<StageImpl> stage_;
  NamedVars::VarContainer parameters_;
  NamedVars::VarContainer sourceParameters_;
  Observer* observer_;
};

}  // namespace Operations
}  // namespace Fdisk
