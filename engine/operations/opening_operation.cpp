#include "engine/operations/opening_operation.h"

#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/operations/observer.h"

namespace Fdisk {
namespace Operations {

WiseObject<StageImpl> SelfOf(StageImpl& stage) { return stage.WiseFromThis(); }
StageImpl& AsStage(StageReal& stage) noexcept { return stage; }
StageImpl& AsStage(StageVirtual& stage) noexcept { return stage; }

void NotifyStart(Observer* observer, uint32_t event, const NamedVars::VarContainer& data) {
  if (observer == nullptr) return;
  NamedVars::VarContainer reply;
  (void)static_cast<ProgressObserver*>(observer)->OnEvent(event, data, reply);
}

}  // namespace Operations
}  // namespace Fdisk
