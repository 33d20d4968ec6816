// The plan of a disk copy: one planned copy per source partition, its
// length held to what its file system allows (and scaled to the target in
// a proportional copy), and its place found by asking a Copy operation,
// made for the question and never run, where it would go on each target
// entry in turn. Nothing in the model or on the disks changes.
#include <algorithm>
#include <cmath>
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_steps.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/operation_parameters.h"
#include "engine/model/os_manager.h"
#include "engine/schemes/seen_location.h"

namespace Fdisk {
namespace Operations {

namespace CopyDiskSteps {

std::unique_ptr<CopyImpl> MakeCopyOperation(StageImpl& stage, const NamedVars::VarContainer& bag,
                                            Observer* observer) {
  std::unique_ptr<Copy> made = stage.MakeCopy(bag, observer);
  CopyImpl* copy = dynamic_cast<CopyImpl*>(made.get());
  if (copy == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  (void)made.release();
  return std::unique_ptr<CopyImpl>(copy);
}

void SetSystemAlignment(StageImpl& stage, NamedVars::VarContainer& parameters) {
  if (parameters.Has(AlignmentKeys::kOSRecommendedAlignmentFactory) || !parameters.Has(ObjectKeys::kComputerHandle))
    return;
  const WiseObject<ComputerImpl> computer = FindStageComputer(stage, parameters.Get(ObjectKeys::kComputerHandle)).Lock();
  const WiseObject<OperatingSystemImpl> system =
      computer ? computer->GetOSManagerImpl().GetActiveOperatingSystemImpl() : WiseObject<OperatingSystemImpl>();
  if (system)
    (void)parameters.Set(AlignmentKeys::kOSRecommendedAlignmentFactory,
                         AlignmentKeys::FactoryRef(CreateAlignerFactoryForOs(*system)));
}

bool AskPlacement(StageImpl& stage, NamedVars::VarContainer& source, NamedVars::VarContainer& parameters,
                  const PortionEntry& entry, uint64_t length, std::list<DiskSpace>& remaining,
                  LocationInfo& predicted) {
  SetSystemAlignment(stage, parameters);
  WriteSizeParameter(stage, parameters, length);
  SetFilteredSpaces(parameters, entry.spaces);
  (void)parameters.Set(OperationKeys::Source, source);
  NamedVars::VarContainer answer;
  {
    const std::unique_ptr<CopyImpl> trial = MakeCopyOperation(stage, parameters, nullptr);
    if (BuildCopyNewParams(*trial, answer).Code() != 0) return false;
  }
  remaining = GetRemainingSpaces(answer);
  predicted = GetPredictedLocation(answer);
  return true;
}

uint64_t ToLength(double value) {
  if (!(value > 0.0)) return 0;
  if (!(value < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

uint64_t PlannedLength(const PlannedCopy& copy) {
  return ToLength(static_cast<double>(copy.sourceLocation.GetSize()) * copy.ratio);
}

double StartingRatio(uint64_t size, uint64_t minSize, double factor) {
  if (size == 0) return 1.0;
  const double above = size > minSize ? static_cast<double>(size - minSize) : 0.0;
  return (above * factor + static_cast<double>(minSize)) / static_cast<double>(size);
}

namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

double RatioOf(uint64_t length, uint64_t size) {
  return size == 0 ? 1.0 : static_cast<double>(length) / static_cast<double>(size);
}

[[noreturn]] void ThrowNotEnoughSpace(uint64_t tag) {
  Error::Throw(tag, kNotEnoughSpace, Common::Msg(kNotEnoughSpaceMessage));
}

}  // namespace

void FitToBounds(CopyPlan& plan, uint64_t targetTotal) {
  if (plan.empty()) return;
  uint64_t fixed = 0;
  uint64_t flexible = 0;
  for (PlannedCopy& copy : plan) {
    const uint64_t size = copy.sourceLocation.GetSize();
    const uint64_t planned = PlannedLength(copy);
    const uint64_t used = copy.sourceLocation.GetTotalSize();
    if (planned <= copy.minSize || planned > copy.maxSize) {
      copy.clamp = planned <= copy.minSize ? 1 : 2;
      const uint64_t length = copy.clamp == 1 ? copy.minSize : copy.maxSize;
      copy.ratio = RatioOf(length, size);
      fixed = SaturatingAdd(fixed, copy.sourceLocation.Scale(length));
    } else {
      copy.clamp = 0;
      fixed = SaturatingAdd(fixed, copy.minSize);
      flexible = SaturatingAdd(flexible, used > copy.minSize ? used - copy.minSize : 0);
    }
  }
  if (targetTotal < fixed) ThrowNotEnoughSpace(COMMON_LINE_TAG);
  // Every copy held: nothing is left to share, and no factor exists.
  if (flexible == 0) return;
  const double k = static_cast<double>(targetTotal - fixed) / static_cast<double>(flexible);
  for (PlannedCopy& copy : plan) {
    if (copy.clamp != 0) continue;
    const uint64_t size = copy.sourceLocation.GetSize();
    const double above = size > copy.minSize ? static_cast<double>(size - copy.minSize) : 0.0;
    copy.ratio = size == 0 ? 1.0 : (static_cast<double>(copy.minSize) + above * k) / static_cast<double>(size);
  }
}

void OrderPlan(CopyPlan& plan, bool proportional) {
  // A list's sort is stable.
  if (proportional && plan.size() >= 2) plan.sort(FixedSizeFirst);
}

void PlaceCopies(CopyPlan& plan, EntryList& entries, const Trial& trial) {
  for (PlannedCopy& copy : plan) {
    const uint64_t length = PlannedLength(copy);
    bool placed = false;
    for (PortionEntry& entry : entries) {
      if (entry.spaces.empty()) continue;
      std::list<DiskSpace> remaining;
      LocationInfo predicted;
      if (!trial(copy, entry, length, remaining, predicted)) continue;
      entry.spaces = remaining;
      copy.freeSpaces = remaining;
      copy.targetLocation = predicted;
      copy.target = entry.portion;
      placed = true;
      break;
    }
    if (!placed) ThrowNotEnoughSpace(COMMON_LINE_TAG);
  }
}

}  // namespace CopyDiskSteps

namespace {

using Bag = NamedVars::VarContainer;

WiseObject<PortionImpl> SourcePortion(const ComputerImpl& computer, const ObjectHandle& handle) {
  const WiseObject<PortionImpl> portion = computer.FindPortion(handle).Lock();
  if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return portion;
}

}  // namespace

CopyPlan PlanPartitionCopies(CopyDiskImpl::Strategy& strategy, const EntryList& source, const EntryList& target) {
  StageImpl& stage = *strategy.GetStage();
  const bool proportional = strategy.GetParameters().GetOr(OperationKeys::ProportionalCopy, false);
  Bag a(strategy.GetSource());
  Bag b(strategy.GetParameters());
  (void)b.Set(ObjectKeys::kComputerHandle, strategy.GetComputerHandle(kTargetSide));
  const double factor = proportional ? ComputeProportion(source, target) : 1.0;

  const WiseObject<ComputerImpl> computer =
      FindStageComputer(stage, strategy.GetComputerHandle(kSourceSide)).LockOrThrow(COMMON_LINE_TAG);
  CopyPlan plan;
  uint64_t total = 0;
  for (const PortionEntry& entry : source) {
    const WiseObject<PortionImpl> portion = SourcePortion(*computer, entry.portion);
    if (portion->IsFree()) continue;
    PlannedCopy copy;
    {
      const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(*portion),
                                                                                 &FsSizeCalculator::Destroy);
      copy.minSize = sizes->GetMinimalSize();
      copy.maxSize = sizes->GetMaximalSize(UINT64_MAX);
    }
    copy.source = entry.portion;
    copy.sourceLocation = LocationInfo(WeakObject<ComputerImpl>(computer), portion->GetPsPortion().GetLocation());
    const uint64_t size = copy.sourceLocation.GetSize();
    copy.ratio = CopyDiskSteps::StartingRatio(size, copy.minSize, factor);
    const PS::MbrLocation* mbr = PS::Detail::SeenLocation<PS::MbrLocation>(portion->GetPsPortion());
    copy.active = mbr != nullptr && mbr->IsActive();
    copy.weight = 1.0 / (static_cast<double>(size > copy.minSize ? size - copy.minSize : 0) + 1.0);
    const uint64_t used = copy.sourceLocation.GetTotalSize();
    total = total > UINT64_MAX - used ? UINT64_MAX : total + used;
    plan.push_back(copy);
  }

  // The source partitions must still be there when their bounds are held.
  for (const PlannedCopy& copy : plan) (void)SourcePortion(*computer, copy.source);
  CopyDiskSteps::FitToBounds(plan, CopyDiskSteps::ToLength(static_cast<double>(total) * factor));
  CopyDiskSteps::OrderPlan(plan, proportional);

  EntryList working = SortEntries(target);
  CopyDiskSteps::PlaceCopies(plan, working,
                             [&](const PlannedCopy& copy, const PortionEntry& entry, uint64_t length,
                                 std::list<DiskSpace>& remaining, LocationInfo& predicted) {
                               (void)a.Set(ObjectKeys::kPortionHandle, copy.source);
                               (void)b.Set(ObjectKeys::kPortionHandle, entry.portion);
                               return CopyDiskSteps::AskPlacement(stage, a, b, entry, length, remaining, predicted);
                             });
  return plan;
}

}  // namespace Operations
}  // namespace Fdisk
