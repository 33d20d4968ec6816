#pragma once
// The class chain every command shares, and the run and analysis of a
// command bound to an engine operation: a fresh operation on the run's
// stage with a redirector between it and the caller's observer, handed to
// the caller's handler, then the symbols of what it made.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <set>
#include <type_traits>

#include "api/commandbase/command_base.h"
#include "api/commandbase/symbol_bookkeeping.h"
#include "api/commands/observer_redirector.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/operations/operation.h"

namespace Zoapi {

template <class Final>
class CommandTypeQualifier : public CommandBase {
 public:
  using CommandBase::CommandBase;
};

template <class Final>
class Command : public CommandTypeQualifier<Final> {
 public:
  using CommandTypeQualifier<Final>::CommandTypeQualifier;
};

// Commands bound to no engine operation: a run does nothing.
template <class Final>
class ZoapiCommand : public Command<Final> {
 public:
  using Command<Final>::Command;
  const char* GetName() const override { return Final::CommandName(); }
  boost::shared_ptr<CommandBase> Clone() const override {
    return boost::shared_ptr<CommandBase>(new Final(this->GetParameters()));
  }
  void Run(ProviderPtr, CommandBase::Handler) override {}
};

// A store the operation depends on: a read-only variable that keeps its
// old value would hand the engine a stale pointer, so its refusal fails
// the preparation.
template <class T>
void StoreRequired(Fdisk::NamedVars::VarContainer& parameters, const Fdisk::NamedVars::VarKey<T>& key,
                   const T& value) {
  const Common::Error refused = parameters.Set(key, value);
  if (refused.Failed()) throw Fdisk::NamedVars::Error(refused);
}

template <class Op>
using StageFactory = std::unique_ptr<Op> (Fdisk::Stage::*)(const Fdisk::NamedVars::VarContainer&,
                                                           Fdisk::Operations::Observer*);

template <class Final, class Op, StageFactory<Op> Factory>
class FdiskCommand : public Command<Final> {
 public:
  using Operation = Op;
  using Command<Final>::Command;

  const char* GetName() const override { return Final::CommandName(); }
  boost::shared_ptr<CommandBase> Clone() const override {
    return boost::shared_ptr<CommandBase>(new Final(this->GetParameters()));
  }

  void Run(ProviderPtr provider, CommandBase::Handler handler) override {
    CommandObserver* observer = provider->GetCommandObserver();
    // Declared before the operation, so it outlives it: the operation takes
    // its observer back from the master when it is destroyed.
    FdiskOperationObserverRedirector redirector(this->Clone(), observer);
    std::unique_ptr<Op> operation = PrepareParameters(provider, &redirector);
    redirector.NotifyStepStarted();
    (this->*handler)(provider, *operation);
    redirector.NotifyProgress(100);
    if (handler != &CommandBase::RunEngineOperation) return;
    UpdateSymbols(provider->GetSymbolMapping(), *operation);
    UpdateResultSymbol(provider, *operation);
  }

  Fdisk::NamedVars::VarContainer Analyze(const ProviderPtr& provider,
                                         const std::set<Fdisk::AnalyzeRequest>& requests) override {
    CommandObserver* observer = provider->GetCommandObserver();
    FdiskOperationObserverRedirector redirector(this->Clone(), observer);
    std::unique_ptr<Op> operation = PrepareParameters(provider, &redirector);
    Fdisk::NamedVars::VarContainer probe = this->ToEngineParameters(provider);
    std::set<Fdisk::AnalyzeRequest> engineRequests;
    for (const Fdisk::AnalyzeRequest& request : requests) {
      if (request.name == VmTagAnalysisPlacement.name)
        engineRequests.insert(Fdisk::AnalyzeRequest(Fdisk::AnalyzeParameterKeys::AnalysisPlacement.name));
      else
        engineRequests.insert(request);
    }
    (void)probe.Set(Fdisk::OperationKeys::AnalyzeRequestList, engineRequests);
    const Common::Error probed = operation->Probe(probe);
    if (probed.Failed()) Fdisk::Error::Throw(probed);
    Fdisk::NamedVars::VarContainer result = probe.Get(Fdisk::OperationKeys::AnalyzeResult);
    const CommandExecutionDataProvider& constant = *provider;
    return CommandBase::ToApiParameters(constant.GetSymbolMapping(), result);
  }

  // The engine form of the bag with the caller's cancel flag, made into an
  // operation by the stage's factory.
  virtual std::unique_ptr<Op> PrepareParameters(ProviderPtr provider, Fdisk::Operations::Observer* observer) {
    Fdisk::NamedVars::VarContainer parameters = this->ToEngineParameters(provider);
    StoreRequired(parameters, Fdisk::OperationKeys::CancelFlag, provider->GetCancelFlag());
    return MakeOperation(*provider, parameters, observer);
  }

  virtual void UpdateResultSymbol(ProviderPtr, Op&) {}

 protected:
  static std::unique_ptr<Op> MakeOperation(CommandExecutionDataProvider& provider,
                                           const Fdisk::NamedVars::VarContainer& parameters,
                                           Fdisk::Operations::Observer* observer) {
    const Fdisk::WiseObject<Fdisk::Stage> stage = provider.GetStage();
    return ((*stage).*Factory)(parameters, observer);
  }

 private:
  void UpdateSymbols(SymbolMapping& mapping, Op& operation) {
    if constexpr (std::is_base_of<Fdisk::Operations::OpenOperation, Op>::value)
      AssignOpenedObjectSymbols(mapping, this->GetParameters(), operation);
    else
      AssignResultSymbols(mapping, this->GetParameters(), operation);
  }
};

// Keeps the symbol of the operation's result object from the last real run.
template <class Final, class Op, StageFactory<Op> Factory>
class ResultSymbolCommand : public FdiskCommand<Final, Op, Factory> {
 public:
  using FdiskCommand<Final, Op, Factory>::FdiskCommand;
  Symbol GetResultSymbol() const { return result_; }
  void UpdateResultSymbol(ProviderPtr provider, Op& operation) override {
    result_ = provider->GetSymbolMapping().FindSymbol(operation.GetResult());
  }

 protected:
  Symbol result_ = Symbol::Null;
};

}  // namespace Zoapi
