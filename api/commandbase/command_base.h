#pragma once
// The root of every API command: its parameter bag and the virtual face the
// view runs. A command knows no view; what a run needs (the stage, the
// symbol mapping, the cancel flag, the observer) comes from a provider the
// view makes for that one probe, run or analysis.
#include <boost/shared_ptr.hpp>
#include <set>
#include <string>

#include "api/commandbase/symbol_bookkeeping.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/symbol.h"
#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "api/view/api_error.h"
#include "engine/core/analysis_values.h"

namespace Fdisk {
class Stage;
namespace Operations {
class Operation;
}  // namespace Operations
}  // namespace Fdisk

namespace Zoapi {

class CommandObserver;

class CommandExecutionDataProvider {
 public:
  virtual Fdisk::WiseObject<Fdisk::Stage> GetStage() = 0;
  virtual SymbolMapping& GetSymbolMapping() = 0;
  virtual CommandObserver* GetCommandObserver() = 0;
  virtual Fdisk::WiseObject<Fdisk::Stage> GetStage() const = 0;
  virtual const SymbolMapping& GetSymbolMapping() const = 0;
  virtual bool volatile* GetCancelFlag() const = 0;
  virtual CommandObserver* GetCommandObserver() const = 0;

 protected:
  // Providers are always destroyed as their own class.
  ~CommandExecutionDataProvider() = default;
};

using ProviderPtr = boost::shared_ptr<CommandExecutionDataProvider>;

class DefaultCommandExecutionDataProvider : public CommandExecutionDataProvider {
 public:
  DefaultCommandExecutionDataProvider(const Fdisk::WiseObject<Fdisk::Stage>& stage, SymbolMapping* mapping,
                                      bool volatile* cancelFlag, CommandObserver* observer)
      : stage_(stage), mapping_(mapping), cancelFlag_(cancelFlag), observer_(observer) {}
  virtual ~DefaultCommandExecutionDataProvider() = default;

  static boost::shared_ptr<DefaultCommandExecutionDataProvider> Create(
      const Fdisk::WiseObject<Fdisk::Stage>& stage, SymbolMapping* mapping, bool volatile* cancelFlag,
      CommandObserver* observer);

  Fdisk::WiseObject<Fdisk::Stage> GetStage() override { return stage_; }
  SymbolMapping& GetSymbolMapping() override { return *mapping_; }
  CommandObserver* GetCommandObserver() override { return observer_; }
  Fdisk::WiseObject<Fdisk::Stage> GetStage() const override { return stage_; }
  const SymbolMapping& GetSymbolMapping() const override { return *mapping_; }
  bool volatile* GetCancelFlag() const override { return cancelFlag_; }
  CommandObserver* GetCommandObserver() const override { return observer_; }

 private:
  Fdisk::WiseObject<Fdisk::Stage> stage_;
  SymbolMapping* mapping_;
  bool volatile* cancelFlag_;
  CommandObserver* observer_;
};

class CommandBase : public CommandDataHolder {
 public:
  using Handler = void (CommandBase::*)(const ProviderPtr& provider, Fdisk::Operations::Operation& operation);

  explicit CommandBase(const Fdisk::NamedVars::VarContainer& parameters) : CommandDataHolder(parameters) {}
  ~CommandBase() override = default;

  // Commands bound to no engine operation throw 0x360005.
  virtual Fdisk::NamedVars::VarContainer Analyze(const ProviderPtr& provider,
                                                 const std::set<Fdisk::AnalyzeRequest>& requests);
  virtual boost::shared_ptr<CommandBase> Clone() const = 0;
  virtual void Run(ProviderPtr provider, Handler handler) = 0;
  virtual bool IsApplicable() const { return true; }

  void Probe(const ProviderPtr& provider) { RunWith(provider, &CommandBase::ProbeEngineOperation); }
  void Execute(const ProviderPtr& provider) { RunWith(provider, &CommandBase::RunEngineOperation); }
  // A command about to run may change what a kept identifier table holds.
  void RunWith(const ProviderPtr& provider, Handler handler) {
    OpenedIdTableHold::ReleaseAll();
    Run(provider, handler);
  }

  // The real run: execute; a failed result throws 0x360192 over the
  // translated chain, a thrown error 0x360193 over the caught one.
  void RunEngineOperation(const ProviderPtr& provider, Fdisk::Operations::Operation& operation);
  // Probes an engine-form copy of the bag and keeps what the probe made of
  // it, also when the probe then fails (0x360194 over the translated chain).
  void ProbeEngineOperation(const ProviderPtr& provider, Fdisk::Operations::Operation& operation);

  Fdisk::NamedVars::VarContainer ToEngineParameters(const ProviderPtr& provider) const;
  static Fdisk::NamedVars::VarContainer ToApiParameters(const SymbolMapping& mapping,
                                                        Fdisk::NamedVars::VarContainer& parameters);
};

using CommandPtr = boost::shared_ptr<CommandBase>;

// An API error over `inner` when the inner error failed.
Error MakeError(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& inner);

}  // namespace Zoapi
