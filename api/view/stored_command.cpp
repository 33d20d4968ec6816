#include "api/view/stored_command.h"

#include "api/commands/commands.h"

namespace Zoapi {

bool IsEndOfList(const CommandBase& command) noexcept {
  return command.GetName() == Commands::EndOfListCommand::CommandName();
}

StoredCommandList MakeStoredCommands(const Fdisk::WiseObject<Fdisk::Stage>& stage, const SymbolMapping& mapping) {
  const CommandPtr end(new Commands::EndOfListCommand(Fdisk::NamedVars::VarContainer()));
  return StoredCommandList{StoredCommand(stage, end, mapping)};
}

}  // namespace Zoapi
