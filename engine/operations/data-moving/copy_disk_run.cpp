// Carrying out a disk copy's plan: one Copy operation per planned copy, in
// plan order, each placed again on the target as it is at that moment and
// run with its share of the progress. Each copy records its new partition
// in the plan, its copied objects and the disks' pairing in the strategy,
// and its bags in the operation's copy list. In multi-volume mode the
// partitions with a live volume are made without a file system and their
// data is cloned afterwards in one pass.
#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/copy_target.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "engine/operations/data-moving/copy_disk_steps.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/data-moving/observer_splitter.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/extra_params.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/resizer_progress.h"
#include "engine/platform/snapshot_volume.h"
#include "engine/platform/volume.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ps_location.h"
#include "resizer/clone_transmitter.h"
#include "resizer/volume_description.h"

namespace Fdisk {
namespace Operations {

namespace CopyDiskSteps {

EntryList::iterator FirstEntryToTry(EntryList& entries, const ObjectHandle& resume) {
  for (EntryList::iterator it = entries.begin(); it != entries.end(); ++it)
    if (it->portion == resume) return it;
  return entries.begin();
}

std::vector<ProgressShare> ProgressShares(const CopyPlan& plan) {
  uint64_t total = 0;
  for (const PlannedCopy& copy : plan) total = total > UINT64_MAX - copy.minSize ? UINT64_MAX : total + copy.minSize;
  std::vector<ProgressShare> shares;
  shares.reserve(plan.size());
  uint64_t done = 0;
  for (const PlannedCopy& copy : plan) {
    const uint64_t to = done > total - copy.minSize ? total : done + copy.minSize;
    shares.push_back(ProgressShare{total, done, to});
    done = to;
  }
  return shares;
}

void SetCopyFsType(NamedVars::VarContainer& work, const NamedVars::VarContainer& parameters, bool cloned) {
  // A copy that no clone fills must get its file system from its own Copy
  // operation, not the "none" an earlier cloned copy left in the bag.
  if (cloned)
    (void)work.Set(FsKeys::FSType, fs_type(0));
  else
    NamedVars::CopyVar(work, parameters, FsKeys::FSType);
}

}  // namespace CopyDiskSteps

namespace {

using Bag = NamedVars::VarContainer;

[[noreturn]] void ThrowPartitionNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

WiseObject<PortionImpl> FoundPortion(const ComputerImpl& computer, const ObjectHandle& handle) {
  const WiseObject<PortionImpl> portion = computer.FindPortion(handle).Lock();
  if (!portion) ThrowPartitionNotFound(COMMON_LINE_TAG);
  return portion;
}

bool HasLiveVolume(const PortionImpl& portion) { return static_cast<bool>(portion.GetVolume().Lock()); }

// The device a portion's first extent lies on; none is an internal error.
WiseObject<DeviceImpl> FirstDevice(const ComputerImpl& computer, const ObjectHandle& handle) {
  const WiseObject<PortionImpl> portion = computer.FindPortion(handle).Lock();
  if (!portion) ThrowInternal(COMMON_LINE_TAG);
  std::vector<WiseObject<DeviceImpl>> devices;
  try {
    devices = portion->EnumerateDevices();
  } catch (const Common::Error&) {
    ThrowInternal(COMMON_LINE_TAG);
  }
  if (devices.empty() || !devices.front()) ThrowInternal(COMMON_LINE_TAG);
  return devices.front();
}

class PlanRun {
 public:
  PlanRun(CopyDiskImpl::Strategy& strategy, CopyPlan& plan)
      : strategy_(strategy),
        stage_(*strategy.GetStage()),
        plan_(plan),
        source_(strategy.GetSource()),
        parameters_(strategy.GetParameters()) {}

  void Run() {
    const bool multi = strategy_.GetSource().GetOr(OperationKeys::UsingMultiVolumeSnapshot, false);
    const bool exact = strategy_.GetParameters().GetOr(OperationKeys::ForceExactlyCopy, false);
    (void)parameters_.Set(ObjectKeys::kComputerHandle, strategy_.GetComputerHandle(kTargetSide));
    const std::vector<CopyDiskSteps::ProgressShare> shares = CopyDiskSteps::ProgressShares(plan_);
    ObjectHandle resume;
    size_t index = 0;
    for (PlannedCopy& copy : plan_) {
      (void)source_.Set(ObjectKeys::kPortionHandle, copy.source);
      if (multi) {
        const bool live = HasLiveVolume(*FoundPortion(*SourceComputer(), copy.source));
        (void)source_.Set(OperationKeys::UsingMultiVolumeSnapshot, live);
        CopyDiskSteps::SetCopyFsType(parameters_, strategy_.GetParameters(), live);
      }
      resume = RunOne(copy, shares[index], resume, exact);
      ++index;
    }
    if (multi) Clone();
  }

 private:
  WiseObject<ComputerImpl> SourceComputer() const {
    return FindStageComputer(stage_, strategy_.GetComputerHandle(kSourceSide)).LockOrThrow(COMMON_LINE_TAG);
  }
  WiseObject<ComputerImpl> TargetComputer() const {
    return FindStageComputer(stage_, strategy_.GetComputerHandle(kTargetSide)).LockOrThrow(COMMON_LINE_TAG);
  }

  // A GPT source entry's name and attributes go with its copy; a copy of
  // any other entry takes the drivers' own.
  void CarryGptEntry(const ObjectHandle& source) {
    (void)parameters_.Erase(GptKeys::FriendlyName.name);
    (void)parameters_.Erase(GptKeys::Attributes.name);
    const WiseObject<PortionImpl> portion = FoundPortion(*SourceComputer(), source);
    const LocationImpl* location = portion->GetLocation();
    if (location == nullptr) return;
    Detector::DeepLocation<GptLocation> detector;
    location->Accept(detector);
    const GptLocation* gpt = detector.found != nullptr ? detector.found : detector.constFound;
    if (gpt == nullptr) return;
    (void)parameters_.Set(GptKeys::FriendlyName, gpt->GetName());
    (void)parameters_.Set(GptKeys::Attributes, Gpt::Attributes{gpt->GetAttributes()});
  }

  // Copies one planned partition and answers where the next one starts.
  ObjectHandle RunOne(PlannedCopy& copy, const CopyDiskSteps::ProgressShare& share, const ObjectHandle& resume,
                      bool exact) {
    EntryList entries = ListSideEntries(strategy_, kTargetSide);
    if (entries.empty()) Error::Throw(COMMON_LINE_TAG, kNotEnoughSpace, Common::Msg(kNotEnoughSpaceMessage));
    const uint64_t length = CopyDiskSteps::PlannedLength(copy);
    for (EntryList::iterator entry = CopyDiskSteps::FirstEntryToTry(entries, resume); entry != entries.end();
         ++entry) {
      (void)parameters_.Set(ObjectKeys::kPortionHandle, entry->portion);
      WriteSizeParameter(stage_, parameters_, length);
      SetFilteredSpaces(parameters_, entry->spaces);
      (void)parameters_.Set(OperationKeys::Source, source_);
      CopyDiskSteps::SetSystemAlignment(stage_, parameters_);
      (void)parameters_.Set(MbrKeys::ActiveFlag, copy.active);
      CarryGptEntry(copy.source);
      if (exact) {
        (void)parameters_.Set(MbrKeys::Align, false);
        (void)parameters_.Set(MbrKeys::BeginAligned, false);
      }
      ProgressObserverBoundedWrapper bounded(strategy_.GetProxy(), share.total,
                                             ProgressObserverBoundedWrapper::Range{share.from, share.to, 0});
      ProgressObserverAdapter adapter(&bounded);
      ObserverSplitter observer(&adapter, strategy_.GetProxy());
      const std::unique_ptr<CopyImpl> operation = CopyDiskSteps::MakeCopyOperation(stage_, parameters_, &observer);
      Bag answer;
      if (BuildCopyNewParams(*operation, answer).Code() != 0) continue;
      return Finish(copy, *entry, *operation, answer);
    }
    Error::Throw(COMMON_LINE_TAG, kNotEnoughSpace, Common::Msg(kNotEnoughSpaceMessage));
  }

  ObjectHandle Finish(PlannedCopy& copy, PortionEntry& entry, CopyImpl& operation, const Bag& answer) {
    entry.spaces = GetRemainingSpaces(answer);
    copy.freeSpaces = entry.spaces;
    copy.targetLocation = GetPredictedLocation(answer);
    copy.target = entry.portion;
    operation.SetCopyDiskMode();
    const Common::Error done = operation.Execute();
    if (done.Code() != 0) Error::Throw(done);
    const ObjectHandle resume = operation.GetSecondAdjacentHandle();
    copy.target = operation.GetNewPortionHandle();
    copy.handover = Handover(Common::Error(), operation.TakeResultReference());
    ObjectMap& copied = strategy_.GetCopied();
    for (const auto& pair : operation.GetCopiedObjects()) copied.insert(pair);

    const ObjectHandle sourceComputer = source_.Get(ObjectKeys::kComputerHandle);
    const ObjectHandle sourcePortion = source_.Get(ObjectKeys::kPortionHandle);
    const ObjectHandle targetComputer = parameters_.Get(ObjectKeys::kComputerHandle);
    const WiseObject<ComputerImpl> from = FindStageComputer(stage_, sourceComputer).LockOrThrow(COMMON_LINE_TAG);
    const WiseObject<ComputerImpl> to = FindStageComputer(stage_, targetComputer).LockOrThrow(COMMON_LINE_TAG);
    const WiseObject<DeviceImpl> sourceDevice = FirstDevice(*from, sourcePortion);
    const WiseObject<DeviceImpl> targetDevice = FirstDevice(*to, copy.target);
    copied[WiseObject<Object>(sourceDevice)] = WiseObject<Object>(targetDevice);

    (void)FoundPortion(*TargetComputer(), copy.target);
    (void)parameters_.Set(ObjectKeys::kPortionHandle, copy.target);
    if (CopyDiskImpl* owner = strategy_.GetOperation()) owner->AppendCopy(BagPair(source_, parameters_));
    return resume;
  }

  void Clone() {
    SetResizerProgress progress(strategy_.GetProxy());
    const WiseObject<ComputerImpl> sourceComputer = SourceComputer();
    const WiseObject<ComputerImpl> targetComputer = TargetComputer();
    std::unique_ptr<SnapshotSupport::CopyTarget> target(new SnapshotSupport::CopyTarget());
    for (const PlannedCopy& copy : plan_) {
      if (!HasLiveVolume(*FoundPortion(*sourceComputer, copy.source))) continue;
      target->AddTarget(WeakObject<PortionImpl>(FoundPortion(*targetComputer, copy.target)));
    }
    // The transmitter owns the copy target, which so outlives every write
    // into it.
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    const Common::Error made = resizer::CloneTransmitter::Create(std::move(target), transmitter);
    if (made.Code() != 0) Error::Throw(made);
    for (const PlannedCopy& copy : plan_) {
      const WiseObject<PortionImpl> portion = FoundPortion(*sourceComputer, copy.source);
      const resizer::PartitionInformation information = portion->GetFsHolder().GetInfo();
      const WiseObject<Volume> volume = portion->GetVolume().Lock();
      if (!volume) continue;
      transmitter->AddSnapshotImage(copy.source.GetNumber(), volume->CreateDataSource(), information,
                                    resizer::VolumeDescription(), false);
    }
    const Common::Error cloned = strategy_.RunClone(*transmitter, progress);
    if (cloned.Code() != 0) Error::Throw(cloned);
  }

  CopyDiskImpl::Strategy& strategy_;
  StageImpl& stage_;
  CopyPlan& plan_;
  Bag source_;
  Bag parameters_;
};

}  // namespace

void CarryOutPlan(CopyDiskImpl::Strategy& strategy, CopyPlan& plan) { PlanRun(strategy, plan).Run(); }

}  // namespace Operations
}  // namespace Fdisk
