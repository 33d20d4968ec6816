// Delete: the pre-check rehearses the deletion on a clone of the scheme
// driver; the run deletes through the algorithm base of the stage.
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kDeleteFailed = 0x10302F;
constexpr uint32_t kDeleteFailedMessage = 3172;
constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneMessage = 2420;
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;
constexpr uint32_t kDeleteEvent = 29;

// The last check that passed on this thread. A View probes a Delete and
// then runs it on the same stage with nothing in between, and the check
// (a rehearsal on a clone of the driver) is as dear as a third of the run:
// it answers from the stage's model and, for the MBR, Apple and GPT
// drivers, from the portion's id alone, so the same model state and the
// same handles and id give the same pass. LDM's rehearsal reads more of the
// bag and is never kept.
struct PassedCheck {
  WeakObject<StageImpl> stage;
  uint64_t generation = 0;
  // Handle numbers only: a kept handle would keep its object's entry alive.
  uint32_t computer = 0;
  uint32_t portion = 0;
  bool hasPortionId = false;
  InternalID portionId;
  // False for a bag the check would fail on, or no kept pass.
  bool usable = false;
};
thread_local PassedCheck lastPassed;

PassedCheck CheckKey(const WiseObject<StageImpl>& stage, uint64_t generation, const NamedVars::VarContainer& bag) {
  PassedCheck key;
  // A bag that cannot be read fails in the check itself, in its own order.
  try {
    key.computer = bag.Get(OperationVars::ComputerHandle).GetNumber();
    key.portion = bag.Get(OperationVars::PortionHandle).GetNumber();
    key.hasPortionId = bag.Has(OperationVars::PortionID);
    if (key.hasPortionId) key.portionId = bag.Get(OperationVars::PortionID);
  } catch (const Common::Error&) {
    return PassedCheck();
  }
  key.stage = WeakObject<StageImpl>(stage);
  key.generation = generation;
  key.usable = true;
  return key;
}

bool SameCheck(const PassedCheck& kept, const PassedCheck& asked, const StageImpl* stage) {
  return kept.usable && asked.usable && kept.stage.Lock().get() == stage && kept.generation == asked.generation && kept.computer == asked.computer &&
         kept.portion == asked.portion && kept.hasPortionId == asked.hasPortionId &&
         (!kept.hasPortionId || kept.portionId == asked.portionId);
}

}  // namespace

class DeleteImpl::Strategy {
 public:
  Strategy(const NamedVars::VarContainer& parameters, Observer* observer, StageImpl* stage)
      : parameters_(parameters), observer_(observer), stage_(stage) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() = 0;
  const ObjectHandle& GetResult() const noexcept { return result_; }

 protected:
  Common::Error Body(bool virtualStage) {
    try {
      std::unique_ptr<AbstractFactory> factory =
          virtualStage ? CreateVirtualFactory(stage_) : CreateRealFactory(stage_);
      std::unique_ptr<Base> base = factory->MakeBase(parameters_);
      result_ = base->Delete();
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::NoError;
  }

  NamedVars::VarContainer parameters_;
  Observer* observer_;  // not owned
  ObjectHandle result_;
  StageImpl* stage_;  // not owned
};

namespace {

class DeleteStrategyReal : public DeleteImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    NamedVars::VarContainer reply;
    observer_->OnEvent(kDeleteEvent, parameters_, reply);
    observer_->OnProgress(10, 100);
    const Common::Error result = Body(false);
    observer_->OnProgress(100, 100);
    return result;
  }
};

class DeleteStrategyVirtual : public DeleteImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override { return Body(true); }
};

}  // namespace

DeleteImpl::DeleteImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : DeleteImpl(stage, parameters, observer, kRealStageKind) {}

DeleteImpl::DeleteImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : DeleteImpl(stage, parameters, observer, kVirtualStageKind) {}

DeleteImpl::DeleteImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : SimpleOperation(observer), OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  if (stageKind == kVirtualStageKind)
    strategy_.reset(new DeleteStrategyVirtual(GetParameters(), GetObserver(), &stage));
  else
    strategy_.reset(new DeleteStrategyReal(GetParameters(), GetObserver(), &stage));
}

DeleteImpl::~DeleteImpl() = default;

ObjectHandle DeleteImpl::GetResultPortion() {
  if (!done_) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return strategy_->GetResult();
}

Common::Error DeleteImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  const ObjectHandle computerHandle = parameters.Get(OperationVars::ComputerHandle);
  const WiseObject<StageImpl> stage = GetStage();
  if (!stage) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  uint64_t generation = 0;
  const bool settled = CheckedGeneration(generation);
  const PassedCheck asked = settled ? CheckKey(stage, generation, parameters) : PassedCheck();
  if (settled && SameCheck(lastPassed, asked, stage.get())) return Common::NoError;
  WiseObject<ComputerImpl> computer;
  try {
    computer = FindStageComputer(*stage, computerHandle).Lock();
  } catch (const Error& error) {
    if (error.Code() != Codes::kComputerNotFound) throw;
  }
  if (!computer) return Error(COMMON_LINE_TAG, kComputerGone, Common::Msg(kComputerGoneMessage));
  const ObjectHandle portionHandle = parameters.Get(OperationVars::PortionHandle);
  const WiseObject<PortionImpl> portion = computer->FindPortion(portionHandle).Lock();
  if (!portion) return Error(COMMON_LINE_TAG, kPartitionGone, Common::Msg(kPartitionGoneMessage));
  if (portion->IsFree() || !portion->HasLocation())
    return Error(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage));

  PS::Director& director = computer->GetDirector();
  PS::Driver* driver = director.LookupDriver(portion->GetPsPortion().GetDriverId());
  const uint32_t type = driver == nullptr ? PS::kNone : static_cast<uint32_t>(driver->GetType());
  if (type != PS::kMbr && type != PS::kApple && type != PS::kGpt && type != PS::kLdm)
    return WrapOperationError(COMMON_LINE_TAG, kDeleteFailed, kDeleteFailedMessage,
                              Error(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented)));

  const std::unique_ptr<PS::Driver> clone = driver->CloneForPortion(portion->GetPsPortion().GetId().GetNumber());
  const PS::PortionResult trial = director.PreviewDeletePortion(parameters, clone.get());
  if (trial.error.Code() != 0)
    return WrapOperationError(COMMON_LINE_TAG, kDeleteFailed, kDeleteFailedMessage, trial.error);
  if (asked.usable && type != PS::kLdm) lastPassed = asked;
  return Common::NoError;
}

Common::Error DeleteImpl::Run() {
  const Common::Error result = strategy_->Apply();
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

std::u16string DeleteImpl::GetStartedText() {
  return PortionOperationText(Subjects::kDelete, PortionIntros::kPortion, GetParameters(), TextEndings::kStarted);
}
std::u16string DeleteImpl::GetCompletedText() {
  return PortionOperationText(Subjects::kDelete, PortionIntros::kPortion, GetParameters(), TextEndings::kCompleted);
}
std::u16string DeleteImpl::GetFailedText() {
  return PortionOperationText(Subjects::kDelete, PortionIntros::kPortion, GetParameters(), TextEndings::kFailed);
}

}  // namespace Operations
}  // namespace Fdisk
