#pragma once
// The archive operations (check, back up, restore, open, close) and the
// operations that bring computers into a stage and detect their systems.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include "engine/operations/detect_operating_systems.h"
#include "engine/operations/open_foreign_computer.h"
#include "engine/operations/open_local_computer.h"
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {

class CheckArchive : public virtual ModifyOperation {};
class CheckArchiveImpl : public CheckArchive, public OperationImpl {};

class Backup : public virtual ModifyOperation {};
class BackupImpl : public Backup, public OperationImpl {};

class Restore : public virtual ModifyOperation {
 public:
  // The objects the run made, in the run's order.
  virtual std::list<ObjectHandle> GetResult() { return std::list<ObjectHandle>(); }
};
class RestoreImpl : public Restore, public OperationImpl {};

class OpenArchive : public virtual OpenOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class OpenArchiveImpl : public OpenArchive, public OpenOperationImpl {};

class CloseArchive : public virtual ModifyOperation {};
class CloseArchiveImpl : public CloseArchive, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
