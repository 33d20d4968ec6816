#include "api/serialization/command_serializer.h"

#include <list>

#include "api/commandbase/command_base.h"
#include "api/commandbase/stored_command_list.h"
#include "api/commands/commands.h"
#include "api/commands/macro.h"
#include "api/serialization/bracket_text.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {
namespace CommandSerializer {

// The units whose static initialisers register the holders, named here so
// that a program linking the library statically pulls every one of them in.
extern const char* (*const kRegisteringUnits[])();
const char* (*const kRegisteringUnits[])() = {&Commands::Create::CommandName, &Commands::Macro::CommandName,
                                              &Commands::EndOfListCommand::CommandName};

RegistryMap& Registry() {
  // Built once under the guard of the static's initialisation.
  static RegistryMap registry;
  return registry;
}

void Assign(RegistryMap& registry, const std::string& name, const boost::shared_ptr<Placeholder>& holder) {
  registry[name] = holder;
}

boost::shared_ptr<Placeholder> Find(const RegistryMap& registry, const std::string& name) {
  const auto it = registry.find(name);
  if (it == registry.end() || !it->second)
    ThrowError(COMMON_LINE_TAG, Codes::kCommandNotSerializable, Messages::kCommandNotSerializable);
  return it->second;
}

std::unique_ptr<CommandBase> FromText(const RegistryMap& registry, const std::string& name, const std::string& text) {
  return Find(registry, name)->FromText(text);
}

std::string ToText(const RegistryMap& registry, const CommandBase& command) {
  return Find(registry, command.GetName())->ToText(command);
}

std::string ToText(const CommandBase& command) { return ToText(Registry(), command); }

}  // namespace CommandSerializer

namespace {

const std::string kLineBreak = "\r\n";

// Every "}" closes a "{" opened before it, and none stays open: the reader
// finds a command's body by balancing braces.
bool BracesNest(const std::string& text) {
  uint64_t depth = 0;
  for (const char c : text) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0;
}

}  // namespace

}  // namespace Detail

std::string SerializeMacro(const Commands::Macro& macro) {
  const Detail::CommandSerializer::RegistryMap& registry = Detail::CommandSerializer::Registry();
  std::string script;
  for (const boost::shared_ptr<CommandBase>& command : macro.GetCommands()) {
    if (!command) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
    const std::string text = Detail::CommandSerializer::ToText(registry, *command);
    if (!Detail::BracesNest(text))
      ThrowError(COMMON_LINE_TAG, Codes::kUnsupportedValue, Messages::kUnsupportedValue);
    script += command->GetName();
    script += Detail::kLineBreak + "{" + text + Detail::kLineBreak + "}" + Detail::kLineBreak;
  }
  return script;
}

std::unique_ptr<Commands::Macro> DeserializeMacro(const std::string& text) {
  const Detail::CommandSerializer::RegistryMap& registry = Detail::CommandSerializer::Registry();
  static const Detail::BracketTokenizer tokenizer("{", "}");
  Commands::Macro::CommandList commands;
  size_t position = 0;
  while (position < text.size()) {
    const std::pair<std::string, std::string> group = tokenizer.Next(text, position);
    if (group.first.empty()) break;
    commands.push_back(
        boost::shared_ptr<CommandBase>(Detail::CommandSerializer::FromText(registry, group.first, group.second)));
  }
  return std::unique_ptr<Commands::Macro>(new Commands::Macro(commands));
}

}  // namespace Serialization
}  // namespace Zoapi
