#include "component/codecs/change_disk_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "component/contexts/operation_contexts.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> ChangeDiskCodec::MakeCommand(const ViewPair&, const Context& context) const {
  const auto& change = ContextCast<ChangeDiskContext>(context, COMMON_LINE_TAG);
  Fdisk::NamedVars::VarContainer parameters;
  (void)parameters.Set(Zoapi::VmTagDeviceSymbol, Zoapi::Symbol(change.DiskID));
  if (change.OperatingSystemID.IsInit)
    (void)parameters.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(change.OperatingSystemID.Value));
  if (change.DiskOnlineStatus.IsInit) (void)parameters.Set(Fdisk::FacadeKeys::DiskOnlineStatus, change.DiskOnlineStatus.Value);
  return boost::make_shared<Zoapi::Commands::ChangeDiskOnlineStatus>(parameters);
}

void ChangeDiskCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& change = ContextCast<ChangeDiskContext>(context, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer& parameters = command.GetParameters();
  change.DiskID = parameters.GetRequired(Zoapi::VmTagDeviceSymbol, COMMON_LINE_TAG).GetGuid();
  if (parameters.Has(Zoapi::VmTagOperatingSystemSymbol))
    change.OperatingSystemID = parameters.Get(Zoapi::VmTagOperatingSystemSymbol).GetGuid();
  else
    change.OperatingSystemID.Reset();
  if (parameters.Has(Fdisk::FacadeKeys::DiskOnlineStatus))
    change.DiskOnlineStatus = parameters.Get(Fdisk::FacadeKeys::DiskOnlineStatus);
  else
    change.DiskOnlineStatus.Reset();
}

}  // namespace DiskManagementEx
