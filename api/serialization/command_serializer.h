#pragma once
// Commands as text. One process-wide registry maps each command name to the
// holder that writes commands of that kind as text and reads them back; a
// script (the text of a macro) is the commands in order, each as its name,
// "\r\n", "{", its own text, "\r\n", "}", "\r\n".
#include <boost/shared_ptr.hpp>
#include <map>
#include <memory>
#include <string>

namespace Zoapi {

class CommandBase;

namespace Commands {
class Macro;
}  // namespace Commands

namespace Serialization {
namespace Detail {
namespace CommandSerializer {

class Placeholder {
 public:
  virtual ~Placeholder() = default;
  // A new command of the holder's kind, read from the text of one command.
  virtual std::unique_ptr<CommandBase> FromText(const std::string& text) const = 0;
  // The text of a command of the holder's kind.
  virtual std::string ToText(const CommandBase& command) const = 0;
};

// The holder of one command class (api/commands/command_serializer_holder.h).
template <class Command>
class Holder;

// Ordered byte-wise by name.
using RegistryMap = std::map<std::string, boost::shared_ptr<Placeholder>>;

// Created empty on first use; the static initialisers of the command units
// fill it, and afterwards it is only read.
RegistryMap& Registry();
// A name already present gets the new holder; the earlier one is released.
void Assign(RegistryMap& registry, const std::string& name, const boost::shared_ptr<Placeholder>& holder);
// 0x360065 for a name without a holder.
boost::shared_ptr<Placeholder> Find(const RegistryMap& registry, const std::string& name);
std::unique_ptr<CommandBase> FromText(const RegistryMap& registry, const std::string& name, const std::string& text);
// Through the holder of the command's own name.
std::string ToText(const RegistryMap& registry, const CommandBase& command);
std::string ToText(const CommandBase& command);

}  // namespace CommandSerializer
}  // namespace Detail

// The script of the macro's commands. A command whose text does not nest
// its braces (a "}" with none open, or a "{" left open) is refused with
// 0x36006C: on reading it would end its group early or swallow the next
// command.
std::string SerializeMacro(const Commands::Macro& macro);
// Reading stops without an error at the first group without a name or
// without its closing brace; a name without a holder fails with 0x360065.
std::unique_ptr<Commands::Macro> DeserializeMacro(const std::string& text);

}  // namespace Serialization
}  // namespace Zoapi
