#include "engine/operations/strategy_operation.h"

#include "engine/operations/observer.h"

namespace Fdisk {
namespace Operations {

void StrategyBase::Notify(uint32_t event) {
  NamedVars::VarContainer reply;
  (void)proxy_->OnEvent(event, GetParameters(), reply);
}

void StrategyBase::Progress(uint64_t done) { proxy_->OnProgress(done, 100); }

}  // namespace Operations
}  // namespace Fdisk
