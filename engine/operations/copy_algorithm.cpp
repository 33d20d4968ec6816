// A volume copy: when the target is free space the new volume is planned,
// the source's file system is copied into it and flushed, and only then is
// its table entry stored; the label follows, and the platform hears of the
// changed devices.
#include "engine/operations/copy_algorithm.h"

#include <cstdint>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/analysis_values.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/extractor.h"
#include "engine/operations/format_ext_start.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/type_for_file_system.h"

namespace Fdisk {
namespace Operations {
namespace {

std::unique_ptr<Base> MakeOver(std::unique_ptr<AbstractFactory> factory, const NamedVars::VarContainer& source) {
  return factory->MakeBase(source);
}

constexpr uint32_t kVariableNotFound = 0x101C03;
constexpr uint32_t kVariableNotFoundMessage = 2397;

WiseObject<PortionImpl> ResolveOrThrow(const StageVarsPair& pair) {
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(pair, portion))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return portion;
}

// The source's lower bound at its current block size and its upper bound
// without a limit.
AnalyzeParameters::SizeRange SourceBounds(const PortionImpl& source) {
  const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(source),
                                                                             &FsSizeCalculator::Destroy);
  const resizer::PartitionInformation& info = sizes->GetInformation();
  return AnalyzeParameters::SizeRange(sizes->GetMinimalSize(info.FSType, info.BlockSize),
                                      sizes->GetMaximalSize(UINT64_MAX));
}

}  // namespace

NamedVars::VarContainer CopyBase::GetVolumeParameters() {
  NamedVars::VarContainer copy(GetParameters());
  // The new partition is made without a file system, so its table's
  // default type would stand: on another scheme than the source's it takes
  // the type its file system asks for there.
  const uint32_t fs = copy.GetOr(FsKeys::FSType, fs_type(0));
  StageImpl* stage = GetStage();
  if (fs != FsTypes::kNone && stage != nullptr) {
    const StageVarsPair pair(HoldStage(*stage), copy);
    WiseObject<PortionImpl> target, source;
    if (ResolvePortion(pair, target) && ResolvePortion(MakeSourcePair(pair), source)) {
      const uint32_t kind = SchemeKindOf(*target);
      if (kind != SchemeKindOf(*source))
        FitTypeToFileSystem(kind, fs, LocationInfo(source->GetPsPortion().GetLocation()).GetSize(), copy);
    }
  }
  (void)copy.Set(FsKeys::FSType, fs_type(0));
  (void)copy.Erase(FsKeys::VolumeLabel.name);
  return copy;
}

NamedVars::VarContainer CopyBase::GetSourceParameters() const {
  return GetParameters().GetOr(OperationKeys::Source, NamedVars::VarContainer());
}

bool CopyBase::RangesOverlap(
    const OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::InclusivePoint>& first,
    const OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::InclusivePoint>& second) {
  const auto within = [](unsigned long long value, const decltype(first)& range) {
    return range.begin <= value && value <= range.end;
  };
  return within(second.begin, first) || within(second.end, first) || within(first.begin, second) ||
         within(first.end, second);
}

AlgorithmResult CopyBase::Copy() {
  const NamedVars::VarContainer& p = GetParameters();
  if (p.GetOr(OperationKeys::UsingMultiVolumeSnapshot, false))
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));

  WiseObject<PortionImpl> target = RequirePortion();
  WiseObject<ComputerImpl> computer = GetComputer();
  const auto fill = [&](const WiseObject<PortionImpl>& portion) {
    NamedVars::VarContainer request;
    SetFormatExtPartitionStart(request, portion->GetPsPortion().GetLocation());
    NamedVars::CopyVar(request, p, FsKeys::FormatCallback);
    NamedVars::CopyVar(request, p, FsKeys::FSType);
    {
      const std::unique_ptr<Base> source = MakeSourceAlgorithm();
      source->CopyFileSystem(portion, request, true);
    }
    // The table names a new target, and the platform makes its volume,
    // only over data that have left every write cache; a failed flush
    // fails the copy.
    if (!IsVirtualStage()) FlushDevices(DevicesUnder(*computer, *portion));
  };
  if (target->IsFree()) {
    (void)CreateFilled(fill);
    target = RequirePortion();
  } else {
    fill(target);
  }

  const WiseObject<FileSystemImpl> fileSystem = target->GetFileSystemImpl();
  if (fileSystem && MaxVolumeLabelLength(fileSystem->GetType()) != 0) SetLabel();

  (void)ApplyDeviceChanges(*computer, target->GetHandle());
  const AlgorithmResult result(target, WiseObject<Object>());
  computer->RefreshVolumes();
  return result;
}

Common::Error CopyBase::Analyze(const std::map<std::string, std::string>& requests,
                               NamedVars::VarContainer& parameters) {
  StageImpl* stage = GetStage();
  if (stage == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
  const StageVarsPair targetPair(HoldStage(*stage), parameters);
  const WiseObject<PortionImpl> target = ResolveOrThrow(targetPair);
  const WiseObject<PortionImpl> source = ResolveOrThrow(MakeSourcePair(targetPair));

  const resizer::PartitionInformation sourceInfo = source->GetFsHolder().GetInfo();
  const Common::Error lifted = LiftCommitRequired(sourceInfo.Error);
  if (lifted.Failed()) return lifted;
  // Contents no driver reads are planned as raw sectors.
  if (sourceInfo.Error.Failed() && !ReadByNoDriver(sourceInfo.FSType, sourceInfo.Error)) return sourceInfo.Error;

  const auto requested = [&](const std::string& name) { return requests.count(name) != 0; };
  const bool placement = requested(AnalyzeParameterKeys::AnalysisPlacement.name);
  const bool size = requested(AnalyzeParameterKeys::AnalysisSize.name);
  const bool kinds = requested(AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions.name);
  const bool fileSystems = requested(AnalyzeParameterKeys::AnalysisFileSystemRestrictions.name);
  NamedVars::VarContainer answer;
  if (placement || size || kinds || fileSystems) {
    const NamedVars::VarContainer scratch = AnalyzeCreate(*target, parameters);
    if (kinds) NamedVars::CopyIfPresent(answer, scratch, AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions);
    if (placement) NamedVars::CopyIfPresent(answer, scratch, AnalyzeParameterKeys::AnalysisPlacement);
    NamedVars::CopyVar(parameters, scratch, MbrKeys::PrimaryFlag);
    if (size || fileSystems) {
      const AnalyzeParameters::SizeRange bounds = SourceBounds(*source);
      if (!scratch.Has(AnalyzeParameterKeys::AnalysisPlacement.name))
        Error::Throw(COMMON_LINE_TAG, kVariableNotFound, Common::Msg(kVariableNotFoundMessage));
      AnalyzeParameters::SizeRange fits =
          GetLdmVolumeSizeRange(scratch.Get(AnalyzeParameterKeys::AnalysisPlacement), parameters);
      const AnalyzeParameters::SizeRange created =
          GetCreatedSizeRange(*target, bounds.begin, bounds.end, parameters);
      // Disjoint ranges meet nowhere: [0, 0].
      fits = IntersectSizeRanges(fits, created);
      if (!RangesOverlap(fits, bounds)) fits = AnalyzeParameters::SizeRange(bounds.begin, bounds.begin);
      (void)answer.Set(AnalyzeParameterKeys::AnalysisSize, fits);
      if (fileSystems) {
        std::list<AnalyzeParameters::FileSystemInfo> list = GetFileSystemInfoList(*target);
        FitFileSystemInfoList(list, *target, fits, parameters);
        (void)answer.Set(AnalyzeParameterKeys::AnalysisFileSystemRestrictions, list);
      }
    }
  }
  (void)parameters.Set(OperationKeys::AnalyzeResult, answer);
  return Common::NoError;
}

std::unique_ptr<Base> CopyBaseReal::MakeSourceAlgorithm() {
  return MakeOver(CreateRealFactory(GetStage()), GetSourceParameters());
}

std::unique_ptr<Base> CopyBaseVirtual::MakeSourceAlgorithm() {
  return MakeOver(CreateVirtualFactory(GetStage()), GetSourceParameters());
}

std::unique_ptr<CopyBase> MakeCopyAlgorithm(bool virtualStage, StageImpl* stage,
                                            const NamedVars::VarContainer& parameters) {
  if (virtualStage) return std::unique_ptr<CopyBase>(new CopyBaseVirtual(stage, parameters));
  return std::unique_ptr<CopyBase>(new CopyBaseReal(stage, parameters));
}

}  // namespace Operations
}  // namespace Fdisk
