#pragma once
// The shape the volume operations share: the interface, the observer proxy
// and lockers, the run wrapper, and one strategy of the stage kind that
// works on its own copy of the parameters taken when the operation is made.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/simple_operation.h"

namespace Fdisk {
namespace Operations {

// What every strategy holds: the stage (kept alive) with its own bag, the
// operation's observer proxy and the stage it works on.
class StrategyBase {
 public:
  StrategyBase(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* proxy)
      : data_(SelfOf(stage), parameters, nullptr), proxy_(proxy), stage_(&stage) {}
  virtual ~StrategyBase() = default;
  StrategyBase(const StrategyBase&) = delete;
  StrategyBase& operator=(const StrategyBase&) = delete;

  virtual Common::Error Apply() = 0;

  NamedVars::VarContainer& GetParameters() noexcept { return data_.GetParameters(); }
  OperationData& GetData() noexcept { return data_; }
  Observer* GetProxy() const noexcept { return proxy_; }
  StageImpl* GetStage() const noexcept { return stage_; }

  // The event with the strategy's bag as data; the reply is dropped.
  void Notify(uint32_t event);
  void Progress(uint64_t done);

 private:
  OperationData data_;
  Observer* proxy_;  // not owned
  StageImpl* stage_;  // not owned
};

template <class Interface>
class StrategyOperation : public Interface, private SimpleOperation, public OperationImpl {
 public:
  using Strategy = StrategyBase;

  // The result of the last run: its strategy returned no error.
  bool IsDone() const noexcept { return done_; }

 protected:
  StrategyOperation(StageImpl& stage, const NamedVars::VarContainer& parameters, uint32_t stageKind,
                    Observer* observer)
      : SimpleOperation(stage, parameters, observer),
        OperationImpl(SelfOf(stage), parameters, stageKind, observer) {}

  template <class Real, class Virtual>
  void Install(StageImpl& stage) {
    if (IsVirtual())
      strategy_.reset(new Virtual(stage, GetParameters(), GetObserver()));
    else
      strategy_.reset(new Real(stage, GetParameters(), GetObserver()));
  }

  Common::Error Run() override {
    const Common::Error error = strategy_->Apply();
    if (error.Code() == 0) done_ = true;
    return error;
  }

  Strategy& GetStrategy() const noexcept { return *strategy_; }
  using SimpleOperation::GetObserver;

 private:
  std::unique_ptr<Strategy> strategy_;
  bool done_ = false;
};

}  // namespace Operations
}  // namespace Fdisk
