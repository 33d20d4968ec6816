#include "component/codecs/add_mirror_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/codecs/codec_parameters.h"
#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kAddMirrorFailed = 0x95003B;
constexpr uint32_t kAddMirrorFailedMessage = 1329;

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> AddMirrorCodec::MakeCommand(const ViewPair& pair, const Context& context) const {
  return WrapFailures(COMMON_LINE_TAG, kAddMirrorFailed, kAddMirrorFailedMessage, [&] {
    RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
    const auto& add = ContextCast<AddMirrorContext>(context);
    RequirePresent(add.TargetSpaceId, COMMON_LINE_TAG);
    RequirePresent(add.PreferableSpace, COMMON_LINE_TAG);
    Bag parameters = VolumeCommandTags(pair, add.TargetSpaceId, add.OperatingSystemID);
    WriteLdmSpace(parameters, pair.record.Target, add.PreferableSpace, u"LDM_VOL_MIRROR");
    return boost::shared_ptr<Zoapi::CommandBase>(boost::make_shared<Zoapi::Commands::AddMirror>(parameters));
  });
}

void AddMirrorCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const {
  auto& add = ContextCast<AddMirrorContext>(context);
  const Bag& parameters = command.GetParameters();
  // The mirrored volume keeps its identity.
  add.TargetSpaceId = ReadPortionSymbol(parameters);
  add.ResultPartitionId = add.TargetSpaceId;
  add.OperatingSystemID = ReadOperatingSystemSymbol(parameters);
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  add.PreferableSpace = ReadLdmSpace(parameters, pair.record.Target);
}

}  // namespace DiskManagementEx
