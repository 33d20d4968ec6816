#pragma once
// The disk copy: the partitions of the source disks (or of a disk group)
// are copied onto the target disks, as they are or in proportion. Its
// strategy runs a list of cases; the general case clears the target,
// gives it the source's schemes, plans and carries out one Copy operation
// per partition, and ends with the copy of the source's bootability.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/data-moving/copy_disk_entries.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/operation.h"
#include "engine/operations/resize_base.h"
#include "engine/operations/simple_operation.h"

namespace resizer {
class CloneTransmitter;
}

namespace Fdisk {

class ComputerImpl;
class StageImpl;
class StageReal;
class StageVirtual;

namespace Operations {

class AbstractFactory;
class SetResizerProgress;

class CopyDisk : public virtual ModifyOperation {
 public:
  // One pair of bags per Copy operation the run made, in run order.
  virtual CopyList GetCopyList() { return CopyList(); }
};

class CopyDiskImpl : public CopyDisk, public OperationImpl, public SimpleOperation {
 public:
  class Strategy;

  CopyDiskImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  CopyDiskImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer);
  ~CopyDiskImpl() override;

  // Milliseconds to read what the source partitions hold, twice (read and
  // write); 2 for a source without partitions.
  uint64_t GetEstimate() override;
  ObjectMap GetCopiedObjects() override;
  CopyList GetCopyList() override;
  // The space check, or in analysis mode the answers under
  // "AnalyzeResult". A target that is a source disk, or shares a portion
  // group with one, is refused with 0x100404: clearing it would wipe the
  // source.
  Common::Error CheckParameters(NamedVars::VarContainer& parameters) override;
  Common::Error Run() override;
  // The portion groups of the target disks, by the place of their first
  // portion, then those groups' portions.
  std::list<ObjectHandle> GetTargetGroupObjects();
  std::u16string GetStartedText() override;
  std::u16string GetCompletedText() override;
  std::u16string GetFailedText() override;

  Strategy& GetStrategy() const noexcept { return *strategy_; }
  // Carrying out the plan appends the bags of each Copy operation it ran.
  void AppendCopy(const BagPair& pair) { copyList_.push_back(pair); }

 private:
  CopyDiskImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer, uint32_t stageKind);
  std::u16string Text(uint32_t ending) const;

  SimpleOperation target_;
  std::unique_ptr<Strategy> strategy_;
  CopyList copyList_;
};

// The block every step of a disk copy reads: both bags (the parameter
// bag's copy carrying "IsCopyDiskOperation" true), the stage, the
// observer proxy, the case list, the factory, the operation it belongs to
// and what has been copied so far.
class CopyDiskImpl::Strategy : public MovingStrategyBase {
 public:
  class GenericCase;
  using CaseList = std::list<std::shared_ptr<Case<Strategy>>>;

  Strategy(StageImpl& stage, const NamedVars::VarContainer& source, const NamedVars::VarContainer& parameters,
           Observer* proxy);
  ~Strategy() override;

  // Runs the transmitter with the source bag's "CancelFlag"; only the real
  // stage clones, the others answer no error at once.
  virtual Common::Error RunClone(resizer::CloneTransmitter& transmitter, SetResizerProgress& progress);
  // A CopyBootability over the two bags (the source under "Source"); the
  // base answers no error.
  virtual Common::Error CopyBootability(const NamedVars::VarContainer& source,
                                        const NamedVars::VarContainer& parameters);

  CaseList& GetCases() noexcept { return cases_; }
  // Null for a strategy that only checks.
  AbstractFactory* GetFactory() const noexcept { return factory_.get(); }
  void SetFactory(std::unique_ptr<AbstractFactory> factory);
  CopyDiskImpl* GetOperation() const noexcept { return operation_; }
  void SetOperation(CopyDiskImpl* operation) noexcept { operation_ = operation; }
  // Source object to its copy; a source disk's device to the target's.
  ObjectMap& GetCopied() noexcept { return copied_; }
  const ObjectMap& GetCopied() const noexcept { return copied_; }
  // "ComputerHandle" of the side's bag: absent 0x101C03, another type
  // 0x100802.
  ObjectHandle GetComputerHandle(uint32_t side) const;
  // The side's bag: the source bag for side 0, the parameter bag for 1.
  const NamedVars::VarContainer& GetSideBag(uint32_t side) const;

 protected:
  // The cases in order until one is done; a thrown error comes back as
  // 0x103011 over it.
  Common::Error RunCases();

 private:
  CaseList cases_;
  std::unique_ptr<AbstractFactory> factory_;
  CopyDiskImpl* operation_ = nullptr;  // not owned
  ObjectMap copied_;
};

// The whole plan-and-copy of a disk copy; done at the end of a successful
// run.
class CopyDiskImpl::Strategy::GenericCase : public Case<CopyDiskImpl::Strategy> {
 public:
  void Run(CopyDiskImpl::Strategy& strategy) override;
};

// The strong target computer (side 1): a missing handle 0x100803, another
// type 0x100802, no such computer 0x101C05, an expired one 0x100C01.
WiseObject<ComputerImpl> GetTargetComputer(CopyDiskImpl::Strategy& strategy);
// A ClearGroup over the parameter bag; its failure is thrown. A target
// that is a source disk, or shares a portion group with one, throws
// 0x100404 before anything is cleared.
void ClearTargetDisks(CopyDiskImpl::Strategy& strategy);
// The strategy's CopyBootability over its own bags; a failure is thrown.
void FinishWithBootability(CopyDiskImpl::Strategy& strategy);

// One planned copy per source partition, with its bounds, proportional
// length and trial place on the target entries; nothing is changed.
CopyPlan PlanPartitionCopies(CopyDiskImpl::Strategy& strategy, const EntryList& source, const EntryList& target);
// One Copy operation per planned copy, in plan order, with its share of
// the progress; in multi-volume mode the live volumes are then cloned.
void CarryOutPlan(CopyDiskImpl::Strategy& strategy, CopyPlan& plan);
// Clears the target disks and deploys the source's schemes on them.
void PrepareTargetDisks(CopyDiskImpl::Strategy& strategy);
// The scheme groups of a side's selected disks, one per driver.
SchemeGroupList CollectSchemeGroups(CopyDiskImpl::Strategy& strategy, uint32_t side);

}  // namespace Operations
}  // namespace Fdisk
