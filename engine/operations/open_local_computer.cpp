#include "engine/operations/open_local_computer.h"

#include "common/line_tag.h"
#include "engine/core/objects_collector.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/operations/device_order_numbers.h"
#include "engine/operations/observer.h"
#include "engine/operations/open_state.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kOpeningLocalComputerEvent = 30;

}  // namespace

OpenLocalComputerImpl::OpenLocalComputerImpl(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                             uint32_t stageKind, Observer* observer)
    : OpenOperationImpl(stage.WiseFromThis(), parameters, stageKind, observer),
      givenParameters_(parameters),
      observer_(observer) {}

OpenLocalComputerImpl::OpenLocalComputerImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                             Observer* observer)
    : OpenLocalComputerImpl(static_cast<StageImpl&>(stage), parameters, kRealStageKind, observer) {}

OpenLocalComputerImpl::OpenLocalComputerImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                             Observer* observer)
    : OpenLocalComputerImpl(static_cast<StageImpl&>(stage), parameters, kVirtualStageKind, observer) {}

OpenLocalComputerImpl::~OpenLocalComputerImpl() = default;

Common::Error OpenLocalComputerImpl::Run() {
  ProgressObserver* progress = observer_ != nullptr ? static_cast<ProgressObserver*>(observer_) : nullptr;
  if (progress != nullptr) {
    NamedVars::VarContainer reply;
    (void)progress->OnEvent(kOpeningLocalComputerEvent, givenParameters_, reply);
  }

  const WiseObject<StageImpl> stage = GetStage();
  const Common::Error opened = stage->OpenLocalComputer(progress);
  if (opened.Failed()) return opened;

  const WiseObject<ComputerImpl> computer = stage->GetLocalComputerImpl().LockOrThrow(COMMON_LINE_TAG);
  GetOpenState().AddComputerObjects(computer);
  ObjectsCollector(GetOpenedObjectsList()).Collect(WiseObject<Object>(computer));
  computer_ = computer->GetHandle();

  const Common::Error numbered = NumberDevices(computer);
  if (numbered.Failed()) return numbered;
  return Common::NoError;
}

Common::Error OpenLocalComputerImpl::NumberDevices(const WiseObject<ComputerImpl>& computer) {
  return Operations::NumberDevices(*this, computer);
}

std::u16string OpenLocalComputerImpl::GetStartedText() { return StartedText(Subjects::kOpenLocalComputer); }
std::u16string OpenLocalComputerImpl::GetCompletedText() { return CompletedText(Subjects::kOpenLocalComputer); }
std::u16string OpenLocalComputerImpl::GetFailedText() { return FailedText(Subjects::kOpenLocalComputer); }

}  // namespace Operations
}  // namespace Fdisk
