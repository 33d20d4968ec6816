/*
 * Carries a volume deletion between its context and one Delete command, with the volume's
 * identifier stored under the portion symbol in both directions.
 */
#include "component/codecs/delete_volume_codec.h"

#include "api/commands/commands.h"
#include "component/codecs/codec_checks.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> DeleteVolumeCodec::MakeCommand(const ViewPair& pair,
                                                                     const Context& context) const {
  const auto& deleted = ContextCast<DeleteVolumeContext>(context, COMMON_LINE_TAG);
  // The pass count is handed over so that it can be refused; it does not become a parameter.
  return MakeObjectCommand<Zoapi::Commands::Delete>(pair, deleted.WipePassCount, Zoapi::VmTagPortionSymbol, deleted.VolumeID);
}

void DeleteVolumeCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& deleted = ContextCast<DeleteVolumeContext>(context, COMMON_LINE_TAG);
  // Only the volume is read back; `WipePassCount` keeps its value.
  deleted.VolumeID = command.GetParameters().GetRequired(Zoapi::VmTagPortionSymbol, COMMON_LINE_TAG).GetGuid();
}

}  // namespace DiskManagementEx
