#include "api/commandbase/command_base.h"

#include "api/commandbase/error_translation.h"
#include "api/commandbase/parameter_translation.h"
#include "common/line_tag.h"
#include "engine/operations/operation.h"

namespace Zoapi {

boost::shared_ptr<DefaultCommandExecutionDataProvider> DefaultCommandExecutionDataProvider::Create(
    const Fdisk::WiseObject<Fdisk::Stage>& stage, SymbolMapping* mapping, bool volatile* cancelFlag,
    CommandObserver* observer) {
  return boost::shared_ptr<DefaultCommandExecutionDataProvider>(
      new DefaultCommandExecutionDataProvider(stage, mapping, cancelFlag, observer));
}

Fdisk::NamedVars::VarContainer CommandBase::Analyze(const ProviderPtr&, const std::set<Fdisk::AnalyzeRequest>&) {
  ThrowError(COMMON_LINE_TAG, Codes::kNotSupported, Messages::kNotSupported);
}

Error MakeError(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& inner) {
  return Error(lineTag, code, message, inner);
}

Fdisk::NamedVars::VarContainer CommandBase::ToEngineParameters(const ProviderPtr& provider) const {
  Fdisk::NamedVars::VarContainer copy(GetParameters());
  const CommandExecutionDataProvider& constant = *provider;
  ParametersToEngine(constant.GetSymbolMapping(), copy);
  return copy;
}

Fdisk::NamedVars::VarContainer CommandBase::ToApiParameters(const SymbolMapping& mapping,
                                                            Fdisk::NamedVars::VarContainer& parameters) {
  ParametersToApi(mapping, parameters);
  return parameters;
}

void CommandBase::RunEngineOperation(const ProviderPtr&, Fdisk::Operations::Operation& operation) {
  Common::Error result;
  try {
    result = operation.Execute();
  } catch (const Common::Error& error) {
    throw MakeError(COMMON_LINE_TAG, Codes::kOperationException, Messages::kOperationException, error);
  }
  if (result.Failed()) {
    throw TranslateError(MakeError(COMMON_LINE_TAG, Codes::kOperationFailed, Messages::kOperationFailed,
                                   Common::Error()),
                         result);
  }
}

void CommandBase::ProbeEngineOperation(const ProviderPtr& provider, Fdisk::Operations::Operation& operation) {
  Fdisk::NamedVars::VarContainer engine = ToEngineParameters(provider);
  Common::Error result;
  try {
    result = operation.Probe(engine);
    const CommandExecutionDataProvider& constant = *provider;
    ParametersToApi(constant.GetSymbolMapping(), engine);
    if (&engine != &GetParameters()) GetParameters() = engine;
  } catch (const Common::Error& error) {
    throw MakeError(COMMON_LINE_TAG, Codes::kOperationException, Messages::kOperationException, error);
  }
  if (result.Failed()) {
    throw TranslateError(
        MakeError(COMMON_LINE_TAG, Codes::kProbeFailed, Messages::kProbeFailed, Common::Error()), result);
  }
}

}  // namespace Zoapi
