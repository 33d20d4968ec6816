#pragma once
// The algorithm objects an operation's strategy works through. Every one has
// exactly one Base subobject: the parameters, the lookups of the computer,
// portion and operating system they name, and the primitives that change a
// portion. BaseReal writes to the devices, BaseVirtual changes the model of
// a virtual stage only; an algorithm family's interface (CreateBase,
// ResizeBase, ...) derives virtually from Base, and its concrete classes
// from the interface and from BaseReal or BaseVirtual.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "component/mount_point.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/computer.h"

namespace resizer {
class CloneTransmitter;
}  // namespace resizer

namespace Fdisk {

class ComputerImpl;
class Object;
class OperatingSystemImpl;
class OperatingSystemRestrictions;
class PortionImpl;
class StageImpl;

namespace SnapshotSupport {
class CopyTargetBase;
}  // namespace SnapshotSupport

namespace Operations {

// True: the new portion is split off a portion and carries its data.
extern const NamedVars::VarKey<bool> kSplitVar;

// What the primitives answer: the portion made, changed or formatted, and
// the free spaces beside it (empty handles for none). `object` is for the
// algorithms that hand an object back; the primitives here leave it empty.
struct AlgorithmResult {
  AlgorithmResult() = default;
  AlgorithmResult(const ObjectHandle& portion, const ObjectHandle& before, const ObjectHandle& after)
      : first(portion), second(before), third(after) {}
  // The portion's own handle and the neighbours its computer reports.
  AlgorithmResult(const WiseObject<PortionImpl>& portion, const WiseObject<Object>& object);

  WiseObject<Object> object;
  ObjectHandle first;
  ObjectHandle second;
  ObjectHandle third;
};

// What a strategy's Apply answers when it passes an algorithm's result on.
struct OperationResult {
  OperationResult() = default;
  explicit OperationResult(const Common::Error& failure) : error(failure) {}
  explicit OperationResult(const AlgorithmResult& result)
      : object(result.object), first(result.first), second(result.second), third(result.third) {}

  Common::Error error;
  WiseObject<Object> object;
  ObjectHandle first;
  ObjectHandle second;
  ObjectHandle third;
};

class Base {
 public:
  // Old portion -> the portion that replaced it.
  using PortionMap = std::map<WiseObject<PortionImpl>, WiseObject<PortionImpl>>;
  using PortionSet = std::list<WiseObject<PortionImpl>>;

  Base() = default;
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  virtual ~Base();

  virtual bool IsVirtualStage() const = 0;
  // Not an error thrown: the analysis is answered, and by default refused
  // with 0x100401.
  virtual Common::Error Analyze(const std::map<std::string, std::string>& requests,
                                NamedVars::VarContainer& parameters);
  // Moves or resizes the portion's file system in place from the old
  // extent to the new one, under the portion's write hold; `offset` (may be
  // null) takes where the file system now starts past the new start.
  virtual void ResizeFileSystem(uint64_t oldStart, uint64_t oldSize, uint64_t newStart, uint64_t newSize,
                                uint64_t* offset, const NamedVars::VarContainer& request);
  // A copy of the parameters completed with the portion's file-system kind
  // and options, and the boot flags.
  virtual NamedVars::VarContainer GetVolumeParameters();
  // A copy completed for the computer's change: "FSOptions" when absent,
  // otherwise "FSSize" when absent, then the boot flags.
  virtual NamedVars::VarContainer GetChangeParameters();
  virtual StageImpl* GetStageImpl() const = 0;
  virtual StageImpl* GetStage() const = 0;
  // The computer's release of the portion's volume; a failure is thrown.
  virtual void DeleteOSVolume(const NamedVars::VarContainer& parameters);
  // The computer's volume of the portion with the volume parameters; a
  // failure is thrown.
  virtual void CreateOSVolume();
  virtual AlgorithmResult Create() = 0;
  // What a create fills the new portion with before it counts as made.
  using PortionFill = std::function<void(const WiseObject<PortionImpl>&)>;
  // Create, with `fill` run over the new portion once it is planned; the
  // parameters then name the new portion. This form creates, then fills.
  virtual AlgorithmResult CreateFilled(const PortionFill& fill);
  // The handle of what covers the space afterwards.
  virtual ObjectHandle Delete() = 0;
  virtual AlgorithmResult Change() = 0;
  // The computer's format under the disk locks and the portion's write hold.
  virtual AlgorithmResult Format();
  virtual void SetLabel() = 0;
  virtual PortionMap GetPortionMap() { return PortionMap(); }
  // Old portion -> the portion that replaced it, of the last change this
  // object made; none by default.
  virtual std::map<ObjectHandle, ObjectHandle> GetReplacedObjects() const { return {}; }
  virtual PortionSet GetPortionSet() { return PortionSet(); }
  // "BootVolume"/"SystemVolume" into `parameters` for a mirror change.
  virtual void AddBootFlags(const WiseObject<PortionImpl>& portion, NamedVars::VarContainer& parameters);
  virtual std::unique_ptr<SnapshotSupport::CopyTargetBase> GetCopyTarget(const WiseObject<PortionImpl>& portion) = 0;
  virtual void Dismount(const WiseObject<PortionImpl>& portion) {}
  // Streams what was added to the transmitter; a virtual stage does not.
  virtual void RunTransmitter(resizer::CloneTransmitter& transmitter) = 0;

  NamedVars::VarContainer& GetParameters() noexcept { return parameters_; }
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }
  ObjectHandle GetComputerHandle() const;
  ObjectHandle GetPortionHandle() const;
  // The stage's computer of "ComputerHandle": none 0x101C05, gone 0x100C01.
  WiseObject<ComputerImpl> GetComputer() const;
  // The computer's portion of "PortionHandle"; empty when the computer
  // holds none.
  WiseObject<PortionImpl> GetPortion() const;
  // GetPortion, where an empty answer throws 0x101C09.
  WiseObject<PortionImpl> RequirePortion() const;
  // The system of a non-empty "OperatingSystemHandle" (unknown: 0x101C0F),
  // else the computer's current system (empty when it has none).
  WiseObject<OperatingSystemImpl> GetOperatingSystem() const;
  // What the computer's current system allows; none for a system that
  // keeps no restrictions.
  const OperatingSystemRestrictions& GetOperatingSystemRestrictions() const;
  // The platform's apply step for each device, in order; a device the
  // computer no longer holds throws 0x100C0B.
  void ApplyChangesToDevices(const std::list<ObjectHandle>& devices);
  // The devices that hold the portion's extents.
  std::list<ObjectHandle> GetPortionDevices() const;
  // The parameters name `portion` as "PortionID" and "PortionHandle".
  void SetPortionParameters(const PortionImpl& portion);
  void SetPortionParameters(const ObjectHandle& portion);
  // The parameters' portion and group handles rewritten through `map`.
  void RemapParameters(const std::map<ObjectHandle, ObjectHandle>& map);
  void AssignParameters(const NamedVars::VarContainer& parameters) { parameters_ = parameters; }
  // Copies the file system of this object's portion into `target` through
  // the target's holder; a source the holder cannot lock is streamed from
  // its platform volume instead. Both portions are held for writing, the
  // target first. With `rawWhereUnread` (a copy's own, not a resize's)
  // contents no driver reads go over as raw sectors, as in a disk copy.
  void CopyFileSystem(const WiseObject<PortionImpl>& target, const NamedVars::VarContainer& request,
                      bool rawWhereUnread = false);

 protected:
  // What both stages' Create start from: the computer, the free space, the
  // volume parameters without "SetMountPoints" for a foreign system, the
  // target system and the mount points asked for. A space without a scheme
  // location throws 0x100C07; with "BreakMirror" or "Split" the source's
  // volume is released.
  struct CreateSetup {
    WiseObject<ComputerImpl> computer;
    WiseObject<PortionImpl> portion;
    NamedVars::VarContainer parameters;
    WiseObject<OperatingSystemImpl> system;
    bool foreign = false;
    bool mountPointsGiven = false;
    std::set<MountPoint> mountPoints;
  };
  CreateSetup PrepareCreate();
  // The computer's creation with the setup's parameters, which then name the
  // new portion by handle; a failure is thrown, a portion not found after it
  // throws 0x101C09.
  struct NewPortion {
    ComputerImpl::ChangeResult handles;
    WiseObject<PortionImpl> portion;
  };
  NewPortion CreateNewPortion(CreateSetup& setup);
  // The label through the portion's volume when it takes one, else (or on
  // its refusal) through the file system under the write hold.
  void SetLabelBody();
  // The label through the holder alone, with the portion held for writing
  // when `hold` says so.
  void SetLabelThroughFileSystem(const WiseObject<PortionImpl>& portion, bool hold);

 private:
  NamedVars::VarContainer parameters_;
};

class BaseReal : public virtual Base {
 public:
  BaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters);

  bool IsVirtualStage() const override { return false; }
  StageImpl* GetStageImpl() const override { return stage_; }
  StageImpl* GetStage() const override { return stage_; }
  AlgorithmResult Create() override;
  // The fill writes into the planned portion after its head and tail are
  // cleared and before its table entry is stored: a cut before the store
  // leaves the table as it was.
  AlgorithmResult CreateFilled(const PortionFill& fill) override;
  ObjectHandle Delete() override;
  AlgorithmResult Change() override;
  void SetLabel() override { SetLabelBody(); }
  std::unique_ptr<SnapshotSupport::CopyTargetBase> GetCopyTarget(const WiseObject<PortionImpl>& portion) override;
  // A dismount request to the portion's volume, when it has one; the
  // answer is dropped.
  void Dismount(const WiseObject<PortionImpl>& portion) override;
  // With the parameters' cancel flag and progress callback; a failed
  // commit is thrown.
  void RunTransmitter(resizer::CloneTransmitter& transmitter) override;

 private:
  StageImpl* stage_;  // not owned
};

class BaseVirtual : public virtual Base {
 public:
  BaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters);

  bool IsVirtualStage() const override { return true; }
  StageImpl* GetStageImpl() const override { return stage_; }
  StageImpl* GetStage() const override { return stage_; }
  AlgorithmResult Create() override;
  ObjectHandle Delete() override;
  AlgorithmResult Change() override;
  // The base's format, then a fresh I/O provider for the portion.
  AlgorithmResult Format() override;
  void SetLabel() override { SetLabelBody(); }
  std::unique_ptr<SnapshotSupport::CopyTargetBase> GetCopyTarget(const WiseObject<PortionImpl>& portion) override;
  void RunTransmitter(resizer::CloneTransmitter&) override {}

 private:
  StageImpl* stage_;  // not owned
};

}  // namespace Operations
}  // namespace Fdisk
