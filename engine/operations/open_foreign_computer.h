#pragma once
// Brings a foreign computer into a stage from the reader in the parameters
// ("ForeignComputerReader"): the stage creates and reads the computer, the
// operation records it and all it holds as opened, numbers its devices and
// only then keeps its handle. Every run adds a new computer.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/operations/operation.h"

namespace Fdisk {

class ComputerImpl;
class StageReal;
class StageVirtual;

namespace Operations {

class OpenForeignComputer : public virtual OpenOperation {
 public:
  ~OpenForeignComputer() override = default;
  // Empty until a run has succeeded.
  virtual ObjectHandle GetComputer() const = 0;
};

class OpenForeignComputerImpl : public OpenForeignComputer, public OpenOperationImpl {
 public:
  OpenForeignComputerImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  OpenForeignComputerImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~OpenForeignComputerImpl() override;

  ObjectHandle GetComputer() const override { return computer_; }

  // A missing reader throws 0x101C03, one of another type 0x100802; the
  // stage's own failure is the answer.
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 protected:
  // Any stage; the stage must be held by a strong reference.
  OpenForeignComputerImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
                          Observer* observer);

 private:
  virtual Common::Error NumberDevices(const WiseObject<ComputerImpl>& computer);

  ObjectHandle computer_;
};

}  // namespace Operations
}  // namespace Fdisk
