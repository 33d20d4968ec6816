#include "component/codecs/split_volume_codec.h"

#include "api/commands/command_builders.h"
#include "api/commands/commands.h"
#include "api/view/view.h"
#include "common/line_tag.h"
#include "component/codecs/codec_parameters.h"
#include "component/contexts/operation_contexts.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/copy_values.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kSplitFailed = 0x950041;
constexpr uint32_t kSplitFailedMessage = 1376;

// Whole sectors holding `bytes`, without the overflow of adding S - 1 first.
uint64_t SectorsHolding(uint64_t bytes, uint32_t sectorSize) {
  return bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
}

boost::shared_ptr<const Zoapi::Volume> FindSplitVolume(const ViewPair& pair, const Guid& id) {
  RequireNotNull(pair.view, COMMON_LINE_TAG);
  boost::shared_ptr<const Zoapi::Volume> volume = Zoapi::FindVolume(*pair.view, Zoapi::Symbol(id));
  RequireNotNull(volume, COMMON_LINE_TAG);
  return volume;
}

Zoapi::Symbol ResultOf(const Zoapi::CommandBase& command) {
  // Only a split has a result to give; any other command gives none.
  const auto* split = dynamic_cast<const Zoapi::Commands::Split*>(&command);
  return split != nullptr ? split->GetResultSymbol() : Zoapi::Symbol::Null;
}

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> SplitVolumeCodec::MakeCommand(const ViewPair& pair,
                                                                    const Context& context) const {
  return WrapFailures(COMMON_LINE_TAG, kSplitFailed, kSplitFailedMessage, [&] {
    RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
    const auto& split = ContextCast<SplitVolumeContext>(context);
    const boost::shared_ptr<const Zoapi::Volume> volume = FindSplitVolume(pair, split.TargetSpaceId.Value);
    uint32_t sectorSize = split.SectorSize.IsInit ? static_cast<uint32_t>(split.SectorSize.Value) : 0;
    RequirePresent(split.TargetSpaceId, COMMON_LINE_TAG);
    // Without a size of its own the context takes the volume's disk's.
    if (sectorSize == 0) sectorSize = static_cast<uint32_t>(volume->GetSectorSize());
    if (sectorSize == 0) ThrowInvalidParameters(COMMON_LINE_TAG);

    Zoapi::Commands::SplitOptions options;
    options.sectorSize = sectorSize;
    options.size = SectorsHolding(split.TargetVolumeSize, sectorSize);
    options.paths = split.Paths;
    if (split.OperatingSystemID.IsInit) options.operatingSystem = Zoapi::Symbol(split.OperatingSystemID.Value);
    if (split.Letter.IsInit) options.letter = static_cast<char>(split.Letter.Value);
    options.label = split.Label;
    return Zoapi::Commands::MakeSplit(*volume, options);
  });
}

void SplitVolumeCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command,
                                     Context& context) const {
  auto& split = ContextCast<SplitVolumeContext>(context);
  const Zoapi::Symbol result = ResultOf(command);
  if (result != Zoapi::Symbol::Null) split.ResultPartitionId = result.GetGuid();

  const Bag& parameters = command.GetParameters();
  const uint32_t sectorSize = ReadDiskSectorSize(parameters);
  split.Letter = ReadLetter(parameters);
  split.OperatingSystemID = ReadOperatingSystemSymbol(parameters);
  split.Label = ReadLabel(parameters);

  if (parameters.Has(Fdisk::OperationKeys::Source)) {
    const Bag source = GetSourceParameters(parameters);
    const Optional<Guid> volume = ReadPortionSymbol(source);
    if (volume.IsInit) split.TargetSpaceId = volume;
    FindSplitVolume(pair, split.TargetSpaceId.Value);
    if (source.Has(Fdisk::OperationKeys::CopyFileQueryList)) {
      split.Paths.clear();
      for (const Fdisk::CopyFileQuery& query : source.Get(Fdisk::OperationKeys::CopyFileQueryList))
        split.Paths.push_back(query.source);
    }
  }
  split.TargetVolumeSize = ReadSize(parameters, sectorSize).Value;
}

}  // namespace DiskManagementEx
