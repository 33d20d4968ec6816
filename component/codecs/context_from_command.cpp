/*
 * Builds the context a stored command stands for: a factory picked by the caller's interface
 * version creates it, and the codec registry then fills it from the command.
 */
#include "component/codecs/context_from_command.h"

#include "common/line_tag.h"
#include "component/facade/facade_utils.h"
#include "component/supp/context_factory.h"

namespace DiskManagementEx {

boost::shared_ptr<Context> MakeContextFromCommand(const ViewPair& pair,
                                                  const boost::shared_ptr<Zoapi::CommandBase>& command) {
  RequireNotNull(command, COMMON_LINE_TAG);
  const uint64_t version = GetCallerVersion();
  boost::shared_ptr<Context> context = Supp::ContextFactory::Create(version)->CreateForCommand(*command);
  // Decoding dereferences the context, so an empty one has to leave here.
  if (!context) return context;
  const CommandList commands{command};
  const ContextCodec registry;
  registry.Decode(pair, commands, *context);
  return context;
}

}  // namespace DiskManagementEx
