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
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/operations/operation.h"
#include "engine/operations/simple_operation.h"

namespace Fdisk {

class OperatingSystemImpl;
class PortionGroupImpl;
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
};
class ConvertImpl : public Convert, public OperationImpl {};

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
  // The dynamic group that holds the migrated disks, and its devices.
  virtual ObjectHandle GetResultGroup() { return GetResult(); }
  virtual std::list<ObjectHandle> GetResultDevices() { return std::list<ObjectHandle>(); }
};
// Moves the disks of a source group into a dynamic target group through the
// driver's import, carrying the mount points and (on the virtual stage) the
// file-system state of the old portions over to the new ones.
class MigrateDisksImpl : public MigrateDisks, public OperationImpl {
 public:
  class Impl;
  // Old portion (or group) handle -> the one that stands for it after.
  using HandleMap = std::map<ObjectHandle, ObjectHandle>;
  // Asked for each system installed on a volume of the resulting group.
  using PrimaryGroupSetter = std::function<Common::Error(OperatingSystemImpl&, const PortionGroupImpl&)>;

  MigrateDisksImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  MigrateDisksImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~MigrateDisksImpl() override;
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  ObjectHandle GetResult() override { return GetResultGroup(); }
  ObjectHandle GetResultGroup() override;
  std::list<ObjectHandle> GetResultDevices() override;
  HandleMap GetReplacedHandles() const;
  void SetPrimaryGroupSetter(PrimaryGroupSetter setter);

 private:
  MigrateDisksImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                   uint32_t stageKind, bool isVirtual);
  std::unique_ptr<Impl> impl_;
};

class ChangePrimaryDynamicGroup : public virtual ModifyOperation {};
class ChangePrimaryDynamicGroupImpl : public ChangePrimaryDynamicGroup, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
