#pragma once
// Checks the codecs share before they make or read a command.
#include <boost/make_shared.hpp>
#include <cstdint>

#include "api/commands/command_data_holder.h"
#include "component/codecs/context_codec.h"
#include "component/facade/facade_utils.h"
#include "component/optional.h"
#include "engine/core/base/named_vars.h"

namespace DiskManagementEx {

// 0x950031: a wipe the command cannot carry. Unset or 0 asks for none.
void RefuseWipe(const Optional<uint32_t>& wipePassCount, uint64_t lineTag);

// The command as its own class; another class is 0x950001 rather than a
// read through the wrong type.
template <class Command, class Base>
const Command& CommandAs(const Base& command, uint64_t lineTag) {
  const Command* typed = dynamic_cast<const Command*>(&command);
  RequireNotNull(typed, lineTag);
  return *typed;
}

// A command naming one object under `key` and the view's computer, after
// the wipe check and the computer check, in that order.
template <class Command>
boost::shared_ptr<Zoapi::CommandBase> MakeObjectCommand(const ViewPair& pair, const Optional<uint32_t>& wipePassCount,
                                                        const Fdisk::NamedVars::VarKey<Zoapi::Symbol>& key, Guid id) {
  RefuseWipe(wipePassCount, COMMON_LINE_TAG);
  const Zoapi::Symbol computer = ComputerSymbol(pair, COMMON_LINE_TAG);
  Fdisk::NamedVars::VarContainer parameters;
  (void)parameters.Set(key, Zoapi::Symbol(id));
  (void)parameters.Set(Zoapi::VmTagComputerSymbol, computer);
  return boost::make_shared<Command>(parameters);
}

}  // namespace DiskManagementEx
