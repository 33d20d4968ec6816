#include "component/codecs/clear_disk_codec.h"

#include "api/commands/commands.h"
#include "component/codecs/codec_checks.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> ClearDiskCodec::MakeCommand(const ViewPair& pair, const Context& context) const {
  const auto& cleared = ContextCast<ClearDiskContext>(context, COMMON_LINE_TAG);
  return MakeObjectCommand<Zoapi::Commands::Clear>(pair, cleared.WipePassCount, Zoapi::VmTagDeviceSymbol, cleared.DiskID);
}

void ClearDiskCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& cleared = ContextCast<ClearDiskContext>(context, COMMON_LINE_TAG);
  cleared.DiskID = command.GetParameters().GetRequired(Zoapi::VmTagDeviceSymbol, COMMON_LINE_TAG).GetGuid();
}

}  // namespace DiskManagementEx
