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

#include "engine/operations/operation.h"
#include "engine/operations/simple_operation.h"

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
class ShowImpl : public Show, public OperationImpl {};

class Hide : public virtual ModifyOperation {};
class HideImpl : public Hide, public OperationImpl {};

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
class SystemRestoreImpl : public SystemRestore, public OperationImpl {};

class SetVolumeLetter : public virtual ModifyOperation {};
class SetVolumeLetterImpl : public SetVolumeLetter, public OperationImpl {};

class SetVolumePath : public virtual ModifyOperation {};
class SetVolumePathImpl : public SetVolumePath, public OperationImpl {};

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
class ChangeTypeImpl : public ChangeType, public OperationImpl {};

class Change : public virtual ModifyOperation {};
class ChangeImpl : public Change, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
