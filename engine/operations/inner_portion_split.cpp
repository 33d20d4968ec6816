#include "engine/operations/inner_portion_split.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/fs/real_policy.h"
#include "engine/fs/virtual_policy.h"
#include "engine/model/location.h"
#include "engine/model/portion_ghost.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/format_ext_start.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace Operations {

const NamedVars::VarKey<uint64_t> kNewStart("NewStart");
const NamedVars::VarKey<uint64_t> kNewSize("NewSize");

namespace {

const NamedVars::VarKey<uint64_t>& kSize = OperationKeys::Size;
const NamedVars::VarKey<bool>& kSplit = EngineKeys::Split;

}  // namespace

void InnerPortionSplit::FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                             NamedVars::VarContainer& source, NamedVars::VarContainer& resize) {
  FillCommonResizeParameters(portion, newStart, newSize, source, resize);
  // A read-only variable keeps its value; the hook goes on.
  (void)resize.Set(kNewStart, newStart);
  (void)resize.Set(kNewSize, newSize);
  NamedVars::CopyIfPresent(resize, GetParameters(), PartitionCreationKeys::kCancelFlag);
  // In the form every file-system operation passes it: a split writes the
  // same hidden sectors as a format of the same partition.
  const uint64_t start = RequirePortion()->GetPsPortion().GetLocation().GetEntryStart();
  (void)resize.Set(FsKeys::FormatExtPartitionStart, FormatExtPartitionStartVar(start));
}

NamedVars::VarContainer InnerPortionSplit::MakeCreateParameters(uint64_t first, uint64_t second, bool flag,
                                                                const IdObject* object) {
  return MakeCommonCreateParameters(first, second, flag, object);
}

uint64_t InnerPortionSplit::GetSourceSizeAfterSplit(uint64_t size) {
  const WiseObject<ComputerImpl> computer = GetComputer();
  const WiseObject<PortionImpl> portion = RequirePortion();
  NamedVars::VarContainer bag(GetSplitParameters());
  (void)bag.Set(ObjectKeys::kComputerHandle, computer->GetHandle());
  (void)bag.Set(ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)bag.Set(kSize, size);
  (void)bag.Set(kSplit, true);
  const PS::Portion planned = Plan(bag);
  const uint64_t whole = portion->GetSize();
  const uint64_t length = planned.GetLocation().GetSize();
  // A plan longer than the portion leaves no room for a split.
  return length > whole ? 0 : whole - length;
}

InnerPortionSplit::~InnerPortionSplit() {
  newHolder_.reset();
  sourceHolder_.reset();
}

void InnerPortionSplit::InitializeInside(uint64_t granule) {
  Initialize(granule);
  const WiseObject<PortionImpl> portion = GetPortion();
  if (portion) SetInitialExtent(0, portion->GetSize());
}

void InnerPortionSplit::Split() {
  // Files move between the holders' regions of one portion, which the file
  // move cannot mount yet: refused before anything changes rather than
  // ending with the files left where they were.
  if (HasQueriesLeft()) Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  PlainSplit::Split();
  SplitPortion();
}

void InnerPortionSplit::ResizeSource(uint64_t size) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  PortionImpl::ScopedLockGuard hold(portion, PortionAccessType::kWrite);
  const uint64_t target = GetSourceSizeAfterSplit(size);
  const resizer::PartitionInformation info = sourceHolder_->GetInfo();
  if (info.Size != target) {
    NamedVars::VarContainer auxiliary, resize;
    FillResizeParameters(portion->GetHandle(), 0, target, auxiliary, resize);
    sourceHolder_->Resize(resize, info);
  }
  ForgetCachedSizes();
}

void InnerPortionSplit::CreateNewPart(uint64_t start, uint64_t length, bool) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  PortionImpl::ScopedLockGuard hold(portion, PortionAccessType::kWrite);
  // The director would place the new portion elsewhere: what the holder
  // formats would not be what the new portion gets.
  if (GetSourceSizeAfterSplit(start) != start)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  newHolder_ = CreateFsHolder(start, start + length, 0);
  NamedVars::VarContainer format;
  (void)format.Set(FsKeys::FSType, fs_type(sourceHolder_->GetInfo().FSType));
  newHolder_->Format(format);
}

void InnerPortionSplit::ResizeNewPart(uint64_t start, uint64_t length) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  PortionImpl::ScopedLockGuard hold(portion, PortionAccessType::kWrite);
  const uint64_t newStart = GetSourceSizeAfterSplit(start);
  const uint64_t end = start + length;
  // The end stays where it was asked to be; a start past it leaves nothing.
  const uint64_t newLength = end > newStart ? end - newStart : 0;
  if (!newHolder_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const resizer::PartitionInformation info = newHolder_->GetInfo();
  if (info.Start != newStart || info.Size != newLength) {
    NamedVars::VarContainer auxiliary, resize;
    FillResizeParameters(portion->GetHandle(), newStart, newLength, auxiliary, resize);
    newHolder_->Resize(resize, info);
  }
  ForgetCachedSizes();
}

void InnerPortionSplit::MoveFiles() {
  PlainSplit::MoveFiles();
  if (sourceHolder_) sourceHolder_->Reset();
  if (newHolder_) newHolder_->Reset();
}

uint64_t InnerPortionSplit::GetSourceStart() const { return sourceHolder_ ? sourceHolder_->GetInfo().Start : 0; }

uint64_t InnerPortionSplit::GetSourceSize() const { return sourceHolder_ ? sourceHolder_->GetInfo().Size : 0; }

uint64_t InnerPortionSplit::GetSourceEnd() const { return GetSourceStart() + GetSourceSize(); }

uint64_t InnerPortionSplit::GetNewStart() const { return newHolder_ ? newHolder_->GetInfo().Start : 0; }

uint64_t InnerPortionSplit::GetNewSize() const { return newHolder_ ? newHolder_->GetInfo().Size : 0; }

void InnerPortionSplit::SplitPortion() {
  const WiseObject<PortionImpl> source = RequirePortion();
  NamedVars::VarContainer bag(GetParameters());
  (void)bag.Set(kSize, GetSourceSize());
  (void)bag.Set(kSplit, true);
  NamedVars::CopyIfPresent(bag, GetSplitParameters(), OperationKeys::SetMountPoints);
  NamedVars::CopyIfPresent(bag, GetSplitParameters(), FsKeys::VolumeLabel);
  AssignParameters(bag);
  const AlgorithmResult made = Create();
  // The new portion's names that Create stored go: the bag names the
  // source again.
  AssignParameters(bag);
  SetNewPartHandle(made.first);
  ReplacementMap()[source->GetHandle()] = source->GetHandle();
}

WiseObject<FS::Holder> InnerPortionSplitReal::CreateFsHolder(uint64_t start, uint64_t end, uint32_t flag) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  return FS::CreateRealHolder(WiseObject<FS::IOProvider>(portion->GetIOProvider()), FS::SectorRange{start, end, flag});
}

WiseObject<FS::Holder> InnerPortionSplitVirtual::CreateFsHolder(uint64_t start, uint64_t end, uint32_t flag) {
  const WiseObject<PortionImpl> portion = RequirePortion();
  return FS::CreateVirtualHolder(FS::DescribeDevice(WiseObject<FS::IOProvider>(portion->GetIOProvider())),
                                 FS::SectorRange{start, end, flag});
}

void InnerPortionSplitVirtual::Run() {
  const Common::Error checked = Check();
  if (checked.Failed()) throw checked;
  if (GetNewPartSize() == 0) return;
  const WiseObject<PortionImpl> source = RequirePortion();
  const uint64_t whole = source->GetSize();
  if (LeavesSourceNothing(whole, GetNewPartSize(), 0)) throw NoRoomForParts(COMMON_LINE_TAG);
  const resizer::PartitionInformation before = source->GetFsHolder().GetInfo();
  if (before.Error.Failed()) throw before.Error;
  const uint64_t freeBefore = before.FreeBlockCount * before.BlockSize;
  const uint64_t target = GetSourceSizeAfterSplit(whole - GetNewPartSize());
  NamedVars::VarContainer format;
  (void)format.Set(FsKeys::FSType, fs_type(before.FSType));
  (void)format.Set(FsKeys::VolumeLabel, std::u16string(before.VolumeLabel));
  GetSourceHolder()->Format(format);
  ResizeSource(target);
  SplitPortion();

  const WiseObject<PortionImpl> made = GetComputer()->FindPortion(GetNewPartHandle()).Lock();
  if (made) SetNewPartSize(made->GetSize());
  const uint64_t sectorSize = before.SectorSize != 0 ? before.SectorSize : 512;
  // Whole sectors of the moved files, the part of one left out.
  const uint64_t moved = GetMoveStatistics().bytes / sectorSize;
  const auto below = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  SetVirtualFigures(*source, GetSourceHolder()->GetInfo(), below(freeBefore + moved, GetNewPartSize()));
  if (!made) return;
  FS::Holder& own = made->GetFsHolder();
  own.Format(format);
  SetVirtualFigures(*made, own.GetInfo(), below(GetNewPartSize(), moved));
}

void LdmSplit::SplitPortion() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  Detector::DeepLocation<LdmLocation> dynamic;
  if (portion->GetLocation() != nullptr) portion->GetLocation()->Accept(static_cast<Portion::LocationDeepVisitor&>(dynamic));
  const LdmLocation* location = dynamic.found != nullptr ? dynamic.found : dynamic.constFound;
  if (location == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  // Read before the split changes the location.
  const bool tableEntries = location->HasLowerLocations();
  bool active = false;
  for (const WiseObject<Portion::Location>& lower : location->GetLowerLocations()) {
    Detector::DeepLocation<MbrLocation> entry;
    lower->Accept(static_cast<Portion::LocationDeepVisitor&>(entry));
    const MbrLocation* mbr = entry.found != nullptr ? entry.found : entry.constFound;
    if (mbr != nullptr && mbr->IsActive()) active = true;
  }
  InnerPortionSplit::SplitPortion();
  if (!tableEntries) return;
  NamedVars::VarContainer change;
  CopyAdditionalOperationParameters(GetParameters(), change);
  (void)change.Set(ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)change.Set(MbrKeys::ActiveFlag, active);
  const Common::Error answer = RequestChange(change);
  if (answer.Code() != 0) Error::Throw(answer);
}

Common::Error LdmSplit::RequestChange(const NamedVars::VarContainer& bag) {
  return GetComputer()->ChangePortion(bag).error;
}

std::unique_ptr<SplitBase> MakeLdmSplitAlgorithm(bool virtualStage, StageImpl* stage,
                                                 const NamedVars::VarContainer& parameters,
                                                 const NamedVars::VarContainer& splitParameters) {
  if (virtualStage) return std::unique_ptr<SplitBase>(new LdmSplitVirtual(stage, parameters, splitParameters));
  return std::unique_ptr<SplitBase>(new LdmSplitReal(stage, parameters, splitParameters));
}

PS::Portion InnerPortionSplit::Plan(const NamedVars::VarContainer& parameters) {
  return PlanSchemePortion(GetStage()->WiseFromThis(), parameters, nullptr);
}

}  // namespace Operations
}  // namespace Fdisk
