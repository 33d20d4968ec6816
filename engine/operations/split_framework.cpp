/*
 * Splits a portion in two: the source shrinks, a new part takes the freed space behind it, and the
 * chosen files move across. Initialize must run first, since it sets the granule, the counted
 * files, the initial extent and the cases that Split works through. The real run repeats shrink,
 * grow and move, because each batch of moved files lets the source shrink further; the virtual run
 * does one resize and one create and then computes the free space of both parts. Positions and
 * sizes are in sectors, file statistics in bytes. The source and new-part handles are shared
 * state, replaced after each resize or create.
 */
#include "engine/operations/split_framework.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/virtual_policy.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/core/base/log.h"
#include "engine/core/base/progress_observer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/extractor.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operations.h"
#include "engine/operations/split_analyze_cache.h"
#include "engine/platform/volume.h"
#include "engine/schemes/plain_default_parameters.h"
#include "filecopy/interactor.h"
#include "engine/operations/operation.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kNeedsFreeSpace = 0x10303A;
constexpr uint32_t kNeedsFreeSpaceMessage = 3187;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kSplitCreate = 0x103008;
// The count mounts the source in this mode.
constexpr uint32_t kCountMountMode = 2;

Common::Error NeedsFreeSpace(uint64_t lineTag) {
  return Common::Error(lineTag, kNeedsFreeSpace, Common::Msg(kNeedsFreeSpaceMessage));
}

[[noreturn]] void ThrowNotImplemented(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

// Both overloads are needed so that a visit through a const or a non-const location sets the flag.
// The using line keeps the base's other Visit overloads visible, which these two would otherwise
// hide.
struct MbrLocationFinder : Portion::LocationDeepVisitor {
  using Portion::LocationDeepVisitor::Visit;
  void Visit(MbrLocation&) override { found = true; }
  void Visit(const MbrLocation&) override { found = true; }
  bool found = false;
};

// The one extent of a portion on a plain table; anything else has no
// start to split from.
Platform::DiskRange SingleExtent(const PortionImpl& portion) {
  // An empty set fails the test just as several extents do, so the dereference below always has an
  // element.
  const std::set<Platform::DiskRange> extents = portion.GetExtents();
  if (extents.size() != 1) Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
  return *extents.begin();
}

// The prediction's own operations get no observer: the caller's stays
// registered with the master by the operation that runs the split, and a
// second registration of it would be taken back together with the first
// when a nested operation ends. A virtual run reports nothing anyway.
Observer* const kNoObserver = nullptr;

// Ties each step to the algorithm's own stage, so that a virtual algorithm gets virtual
// sub-algorithms and a real one gets real ones.
std::unique_ptr<AbstractFactory> FactoryOf(const Base& algorithm) {
  StageImpl* stage = algorithm.GetStage();
  return algorithm.IsVirtualStage() ? CreateVirtualFactory(stage) : CreateRealFactory(stage);
}

template <class F>
auto WithCalculator(const WiseObject<PortionImpl>& portion, F body) -> decltype(body(*(FsSizeCalculator*)nullptr)) {
  // The deleter hands the calculator back to Destroy even when the body throws. The body gets a
  // reference that ends with this call, so it must return plain values and keep nothing that
  // points into the calculator.
  std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> calculator(FsSizeCalculator::Create(portion),
                                                                          &FsSizeCalculator::Destroy);
  return body(*calculator);
}

// Asks the portion's volume whether System Restore is on; a volume that
// does not know the request counts as off, no volume as well.
bool SystemRestoreOn(const PortionImpl& portion) {
  const WiseObject<Volume> volume = portion.GetVolume().Lock();
  if (!volume) return false;
  CheckSystemRestore request;
  const Common::Error answer = volume->IOCTL(request);
  // Just the "not supported" code is read as off. Other failures are thrown, because taking them
  // as off would let the split run without switching the feature off.
  if (answer.Failed() && answer.Code() != kNotSupported) Error::Throw(answer);
  return !answer.Failed() && request.IsEnabled();
}

Common::Error SwitchSystemRestore(const PortionImpl& portion, bool enable) {
  const WiseObject<Volume> volume = portion.GetVolume().Lock();
  if (!volume) return Common::NoError;
  EnableSystemRestore request(enable);
  return volume->IOCTL(request);
}

}  // namespace

void SplitBase::Run() { ThrowNotImplemented(COMMON_LINE_TAG); }

Common::Error SplitBase::CheckSpace() { return Common::NoError; }

// Initialize sets the new part's handle to the source's own, so equal handles mean that no part
// has been made yet. Code that changes the source's handle must keep the two in step.
bool SplitBase::HasNewPart() const { return newPartHandle_.IsValid() && !(newPartHandle_ == GetPortionHandle()); }

uint64_t SplitBase::AlignUpToGranule(uint64_t size) const noexcept {
  // A granule of 0 means no alignment, and returning here also keeps the division below from
  // dividing by zero.
  if (granule_ == 0) return size;
  // Rounding by the remainder avoids the wrap that adding granule - 1 first could cause. With a
  // granule of 2048, 5000 gives 2 + 1 = 3 granules, or 6144, and 0 is lifted to one granule, 2048.
  const uint64_t granules = size / granule_ + (size % granule_ != 0 ? 1 : 0);
  return std::max<uint64_t>(granules, 1) * granule_;
}

uint64_t SplitBase::GetMbrGap(const PortionImpl& portion) const {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return 0;
  MbrLocationFinder finder;
  location->Accept(static_cast<Portion::LocationDeepVisitor&>(finder));
  // Without alignment the granule is 0, so the gap is 0 behind an MBR location too.
  return finder.found ? granule_ : 0;
}

bool SplitBase::LeavesSourceNothing(uint64_t sourceSize, uint64_t newPartSize, uint64_t gap) noexcept {
  // The order of the tests matters: the first one ensures that the subtraction in the second
  // cannot wrap. An exact fit counts as nothing left: a source of 1000 with a new part of 900 and
  // a gap of 100 gives 100 >= 100, so true.
  return newPartSize >= sourceSize || gap >= sourceSize - newPartSize;
}

void SplitBase::SetFileHandling(Files::Callback* callback, const WiseObject<FileFilter>& filter,
                                volatile bool* cancel) {
  fileCallback_ = callback;
  fileCancel_ = cancel;
  // A null filter leaves the earlier one in place, whereas the callback and the cancel flag above
  // are overwritten even by null.
  if (filter) copyRequest_.SetFilter(filter);
}

void SplitBase::ReadCopyQueries(const PortionImpl& source) {
  const std::list<CopyFileQuery> asked =
      GetParameters().GetOr(OperationKeys::CopyFileQueryList, std::list<CopyFileQuery>());
  Files::CopyQueryList queries;
  for (const CopyFileQuery& query : asked) queries.emplace_back(query.source, query.destination);
  copyRequest_.SetQueries(queries);
  // The figures are cleared before the early return, so that initializing again without queries
  // does not keep the counts of an earlier list.
  moveStatistics_.Clear();
  sharedFileSectors_ = 0;
  if (queries.empty()) return;

  Files::HardLinkRegistry shared;
  const WiseObject<AnalyzeCacheImpl> cache = AnalyzeCacheImpl::Find(GetSplitParameters());
  // Cached figures spare the walk over the source's files. Either branch fills both the totals and
  // the hard-link registry, which the loop below depends on.
  if (cache) {
    moveStatistics_ = cache->GetValue().statistics;
    shared = cache->GetValue().shared;
  } else {
    const WiseObject<PortionImpl> held = GetComputer()->FindPortion(GetPortionHandle()).Lock();
    const Files::TreeSize size = Files::MeasureQueries(
        held, copyRequest_.GetQueries(), copyRequest_.GetFilter(), shared,
        GetParameters().GetOr(PartitionCreationKeys::kCancelFlag, nullptr), copyRequest_.GetIgnoreList(),
        kCountMountMode);
    moveStatistics_ = Files::CopyStatistics{size.bytes, size.entries};
  }
  // Files that keep names outside the moved set are copied, not moved:
  // the source keeps room for them.
  uint64_t copied = 0;
  // A file with 3 links of which 2 were seen in the moved set adds its bytes once, as the registry
  // has one entry for it; a file with all 3 seen adds nothing.
  for (const auto& entry : shared)
    if (entry.second.seen != entry.second.links) copied += entry.second.bytes;
  if (copied == 0) return;
  const uint32_t sectorSize = source.GetSectorSize();
  // Rounded up, so that the room kept for copied files is not understated: 1000 bytes in 512-byte
  // sectors give 1 + 1 = 2. An unknown sector size of 0 gives 0 instead of a division by zero.
  sharedFileSectors_ = sectorSize == 0 ? 0 : copied / sectorSize + (copied % sectorSize != 0 ? 1 : 0);
}

PlainSplit::PlainSplit(const NamedVars::VarContainer& splitParameters) : SplitBase(splitParameters) {}

PlainSplit::~PlainSplit() = default;

void PlainSplit::Initialize(uint64_t granule) {
  SetGranule(granule);
  ForgetMinimalSizes();
  // Makes HasNewPart false until CreateNewPart stores a handle of its own. A new part that is
  // already known keeps its handle.
  if (!HasNewPart()) SetNewPartHandle(GetPortionHandle());
  const WiseObject<PortionImpl> source = GetPortion();
  // A job carried over from an earlier split would resume that split's half-moved file and links,
  // so the new one starts without a job.
  moveJob_.reset();
  if (source) {
    ReadCopyQueries(*source);
    const std::set<Platform::DiskRange> extents = source->GetExtents();
    // The initial extent is the space both parts must share, and its end stays the new part's end
    // through all later steps. A source in several pieces has no single start, so it gets 0 and
    // just its length.
    if (extents.size() == 1)
      SetInitialExtent(extents.begin()->GetBegin(), extents.begin()->GetSize());
    else
      SetInitialExtent(0, GetPortionSize(WeakObject<PortionImpl>(source)));
  }
  // Cleared first, so that a second Initialize does not queue the case twice, and one without a
  // size leaves Split with nothing to run.
  cases_.clear();
  if (!GetSplitParameters().Has(PS::DefaultKeys::kSize)) return;
  uint64_t size = GetSplitParameters().GetRequired(PS::DefaultKeys::kSize, COMMON_LINE_TAG);
  // Unlike AlignUpToGranule, this leaves a size of 0 at 0, which the virtual run takes as nothing
  // to predict. With a granule of 2048, 2049 becomes 4096.
  if (granule != 0) size = (size / granule + (size % granule != 0 ? 1 : 0)) * granule;
  SetNewPartSize(size);
  cases_.push_back(std::make_shared<GenericCase>());
}

void PlainSplit::Split() {
  for (const auto& entry : cases_) {
    entry->Run(*this);
    // A case that returns without marking itself done passes control to the next one. Refusals are
    // thrown and so end the whole split.
    if (entry->IsDone()) return;
  }
}

Common::Error PlainSplit::CheckSpace() {
  // The files must fit first: the remaining checks deal with the source, and a large enough source
  // would not make up for a new part that is too small.
  if (GetNewPartSize() < GetNewMinimalSizeForFiles()) return NeedsFreeSpace(COMMON_LINE_TAG);
  const uint64_t sourceSize = GetSourceSize();
  // A new part as large as the source leaves it nothing: the difference
  // below would wrap and pass.
  if (LeavesSourceNothing(sourceSize, GetNewPartSize(), GetSourceMbrGap())) return NeedsFreeSpace(COMMON_LINE_TAG);
  if (sourceSize - GetNewPartSize() < GetSourceMinimalSizeAfterMove()) return NeedsFreeSpace(COMMON_LINE_TAG);
  return Common::NoError;
}

bool PlainSplit::NewPartRange(uint64_t newForFiles, uint64_t sourceAfterMove, uint64_t fsSize, uint64_t gap,
                              uint64_t& minNew, uint64_t& maxNew) const {
  const auto margin = [](uint64_t sectors) { return static_cast<uint64_t>(static_cast<double>(sectors) * 1.01); };
  // With a granule of 2048, 10000 sectors for the files become 10100 and then 5 granules, 10240. A
  // source that keeps 50000 needs 50500, or 25 granules, 51200. From a file system of 200000 that
  // leaves 148800, and a gap of 2048 brings the maximum to 146752.
  minNew = AlignUpToGranule(margin(newForFiles));
  const uint64_t minSource = AlignUpToGranule(margin(sourceAfterMove));
  maxNew = fsSize > minSource ? fsSize - minSource : 0;
  // Subtracting at most the maximum itself stops at 0, where a gap larger than what is left would
  // otherwise wrap to a huge size and pass the test below.
  maxNew -= std::min(maxNew, gap);
  return GetGranule() < maxNew && minNew <= maxNew;
}

Common::Error PlainSplit::Analyze(const std::map<std::string, std::string>& requests,
                                  NamedVars::VarContainer& parameters) {
  // Nothing asked means that the parameters stay untouched, without even an empty result in them.
  if (requests.empty()) return Common::NoError;
  StageImpl* stage = GetStage();
  if (stage == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
  const StageVarsPair sourcePair = MakeSourcePair(StageVarsPair(HoldStage(*stage), parameters));
  WiseObject<PortionImpl> source;
  if (!ResolvePortion(sourcePair, source))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const resizer::PartitionInformation info = source->GetFsHolder().GetInfo();
  // The file system's own failure is returned unchanged, so the caller can tell an unreadable
  // source from one that is merely too full.
  if (info.Error.Failed()) return info.Error;
  NamedVars::VarContainer answer;
  // This is the one request answered here. Others are passed over without an error, and the result
  // is still stored, possibly empty.
  if (requests.count(AnalyzeParameterKeys::AnalysisSize.name) != 0) {
    uint64_t minNew = 0, maxNew = 0;
    if (!NewPartRange(GetNewMinimalSizeForFiles(), GetSourceMinimalSizeAfterMove(), info.FSSize, GetMbrGap(*source),
                      minNew, maxNew))
      return NeedsFreeSpace(COMMON_LINE_TAG);
    SetOrThrow(answer, AnalyzeParameterKeys::AnalysisSize, AnalyzeParameters::SizeRange(minNew, maxNew));
  }
  SetOrThrow(parameters, OperationKeys::AnalyzeResult, answer);
  return Common::NoError;
}

uint64_t PlainSplit::GetSourceSize() const { return GetPortionSize(WeakObject<PortionImpl>(RequirePortion())); }

uint64_t PlainSplit::GetSourceStart() const { return SingleExtent(*RequirePortion()).GetBegin(); }

uint64_t PlainSplit::GetSourceMinimalSize() {
  // All bits set marks a minimum not computed yet. ResizeSource and MoveFiles put the mark back,
  // because both change what the source can shrink to; a new step that alters the source has to do
  // the same.
  if (sourceMinimum_ == ~uint64_t(0))
    sourceMinimum_ = WithCalculator(RequirePortion(), [](FsSizeCalculator& sizes) { return sizes.GetMinimalSize(); });
  return sourceMinimum_;
}

uint64_t PlainSplit::GetSourceMinimalSizeAfterMove() const {
  return WithCalculator(RequirePortion(), [this](FsSizeCalculator& sizes) {
    const resizer::PartitionInformation& info = sizes.GetInformation();
    const uint64_t sectorSize = info.SectorSize != 0 ? info.SectorSize : 512;
    // Blocks are counted in sectors: 1000 blocks with 400 free and 8 sectors each give 600 * 8 =
    // 4800 used. The min keeps a record with more free blocks than blocks from wrapping; it then
    // counts as empty.
    const uint64_t used = (info.BlockCount - std::min(info.BlockCount, info.FreeBlockCount)) * info.BlockSize;
    // This subtraction cannot wrap, because LeavingSectors caps its answer at the same used
    // figure.
    return GetRequiredPartitionSize(static_cast<uint32_t>(sectorSize), 0, used - LeavingSectors(info), info.FSType);
  });
}

uint64_t SplitBase::LeavingSectors(const resizer::PartitionInformation& info) const {
  const uint64_t sectorSize = info.SectorSize != 0 ? info.SectorSize : 512;
  const uint64_t used = (info.BlockCount - std::min(info.BlockCount, info.FreeBlockCount)) * info.BlockSize;
  // Moved bytes round down here while the shared ones were rounded up, so the relief is never
  // overstated. 10000 moved bytes give 19 sectors, and 1000 shared bytes take off 2, which leaves
  // 17.
  const uint64_t moved = GetMoveStatistics().bytes / sectorSize;
  return std::min(used, moved - std::min(moved, GetSharedFileSectors()));
}

uint64_t PlainSplit::GetNewMinimalSizeForFiles() const {
  return WithCalculator(RequirePortion(), [this](FsSizeCalculator& sizes) {
    const resizer::PartitionInformation& info = sizes.GetInformation();
    const uint64_t sectorSize = info.SectorSize != 0 ? info.SectorSize : 512;
    // The estimate is given the block size in bytes, for example 8 * 512 = 4096, since files take
    // up whole blocks on the new volume. The product is widened to 64 bits first.
    const uint64_t bytes = GetMoveStatistics().Estimate(uint64_t(info.BlockSize) * sectorSize);
    return GetRequiredPartitionSize(static_cast<uint32_t>(sectorSize), 0, bytes / sectorSize, info.FSType);
  });
}

uint64_t PlainSplit::GetSourceMbrGap() const { return GetMbrGap(*RequirePortion()); }

bool PlainSplit::SourceHasOneExtent() const { return RequirePortion()->GetExtents().size() == 1; }

std::string PlainSplit::LogPrefix() const {
  return "split portion " + std::to_string(GetPortionHandle().GetNumber()) + ":";
}

// Shrinks the source, then moves the algorithm's state on to the result: replaced handles are
// merged, the source handle is renewed and the cached minimum is dropped. Callers must read the
// size again afterwards instead of relying on the one they asked for.
void PlainSplit::ResizeSource(uint64_t size) {
  const ObjectHandle old = GetPortionHandle();
  NamedVars::VarContainer source, resize;
  FillResizeParameters(old, GetSourceStart(), size, source, resize);
  resize = NamedVars::VarContainer(source);
  (void)resize.Set(PS::DefaultKeys::kStart, GetSourceStart());
  WriteSizeParameter(*GetStage(), resize, size);
  HandleMap replaced;
  ObjectHandle now;
  if (IsVirtualStage()) {
    // The prediction runs the stage's own operation, as a command would.
    NamedVars::VarContainer bag(resize);
    (void)bag.Set(OperationKeys::Source, source);
    const std::unique_ptr<Operations::Resize> operation = GetStage()->MakeResize(bag, kNoObserver);
    const Common::Error done = operation->Execute();
    if (done.Failed()) throw done;
    // Pairs with a null on either side are skipped, since both handles are read here.
    for (const auto& entry : operation->GetReplacedObjects())
      if (entry.first && entry.second) replaced[entry.first->GetHandle()] = entry.second->GetHandle();
    now = operation->GetResultPortionHandle();
  } else {
    std::unique_ptr<ResizeBase> algorithm = FactoryOf(*this)->MakeResizeBase(source, resize);
    if (!algorithm) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    algorithm->Resize();
    now = algorithm->GetResult().first;
    replaced = algorithm->GetReplacedObjects();
  }
  // Adds the source's own change of handle when the step did not report it, so that users of the
  // replacement map can follow the old handle to the new portion.
  if (now.IsValid() && !(now == old) && replaced.count(old) == 0) replaced[old] = now;
  MergeHandleMaps(ReplacementMap(), replaced);
  // The algorithm follows the resized source.
  if (now.IsValid()) SetPortionParameters(now);
  // As long as no part exists, the new part's handle has to follow the source's. If it stayed at
  // the old value, it would differ from the renewed source handle, and HasNewPart would report a
  // part that was never made.
  if (!HasNewPart() || GetNewPartHandle() == old) SetNewPartHandle(GetPortionHandle());
  sourceMinimum_ = ~uint64_t(0);
}

// Both branches end by storing the created portion's handle, which is what turns HasNewPart true.
// MoveFiles and the later ResizeNewPart calls depend on it.
void PlainSplit::CreateNewPart(uint64_t start, uint64_t length, bool beginAligned) {
  NamedVars::VarContainer bag = MakeCreateParameters(start, length, beginAligned, nullptr);
  if (IsVirtualStage()) {
    const std::unique_ptr<Operations::Create> operation = GetStage()->MakeCreate(bag, kNoObserver);
    const Common::Error done = operation->Execute();
    if (done.Failed()) throw done;
    SetNewPartHandle(operation->GetResult());
    newMinimum_ = ~uint64_t(0);
    return;
  }
  std::unique_ptr<CreateBase> create = FactoryOf(*this)->MakeCreateBase(bag);
  if (!create) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const AlgorithmResult made = create->Create();
  SetNewPartHandle(made.first);
  newMinimum_ = ~uint64_t(0);
}

// Grows the new part towards the source: the caller passes a lower start and a length that still
// reaches the initial end. The space must already have been freed by ResizeSource.
void PlainSplit::ResizeNewPart(uint64_t start, uint64_t length) {
  const ObjectHandle old = GetNewPartHandle();
  NamedVars::VarContainer source, resize;
  FillResizeParameters(old, start, length, source, resize);
  resize = NamedVars::VarContainer(source);
  (void)resize.Set(PS::DefaultKeys::kStart, start);
  WriteSizeParameter(*GetStage(), resize, length);
  std::unique_ptr<ResizeBase> algorithm = FactoryOf(*this)->MakeResizeBase(source, resize);
  if (!algorithm) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  algorithm->Resize();
  const ObjectHandle now = algorithm->GetResult().first;
  // An invalid result keeps the old handle, so the new part is not lost from view.
  if (now.IsValid()) SetNewPartHandle(now);
  newMinimum_ = ~uint64_t(0);
}

void PlainSplit::ApplyChanges() {
  std::list<ObjectHandle> portions{GetPortionHandle()};
  // Until a new part exists its handle is the source's own, and adding it would list the same
  // portion twice.
  if (HasNewPart()) portions.push_back(GetNewPartHandle());
  const WiseObject<ComputerImpl> computer = GetComputer();
  const Common::Error applied = ApplyDeviceChanges(*computer, portions);
  if (applied.Failed()) throw applied;
}

// The algorithm's parameters describe the source side and the target bag the destination, so one
// interactor serves one pass in one direction.
std::unique_ptr<Files::Interactor> PlainSplit::MakeMoveInteractor(const NamedVars::VarContainer& target) {
  return FactoryOf(*this)->MakeInteractor(GetParameters(), target, GetFileCallback(), GetFileCancel());
}

void PlainSplit::MoveFiles() {
  {
    Log::Dbg::Out out;
    out << LogPrefix() << " begin move files";
  }
  const uint64_t before = GetMoveStatistics().bytes;
  if (!GetCopyRequest().GetQueries().empty() && HasNewPart()) {
    NamedVars::VarContainer target(GetParameters());
    // The copy differs from the algorithm's parameters in the portion it names, so the interactor
    // reads from the source and writes to the new part.
    SetHandleVars(target, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, GetNewPartHandle());
    std::unique_ptr<Files::Interactor> interactor = MakeMoveInteractor(target);
    if (!interactor) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    EmptyProgressObserver observer;
    // The job is made on the first pass and reused later. The queries, filter and exclusions are
    // set again each time, while its other state carries over.
    if (!moveJob_) moveJob_.reset(new Files::CopyJob());
    Files::CopyJob& job = *moveJob_;
    job.queries = GetCopyRequest().GetQueries();
    Files::SetJobFilter(job, GetCopyRequest().GetFilter());
    Files::SetJobExcluded(job, GetCopyRequest().GetIgnoreList());
    interactor->Move(job, &observer, GetMoveStatistics().bytes);
    // The interactor takes out the queries it is done with; what stays
    // waits for room the new partition does not have.
    GetCopyRequest().SetQueries(job.queries);
    if (job.queries.empty()) {
      SetMoveStatistics(Files::CopyStatistics());
    } else {
      // What is left is measured again rather than subtracted, and the minimum sizes computed from
      // now on use the new figures.
      const Files::TreeSize left = interactor->Estimate(job);
      SetMoveStatistics(Files::CopyStatistics{left.bytes, left.entries});
    }
  }
  {
    Log::Dbg::Out out;
    // The min keeps the logged count at 0 if the new estimate comes out above the earlier one.
    out << LogPrefix() << " complete move files (" << std::to_string(before - std::min(before, GetMoveStatistics().bytes))
        << " bytes)";
  }
  // Moved files change what each part needs, so a minimum from before the move would stop the
  // source from shrinking further.
  ForgetMinimalSizes();
}

// Take a source of 1000, a new part of 400 and no gap: the target is 600. If the files hold the
// source at 800, it shrinks to 800 and the new part gets 200. Once some files have moved, the
// minimum may be 650; the source goes to 650, the new part grows to 350, and the next pass can
// reach 600 and 400.
void PlainSplit::GenericCase::Run(PlainSplit& split) {
  if (split.HasNewPart()) return;
  const uint64_t sourceSize = split.GetSourceSize();
  const uint64_t gap = split.GetSourceMbrGap();
  // Refused before anything changes: a target that wrapped would ask to
  // grow the source instead.
  if (LeavesSourceNothing(sourceSize, split.GetNewPartSize(), gap)) throw NeedsFreeSpace(COMMON_LINE_TAG);
  const uint64_t target = sourceSize - split.GetNewPartSize() - gap;
  {
    Log::Dbg::Out out;
    out << split.LogPrefix() << " \"generic move case\"";
  }
  // The larger of the two is taken because the files still present may not let the source reach
  // the target yet. The loop below closes the remaining distance.
  split.ResizeSource(std::max(split.GetSourceMinimalSize(), target));
  split.CreateNewPart(split.GetSourceEnd(), split.GetInitialEnd() - split.GetSourceEnd(), true);
  // The devices must take the new layout before files are moved onto it, which is why each
  // MoveFiles here follows an ApplyChanges.
  split.ApplyChanges();
  split.MoveFiles();
  for (;;) {
    // Both conditions are needed: the files may all have moved while the source is still above its
    // target, or the target may be reached with files left to move.
    if (!split.HasQueriesLeft() && split.GetSourceSize() == target) break;
    const uint64_t before = split.GetSourceSize();
    split.ResizeSource(std::max(split.GetSourceMinimalSize(), target));
    // No change in size means that another pass would gain no room, so the loop must stop here or
    // run forever. With files left this is a failure; without them the source simply stays at the
    // smallest size it can take.
    if (split.GetSourceSize() == before) {
      if (split.HasQueriesLeft()) throw NeedsFreeSpace(COMMON_LINE_TAG);
      break;
    }
    // The end is fixed at the initial end, so every sector the source gave up goes to the front of
    // the new part, less the gap.
    split.ResizeNewPart(split.GetSourceEnd() + gap, split.GetInitialEnd() - split.GetSourceEnd() - gap);
    split.ApplyChanges();
    split.MoveFiles();
  }
  split.ApplyChanges();
  SetDone();
}

void PlainSplitReal::TakeDriveLetter() {
  const WiseObject<PortionImpl> portion = GetPortion();
  const WiseObject<Volume> volume = portion ? portion->GetVolume().Lock() : WiseObject<Volume>();
  // The letter goes into the split's own parameters, which are copied into the bag of the create
  // step, and so reaches the new part. A source without a volume sets nothing.
  if (volume) SetOrThrow(SplitParameters(), OperationKeys::SetLetter, volume->GetLetter());
}

void PlainSplitReal::Run() {
  const WiseObject<PortionImpl> source = RequirePortion();
  const bool restoreOn = SystemRestoreOn(*source);
  if (restoreOn) {
    // A failure to switch off ends the run before the layout is touched, whereas a failure to
    // switch back on is merely logged, because the split is complete by then.
    const Common::Error off = SwitchSystemRestore(*source, false);
    if (off.Failed()) throw off;
  }
  Split();
  if (!restoreOn) return;
  const auto enable = [](const WiseObject<PortionImpl>& portion, const ObjectHandle& handle) {
    if (!portion) return;
    const Common::Error on = SwitchSystemRestore(*portion, true);
    if (!on.Failed()) return;
    Log::Dbg::Out out;
    out << "can not system restore enabled for volume " << std::to_string(handle.GetNumber()) << " error: " << on;
  };
  // The portion is fetched again, since the resizes may have replaced the one held at the start.
  // The new part is switched on too, if there is one.
  enable(GetPortion(), GetPortionHandle());
  if (HasNewPart()) enable(GetComputer()->FindPortion(GetNewPartHandle()).Lock(), GetNewPartHandle());
}

void PlainSplitVirtual::Run() {
  const Common::Error checked = Check();
  if (checked.Failed()) throw checked;
  if (GetNewPartSize() == 0) return;
  // Both refusals come before the model changes: a source without one
  // extent has no place to predict from, and a new part that takes it all
  // leaves nothing to shrink to.
  if (!SourceHasOneExtent()) ThrowNotImplemented(COMMON_LINE_TAG);
  const uint64_t sourceSize = GetSourceSize();
  const uint64_t gap = GetSourceMbrGap();
  if (LeavesSourceNothing(sourceSize, GetNewPartSize(), gap)) throw NeedsFreeSpace(COMMON_LINE_TAG);
  // Taken before the steps below, as formatting and resizing replace the file system's record and
  // the later figures need the state from before the split.
  const resizer::PartitionInformation before = RequirePortion()->GetFsHolder().GetInfo();
  if (before.Error.Failed()) throw before.Error;
  const uint64_t freeBefore = before.FreeBlockCount * before.BlockSize;
  const uint64_t sectorSize = before.SectorSize != 0 ? before.SectorSize : 512;
  // Rounded up, because this is room the new part must provide: 1000 bytes need 2 sectors of 512.
  const uint64_t moved = GetMoveStatistics().bytes / sectorSize + (GetMoveStatistics().bytes % sectorSize != 0 ? 1 : 0);
  const auto below = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  const uint64_t leaving = LeavingSectors(before);
  const uint64_t target = sourceSize - GetNewPartSize() - gap;
  // With a target of 600, a source whose present files hold it at 800 could not be shrunk in one
  // step. When no files leave, the record is kept and the resize is asked for the target directly.
  if (leaving != 0 && GetSourceMinimalSize() > target) {
    // The source's own figures count the leaving files as held, though the
    // real run shrinks it step by step as they go. The check above found
    // the source's new size big enough for what stays, so the plan starts
    // it over as an empty volume of its kind and shrinks that; the figures
    // of what stays follow below.
    NamedVars::VarContainer format;
    (void)format.Set(FsKeys::FSType, fs_type(before.FSType));
    (void)format.Set(FsKeys::BlockSize, ULong32(before.BlockSize));
    (void)format.Set(FsKeys::VolumeLabel, std::u16string(before.VolumeLabel));
    RequirePortion()->GetFsHolder().Format(format);
  }
  ResizeSource(target);
  CreateNewPart(GetSourceEnd(), GetInitialEnd() - GetSourceEnd(), true);

  // The figures the moved files leave: the source gets their room back and
  // loses the new part's, the new part holds them.
  const uint64_t needed = GetRequiredPartitionSize(static_cast<uint32_t>(sectorSize), 0, moved, before.FSType);
  // With 3000 sectors free before, 500 leaving and a new part of 1000, the source shows 2500 free.
  // This must follow the resize, which determines the record that the figure is written into.
  SetVirtualFigures(*RequirePortion(), below(freeBefore + leaving, GetNewPartSize()));
  if (HasNewPart()) {
    const WiseObject<PortionImpl> made = GetComputer()->FindPortion(GetNewPartHandle()).Lock();
    // The free room is the new part's size less the whole partition size its files call for, so
    // file-system overhead counts as used. It stops at 0 if the files need more.
    if (made) SetVirtualFigures(*made, below(GetNewPartSize(), needed));
  }
}

void SplitBase::SetVirtualFigures(PortionImpl& portion, uint64_t freeSectors) {
  SetVirtualFigures(portion, portion.GetFsHolder().GetInfo(), freeSectors);
}

Common::Error SplitBase::NoRoomForParts(uint64_t lineTag) { return NeedsFreeSpace(lineTag); }

void SplitBase::SetVirtualFigures(PortionImpl& portion, resizer::PartitionInformation record, uint64_t freeSectors) {
  const uint64_t unit = record.BlockSize != 0 ? record.BlockSize : 1;
  // Partial blocks are dropped, so 2500 sectors at 8 per block give 312 free blocks, and the cap
  // keeps the free count within the volume.
  record.FreeBlockCount = std::min<uint64_t>(freeSectors / unit, record.BlockCount);
  // The code marks the record as planned, to be committed first, so that predicted figures are not
  // taken for ones read from the disk.
  record.Error = Common::Error(COMMON_LINE_TAG, FsResultCodes::kCommitRequired,
                               Common::Msg(FsResultMessages::kCommitRequired));
  portion.SetFsHolder(FS::CreatePreCheckedHolder(record, portion.GetFsHolder().GetRange()));
}

void PlainSplit::FillCommonResizeParameters(ObjectHandle portion, uint64_t, uint64_t, NamedVars::VarContainer& source,
                                            NamedVars::VarContainer& resize) {
  const WiseObject<ComputerImpl> computer = GetComputer();
  (void)source.Set(OperationVars::StageID, GetStage()->GetId());
  SetComputerVars(source, *computer);
  SetHandleVars(source, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, portion);
  // Identities already in the resize bag are kept, so a caller can name a different target there,
  // while those in the source bag are overwritten.
  if (!resize.Has(ObjectKeys::kComputerHandle)) SetComputerVars(resize, *computer);
  if (!resize.Has(ObjectKeys::kPortionHandle))
    SetHandleVars(resize, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, portion);
  // The alignment the caller asked for holds for every step.
  for (NamedVars::VarContainer* bag : {&source, &resize}) {
    NamedVars::CopyVar(*bag, GetParameters(), MbrKeys::Align);
    NamedVars::CopyVar(*bag, GetParameters(), MbrKeys::BeginAligned);
    CopyAdditionalOperationParameters(GetParameters(), *bag);
  }
  // The observer and the format callback go into the source bag alone, unlike the alignment
  // settings above, which both bags need.
  NamedVars::CopyIfPresent(source, GetParameters(), kObserverVar);
  NamedVars::CopyIfPresent(source, GetParameters(), FsKeys::FormatCallback);
}

NamedVars::VarContainer PlainSplit::MakeCommonCreateParameters(uint64_t, uint64_t, bool, const IdObject*) {
  NamedVars::VarContainer bag(GetSplitParameters());
  (void)bag.Set(OperationVars::StageID, GetStage()->GetId());
  SetComputerVars(bag, *GetComputer());
  return bag;
}

void PlainSplit::AddCreateTarget(NamedVars::VarContainer& bag) {
  const WiseObject<ComputerImpl> computer = GetComputer();
  const WiseObject<PortionImpl> source = RequirePortion();
  // A kind named by the split's parameters wins over the source's. The check must come before the
  // source's kind is written, or the choice would be lost.
  if (!bag.Has(FsKeys::FSType)) SetOrThrow(bag, FsKeys::FSType, fs_type(source->GetFsHolder().GetInfo().FSType));
  WiseObject<PortionImpl> target;
  if (HasNewPart()) {
    target = computer->FindPortion(GetNewPartHandle()).Lock();
  } else {
    const Platform::DiskRange extent = SingleExtent(*source);
    const uint64_t end = extent.GetBegin() + extent.GetSize();
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<PortionImpl> portion = entry.second.Lock();
      // Entries can have expired or lack a location, and neither kind has an extent to compare.
      if (!portion || !portion->HasLocation()) continue;
      const std::set<Platform::DiskRange> extents = portion->GetExtents();
      if (extents.size() != 1 || extents.begin()->GetDisk() != extent.GetDisk()) continue;
      const uint64_t begin = extents.begin()->GetBegin();
      // With a source that now ends at 800 and an initial end of 1000, a portion starting at 800
      // qualifies. One starting at 1000 lies beyond the space the split began with and is passed
      // over.
      if (begin < end || begin >= GetInitialEnd()) continue;
      // The nearest start wins, and whether it is free is tested afterwards, so an occupied
      // neighbour refuses the create instead of being stepped over.
      if (!target || begin < target->GetExtents().begin()->GetBegin()) target = portion;
    }
  }
  if (!target || !target->IsFree()) Error::Throw(COMMON_LINE_TAG, kSplitCreate, u"TEXT_FDISK_ERROR_OP_SPLIT_CREATE");
  SetPortionVars(bag, *target);
  NamedVars::CopyIfPresent(bag, GetParameters(), kObserverVar);
  NamedVars::CopyIfPresent(bag, GetParameters(), FsKeys::FormatCallback);
  CopyAdditionalOperationParameters(GetParameters(), bag);
}

uint64_t ComputeAlignmentGranule(const Base& algorithm) {
  if (!algorithm.GetParameters().Has(AlignmentKeys::kOSRecommendedAlignmentFactory)) return 0;
  const WiseObject<PortionImpl> portion = algorithm.GetPortion();
  const uint32_t sectorSize = portion ? portion->GetSectorSize() : 512;
  // 1 MiB is 2048 sectors of 512 bytes or 256 of 4096. A sector size of 0 gives 0, which the
  // rounding code reads as no alignment.
  return sectorSize == 0 ? 0 : (uint64_t(1) << 20) / sectorSize;
}

}  // namespace Operations
}  // namespace Fdisk
