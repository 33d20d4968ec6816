#include "component/analysis/volume_analysis.h"
#include "component/facade/facade_errors.h"

#include <set>
#include <string>
#include <vector>

#include "api/commands/command_builders.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "api/model/computer.h"
#include "api/model/file_system.h"
#include "api/model/operating_system.h"
#include "api/view/command_application.h"
#include "api/view/view.h"
#include "common/line_tag.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_utils.h"
#include "component/facade/fs_records.h"
#include "component/facade/record_errors.h"
#include "engine/operations/create_planning.h"

namespace DiskManagementEx {

namespace {

namespace AnswerKeys = Fdisk::AnalyzeParameterKeys;

template <class T>
void RequirePresent(const Optional<T>& member) {
  if (!member.IsInit) ThrowInvalidParameters(COMMON_LINE_TAG);
}

const Computer& TargetComputer(const ViewPair& pair) {
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  return *pair.record.Target;
}

Zoapi::View& ApiView(const ViewPair& pair) {
  RequireNotNull(pair.view, COMMON_LINE_TAG);
  return *pair.view;
}

bool WantsEngine(const VolumeAnalysis& analysis) {
  return analysis.PossibleSpace.IsInit || analysis.VolumeSizeRestrictions.IsInit ||
         analysis.FileSystemsInformation.IsInit || analysis.IsLogical.IsInit ||
         analysis.PossibleFilesystemTypes.IsInit || analysis.PossibleBlockSizes.IsInit ||
         analysis.SpacePerINodeRestrictions.IsInit;
}

std::set<Fdisk::AnalyzeRequest> EngineRequests(const VolumeAnalysis& analysis) {
  std::set<Fdisk::AnalyzeRequest> requests;
  auto ask = [&](bool wanted, const std::string& name) {
    if (wanted) requests.insert(Fdisk::AnalyzeRequest(name));
  };
  ask(analysis.PossibleSpace.IsInit, Zoapi::VmTagAnalysisPlacement.name);
  ask(analysis.VolumeSizeRestrictions.IsInit, AnswerKeys::AnalysisSize.name);
  ask(analysis.FileSystemsInformation.IsInit || analysis.PossibleFilesystemTypes.IsInit ||
          analysis.PossibleBlockSizes.IsInit,
      AnswerKeys::AnalysisFileSystemRestrictions.name);
  ask(analysis.IsLogical.IsInit, AnswerKeys::AnalysisPrimaryLogicalRestrictions.name);
  ask(analysis.SpacePerINodeRestrictions.IsInit, AnswerKeys::AnalysisSpacePerINodeRestrictions.name);
  return requests;
}

std::vector<DiskExtent> PlacementsInBytes(const Zoapi::DiskRangeSet& ranges, uint64_t sectorSize) {
  std::vector<DiskExtent> placed;
  for (const Zoapi::DiskRange& range : ranges) {
    // A range counted in other sectors would land elsewhere once scaled.
    if (range.attribute2 != sectorSize) continue;
    DiskExtent extent;
    extent.DiskID = range.device;
    extent.Start = SaturatingBytes(range.begin, sectorSize);
    extent.End = SaturatingBytes(range.end, sectorSize);
    extent.Size = SaturatingBytes(range.end > range.begin ? range.end - range.begin : 0, sectorSize);
    placed.push_back(extent);
  }
  return placed;
}

std::list<FileSystemInformation> FileSystemsInBytes(const std::list<Fdisk::AnalyzeParameters::FileSystemInfo>& infos,
                                                    uint64_t sectorSize) {
  std::list<FileSystemInformation> out;
  for (const Fdisk::AnalyzeParameters::FileSystemInfo& info : infos) {
    FileSystemInformation entry;
    entry.Type = FindFileSystemRow(&FileSystemRow::fsType, info.fsType).identifier;
    for (const Fdisk::AnalyzeParameters::ClusterSizeInfo& size : info.clusterSizes) {
      SizeInfo converted;
      converted.BlockSize = SaturatingBytes(size.sectorsPerCluster, sectorSize);
      converted.FileSystemSizeLimit.Min = SaturatingBytes(size.minSize, sectorSize);
      converted.FileSystemSizeLimit.Max = SaturatingBytes(size.maxSize, sectorSize);
      entry.SizeInfos.push_back(converted);
    }
    entry.LabelConstraints.MaximumLength = info.maxLabelLength;
    entry.LabelConstraints.LegalLettersRegexp = info.forbiddenLabelChars;
    out.push_back(entry);
  }
  return out;
}

void FillFileSystemAnswers(const std::list<FileSystemInformation>& infos, const Space& space,
                           VolumeAnalysis& analysis) {
  if (analysis.FileSystemsInformation.IsInit) analysis.FileSystemsInformation = infos;
  if (analysis.PossibleFilesystemTypes.IsInit) {
    std::set<std::u16string> types;
    for (const FileSystemInformation& info : infos)
      if (!info.SizeInfos.empty()) types.insert(info.Type);
    analysis.PossibleFilesystemTypes = types;
  }
  if (!analysis.PossibleBlockSizes.IsInit || !space.SpaceVolume || !space.SpaceVolume->VolumeFileSystem) return;
  const std::u16string& current = space.SpaceVolume->VolumeFileSystem->FSType;
  for (const FileSystemInformation& info : infos) {
    if (info.Type != current) continue;
    std::set<uint64_t> sizes;
    for (const SizeInfo& size : info.SizeInfos) sizes.insert(size.BlockSize);
    analysis.PossibleBlockSizes = sizes;
    return;
  }
}

std::set<AnalyseSetValue> LogicalAnswer(const Fdisk::AnalyzeParameters::PrimaryLogicalRestrictions& restrictions) {
  if (restrictions.anyKind) return {NO_MEANING};
  std::set<AnalyseSetValue> values;
  if (restrictions.primaryPossible) values.insert(CAN_BE_FALSE);
  if (restrictions.logicalPossible) values.insert(CAN_BE_TRUE);
  return values;
}

// The symbols that name the target space and the computer in a volume
// command's bag.
Fdisk::NamedVars::VarContainer TargetParameters(const ViewPair& pair, const VolumeContext& context) {
  Fdisk::NamedVars::VarContainer parameters;
  WritePortionSymbol(parameters, context.TargetSpaceId);
  WriteComputerSymbol(parameters, ComputerSymbol(pair, COMMON_LINE_TAG));
  return parameters;
}

Fdisk::NamedVars::VarContainer FormatParameters(const ViewPair& pair, const VolumeContext& context,
                                                const CommandRequest& request) {
  Fdisk::NamedVars::VarContainer parameters = TargetParameters(pair, context);
  WriteOperatingSystemSymbol(parameters, context.OperatingSystemID);
  SetFormatParameters(parameters, request.fsType, request.blockSize, request.allow64KClusters);
  return parameters;
}

// A clone of the first command the encoder makes of the context.
Zoapi::CommandPtr FirstEncodedCommand(const ContextEncoder& encoder, const ViewPair& pair, const Context& context) {
  if (!encoder) throw Common::Error(COMMON_LINE_TAG, Codes::kUnknownOperationCode, Common::Msg(Messages::kUnknownOperationCode));
  const CommandList commands = encoder(pair, context);
  if (commands.empty()) ThrowInvalidParameters(COMMON_LINE_TAG);
  RequireNotNull(commands.front(), COMMON_LINE_TAG);
  return commands.front()->Clone();
}

}  // namespace

void FillPossibleLetters(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis) {
  if (!analysis.PossibleLetters.IsInit) return;
  Zoapi::View& view = ApiView(pair);
  boost::shared_ptr<const Zoapi::OperatingSystem> system;
  if (context.OperatingSystemID.IsInit)
    system = Zoapi::FindOperatingSystem(view, Zoapi::Symbol(context.OperatingSystemID.Value));
  else
    system = view.GetLocalComputer()->GetActiveOperatingSystem();
  if (!system) return;
  for (const Fdisk::MountPoint& point : system->GetFreeLetters()) {
    // Only drive roots name a letter.
    const char letter = point.GetLetter();
    if (letter != 0) analysis.PossibleLetters.Value.insert(static_cast<uint8_t>(letter));
  }
}

void FillLabelConstraints(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis) {
  if (!analysis.LabelConstraints.IsInit) return;
  uint32_t kind = 0;
  if (context.FileSystemType.IsInit) {
    kind = FindFileSystemRow(&FileSystemRow::identifier, context.FileSystemType.Value).fsType;
  } else {
    RequirePresent(context.TargetSpaceId);
    const boost::shared_ptr<Zoapi::Volume> volume = FindViewVolume(pair.view, context.TargetSpaceId.Value);
    RequireNotNull(volume, COMMON_LINE_TAG);
    const boost::shared_ptr<const Zoapi::FileSystem> fileSystem = volume->GetFileSystem();
    if (!fileSystem) ThrowRecordError(COMMON_LINE_TAG, Codes::kNoFileSystem, Messages::kNoFileSystem);
    kind = fileSystem->GetType();
  }
  const FileSystemRow& row = FindFileSystemRow(&FileSystemRow::fsType, kind);
  analysis.LabelConstraints.Value.MaximumLength = row.maxLabelLength;
  analysis.LabelConstraints.Value.LegalLettersRegexp = row.notAllowedInLabel;
}

uint64_t AnalysisSectorSize(const Computer& computer, const VolumeContext& context, const Space& space) {
  if (context.SectorSize.Value != 0) return context.SectorSize.Value;
  if (!context.PreferableSpace.Value.empty()) {
    const boost::shared_ptr<Disk> preferred = FindDisk(computer, context.PreferableSpace.Value.front().DiskID);
    if (preferred) return preferred->SectorSize;
  }
  const boost::shared_ptr<DiskGroup> group = FindDiskGroup(computer, space.GroupID);
  RequireNotNull(group, COMMON_LINE_TAG);
  if (group->Disks.empty()) ThrowInvalidParameters(COMMON_LINE_TAG);
  RequireNotNull(group->Disks.front(), COMMON_LINE_TAG);
  return group->Disks.front()->SectorSize;
}

void EvaluateByEngine(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis,
                      bool volatile* cancelFlag, const CommandMaker& make) {
  if (!WantsEngine(analysis)) return;
  RequirePresent(context.TargetSpaceId);
  const Computer& computer = TargetComputer(pair);
  const boost::shared_ptr<Space> space = FindSpace(computer, context.TargetSpaceId.Value);
  RequireNotNull(space, COMMON_LINE_TAG);
  CommandRequest request;
  request.sectorSize = AnalysisSectorSize(computer, context, *space);
  request.version = GetCallerVersion();
  const Zoapi::CommandPtr command = make(request);
  RequireNotNull(command, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer answer =
      Zoapi::AnalyseCommand(ApiView(pair), command, EngineRequests(analysis), cancelFlag);
  ConvertEngineAnswers(answer, request.sectorSize, *space, analysis);
}

void ConvertEngineAnswers(const Fdisk::NamedVars::VarContainer& answer, uint64_t sectorSize, const Space& space,
                          VolumeAnalysis& analysis) {
  if (answer.Has(Zoapi::VmTagAnalysisPlacement))
    analysis.PossibleSpace = PlacementsInBytes(answer.Get(Zoapi::VmTagAnalysisPlacement), sectorSize);
  if (answer.Has(AnswerKeys::AnalysisSize)) {
    const Fdisk::AnalyzeParameters::SizeRange size = answer.Get(AnswerKeys::AnalysisSize);
    analysis.VolumeSizeRestrictions =
        SizeRange{SaturatingBytes(size.begin, sectorSize), SaturatingBytes(size.end, sectorSize)};
  }
  if (answer.Has(AnswerKeys::AnalysisFileSystemRestrictions))
    FillFileSystemAnswers(FileSystemsInBytes(answer.Get(AnswerKeys::AnalysisFileSystemRestrictions), sectorSize), space,
                          analysis);
  if (answer.Has(AnswerKeys::AnalysisPrimaryLogicalRestrictions))
    analysis.IsLogical = LogicalAnswer(answer.Get(AnswerKeys::AnalysisPrimaryLogicalRestrictions));
  if (answer.Has(AnswerKeys::AnalysisSpacePerINodeRestrictions)) {
    const Fdisk::AnalyzeParameters::SizeRange perINode = answer.Get(AnswerKeys::AnalysisSpacePerINodeRestrictions);
    analysis.SpacePerINodeRestrictions = SizeRange{perINode.begin, perINode.end};
  }
}

void SetFormatParameters(Fdisk::NamedVars::VarContainer& parameters, uint32_t fsType, uint32_t blockSize,
                         bool allow64KClusters) {
  // A read-only value is what the command will run with, so it stays.
  if (fsType != kNoFormatKind) (void)parameters.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(fsType));
  if (blockSize != 0) (void)parameters.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(blockSize));
  if (allow64KClusters) (void)parameters.Set(Fdisk::FsKeys::FormatEnable64KClusters, true);
}

Zoapi::CommandPtr MakeEncodedCommand(const ContextEncoder& encoder, const ViewPair& pair, const Context& context,
                                     const CommandRequest& request) {
  const Zoapi::CommandPtr command = FirstEncodedCommand(encoder, pair, context);
  SetFormatParameters(command->GetParameters(), request.fsType, request.blockSize, request.allow64KClusters);
  return command;
}

Zoapi::CommandPtr MakeFormatCommand(const ViewPair& pair, const VolumeContext& context, const CommandRequest& request) {
  return boost::make_shared<Zoapi::Commands::Format>(FormatParameters(pair, context, request));
}

Zoapi::CommandPtr MakeChangeCommand(const ViewPair& pair, const VolumeContext& context, const CommandRequest& request) {
  if (request.version < 3) return MakeFormatCommand(pair, context, request);
  Fdisk::NamedVars::VarContainer parameters = TargetParameters(pair, context);
  (void)parameters.Set(Fdisk::OperationKeys::Source, FormatParameters(pair, context, request));
  return boost::make_shared<Zoapi::Commands::Resize>(parameters);
}

Zoapi::CommandPtr MakeSplitCommand(const ViewPair& pair, const Context& context, const CommandRequest& request) {
  const SplitVolumeContext& split = ContextCast<SplitVolumeContext>(context, COMMON_LINE_TAG);
  const boost::shared_ptr<Zoapi::Volume> volume = FindViewVolume(pair.view, split.TargetSpaceId.Value);
  RequireNotNull(volume, COMMON_LINE_TAG);
  Zoapi::Commands::SplitOptions options;
  // The context's own sector size wins; the one the analysis derived only
  // stands in for a 0.
  const uint64_t sectorSize = split.SectorSize.Value != 0 ? split.SectorSize.Value : request.sectorSize;
  options.sectorSize = static_cast<uint32_t>(sectorSize);
  options.size = 0;
  options.paths = split.Paths;
  if (split.OperatingSystemID.IsInit) options.operatingSystem = Zoapi::Symbol(split.OperatingSystemID.Value);
  return Zoapi::Commands::MakeSplit(*volume, options);
}

void AnalyzeCopyDisk(const ViewPair& pair, const Context& context, Analysis& analysis, bool volatile* cancelFlag,
                     const ContextEncoder& encoder) {
  const CopyDiskContext& copy = ContextCast<CopyDiskContext>(context, COMMON_LINE_TAG);
  CopyDiskAnalysis& answers = AnalysisCast<CopyDiskAnalysis>(analysis, COMMON_LINE_TAG);
  // The engine counts the copy in the source disk's sectors.
  const boost::shared_ptr<Disk> source = FindDisk(TargetComputer(pair), copy.SourceDiskID);
  RequireNotNull(source, COMMON_LINE_TAG);
  const Zoapi::CommandPtr command = FirstEncodedCommand(encoder, pair, context);
  std::set<Fdisk::AnalyzeRequest> requests;
  if (answers.MinimumTargetDiskSize.IsInit) requests.insert(Fdisk::AnalyzeRequest(AnswerKeys::AnalysisSize.name));
  if (answers.ProportionalCopy.IsInit)
    requests.insert(Fdisk::AnalyzeRequest(AnswerKeys::AnalysisDiskCopyMethodAsIs.name));
  const Fdisk::NamedVars::VarContainer answer = Zoapi::AnalyseCommand(ApiView(pair), command, requests, cancelFlag);
  if (answer.Has(AnswerKeys::AnalysisSize))
    answers.MinimumTargetDiskSize = SaturatingBytes(answer.Get(AnswerKeys::AnalysisSize).begin, source->SectorSize);
  if (answer.Has(AnswerKeys::AnalysisDiskCopyMethodAsIs)) {
    std::set<AnalyseSetValue> methods{CAN_BE_TRUE};
    if (answer.Get(AnswerKeys::AnalysisDiskCopyMethodAsIs)) methods.insert(CAN_BE_FALSE);
    answers.ProportionalCopy = methods;
  }
}

}  // namespace DiskManagementEx
