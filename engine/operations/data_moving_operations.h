#pragma once
// The operations that move data: copy (two forms), move, copy of the zero
// track, disk copy, resize, merge, split and copy of bootability.
//
// Each operation X is the interface X its callers see and the implementation
// XImpl a stage builds. An XImpl becomes buildable once it has its two
// constructors (real stage, parameters, observer) and (virtual stage,
// parameters, observer); until then the stage's factory refuses it with
// "The code is not implemented." after binding the parameters.
#include <list>
#include <memory>

#include "engine/operations/algorithm_base.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/operation.h"
#include "engine/operations/simple_operation.h"

namespace Fdisk {

class StageReal;
class StageVirtual;

namespace Operations {

class Copy : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
  // The new volume and the portions before and after it on its device;
  // before a successful run 0x101C09.
  virtual ObjectHandle GetNewPortionHandle();
  virtual ObjectHandle GetFirstAdjacentHandle();
  virtual ObjectHandle GetSecondAdjacentHandle();
};
class CopyImpl : public Copy, public OperationImpl {
 public:
  class Strategy;
  CopyImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CopyImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~CopyImpl() override;
  ObjectHandle GetResult() override;
  ObjectHandle GetNewPortionHandle() override;
  ObjectHandle GetFirstAdjacentHandle() override;
  ObjectHandle GetSecondAdjacentHandle() override;
  // The sectors to move, read from the source and written to the target
  // at each device's measured speed; a speed of 0 throws the copy's failure.
  uint64_t GetEstimate() override;
  ObjectMap GetCopiedObjects() override;
  // Completes "Source", refuses a target sharing sectors with the source,
  // and writes the new location's keys into the bag (or answers the
  // analyses asked for).
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  // A disk copy keeps the result's object for TakeResultReference.
  void SetCopyDiskMode();
  WiseObject<Object> TakeResultReference();
  Strategy& GetStrategy() const noexcept { return *strategy_; }

 private:
  CopyImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::u16string Text(uint32_t ending) const;
  bool taken_ = false;
  AlgorithmResult result_;
  std::unique_ptr<Observer> proxy_;
  std::unique_ptr<Strategy> strategy_;
};

// The copy's planned parameters for `bag`: the caller's keys with "Start",
// "Size", the scheme keys, "PredictedLocationInfo" and "RemaindSpacePool";
// a failure answers 0x10300F over its cause and leaves `bag` as it was.
Common::Error BuildCopyNewParams(CopyImpl& copy, NamedVars::VarContainer& bag);

class Copy2 : public virtual ModifyOperation {};
// Copies a source computer's volumes onto target portions or disks by
// a backup run of the source into a copy target. It takes no lockers of
// its own; the caller's observer goes to the run.
class Copy2Impl : public Copy2, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  Copy2Impl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  Copy2Impl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~Copy2Impl() override;
  Common::Error Run() override;
  // No run-text lines.
  std::u16string GetStartedText() override { return std::u16string(); }
  std::u16string GetCompletedText() override { return std::u16string(); }
  std::u16string GetFailedText() override { return std::u16string(); }

 private:
  Copy2Impl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::unique_ptr<Strategy> strategy_;
};

class Move : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
  virtual ObjectHandle GetSecondResult() { return ObjectHandle(); }
};
class MoveImpl : public OperationImpl, public Move {
 public:
  class Executor;
  MoveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  MoveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~MoveImpl() override;
  // The new volume and what the delete left; empty before a run.
  ObjectHandle GetResult() override;
  ObjectHandle GetSecondResult() override;
  ObjectMap GetReplacedObjects() override;
  // The copy's probe with the mount points the volume already has taken
  // out of "SetMountPoints"; on success the bag takes the copy's plan.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  MoveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::unique_ptr<Executor> executor_;
};

class CopyZeroTrack : public virtual ModifyOperation {};
class CopyZeroTrackImpl : public CopyZeroTrack, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  // The base lockers cover the source disk of "Source", the second ones
  // the target disk of the parameters.
  CopyZeroTrackImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CopyZeroTrackImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~CopyZeroTrackImpl() override;
  // The real stage throws a failed copy instead of answering it.
  Common::Error Run() override;
  // A "DiskHandle" missing from either bag throws 0x101C03.
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  CopyZeroTrackImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                    uint32_t stageKind);
  std::u16string Text(uint32_t ending) const;
  SimpleOperation target_;
  std::unique_ptr<Strategy> strategy_;
};


class Resize : public virtual ModifyOperation {
 public:
  // What the last successful run gave; before one 0x101C09.
  virtual ObjectHandle GetResultPortionHandle();
  virtual ObjectHandle GetSecondResultHandle();
  virtual ObjectHandle GetThirdResultHandle();
};
class ResizeImpl : public Resize, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  ResizeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ResizeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~ResizeImpl() override;
  ObjectHandle GetResultPortionHandle() override;
  ObjectHandle GetSecondResultHandle() override;
  ObjectHandle GetThirdResultHandle() override;
  // The used sectors of the volume at the disk's measured read speed; a
  // speed of 0 is a failed measurement and throws the resize's failure.
  uint64_t GetEstimate() override;
  ObjectMap GetReplacedObjects() override;
  // Completes "Source" with the portion and its computer, then lets the
  // scheme's resize answer the analyses.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  ResizeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::u16string Text(uint32_t ending) const;
  bool applied_ = false;
  std::unique_ptr<Strategy> strategy_;
  AlgorithmResult result_;
};

class Merge : public virtual ModifyOperation {};
class MergeImpl : public Merge, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  // The base lockers cover the source volume of "Source", the second ones
  // the target volume of the parameters.
  MergeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  MergeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  // The stage kind decides the strategy; for a stage of another class.
  MergeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  ~MergeImpl() override;
  // A merge does not measure itself: 0x103017 over 0x100401.
  uint64_t GetEstimate() override;
  ObjectMap GetReplacedObjects() override;
  Common::Error Run() override;
  // A "PortionHandle" missing from a bag shows as "-".
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

 private:
  std::u16string Text(uint32_t ending) const;
  SimpleOperation target_;
  std::unique_ptr<Strategy> strategy_;
};

class Split : public virtual ModifyOperation {
 public:
  // The object the run made or opened; empty before a successful run.
  virtual ObjectHandle GetResult() { return ObjectHandle(); }
  // The portion the run made; before a successful run 0x101C09.
  virtual ObjectHandle GetNewPortion();
  std::list<ObjectHandle> GetNewHandles() override { return {GetNewPortion()}; }
};
class SplitImpl : public Split, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;
  class FileFiltersStorage;
  struct FilterBlock;
  // Building it counts what the split moves, which may take long: a
  // cancel meanwhile throws 0x103030 and nothing is built.
  SplitImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  SplitImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~SplitImpl() override;
  ObjectHandle GetResult() override;
  ObjectHandle GetNewPortion() override;
  // The bytes to move at the disk's measured read speed; a speed of 0 is a
  // failed measurement and throws the split's failure.
  uint64_t GetEstimate() override;
  ObjectMap GetReplacedObjects() override;
  // Leaves the count under "AnalyzeCache", then lets the scheme's split
  // answer the analyses.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;
  // The filters both the count and the move ask, and what they collected.
  const FileFiltersStorage& GetFileFilters() const noexcept { return *filters_; }

 private:
  SplitImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::u16string Text(uint32_t ending) const;
  bool hasNewPortion_ = false;
  std::shared_ptr<FileFiltersStorage> filters_;
  std::unique_ptr<FilterBlock> block_;
  ObjectHandle newPortion_;
  std::unique_ptr<Strategy> strategy_;
};

class CopyBootability : public virtual ModifyOperation {};
class CopyBootabilityImpl : public CopyBootability, public OperationImpl {};

}  // namespace Operations
}  // namespace Fdisk
