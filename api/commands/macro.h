#pragma once
// A command that carries an ordered list of other commands, so that a whole
// command list travels as one command through the serializer: its text is
// the script of its commands. It is bound to no engine operation and a run
// does nothing.
#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <string>

#include "api/commands/command_serializer_holder.h"
#include "api/commands/fdisk_command.h"

namespace Zoapi {
namespace Commands {

class Macro : public ZoapiCommand<Macro> {
 public:
  using CommandList = std::list<boost::shared_ptr<CommandBase>>;

  // Shares the commands of the list; the bag stays empty.
  explicit Macro(const CommandList& commands);
  // A macro without commands (the clone's form).
  explicit Macro(const Fdisk::NamedVars::VarContainer& parameters) : ZoapiCommand(parameters) {}

  static const char* CommandName();
  const CommandList& GetCommands() const noexcept { return commands_; }

 private:
  CommandList commands_;
};

}  // namespace Commands

namespace Serialization {
namespace Detail {
namespace CommandSerializer {

// The macro's text is a script.
template <>
class Holder<Commands::Macro> : public Placeholder {
 public:
  std::unique_ptr<CommandBase> FromText(const std::string& text) const override;
  std::string ToText(const CommandBase& command) const override;
};

}  // namespace CommandSerializer
}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
