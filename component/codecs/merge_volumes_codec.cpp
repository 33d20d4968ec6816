#include "component/codecs/merge_volumes_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/codecs/codec_parameters.h"
#include "component/contexts/operation_contexts.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kMergeFailed = 0x950042;
constexpr uint32_t kMergeFailedMessage = 1359;

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> MergeVolumesCodec::MakeCommand(const ViewPair& pair,
                                                                     const Context& context) const {
  return WrapFailures(COMMON_LINE_TAG, kMergeFailed, kMergeFailedMessage, [&] {
    RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
    const auto& merge = ContextCast<MergeVolumesContext>(context);
    RequirePresent(merge.SourceSpaceId, COMMON_LINE_TAG);
    RequirePresent(merge.TargetSpaceId, COMMON_LINE_TAG);
    RequireNotNull(pair.view, COMMON_LINE_TAG);
    const Guid& computer = pair.record.Target->ID;

    Bag target;
    WriteComputerSymbol(target, computer);
    WritePortionSymbol(target, merge.TargetSpaceId);
    WriteOperatingSystemSymbol(target, merge.OperatingSystemID);
    (void)target.Set(Fdisk::OperationKeys::MergeDirectoryPath,
                     MakeMergedVolumeName(*pair.record.Target, *pair.view, merge.SourceSpaceId.Value));
    Bag source;
    WriteComputerSymbol(source, computer);
    WritePortionSymbol(source, merge.SourceSpaceId);
    WriteSource(target, source);
    return boost::shared_ptr<Zoapi::CommandBase>(boost::make_shared<Zoapi::Commands::Merge>(target));
  });
}

void MergeVolumesCodec::DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const {
  auto& merge = ContextCast<MergeVolumesContext>(context);
  const Bag& parameters = command.GetParameters();
  const Optional<Guid> target = ReadPortionSymbol(parameters);
  if (target.IsInit) {
    // The merged volume keeps the target's identity.
    merge.TargetSpaceId = target;
    merge.ResultPartitionId = target;
  }
  if (parameters.Has(Fdisk::OperationKeys::Source)) {
    const Bag source = GetSourceParameters(parameters);
    merge.SourceSpaceId = source.Get(Zoapi::VmTagPortionSymbol).GetGuid();
  }
  merge.OperatingSystemID = ReadOperatingSystemSymbol(parameters);
}

}  // namespace DiskManagementEx
