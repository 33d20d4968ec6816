#include "api/serialization/command_serializer.h"

#include <cstring>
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
// A script holds a few braces in a long text: each kind is looked for by
// the library's block-wise search.
bool BracesNest(const std::string& text) {
  const char* const end = text.data() + text.size();
  auto next = [end](const char* from, char brace) {
    return static_cast<const char*>(std::memchr(from, brace, static_cast<size_t>(end - from)));
  };
  const char* open = next(text.data(), '{');
  const char* close = next(text.data(), '}');
  uint64_t depth = 0;
  while (open != nullptr || close != nullptr) {
    if (open != nullptr && (close == nullptr || open < close)) {
      ++depth;
      open = next(open + 1, '{');
    } else {
      if (depth == 0) return false;
      --depth;
      close = next(close + 1, '}');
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
    // Piece by piece: a chain of + would copy the command's text twice.
    const std::string name = command->GetName();
    script.reserve(script.size() + name.size() + text.size() + 8);
    script += name;
    script += Detail::kLineBreak;
    script += '{';
    script += text;
    script += Detail::kLineBreak;
    script += '}';
    script += Detail::kLineBreak;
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
