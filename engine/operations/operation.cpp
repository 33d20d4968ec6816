#include "engine/operations/operation.h"

#include "common/trace.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/operations/observer.h"

namespace Fdisk {
namespace Operations {

const NamedVars::VarKey<Observer*> kObserverVar("Observer");

OperationImpl::OperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                             uint32_t stageKind, Observer* observer)
    : stageKind_(stageKind), parameters_(parameters), stage_(stage), registered_(nullptr) {
  if (observer == nullptr) {
    parameters_.Erase(kObserverVar.name);
    return;
  }
  parameters_.Set(kObserverVar, observer);  // a read-only "Observer" stays as it is
  MasterImpl* master = MasterImpl::Instance();
  if (master != nullptr) {
    master->AddCallbacks(observer);
    registered_ = observer;
  }
}

OperationImpl::~OperationImpl() {
  if (registered_ == nullptr) return;
  MasterImpl* master = MasterImpl::Instance();
  if (master == nullptr) return;
  try {
    master->RemoveCallbacks(registered_);
  } catch (const Common::Error& error) {
    Common::TraceError(4, error);
  }
}

WiseObject<StageImpl> OperationImpl::GetStage() const {
  if (!stage_.Block()) return WiseObject<StageImpl>();
  return WiseObject<StageImpl>(stage_);
}

}  // namespace Operations
}  // namespace Fdisk
