#include "api/commandbase/stored_command_list.h"

#include <utility>

#include "api/commands/command_serializer_holder.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace Commands {

const char* EndOfListCommand::CommandName() {
  static const char name[] = "EndOfListCommand";
  return name;
}

}  // namespace Commands

namespace {

const struct Registration {
  Registration() {
    namespace S = Serialization::Detail::CommandSerializer;
    S::Register<Commands::EndOfListCommand>(S::Registry());
  }
} registration;

template <class List>
auto& Last(List& list) {
  // Every list made here holds its marker; an empty one is not ours.
  if (list.empty()) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return list.back();
}

}  // namespace

bool IsEndOfListCommand(const CommandBase& command) {
  return command.GetName() == Commands::EndOfListCommand::CommandName();
}

StoredCommandList MakeStoredCommandList(const Fdisk::WiseObject<Fdisk::Stage>& stage, const SymbolMapping& mapping) {
  StoredCommandList list;
  StoreCommand(list, stage, mapping,
               boost::shared_ptr<CommandBase>(new Commands::EndOfListCommand(Fdisk::NamedVars::VarContainer())));
  return list;
}

void StoreCommand(StoredCommandList& list, const Fdisk::WiseObject<Fdisk::Stage>& stage,
                  const SymbolMapping& mapping, const boost::shared_ptr<CommandBase>& command) {
  StoreCommand(list, stage, SymbolMapping(mapping), command);
}

void StoreCommand(StoredCommandList& list, const Fdisk::WiseObject<Fdisk::Stage>& stage, SymbolMapping&& mapping,
                  const boost::shared_ptr<CommandBase>& command) {
  StoredCommandList element;
  element.push_back(StoredCommand{stage, command, std::move(mapping)});
  if (list.empty()) {
    list.splice(list.end(), element);
    return;
  }
  StoredCommand& added = element.front();
  StoredCommand& marker = list.back();
  std::swap(added.stage, marker.stage);
  std::swap(added.mapping, marker.mapping);
  list.splice(std::prev(list.end()), element);
}

Fdisk::WiseObject<Fdisk::Stage> GetCurrentStage(const StoredCommandList& list) { return Last(list).stage; }

Fdisk::WiseObject<Fdisk::Stage> CopyCurrentStage(const StoredCommandList& list) {
  const Fdisk::WiseObject<Fdisk::Stage> stage = GetCurrentStage(list);
  if (!stage) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return stage->Clone();
}

SymbolMapping& GetCurrentSymbolMapping(StoredCommandList& list) {
  return Last(list).mapping;
}

const SymbolMapping& GetCurrentSymbolMapping(const StoredCommandList& list) { return Last(list).mapping; }

std::list<boost::shared_ptr<CommandBase>> GetStoredCommands(const StoredCommandList& list) {
  std::list<boost::shared_ptr<CommandBase>> commands;
  for (const StoredCommand& element : list)
    if (element.command && !IsEndOfListCommand(*element.command)) commands.push_back(element.command);
  return commands;
}

}  // namespace Zoapi
