#pragma once
// The frame the operations that open computers and detect systems share:
// a constructor for each stage kind, the log texts of one subject, and the
// start notice that carries the parameter bag exactly as the factory gave it.
#include <cstdint>
#include <string>

#include "engine/core/base/named_vars.h"
#include "engine/operations/operation.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {

class StageReal;
class StageVirtual;

namespace Operations {

// The stage of a factory as the operation base takes it; a stage without
// its self reference throws 0x100C01.
WiseObject<StageImpl> SelfOf(StageImpl& stage);
StageImpl& AsStage(StageReal& stage) noexcept;
StageImpl& AsStage(StageVirtual& stage) noexcept;
// Tells the observer, when there is one, of the event with `data`; its
// reply is dropped.
void NotifyStart(Observer* observer, uint32_t event, const NamedVars::VarContainer& data);

template <class Interface, uint32_t Subject>
class OpeningOperation : public Interface, public OpenOperationImpl {
 public:
  OpeningOperation(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : OpeningOperation(AsStage(stage), parameters, kRealStageKind, observer) {}
  OpeningOperation(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : OpeningOperation(AsStage(stage), parameters, kVirtualStageKind, observer) {}

  std::u16string GetStartedText() override { return StartedText(Subject); }
  std::u16string GetCompletedText() override { return CompletedText(Subject); }
  std::u16string GetFailedText() override { return FailedText(Subject); }

 protected:
  // Any stage held by a strong reference.
  OpeningOperation(StageImpl& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
                   Observer* observer)
      : OpenOperationImpl(SelfOf(stage), parameters, stageKind, observer),
        givenParameters_(parameters),
        observer_(observer) {}

  void NotifyStart(uint32_t event) const { Operations::NotifyStart(observer_, event, givenParameters_); }
  Observer* GetObserver() const noexcept { return observer_; }
  const NamedVars::VarContainer& GetGivenParameters() const noexcept { return givenParameters_; }

 private:
  NamedVars::VarContainer givenParameters_;
  Observer* observer_;  // not owned
};

}  // namespace Operations
}  // namespace Fdisk
