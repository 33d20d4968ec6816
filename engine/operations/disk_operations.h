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
#include "engine/operations/strategy_operation.h"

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

// The groups a scheme change made or changed, and their portions in layout
// order; both getters throw the operation's failure code before a
// successful run.
class SchemeChangeOperation : public virtual ModifyOperation {
 public:
  virtual std::list<ObjectHandle> GetChangedGroups() { return std::list<ObjectHandle>(); }
  virtual std::list<ObjectHandle> GetChangedLayout() { return std::list<ObjectHandle>(); }
  std::list<ObjectHandle> GetNewHandles() override { return GetChangedGroups(); }
};

class Remove : public virtual SchemeChangeOperation {};
class RemoveImpl : public StrategyOperation<Remove> {
 public:
  RemoveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  RemoveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  std::list<ObjectHandle> GetChangedGroups() override;
  std::list<ObjectHandle> GetChangedLayout() override;
  // What deploying the bag's "PSType" on the same devices would take.
  uint64_t GetEstimate() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  RemoveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
};

class Deploy : public virtual SchemeChangeOperation {
 public:
  // The objects the run made, in the run's order.
  virtual std::list<ObjectHandle> GetResult() { return std::list<ObjectHandle>(); }
};
class DeployImpl : public StrategyOperation<Deploy> {
 public:
  DeployImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  DeployImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  std::list<ObjectHandle> GetResult() override { return GetChangedGroups(); }
  std::list<ObjectHandle> GetChangedGroups() override;
  std::list<ObjectHandle> GetChangedLayout() override;
  // Milliseconds to write the scheme's metadata on the target devices.
  uint64_t GetEstimate() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 protected:
  // For stand-ins that bring their own run; they have no strategy.
  DeployImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
             Observer* observer);

 private:
  DeployImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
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
  // The portions deleted so far, in the order of deletion; kept after a
  // failed run.
  virtual std::list<ObjectHandle> GetDeletedPortions() { return std::list<ObjectHandle>(); }
};
class ClearGroupImpl : public StrategyOperation<ClearGroup> {
 public:
  ClearGroupImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ClearGroupImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  std::list<ObjectHandle> GetResult() override { return GetDeletedPortions(); }
  std::list<ObjectHandle> GetDeletedPortions() override;
  // Milliseconds to write what the scheme drivers keep pending for the
  // target disks.
  uint64_t GetEstimate() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 protected:
  // For stand-ins that bring their own run; they have no strategy.
  ClearGroupImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
                 Observer* observer);

 private:
  ClearGroupImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                 uint32_t stageKind);
};

class InitDisk : public virtual ModifyOperation {};
class InitDiskImpl : public StrategyOperation<InitDisk> {
 public:
  InitDiskImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  InitDiskImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Refused: 0x103020 around 0x100401.
  uint64_t GetEstimate() override;
  // The texts name the target disks: "... for disk 3,5, started".
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  // The devices the texts name, by handle in ascending id.
  std::list<ObjectHandle> GetTargetDevices();

 private:
  InitDiskImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::u16string Text(uint32_t ending);
};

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
  // Asked for each system installed on a volume of the resulting group;
  // by default the system records the group as its primary one.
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
class ChangePrimaryDynamicGroupImpl : public ChangePrimaryDynamicGroup, public OperationImpl {
 public:
  ChangePrimaryDynamicGroupImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ChangePrimaryDynamicGroupImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Old object to the object that stands for it after the run's import.
  ObjectMap GetReplacedObjects() override;
  // The same map by handle, as the run filled it.
  const std::map<ObjectHandle, ObjectHandle>& GetReplacedHandles() const noexcept { return replaced_; }
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  ChangePrimaryDynamicGroupImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                uint32_t stageKind);
  Observer* observer_;  // not owned; may be null
  std::map<ObjectHandle, ObjectHandle> replaced_;
};

}  // namespace Operations
}  // namespace Fdisk
