// The retain operation: the driver of the volume's portion makes the table
// below carry the volume, on the real stage's local computer; the virtual
// stage never shows a volume retained before the commit.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/observer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kCannotRetain = 0x10302E;
constexpr uint32_t kCannotRetainText = 7852;
constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneText = 2420;

// The outcome of a failed retain has the code 0x10302E, with the actual cause attached as its
// reason.
Common::Error CannotRetain(uint64_t tag, const Common::Error& reason) {
  Common::Error error(tag, kCannotRetain, Common::Msg(kCannotRetainText));
  error.SetReason(reason);
  return error;
}

}  // namespace

class RetainImpl::Strategy {
 public:
  Strategy(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : stage_(SelfOf(stage)), parameters_(parameters), observer_(observer) {}
  virtual ~Strategy() = default;
  // Reports success without doing anything. The virtual strategy inherits this as it stands, so a
  // retain there succeeds and sends the observer no progress.
  virtual Common::Error Apply() { return Common::Error(); }

 protected:
  WiseObject<StageImpl> stage_;
  // A copy of the bag, so later changes to the one passed to the constructor do not reach the
  // strategy.
  NamedVars::VarContainer parameters_;
  Observer* observer_;
};

namespace {

class StrategyVirtual : public RetainImpl::Strategy {
 public:
  using Strategy::Strategy;
};

// Does the work in a fixed order: find the local computer and the portion, lock the disks, retain,
// apply the device changes, report progress. The first step that fails ends the run.
class StrategyReal : public RetainImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override {
    const WiseObject<ComputerImpl> computer = stage_->GetLocalComputerImpl().Lock();
    if (!computer)
      return CannotRetain(COMMON_LINE_TAG,
                          Common::Error(COMMON_LINE_TAG, kComputerGone, Common::Msg(kComputerGoneText)));
    // Errors thrown inside are wrapped again by the handler below. A missing portion therefore
    // comes back as 0x10302E, whose reason is another 0x10302E, whose reason is
    // kPartitionNotFound; a missing computer, returned above, has one wrapper only.
    try {
      const ObjectHandle handle = parameters_.Get(ObjectKeys::kPortionHandle);
      const WiseObject<PortionImpl> portion = computer->FindPortion(handle).Lock();
      if (!portion)
        throw CannotRetain(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, Codes::kPartitionNotFound,
                                                          Common::Msg(Messages::kPartitionNotFound)));
      {
        // The inner braces bound the holder's life: it is destroyed before the final progress
        // report, and on a throw before the handler runs.
        DiskLocker::Holder disks(DiskLocker::Create(*computer, WeakObject<PortionImpl>(portion)));
        const WiseObject<FileSystemImpl> fileSystem = portion->GetFileSystemImpl(1);
        // The type and size go into a copy, leaving the strategy's own parameters unchanged. A
        // portion without a file system is passed on with type 0 and size 0.
        NamedVars::VarContainer copy(parameters_);
        (void)copy.Set(FsKeys::FSType, fs_type(fileSystem ? fileSystem->GetType() : 0));
        (void)copy.Set(FsKeys::FSSize, fileSystem ? fileSystem->GetSize() : uint64_t(0));
        const Common::Error retained = computer->RetainPortion(copy);
        if (retained.Code() != 0) throw CannotRetain(COMMON_LINE_TAG, retained);
        // Runs only after a successful retain, for the same portion handle and still under the
        // disk holder. A failure here fails the operation although RetainPortion has already
        // succeeded; nothing in this method reverses that step.
        const Common::Error applied = ApplyDeviceChanges(*computer, handle);
        if (applied.Code() != 0) throw CannotRetain(COMMON_LINE_TAG, applied);
      }
    } catch (const Common::Error& error) {
      return CannotRetain(COMMON_LINE_TAG, error);
    }
    // The single progress report, sent on success only. The cast is not checked at run time, so
    // the observer given to the operation has to be a ProgressObserver.
    if (observer_ != nullptr) static_cast<ProgressObserver*>(observer_)->OnProgress(100, 100);
    return Common::Error();
  }
};

}  // namespace

RetainImpl::RetainImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : RetainImpl(AsStage(stage), parameters, observer, kRealStageKind, false) {}

RetainImpl::RetainImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : RetainImpl(AsStage(stage), parameters, observer, kVirtualStageKind, true) {}

// Both public constructors end here. The strategy gets the bag and observer as the operation base
// holds them, which is possible because the bases are built before this body runs. stageKind and
// isVirtual must describe the same stage.
RetainImpl::RetainImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind, bool isVirtual)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer), SimpleOperation(stage, parameters, observer) {
  if (isVirtual)
    strategy_.reset(new StrategyVirtual(stage, GetParameters(), GetObserver()));
  else
    strategy_.reset(new StrategyReal(stage, GetParameters(), GetObserver()));
}

// Defined here because Strategy is a complete type only in this file, and destroying strategy_
// needs its destructor.
RetainImpl::~RetainImpl() = default;

Common::Error RetainImpl::Run() { return strategy_->Apply(); }

std::u16string RetainImpl::GetStartedText() { return StartedText(Subjects::kRetain); }
std::u16string RetainImpl::GetCompletedText() { return CompletedText(Subjects::kRetain); }
std::u16string RetainImpl::GetFailedText() { return FailedText(Subjects::kRetain); }

}  // namespace Operations
}  // namespace Fdisk
