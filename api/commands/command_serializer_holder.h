#pragma once
// The serializer holder of a command class whose text is its parameter bag:
// every engine-bound command and the end-of-list marker. A command read
// back has the parameters of its text and the initial result data of a new
// command of its class.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "api/commandbase/command_base.h"
#include "api/serialization/command_serializer.h"
#include "api/serialization/var_map_serializer.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {
namespace CommandSerializer {

template <class Command>
class Holder : public Placeholder {
 public:
  std::unique_ptr<CommandBase> FromText(const std::string& text) const override {
    const Fdisk::NamedVars::VarContainer parameters = ParametersFromText(text);
    return std::unique_ptr<CommandBase>(new Command(parameters));
  }
  std::string ToText(const CommandBase& command) const override {
    return ParametersToText(command.GetParameters());
  }
};

// A new holder of the class under the class's command name.
template <class Command>
void Register(RegistryMap& registry) {
  Assign(registry, Command::CommandName(), boost::shared_ptr<Placeholder>(new Holder<Command>()));
}

}  // namespace CommandSerializer
}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
