#include "component/codecs/break_mirror_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/codecs/codec_parameters.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kBreakMirrorFailed = 0x95003C;
constexpr uint32_t kBreakMirrorFailedMessage = 1333;

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> BreakMirrorCodec::MakeCommand(const ViewPair& pair,
                                                                    const Context& context) const {
  return WrapFailures(COMMON_LINE_TAG, kBreakMirrorFailed, kBreakMirrorFailedMessage, [&] {
    RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
    const auto& broken = ContextCast<BreakMirrorContext>(context);
    RequirePresent(broken.TargetSpaceId, COMMON_LINE_TAG);
    Bag parameters = VolumeCommandTags(pair, broken.TargetSpaceId, broken.OperatingSystemID);
    WriteLabel(parameters, broken.Label);
    WriteLetter(parameters, broken.Letter);
    WritePlexIndex(parameters, broken.PlexIndex);
    return boost::shared_ptr<Zoapi::CommandBase>(boost::make_shared<Zoapi::Commands::BreakMirror>(parameters));
  });
}

void BreakMirrorCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& broken = ContextCast<BreakMirrorContext>(context);
  // Only a break has a result to give; any other command gives none.
  const auto* run = dynamic_cast<const Zoapi::Commands::BreakMirror*>(&command);
  if (run != nullptr && run->GetResultSymbol() != Zoapi::Symbol::Null)
    broken.ResultPartitionId = run->GetResultSymbol().GetGuid();
  const Bag& parameters = command.GetParameters();
  broken.TargetSpaceId = ReadPortionSymbol(parameters);
  broken.Letter = ReadLetter(parameters);
  broken.OperatingSystemID = ReadOperatingSystemSymbol(parameters);
  broken.Label = ReadLabel(parameters);
  ReadPlexIndex(parameters, broken.PlexIndex);
}

}  // namespace DiskManagementEx
