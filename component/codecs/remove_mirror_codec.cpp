#include "component/codecs/remove_mirror_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/codecs/codec_parameters.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kRemoveMirrorFailed = 0x95003D;
constexpr uint32_t kRemoveMirrorFailedMessage = 1368;

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> RemoveMirrorCodec::MakeCommand(const ViewPair& pair,
                                                                     const Context& context) const {
  return WrapFailures(COMMON_LINE_TAG, kRemoveMirrorFailed, kRemoveMirrorFailedMessage, [&] {
    RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
    const auto& removed = ContextCast<RemoveMirrorContext>(context);
    RequirePresent(removed.TargetSpaceId, COMMON_LINE_TAG);
    Bag parameters = VolumeCommandTags(pair, removed.TargetSpaceId, removed.OperatingSystemID);
    WritePlexIndex(parameters, removed.PlexIndex);
    return boost::shared_ptr<Zoapi::CommandBase>(boost::make_shared<Zoapi::Commands::RemoveMirror>(parameters));
  });
}

void RemoveMirrorCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& removed = ContextCast<RemoveMirrorContext>(context);
  const Bag& parameters = command.GetParameters();
  // The volume keeps its identity.
  removed.TargetSpaceId = ReadPortionSymbol(parameters);
  removed.ResultPartitionId = removed.TargetSpaceId;
  removed.OperatingSystemID = ReadOperatingSystemSymbol(parameters);
  RequirePresent(removed.TargetSpaceId, COMMON_LINE_TAG);
  ReadPlexIndex(parameters, removed.PlexIndex);
}

}  // namespace DiskManagementEx
