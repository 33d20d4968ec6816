#include "common/line_tag.h"
#include "component/codecs/context_codec.h"
#include "component/facade/facade_utils.h"

namespace DiskManagementEx {

void OneToOneCodec::Decode(const ViewPair& pair, const CommandList& commands, Context& context) const {
  if (commands.empty() || !commands.front()) ThrowInvalidParameters(COMMON_LINE_TAG);
  DecodeCommand(pair, *commands.front(), context);
}

CommandList OneToOneCodec::Encode(const ViewPair& pair, const Context& context) const {
  return CommandList{MakeCommand(pair, context)};
}

Zoapi::Symbol ComputerSymbol(const ViewPair& pair, uint64_t callerTag) {
  RequireNotNull(pair.record.Target, callerTag);
  return Zoapi::Symbol(pair.record.Target->ID);
}

}  // namespace DiskManagementEx
