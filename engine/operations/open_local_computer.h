#pragma once
// Makes the local machine available in a stage: tells the observer it
// starts (event 30), has the stage load its local computer (once per
// stage), records the computer and all it holds as opened, keeps its handle
// and numbers its devices. The handle is kept before the numbering, so the
// caller learns the computer even when numbering fails.
#include "engine/core/base/object_bases.h"
#include "engine/operations/opening_operation.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

class OpenLocalComputer : public virtual OpenOperation {
 public:
  ~OpenLocalComputer() override = default;
  // Empty until a run has registered the computer.
  virtual ObjectHandle GetComputer() const = 0;
  // The computer the run opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return GetComputer(); }
};

class OpenLocalComputerImpl : public OpeningOperation<OpenLocalComputer, Subjects::kOpenLocalComputer> {
 public:
  using OpeningOperation::OpeningOperation;

  ObjectHandle GetComputer() const override { return computer_; }
  Common::Error Run() override;
  virtual Common::Error NumberDevices(const WiseObject<ComputerImpl>& computer);

 private:
  ObjectHandle computer_;
};

}  // namespace Operations
}  // namespace Fdisk
