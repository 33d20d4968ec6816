#include "component/codecs/open_local_computer_codec.h"

#include "api/commands/commands.h"
#include "component/codecs/codec_checks.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

boost::shared_ptr<Zoapi::CommandBase> OpenLocalComputerCodec::MakeCommand(const ViewPair&, const Context&) const {
  return boost::shared_ptr<Zoapi::CommandBase>();
}

void OpenLocalComputerCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command,
                                           Context& context) const {
  auto& opened = ContextCast<OpenLocalComputerContext>(context, COMMON_LINE_TAG);
  const auto& load = CommandAs<Zoapi::Commands::LoadLocalComputer>(command, COMMON_LINE_TAG);
  opened.ResultComputerID = load.GetResultSymbol().GetGuid();
}

}  // namespace DiskManagementEx
