/*
 * Turns a request to change an operating system's primary dynamic group into one
 * ChangePrimaryDynamicGroup command, and reads such a command back into the context. Both
 * directions go through the same parameter keys, so a key changed in one method must change in the
 * other. The computer symbol comes from the view record and is only written, never read back.
 */
#include "component/codecs/configure_operating_system_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> ConfigureOperatingSystemCodec::MakeCommand(const ViewPair& pair,
                                                                                 const Context& context) const {
  const auto& configure = ContextCast<ConfigureOperatingSystemContext>(context, COMMON_LINE_TAG);
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, ComputerSymbol(pair, COMMON_LINE_TAG));
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(configure.OperatingSystemID));
  if (configure.PrimaryDynamicGroupID.IsInit)
    (void)bag.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol(configure.PrimaryDynamicGroupID.Value));
  return boost::make_shared<Zoapi::Commands::ChangePrimaryDynamicGroup>(bag);
}

void ConfigureOperatingSystemCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command,
                                                  Context& context) const {
  auto& configure = ContextCast<ConfigureOperatingSystemContext>(context, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer& bag = command.GetParameters();
  configure.OperatingSystemID = bag.Get(Zoapi::VmTagOperatingSystemSymbol).GetGuid();
  // The explicit reset matters when the context arrives with a group already set: without it that
  // old identifier would survive decoding.
  if (bag.Has(Zoapi::VmTagGroupSymbol))
    configure.PrimaryDynamicGroupID = bag.Get(Zoapi::VmTagGroupSymbol).GetGuid();
  else
    configure.PrimaryDynamicGroupID.Reset();
}

}  // namespace DiskManagementEx
