// Copy2: a backup run of the source computer streams its image into a copy
// target (target portions, or whole target disks with a data processor),
// after the target volumes are dismounted. The run's answer alone proves
// nothing about the copy, so success needs the target's own evidence: on
// the real stage it received the stream and took its flush, on a virtual
// stage it stopped the run with the copy-finished code once it had checked
// its targets.
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/backup_output.h"
#include "engine/operations/copy_target.h"
#include "engine/operations/copy_target_disk.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/opening_operation.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kCopyFinished = 0x103024;

using EngineKeys::HandleList;

const NamedVars::VarKey<bool> kProportionalCopy("ProportionalCopy");

// The single handle first, then the list in its order.
void FillHandles(HandleList& list, const NamedVars::VarContainer& bag, const NamedVars::VarKey<ObjectHandle>& single,
                 const NamedVars::VarKey<HandleList>& many) {
  list.clear();
  if (bag.Has(single)) list.push_back(bag.Get(single));
  if (bag.Has(many)) {
    const HandleList more = bag.Get(many);
    list.insert(list.end(), more.begin(), more.end());
  }
}

[[noreturn]] void ThrowNotImplemented(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

Common::Error InternalError(uint64_t lineTag) {
  return Common::Error(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

bool EndsWithCopyFinished(const Common::Error& result) {
  if (result.Empty()) return false;
  const Common::Error reason = result.Reason();
  if (reason.Empty()) return false;
  const Common::Error second = reason.Reason();
  return !second.Empty() && second.Code() == kCopyFinished;
}

// Stands between the run and the copy target and keeps what the target was
// given: whether any bytes reached it and whether a flush the target took
// without error came after the last of them. The target's error is the
// output's, so the run sees it as it would the target's.
class WatchedOutput : public o_file {
 public:
  explicit WatchedOutput(o_file& target) : target_(target) {}

  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    target_.Write(buffer, size, count);
    if (count > 0) {
      received_ += count;
      flushed_ = false;
    }
    Follow();
  }
  void Flush() override {
    if (HasError()) return;
    target_.Flush();
    Follow();
    flushed_ = !HasError() && received_ > 0;
  }

  void Control(void* request) override {
    target_.Control(request);
    Follow();
  }

  bool ReceivedAndFlushed() const noexcept { return received_ > 0 && flushed_ && !target_.HasError(); }
  // A virtual target's answer once it has checked its plan: the run that
  // fed it may report its writer's failure, or nothing.
  bool TargetFinished() const {
    int depth = 0;
    for (Common::Error e = target_.LastError(); e.Failed() && depth < 16; e = e.Reason(), ++depth)
      if (e.Code() == kCopyFinished) return true;
    return false;
  }

 private:
  void Follow() {
    if (target_.HasError()) SetError(target_.LastError());
  }

  o_file& target_;
  uint64_t received_ = 0;
  bool flushed_ = false;
};

}  // namespace

class Copy2Impl::Strategy : public MovingStrategyBase {
 public:
  using MovingStrategyBase::MovingStrategyBase;

  // The copy target is dropped on every way out.
  Common::Error Apply() override {
    Prepare();
    bool portionTarget = false;
    const std::unique_ptr<o_file> target = BuildTarget(portionTarget);
    DismountTargets();
    return RunBackup(*target, portionTarget);
  }

 protected:
  virtual std::unique_ptr<SnapshotSupport::CopyTargetBase> CreateCopyTarget() = 0;
  virtual std::unique_ptr<o_file> CreateCopyTargetDisk(const NamedVars::VarContainer& bag) = 0;
  virtual bool IsReal() const = 0;

 private:
  void Prepare() {
    const InternalID id = GetSource().GetRequired(EngineKeys::ComputerID, COMMON_LINE_TAG);
    // What the run needs is asked for before a target volume is dismounted.
    (void)GetSource().GetRequired(EngineKeys::StageID, COMMON_LINE_TAG);
    (void)GetSource().GetRequired(EngineKeys::ComputerHandle, COMMON_LINE_TAG);
    computer_ = FindStageComputerById(*GetStage(), id).Lock();
    FillHandles(sourceDisks_, GetSource(), EngineKeys::DiskHandle, EngineKeys::DiskHandleList);
    FillHandles(targetDisks_, GetParameters(), EngineKeys::DiskHandle, EngineKeys::DiskHandleList);
    FillHandles(sourcePortions_, GetSource(), EngineKeys::PortionHandle, EngineKeys::PortionHandleList);
    FillHandles(targetPortions_, GetParameters(), EngineKeys::PortionHandle, EngineKeys::PortionHandleList);
  }

  // A handle that names no live portion is refused before anything is
  // dismounted or written.
  WiseObject<PortionImpl> TargetPortion(const ObjectHandle& handle) const {
    if (!computer_)
      Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    const WiseObject<PortionImpl> portion = computer_->FindPortion(handle).Lock();
    if (!portion)
      Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    return portion;
  }

  std::unique_ptr<o_file> BuildTarget(bool& portionTarget) {
    size_t withoutVolume = 0;
    for (const ObjectHandle& handle : targetPortions_)
      if (!TargetPortion(handle)->GetVolume().Lock()) ++withoutVolume;
    const size_t portions = targetPortions_.size();
    const bool disks = !targetDisks_.empty();
    if (portions == 0 && !disks) ThrowNotImplemented(COMMON_LINE_TAG);
    if (portions > 0 && withoutVolume == 0 && !disks) {
      portionTarget = true;
      std::unique_ptr<SnapshotSupport::CopyTargetBase> made = CreateCopyTarget();
      for (const ObjectHandle& handle : targetPortions_) made->AddTarget(WeakObject<PortionImpl>(TargetPortion(handle)));
      return std::unique_ptr<o_file>(std::move(made));
    }
    if (portions > 0 && withoutVolume < portions && !disks) ThrowNotImplemented(COMMON_LINE_TAG);
    return BuildDiskTarget();
  }

  std::unique_ptr<o_file> BuildDiskTarget() {
    NamedVars::VarContainer bag;
    (void)bag.Set(EngineKeys::StageID, GetSource().GetRequired(EngineKeys::StageID, COMMON_LINE_TAG));
    if (GetParameters().Has(EngineKeys::ComputerHandle))
      (void)bag.Set(EngineKeys::ComputerHandle, GetParameters().Get(EngineKeys::ComputerHandle));
    if (GetParameters().Has(EngineKeys::PortionHandleList))
      (void)bag.Set(EngineKeys::PortionHandleList, GetParameters().Get(EngineKeys::PortionHandleList));
    if (!targetDisks_.empty()) (void)bag.Set(EngineKeys::DiskHandleList, targetDisks_);
    // Ours until the target has taken it.
    std::unique_ptr<CopyDataProcessor> processor;
    if (GetSource().GetOr(kProportionalCopy, false))
      processor.reset(new CopyDataProcessor::Proportional());
    else
      processor.reset(new CopyDataProcessor::Clone());
    (void)bag.Set(SnapshotSupport::CopyTargetDiskKeys::Processor, processor.get());
    std::unique_ptr<o_file> made = CreateCopyTargetDisk(bag);
    (void)processor.release();
    return made;
  }

  void DismountTargets() {
    for (const ObjectHandle& handle : targetPortions_) {
      const WiseObject<Volume> volume = TargetPortion(handle)->GetVolume().Lock();
      if (volume) Volume::DismountIfPresent(volume);
    }
  }

  Common::Error RunBackup(o_file& target, bool portionTarget) {
    WatchedOutput output(target);
    Common::Error result;
    {
      NamedVars::VarContainer bag;
      (void)bag.Set(EngineKeys::StageID, GetSource().GetRequired(EngineKeys::StageID, COMMON_LINE_TAG));
      (void)bag.Set(EngineKeys::ComputerHandle, GetSource().GetRequired(EngineKeys::ComputerHandle, COMMON_LINE_TAG));
      // The run copies what the source names: its disks whole, its
      // portions one by one (a bag naming neither streams nothing).
      if (!sourceDisks_.empty()) (void)bag.Set(EngineKeys::DeviceHandleList, sourceDisks_);
      if (!sourcePortions_.empty()) (void)bag.Set(EngineKeys::PortionHandleList, sourcePortions_);
      (void)bag.Set(BackupKeys::Output, static_cast<o_file*>(&output));
      const std::unique_ptr<Backup> backup = MakeBackupRun(*GetStage(), bag, GetProxy());
      if (!backup) return InternalError(COMMON_LINE_TAG);
      result = backup->Execute();
    }
    const bool finished = EndsWithCopyFinished(result);
    if (!IsReal()) {
      // A run that answers success with the target's own finish in hand
      // (the engine's run, which takes that finish for success) did let it
      // check its places.
      if (finished || (!result.Failed() && output.TargetFinished())) return Common::Error();
      // A run that answers success never let the target check its places.
      return result.Failed() ? result : InternalError(COMMON_LINE_TAG);
    }
    if (result.Failed() && !finished) return result;
    if (!output.ReceivedAndFlushed()) return InternalError(COMMON_LINE_TAG);
    if (portionTarget) return FlushTargetDevices();
    return Common::Error();
  }

  // The receiver wrote through the target portions' devices; nothing counts
  // as copied while those writes may sit in a cache.
  Common::Error FlushTargetDevices() const {
    for (const ObjectHandle& handle : targetPortions_) {
      const WiseObject<SimpleDisk> device = TargetPortion(handle)->GetSimpleDisk().Lock();
      if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      const Common::Error flushed = FlushWrites(*device);
      if (flushed.Failed()) return flushed;
    }
    return Common::Error();
  }

  WiseObject<ComputerImpl> computer_;
  EngineKeys::HandleList sourceDisks_;
  EngineKeys::HandleList targetDisks_;
  EngineKeys::HandleList sourcePortions_;
  EngineKeys::HandleList targetPortions_;
};

namespace {

class Copy2StrategyVirtual : public Copy2Impl::Strategy {
 public:
  using Copy2Impl::Strategy::Strategy;

 protected:
  std::unique_ptr<SnapshotSupport::CopyTargetBase> CreateCopyTarget() override {
    return std::unique_ptr<SnapshotSupport::CopyTargetBase>(new SnapshotSupport::CopyTargetVirtual());
  }
  std::unique_ptr<o_file> CreateCopyTargetDisk(const NamedVars::VarContainer& bag) override {
    return SnapshotSupport::CopyTargetDiskVirtual::Create(bag);
  }
  bool IsReal() const override { return false; }
};

class Copy2StrategyReal : public Copy2Impl::Strategy {
 public:
  using Copy2Impl::Strategy::Strategy;
  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    return Copy2Impl::Strategy::Apply();
  }

 protected:
  std::unique_ptr<SnapshotSupport::CopyTargetBase> CreateCopyTarget() override {
    return std::unique_ptr<SnapshotSupport::CopyTargetBase>(new SnapshotSupport::CopyTarget());
  }
  std::unique_ptr<o_file> CreateCopyTargetDisk(const NamedVars::VarContainer& bag) override {
    return SnapshotSupport::CopyTargetDiskReal::Create(bag);
  }
  bool IsReal() const override { return true; }
};

}  // namespace

Copy2Impl::Copy2Impl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : Copy2Impl(stage, parameters, observer, kRealStageKind) {}

Copy2Impl::Copy2Impl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : Copy2Impl(stage, parameters, observer, kVirtualStageKind) {}

Copy2Impl::Copy2Impl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                     uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), SimpleOperation(nullptr) {
  if (IsVirtual())
    strategy_.reset(new Copy2StrategyVirtual(stage, GetSourceParameters(), GetParameters(), observer));
  else
    strategy_.reset(new Copy2StrategyReal(stage, GetSourceParameters(), GetParameters(), observer));
}

Copy2Impl::~Copy2Impl() { strategy_.reset(); }

Common::Error Copy2Impl::Run() { return strategy_->Apply(); }

}  // namespace Operations
}  // namespace Fdisk
