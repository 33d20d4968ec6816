#pragma once
// Makes the local machine available in a stage: tells the observer it
// starts (event 30), has the stage load its local computer (once per
// stage), records the computer and all it holds as opened, keeps its handle
// and numbers its devices. The handle is kept before the numbering, so the
// caller learns the computer even when numbering fails.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/operations/operation.h"

namespace Fdisk {

class ComputerImpl;
class StageReal;
class StageVirtual;

namespace Operations {

class OpenLocalComputer : public virtual OpenOperation {
 public:
  ~OpenLocalComputer() override = default;
  // Empty until a run has registered the computer.
  virtual ObjectHandle GetComputer() const = 0;
};

class OpenLocalComputerImpl : public OpenLocalComputer, public OpenOperationImpl {
 public:
  OpenLocalComputerImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  OpenLocalComputerImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~OpenLocalComputerImpl() override;

  ObjectHandle GetComputer() const override { return computer_; }

  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  virtual Common::Error NumberDevices(const WiseObject<ComputerImpl>& computer);

 protected:
  // Any stage; the stage must be held by a strong reference.
  OpenLocalComputerImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
                        Observer* observer);

 private:
  // The bag exactly as the factory gave it; only the start event carries it.
  NamedVars::VarContainer givenParameters_;
  Observer* observer_;  // not owned
  ObjectHandle computer_;
};

}  // namespace Operations
}  // namespace Fdisk
