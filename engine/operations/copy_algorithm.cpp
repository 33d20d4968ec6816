// A volume copy: the target volume is made when the target is free space,
// the source's file system is copied into it, the label follows, and the
// platform hears of the changed devices.
#include "engine/operations/copy_algorithm.h"

#include <cstdint>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/extractor.h"
#include "engine/operations/format_ext_start.h"

namespace Fdisk {
namespace Operations {
namespace {

std::unique_ptr<Base> MakeOver(std::unique_ptr<AbstractFactory> factory, const NamedVars::VarContainer& source) {
  return factory->MakeBase(source);
}

}  // namespace

NamedVars::VarContainer CopyBase::GetVolumeParameters() {
  NamedVars::VarContainer copy(GetParameters());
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
  if (target->IsFree()) {
    (void)Create();
    target = RequirePortion();
  }

  NamedVars::VarContainer request;
  const uint64_t extStart = GetFormatExtPartitionStart(target->GetPsPortion().GetLocation());
  (void)request.Set(FsKeys::FormatExtPartitionStart, ULong32(static_cast<uint32_t>(extStart)));
  NamedVars::CopyVar(request, p, FsKeys::FormatCallback);
  NamedVars::CopyVar(request, p, FsKeys::FSType);

  {
    const std::unique_ptr<Base> source = MakeSourceAlgorithm();
    source->CopyFileSystem(target, request);
  }

  const WiseObject<FileSystemImpl> fileSystem = target->GetFileSystemImpl();
  if (fileSystem && MaxVolumeLabelLength(fileSystem->GetType()) != 0) SetLabel();

  (void)ApplyDeviceChanges(*computer, target->GetHandle());
  const AlgorithmResult result(target, WiseObject<Object>());
  computer->RefreshVolumes();
  return result;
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
