#pragma once
// The disk and disk-group operations: retain, remove, deploy, convert, clear
// group, initialise disk, migrate disks and change of the primary dynamic
// group.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include <map>
#include <memory>
#include <string>

#include "engine/operations/operation.h"
#include "engine/operations/simple_operation.h"

namespace Fdisk {

class StageReal;
class StageVirtual;

namespace Operations {

class Retain : public virtual ModifyOperation {};
// Acts on the real stage only: the virtual run succeeds and changes nothing.
class RetainImpl : public Retain, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  RetainImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  RetainImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~RetainImpl() override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  RetainImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind,
             bool isVirtual);
  std::unique_ptr<Strategy> strategy_;
};

class Remove : public virtual ModifyOperation {};
class RemoveImpl : public Remove, public OperationImpl {};

class Deploy : public virtual ModifyOperation {
 public:
  // The objects the run made, in the run's order.
  virtual std::list<ObjectHandle> GetResult() { return std::list<ObjectHandle>(); }
};
class DeployImpl : public Deploy, public OperationImpl {
 public:
  // For the stand-ins a stage's factory may give until the operation lands.
  using OperationImpl::OperationImpl;
};

class Convert : public virtual ModifyOperation {
 public:
  // The objects the run made, in the run's order.
  virtual std::list<ObjectHandle> GetResult() { return std::list<ObjectHandle>(); }
  // The groups the conversion made or changed; before a successful run
  // 0x10302B is thrown.
  virtual std::list<ObjectHandle> GetChangedGroups() { return std::list<ObjectHandle>(); }
};
// Takes one disk to another scheme and keeps its volumes (convert.cpp).
class ConvertImpl : public Convert, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  ConvertImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ConvertImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~ConvertImpl() override;
  // The refusals that need no planning: the scheme the disk has, a kind
  // that is no scheme, a portion on more than one disk.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  uint64_t GetEstimate() override { return 1; }
  std::list<ObjectHandle> GetResult() override { return GetChangedGroups(); }
  std::list<ObjectHandle> GetNewHandles() override { return GetChangedGroups(); }
  std::list<ObjectHandle> GetChangedGroups() override;
  // Old volume -> the volume that stands for it after the run; empty
  // before one.
  std::map<ObjectHandle, ObjectHandle> GetReplacements() const;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  ConvertImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  bool applied_ = false;
  std::unique_ptr<Strategy> strategy_;
};

class ClearGroup : public virtual ModifyOperation {
 public:
  // The objects the run made, in the run's order.
  virtual std::list<ObjectHandle> GetResult() { return std::list<ObjectHandle>(); }
};
class ClearGroupImpl : public ClearGroup, public OperationImpl {
 public:
  // For the stand-ins a stage's factory may give until the operation lands.
  using OperationImpl::OperationImpl;
};

class InitDisk : public virtual ModifyOperation {};
class InitDiskImpl : public InitDisk, public OperationImpl {};

class MigrateDisks : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class MigrateDisksImpl : public MigrateDisks, public OperationImpl {};

class ChangePrimaryDynamicGroup : public virtual ModifyOperation {};
class ChangePrimaryDynamicGroupImpl : public ChangePrimaryDynamicGroup, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
