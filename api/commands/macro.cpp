#include "api/commands/macro.h"

#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace Commands {

Macro::Macro(const CommandList& commands) : ZoapiCommand(Fdisk::NamedVars::VarContainer()), commands_(commands) {}

const char* Macro::CommandName() {
  static const char name[] = "Macro";
  return name;
}

}  // namespace Commands

namespace Serialization {
namespace Detail {
namespace CommandSerializer {

std::unique_ptr<CommandBase> Holder<Commands::Macro>::FromText(const std::string& text) const {
  return DeserializeMacro(text);
}

std::string Holder<Commands::Macro>::ToText(const CommandBase& command) const {
  // A command's class is known by the identity of its name text.
  if (command.GetName() != Commands::Macro::CommandName())
    ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return SerializeMacro(static_cast<const Commands::Macro&>(command));
}

namespace {

const struct Registration {
  Registration() { Register<Commands::Macro>(Registry()); }
} registration;

}  // namespace

}  // namespace CommandSerializer
}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
