#pragma once
// The archive operations (check, back up, restore, open, close) and the
// operations that bring computers into a stage and detect their systems.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include <memory>

#include "engine/operations/detect_operating_systems.h"
#include "engine/operations/open_foreign_computer.h"
#include "engine/operations/open_local_computer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/simple_operation.h"

namespace Fdisk {
class StageReal;
class StageVirtual;

namespace Operations {

class CheckArchive : public virtual ModifyOperation {};
// Asks an archive of the stage to validate itself: at once sound on a
// virtual stage, read through by the host's reader on the real one.
class CheckArchiveImpl : public OperationImpl, public CheckArchive {
 public:
  class Strategy;
  CheckArchiveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CheckArchiveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CheckArchiveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                   uint32_t stageKind);
  ~CheckArchiveImpl() override;
  // A check cannot tell how long it takes: throws 0x10301C over 0x100401.
  uint64_t GetEstimate() override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  bool IsDone() const noexcept { return done_; }

 private:
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

class Backup : public virtual ModifyOperation {};
// Describes the devices, groups and partitions the parameters name to the
// host's image builder ("BackupImageBuilder") and commits it, on the real
// stage; a virtual stage's backup does nothing and succeeds.
class BackupImpl : public OperationImpl, public Backup {
 public:
  class BackupStrategy;
  BackupImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  BackupImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  BackupImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~BackupImpl() override;
  // A backup cannot tell how long it takes: throws 0x10301D over 0x100401.
  uint64_t GetEstimate() override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  std::unique_ptr<BackupStrategy> strategy_;
};

class Restore : public virtual ModifyOperation {
 public:
  // The objects the run made, in the run's order.
  virtual std::list<ObjectHandle> GetResult() { return std::list<ObjectHandle>(); }
};
// Puts a disk of an archive computer back onto a disk of the computer of
// "ComputerHandle": "Source" names the archive computer ("ComputerHandle") and
// its device ("DeviceHandle"), the operation's "DeviceHandle" the target.
// On the real stage the host's reader writes it (RestoreDeviceImage) and
// the target computer is read again; a virtual stage only answers the
// target. Group and partition sources are refused as not supported.
class RestoreImpl : public Restore, public SimpleOperation, public OperationImpl {
 public:
  RestoreImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  RestoreImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  RestoreImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  uint64_t GetEstimate() override { return 1; }
  // Every failure comes back wrapped in 0x10301E.
  Common::Error Run() override;
  std::list<ObjectHandle> GetResult() override { return result_; }
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  Common::Error RestoreDevice(StageImpl& stage);
  std::list<ObjectHandle> result_;
};

class OpenArchive : public virtual OpenOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
// The stage opens the archive (or finds the one of the same identity); the
// run keeps its handle and lists the archive and all that came with it.
class OpenArchiveImpl : public OpeningOperation<OpenArchive, Subjects::kOpenArchive> {
 public:
  using OpeningOperation::OpeningOperation;
  ObjectHandle GetResult() override { return archive_; }
  uint64_t GetEstimate() override { return 1; }
  // The stage's failure to open is the answer, unwrapped.
  Common::Error Run() override;
  bool IsDone() const noexcept { return done_; }

 private:
  ObjectHandle archive_;
  bool done_ = false;
};

class CloseArchive : public virtual ModifyOperation {};
// Forgets the archive of "ArchiveHandle" on the stage; a handle naming no
// open archive closes nothing and succeeds. Its lockers are made over the
// computer the bag names, so a bag without one is refused when it is built.
class CloseArchiveImpl : public CloseArchive, public SimpleOperation, public OperationImpl {
 public:
  CloseArchiveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CloseArchiveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CloseArchiveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                   uint32_t stageKind);
  uint64_t GetEstimate() override { return 1; }
  // No "ArchiveHandle": 0x101C0E.
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  bool IsDone() const noexcept { return done_; }

 private:
  bool done_ = false;
};

}  // namespace Operations
}  // namespace Fdisk
