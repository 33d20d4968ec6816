#pragma once
// One link of a view's command chain: the stage a command is applied to,
// the command, and the symbols valid on that stage. Record i's command
// leads from stage i to stage i+1; the last record holds an end-of-list
// command and the view's current stage.
#include <boost/shared_ptr.hpp>
#include <list>

#include "api/commandbase/command_base.h"
#include "api/commands/symbol.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class Stage;
}  // namespace Fdisk

namespace Zoapi {

class StoredCommand {
 public:
  StoredCommand(const Fdisk::WiseObject<Fdisk::Stage>& stage, const CommandPtr& command, const SymbolMapping& mapping)
      : stage(stage), command(command), mapping(mapping) {}

  Fdisk::WiseObject<Fdisk::Stage> stage;
  CommandPtr command;
  SymbolMapping mapping;
};

using StoredCommandList = std::list<StoredCommand>;

// The command marking the end of a chain, known by its name's identity.
bool IsEndOfList(const CommandBase& command) noexcept;

// A chain of one end-of-list record on the stage.
StoredCommandList MakeStoredCommands(const Fdisk::WiseObject<Fdisk::Stage>& stage, const SymbolMapping& mapping);

}  // namespace Zoapi
