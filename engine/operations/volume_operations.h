#pragma once
// The volume operations: create, delete, show, hide, wipe, format, relabel,
// system-restore switch, drive letter, mount path, check, change of type,
// and the change of mirrors, RAID-5 columns and the active flag.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include <memory>

#include "engine/operations/algorithm_base.h"
#include "engine/operations/operation.h"
#include "engine/operations/simple_operation.h"
#include "engine/operations/strategy_operation.h"

namespace Fdisk {

class StageReal;
class StageVirtual;

namespace Operations {

class Create : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class CreateImpl : public Create, public SimpleOperation, public OperationImpl {
 public:
  class Strategy;
  CreateImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CreateImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CreateImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~CreateImpl() override;
  // The new portion and the free spaces beside it; before a successful
  // run 0x101C09.
  virtual ObjectHandle GetCreatedPortion();
  virtual ObjectHandle GetSecondResultHandle();
  virtual ObjectHandle GetThirdResultHandle();
  ObjectHandle GetResult() override { return GetCreatedPortion(); }
  std::list<ObjectHandle> GetNewHandles() override { return {GetCreatedPortion()}; }
  uint64_t GetEstimate() override;
  // Answers the analyses, rehearses the partition on a copy of the scheme
  // driver and the format on a scratch portion, and writes the plan back.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  Common::Error CheckBreakMirror(NamedVars::VarContainer& parameters);
  Common::Error CheckCreate(const WiseObject<ComputerImpl>& computer, NamedVars::VarContainer& parameters);
  // A probe bag that names its place by group and range gets the target
  // portion the operation was made with.
  void NameTarget(NamedVars::VarContainer& parameters) const;
  ObjectHandle Result(const ObjectHandle& handle) const;
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
  ObjectHandle first_;
  ObjectHandle second_;
  ObjectHandle third_;
};

class Delete : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
};
class DeleteImpl : public Delete, public SimpleOperation, public OperationImpl {
 public:
  class Strategy;
  DeleteImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  DeleteImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  DeleteImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~DeleteImpl() override;
  // What covers the deleted volume's space; before a successful run 0x101C09.
  virtual ObjectHandle GetResultPortion();
  ObjectHandle GetResult() override { return GetResultPortion(); }
  uint64_t GetEstimate() override { return 0; }
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

class Show : public virtual ModifyOperation {};
// Shows a hidden volume: the entry's visible type, then the platform
// volume unhidden, or a new operating-system volume when it has none.
class ShowImpl : public StrategyOperation<Show> {
 public:
  ShowImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ShowImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  ShowImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  uint64_t GetEstimate() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
};

class Hide : public virtual ModifyOperation {};
// Hides a volume: the scheme driver writes the entry's hidden type; the
// real run then frees the engine's temporary mount points and has the
// platform take the new layout up (a failure there asks for a restart).
class HideImpl : public StrategyOperation<Hide> {
 public:
  HideImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  HideImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  HideImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  uint64_t GetEstimate() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
};

class Wipe : public virtual ModifyOperation {};
class WipeImpl : public Wipe, public SimpleOperation, public OperationImpl {
 public:
  class Strategy;
  WipeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  WipeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  WipeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~WipeImpl() override;
  // Milliseconds to write every pass; 0 with nothing to wipe.
  uint64_t GetEstimate() override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  std::u16string Text(uint32_t ending);
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

class Format : public virtual ModifyOperation {};
class FormatImpl : public Format, public SimpleOperation, public OperationImpl {
 public:
  class Strategy;
  FormatImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  FormatImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  FormatImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~FormatImpl() override;
  // Milliseconds to write the new file system's structures.
  uint64_t GetEstimate() override;
  // Formats a virtual copy of the portion's file system first and stores
  // what it planned in the bag.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  // The handles of every successful run, as the algorithm answered them.
  virtual std::list<ObjectHandle> GetResultHandles();

 private:
  std::u16string Text(uint32_t ending);
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

class SetVolumeLabel : public virtual ModifyOperation {};
class SetVolumeLabelImpl : public SetVolumeLabel, public SimpleOperation, public OperationImpl {
 public:
  class Strategy;
  SetVolumeLabelImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  SetVolumeLabelImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  SetVolumeLabelImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                     uint32_t stageKind);
  ~SetVolumeLabelImpl() override;
  // 1 where a Windows system was detected on the platform, else 0.
  uint64_t GetEstimate() override;
  // Refuses a label too long for the file system or with a character it
  // forbids; a FAT label is stored back upper-cased.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  std::u16string Text(uint32_t ending);
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

class SystemRestore : public virtual ModifyOperation {
 public:
  virtual bool GetResultFlag() { return false; }
};
// Switches System Restore of a volume on or off, or asks whether it is on;
// only the platform volume of the real stage keeps the switch.
class SystemRestoreImpl : public StrategyOperation<SystemRestore> {
 public:
  SystemRestoreImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  SystemRestoreImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  SystemRestoreImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                    uint32_t stageKind);
  // Whether System Restore is on after the last successful run.
  bool GetResultFlag() override { return enabled_; }
  uint64_t GetEstimate() override { return 0; }
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  bool enabled_ = false;
};

class SetVolumeLetter : public virtual ModifyOperation {};
// Gives a volume a new drive letter, or takes its letter away, in one
// operating system; without a letter the check picks the lowest free one.
class SetVolumeLetterImpl : public StrategyOperation<SetVolumeLetter> {
 public:
  SetVolumeLetterImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  SetVolumeLetterImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  SetVolumeLetterImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                      uint32_t stageKind);
  // 5 on a host with a Windows system, else 0.
  uint64_t GetEstimate() override;
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
};

class SetVolumePath : public virtual ModifyOperation {};
// Changes a volume's mount points in one operating system: a whole new
// set, or one added and one removed. Only the real stage hands them on.
class SetVolumePathImpl : public StrategyOperation<SetVolumePath> {
 public:
  SetVolumePathImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  SetVolumePathImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  SetVolumePathImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                    uint32_t stageKind);
  // 5 on a host with a Windows system, else 0.
  uint64_t GetEstimate() override;
  // Refuses new mount points another volume uses and folder paths that
  // are not absolute or step through "." or "..".
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
};

class CheckVolume : public virtual ModifyOperation {};
class CheckVolumeImpl : public OperationImpl, public CheckVolume {
 public:
  class Strategy;
  CheckVolumeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CheckVolumeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CheckVolumeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                  uint32_t stageKind);
  ~CheckVolumeImpl() override;
  // A check cannot tell how long it takes: throws 0x10301F over 0x100401.
  uint64_t GetEstimate() override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

class ChangeType : public virtual ModifyOperation {};
// Gives a volume a new MBR type or GPT type GUID; logs nothing.
class ChangeTypeImpl : public StrategyOperation<ChangeType> {
 public:
  ChangeTypeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ChangeTypeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  ChangeTypeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  uint64_t GetEstimate() override;
  std::u16string GetStartedText() override { return std::u16string(); }
  std::u16string GetCompletedText() override { return std::u16string(); }
  std::u16string GetFailedText() override { return std::u16string(); }
};

class Change : public virtual ModifyOperation {
 public:
  // The handles of the last successful run's result: the portion as it
  // stands after the change, then the objects beside it; empty before one.
  virtual ObjectHandle GetChangedPortion() { return ObjectHandle(); }
  virtual ObjectHandle GetSecondResultHandle() { return ObjectHandle(); }
  virtual ObjectHandle GetThirdResultHandle() { return ObjectHandle(); }
};

class AbstractFactory;

// Applies a described change to one volume without placing or sizing it:
// mirrors and RAID-5 columns, the active flag, primary or logical, and
// whatever else the volume's scheme driver takes from a bag. It has no
// strategy: its run does the work on both stages through an algorithm
// factory of its stage kind.
class ChangeImpl : public Change, private SimpleOperation, public OperationImpl {
 public:
  ChangeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ChangeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // Either stage kind: what the two above share, and how tests build it.
  ChangeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~ChangeImpl() override;

  uint64_t GetEstimate() override { return 1; }
  // The portion must still exist, lie in an MBR, Apple, GPT or dynamic-disk
  // scheme, and its driver must accept the change on a trial.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  // Without "PortionHandle" these throw the named-variable error.
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

  // Before a successful run these throw 0x101C09.
  ObjectHandle GetChangedPortion() override;
  ObjectHandle GetSecondResultHandle() override;
  ObjectHandle GetThirdResultHandle() override;

 private:
  Common::Error RunChange();
  void ChangePrimaryFlag(const PortionImpl& portion, NamedVars::VarContainer& run);
  void RequireDone() const;

  bool done_ = false;
  // Null for a virtual-stage operation.
  StageImpl* realStage_;
  NamedVars::VarContainer parameters_;
  std::unique_ptr<AbstractFactory> factory_;
  AlgorithmResult result_;
};

}  // namespace Operations
}  // namespace Fdisk
