#include "engine/operations/open_local_computer.h"

#include "common/line_tag.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/device_order_numbers.h"
#include "engine/operations/observer.h"
#include "engine/operations/opened_objects.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kOpeningLocalComputerEvent = 30;

}  // namespace

Common::Error OpenLocalComputerImpl::Run() {
  NotifyStart(kOpeningLocalComputerEvent);
  ProgressObserver* progress = GetObserver();

  const WiseObject<StageImpl> stage = GetStage();
  const Common::Error opened = stage->OpenLocalComputer(progress);
  if (opened.Failed()) return opened;

  const WiseObject<ComputerImpl> computer = stage->GetLocalComputerImpl().LockOrThrow(COMMON_LINE_TAG);
  // One walk of the tree serves the registries and the opened list.
  GetOpenState().RegisterComputer(computer, *GetOpenedObjectsList());
  computer_ = computer->GetHandle();

  const Common::Error numbered = NumberDevices(computer);
  if (numbered.Failed()) return numbered;
  return Common::NoError;
}

Common::Error OpenLocalComputerImpl::NumberDevices(const WiseObject<ComputerImpl>& computer) {
  return Operations::NumberDevices(*this, computer);
}

}  // namespace Operations
}  // namespace Fdisk
