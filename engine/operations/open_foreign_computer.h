#pragma once
// Brings a foreign computer into a stage from the reader in the parameters
// ("ForeignComputerReader"): the stage creates and reads the computer, the
// operation records it and all it holds as opened, numbers its devices and
// only then keeps its handle. Every run adds a new computer; no event is
// sent.
#include "engine/core/base/object_bases.h"
#include "engine/operations/opening_operation.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

class OpenForeignComputer : public virtual OpenOperation {
 public:
  ~OpenForeignComputer() override = default;
  // Empty until a run has succeeded.
  virtual ObjectHandle GetComputer() const = 0;
  // The computer the run opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return GetComputer(); }
};

class OpenForeignComputerImpl : public OpeningOperation<OpenForeignComputer, Subjects::kOpenForeignComputer> {
 public:
  using OpeningOperation::OpeningOperation;

  ObjectHandle GetComputer() const override { return computer_; }
  // A missing reader throws 0x101C03, one of another type 0x100802; the
  // stage's own failure is the answer.
  Common::Error Run() override;

 private:
  virtual Common::Error NumberDevices(const WiseObject<ComputerImpl>& computer);

  ObjectHandle computer_;
};

}  // namespace Operations
}  // namespace Fdisk
