#pragma once
// The commands applied to a view, each with the stage and the symbol
// mapping that were current when it was applied. The list always ends with
// an end-of-list marker that holds the current stage and mapping, so that
// element k+1 holds the state command k produced.
#include <boost/shared_ptr.hpp>
#include <list>

#include "api/commandbase/command_base.h"
#include "api/commands/fdisk_command.h"
#include "api/commands/symbol.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/stage.h"

namespace Zoapi {
namespace Commands {

// The marker: bound to no operation, its run does nothing, and its text is
// its (empty) bag.
class EndOfListCommand : public ZoapiCommand<EndOfListCommand> {
 public:
  using ZoapiCommand::ZoapiCommand;
  static const char* CommandName();
};

}  // namespace Commands

// Known by the identity of its name text, wherever it stands.
bool IsEndOfListCommand(const CommandBase& command);

struct StoredCommand {
  Fdisk::WiseObject<Fdisk::Stage> stage;
  boost::shared_ptr<CommandBase> command;
  SymbolMapping mapping;
};

using StoredCommandList = std::list<StoredCommand>;

// One element: the stage, a new marker with an empty bag, a copy of the
// mapping.
StoredCommandList MakeStoredCommandList(const Fdisk::WiseObject<Fdisk::Stage>& stage, const SymbolMapping& mapping);
// Puts the command in front of the marker with the state it ran on, and
// gives the marker the stage and mapping of the run: the state the command
// produced.
void StoreCommand(StoredCommandList& list, const Fdisk::WiseObject<Fdisk::Stage>& stage,
                  const SymbolMapping& mapping, const boost::shared_ptr<CommandBase>& command);
// The same, taking over the mapping of a run that has no further use for it.
void StoreCommand(StoredCommandList& list, const Fdisk::WiseObject<Fdisk::Stage>& stage, SymbolMapping&& mapping,
                  const boost::shared_ptr<CommandBase>& command);
Fdisk::WiseObject<Fdisk::Stage> GetCurrentStage(const StoredCommandList& list);
// A registered virtual copy of the current stage with its mode, for one
// probe, run or analysis: what runs there leaves the stored states alone.
Fdisk::WiseObject<Fdisk::Stage> CopyCurrentStage(const StoredCommandList& list);
// The callers copy it before a run changes it.
SymbolMapping& GetCurrentSymbolMapping(StoredCommandList& list);
const SymbolMapping& GetCurrentSymbolMapping(const StoredCommandList& list);
// The commands in list order, without any marker.
std::list<boost::shared_ptr<CommandBase>> GetStoredCommands(const StoredCommandList& list);

}  // namespace Zoapi
