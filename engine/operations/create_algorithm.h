#pragma once
// The create algorithm of both stage kinds, which the factory hands out
// unless a later layer installs its own, and the plain progress adapter of
// the file movers.
#include <memory>

#include "engine/operations/algorithm_factory.h"
#include "engine/operations/observer.h"

namespace Fdisk {
namespace Operations {

class CreateBaseReal : public CreateBase, public BaseReal {
 public:
  CreateBaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters) : BaseReal(stage, parameters) {}
};

class CreateBaseVirtual : public CreateBase, public BaseVirtual {
 public:
  CreateBaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters) : BaseVirtual(stage, parameters) {}
};

std::unique_ptr<CreateBase> MakeCreateAlgorithm(bool virtualStage, StageImpl* stage,
                                                const NamedVars::VarContainer& parameters);

// Progress passes to the wrapped observer as it is; events go nowhere.
class ProgressObserverAdapter : public ProgressObserver {
 public:
  explicit ProgressObserverAdapter(Fdisk::ProgressObserver* target) : target_(target) {}
  void OnProgress(uint64_t done, uint64_t total) override { target_->OnProgress(done, total); }
  uint32_t OnEvent(uint32_t, const NamedVars::VarContainer&, NamedVars::VarContainer&) override { return 0; }

 private:
  Fdisk::ProgressObserver* target_;  // not owned
};

}  // namespace Operations
}  // namespace Fdisk
