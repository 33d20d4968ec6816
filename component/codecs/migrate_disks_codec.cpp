#include "component/codecs/migrate_disks_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/contexts/operation_contexts.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> MigrateDiskCodec::MakeCommand(const ViewPair& pair,
                                                                    const Context& context) const {
  const auto& migrate = ContextCast<MigrateDisksContext>(context, COMMON_LINE_TAG);
  Fdisk::NamedVars::VarContainer source;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, ComputerSymbol(pair, COMMON_LINE_TAG));
  (void)source.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol(migrate.SourceGroupID));
  // The flag is not consulted: an unset target holds zero bytes.
  (void)bag.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol(migrate.TargetGroupID.Value));
  (void)bag.Set(Fdisk::OperationKeys::Source, source);
  return boost::make_shared<Zoapi::Commands::MigrateDisks>(bag);
}

void MigrateDiskCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& migrate = ContextCast<MigrateDisksContext>(context, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer& bag = command.GetParameters();
  const Fdisk::NamedVars::VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
  migrate.SourceGroupID = source.Get(Zoapi::VmTagGroupSymbol).GetGuid();
  migrate.TargetGroupID = bag.Get(Zoapi::VmTagGroupSymbol).GetGuid();
}

}  // namespace DiskManagementEx
