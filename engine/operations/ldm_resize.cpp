/*
 * Resizes a dynamic volume and answers what sizes and places a resize could use. Resize offers the
 * work to three cases in turn: growth and shrinking in place, then a copy to another portion, and
 * the first that marks itself done ends the run. The cases share two sizes read once by Init: the
 * current one stays fixed, while ChangeSize overwrites the requested one with what the driver
 * gave. PlanSize asks the same question without changing the volume, so a case can refuse or trim
 * a request first. Analyze stands apart from the cases and works on the portions named in its own
 * parameters.
 */
#include "engine/operations/ldm_resize.h"

#include <algorithm>
#include <deque>
#include <list>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/analysis_values.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

[[noreturn]] void ThrowInvalidPointer(uint64_t lineTag) {
  Error::Throw(lineTag, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
}

// The detector keeps separate pointers for a mutable and a const visit, so whichever one was
// filled is returned. Null means the portion has no location or no dynamic-disk location in it.
const LdmLocation* FindLdmLocation(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return nullptr;
  Detector::DeepLocation<LdmLocation> detector;
  location->Accept(detector);
  return detector.found != nullptr ? detector.found : detector.constFound;
}

const PS::LdmLocation* FindPsLdmLocation(const PS::Portion& portion) {
  Detector::DeepPsLocation<PS::LdmLocation> detector;
  portion.GetLocation().Accept(detector);
  return detector.GetSeen();
}

// Measures planned and changed portions alike, which makes PlanSize and the size kept by
// ChangeSize comparable. A portion without a dynamic-disk location throws instead of answering 0.
uint64_t PsLdmSize(const PS::Portion& portion) {
  const PS::LdmLocation* location = FindPsLdmLocation(portion);
  if (location == nullptr) ThrowInvalidPointer(COMMON_LINE_TAG);
  return location->GetSize();
}

// A range test on the enumerator values: it holds only while the layouts tied to their disks stay
// contiguous from kStripe to kRaid01.
bool IsLayoutBound(uint32_t layout) {
  return layout >= static_cast<uint32_t>(LdmVolType::kStripe) && layout <= static_cast<uint32_t>(LdmVolType::kRaid01);
}

// Where the volume may grow: the free space of its disk group, as the
// dynamic-disk driver keeps it.
DeviceSectorRanges GroupFreeSpace(const PortionImpl& portion) {
  const PS::LdmLocation* own = FindPsLdmLocation(portion.GetPsPortion());
  const ComputerImpl* computer = portion.GetComputer();
  DeviceSectorRanges ranges;
  // Without a dynamic-disk location or a computer there is no group to search, and the answer is
  // empty, not an error.
  if (own == nullptr || computer == nullptr) return ranges;
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<PortionImpl> other = entry.second.Lock();
    if (!other || !other->IsFree()) continue;
    const PS::LdmLocation* free = FindPsLdmLocation(other->GetPsPortion());
    // Free space that has no dynamic-disk location, or belongs to another group, is not room for
    // this volume.
    if (free == nullptr || free->GetGroupInfo().groupNumber != own->GetGroupInfo().groupNumber) continue;
    for (const DeviceSectorRange& range : ToDeviceSectorRanges(other->GetExtents())) ranges.insert(range);
  }
  return ranges;
}

// The ranges with the portion's own extents on their devices added, the
// pieces that meet or overlap on one device joined.
DeviceSectorRanges UniteWithPortion(const DeviceSectorRanges& ranges, const PortionImpl& portion) {
  // Own extents count only on devices that already offer a range. With free space 100 to 200 on
  // one disk, and own extents 0 to 100 there and 0 to 50 on a second disk, the result is 0 to 200
  // on the first and nothing on the second.
  std::set<ObjectHandle> devices;
  for (const DeviceSectorRange& range : ranges) devices.insert(range.device);
  std::list<DeviceSectorRange> all(ranges.begin(), ranges.end());
  for (const DeviceSectorRange& extent : ToDeviceSectorRanges(portion.GetExtents()))
    if (devices.count(extent.device) != 0) all.push_back(extent);
  // The loop below compares each range with the open one alone, so ranges of one device must be
  // neighbours in order of their start.
  all.sort();
  DeviceSectorRanges joined;
  DeviceSectorRange open;
  bool any = false;
  for (const DeviceSectorRange& range : all) {
    if (any && range.device == open.device && range.begin <= open.end) {
      // The larger end wins because a range may lie inside the open one: 50 to 80 after 0 to 200
      // must leave the end at 200.
      open.end = std::max(open.end, range.end);
      continue;
    }
    if (any) joined.insert(open);
    open = range;
    any = true;
  }
  // The last range is still open when the loop ends; for empty input there is none to add.
  if (any) joined.insert(open);
  return joined;
}

WiseObject<PortionImpl> ResolveOrThrow(const StageVarsPair& pair) {
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(pair, portion)) ThrowInternal(COMMON_LINE_TAG);
  return portion;
}

// The source file system's smallest size and its largest without a limit.
void SourceSizes(const PortionImpl& source, uint64_t& smallest, uint64_t& largest) {
  // The calculator is given back through its own Destroy, also when one of the size queries
  // throws.
  const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(source),
                                                                             &FsSizeCalculator::Destroy);
  smallest = sizes->GetMinimalSize();
  largest = sizes->GetMaximalSize(UINT64_MAX);
}

// The flag goes into a copy, so the caller's bag is untouched. Both stage forms hand this copy to
// their base.
NamedVars::VarContainer WithoutFitting(const NamedVars::VarContainer& resizeParameters) {
  NamedVars::VarContainer copy(resizeParameters);
  // A read-only variable keeps the caller's value.
  (void)copy.Set(FsKeys::FormatDisableFitting, true);
  return copy;
}

// A variable that is absent counts as writable.
bool IsReadOnly(const NamedVars::VarContainer& bag, const std::string& name) {
  const NamedVars::Var* var = bag.Find(name);
  return var != nullptr && var->GetMode() == NamedVars::kReadOnly;
}

}  // namespace

// Growth in place: the volume must be larger before the file system can spread into it. A request
// equal to the current size also lands here, so a pure format change still reaches the file
// system.
class LdmResize::IncludeCase : public Case<LdmResize> {
 public:
  void Run(LdmResize& owner) override {
    if (owner.IsOtherTarget()) return;
    const uint64_t current = owner.GetCurrentSize();
    // Taken before the driver's change, to tell afterwards whether that change already resized the
    // file system.
    const uint64_t before = owner.GetFileSystemSize();
    if (owner.GetRequestedSize() < current) return;
    // A driver that would give less than the volume has now would cut the
    // file system off before it is ever resized.
    if (owner.PlanSize(owner.GetRequestedSize()) < current) ThrowInternal(COMMON_LINE_TAG);

    // The system's volume is removed before the driver changes the size and made again only after
    // it, ahead of any file-system work.
    owner.DeleteOSVolume(NamedVars::VarContainer());
    owner.ChangeSize(owner.GetRequestedSize());
    owner.CreateOSVolume();
    const WiseObject<PortionImpl> portion = owner.RequirePortion();
    // The device now holds what the driver wrote: read it afresh.
    if (!owner.IsVirtualStage()) portion->GetFsHolder().Clear();
    const LocationImpl* location = portion->GetLocation();
    if (location == nullptr) ThrowInvalidPointer(COMMON_LINE_TAG);
    const uint64_t grown = location->GetSize();
    const uint64_t after = owner.GetFileSystemSize();
    // Less than the plan promised: the file system no longer fits.
    if (grown < current) ThrowInternal(COMMON_LINE_TAG);

    const NamedVars::VarContainer& request = owner.GetResizeParameters();
    const bool formatAsked = request.Has(FsKeys::FSType.name) || request.Has(FsKeys::BlockSize.name) ||
                             request.Has(FsKeys::BytesPerInode.name);
    // A file system the change already resized is left as it is, unless a
    // format parameter asks for its own layout.
    if (before == after || formatAsked) {
      uint64_t shift = 0;
      // Both regions start at 0 since the volume keeps its beginning; a shift reported back is
      // therefore an internal error.
      owner.ResizeFileSystem(0, current, 0, grown, &shift, request);
      if (shift != 0) ThrowInternal(COMMON_LINE_TAG);
    }
    // Only this mark stops Resize; the early returns above leave it unset, so the next case gets
    // its turn.
    SetDone();
  }
};

// Shrinking in place, in the reverse order: the file system must have left the tail before the
// driver takes it away.
class LdmResize::ExcludeCase : public Case<LdmResize> {
 public:
  void Run(LdmResize& owner) override {
    if (owner.IsOtherTarget()) return;
    const uint64_t current = owner.GetCurrentSize();
    const uint64_t requested = owner.GetRequestedSize();
    if (requested > current) return;
    // The file system goes first, to no more than the driver will give.
    const uint64_t fitted = std::min(requested, owner.PlanSize(requested));
    uint64_t shift = 0;
    // With a current size of 1000 and 600 requested, a plan of 590 shrinks the file system to 590,
    // while a plan of 610 shrinks it to 600.
    owner.ResizeFileSystem(0, current, 0, fitted, &shift, owner.GetResizeParameters());
    if (shift != 0) ThrowInternal(COMMON_LINE_TAG);

    owner.DeleteOSVolume(NamedVars::VarContainer());
    // The driver is asked for the original request, not the fitted size, because the plan was made
    // for that same request.
    owner.ChangeSize(requested);
    // GetRequestedSize now answers what the driver gave, unlike the local copy taken earlier. A
    // volume smaller than the file system just fitted to it ends in an error.
    if (owner.GetRequestedSize() < fitted) ThrowInternal(COMMON_LINE_TAG);
    owner.CreateOSVolume();
    SetDone();
  }
};

// A move to another portion: create, copy, delete, in that order. An exception from the create or
// the copy leaves before the source is deleted.
class LdmResize::CopyDeleteCase : public Case<LdmResize> {
 public:
  void Run(LdmResize& owner) override {
    if (!owner.IsOtherTarget()) return;
    // Made by a create of its own, so that the parameters keep naming the
    // source for the copy and the delete; the copy brings the file system
    // and its label, so the new volume is only cleared.
    NamedVars::VarContainer creation = owner.PrepareCreateParameters();
    (void)creation.Set(FsKeys::FSType, fs_type(0));
    (void)creation.Erase(FsKeys::VolumeLabel.name);
    // The create runs on the same stage and in the same stage form as this resize.
    const AlgorithmResult made =
        MakeCreateAlgorithm(owner.IsVirtualStage(), owner.GetStage(), creation)->Create();
    const WiseObject<ComputerImpl> computer = owner.GetTargetComputer();
    const WiseObject<PortionImpl> copy = computer->FindPortion(made.first).Lock();
    if (!copy) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    owner.CopyFileSystem(copy, owner.GetResizeParameters());
    (void)owner.Delete();
    // Done only after the delete, which still needs the parameters to name the source.
    owner.SetPortionParameters(*copy);
    owner.SetResult(AlgorithmResult(copy, WiseObject<Object>()));
    SetDone();
  }
};

void LdmResize::Init() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const LdmLocation* location = FindLdmLocation(*portion);
  if (location == nullptr) ThrowInvalidPointer(COMMON_LINE_TAG);
  currentSize_ = location->GetSize();
  // Without "Size" in the request the volume keeps its size, and an in-place resize then goes
  // through the include case.
  requestedSize_ = GetResizeParameters().GetOr(OperationKeys::Size, currentSize_);
}

uint64_t LdmResize::GetFileSystemSize() const {
  const WiseObject<FileSystemImpl> fileSystem = RequirePortion()->GetFsHolder().GetFileSystem();
  return fileSystem ? fileSystem->GetSize() : 0;
}

NamedVars::VarContainer LdmResize::GetChangeParameters() { return ChangeParametersFor(requestedSize_); }

// Builds the bag for both the preview and the real change, so a plan differs from the change at
// most by the size asked for.
NamedVars::VarContainer LdmResize::ChangeParametersFor(uint64_t size) {
  NamedVars::VarContainer change(GetParameters());
  (void)change.Set(OperationKeys::Size, size);
  const NamedVars::VarContainer& request = GetResizeParameters();
  // The request's value replaces the algorithm's own. If the request has none, a leftover in the
  // copied parameters is erased so that it cannot reach the driver.
  if (request.Has(LdmKeys::OpRequest.name)) {
    (void)change.Set(LdmKeys::OpRequest, request.Get(LdmKeys::OpRequest));
  } else if (!IsReadOnly(change, LdmKeys::OpRequest.name)) {
    (void)change.Erase(LdmKeys::OpRequest.name);
  }
  (void)change.Set(FsKeys::FSType, fs_type(RequirePortion()->GetFsHolder().GetInfo().FSType));
  return change;
}

uint64_t LdmResize::PlanSize(uint64_t size) {
  const PS::PortionResult planned = GetComputer()->GetDirector().PreviewChangePortion(ChangeParametersFor(size), 0);
  // The planned portion is looked at only once the driver has accepted the plan.
  if (planned.error.Code() != 0) Error::Throw(planned.error);
  return PsLdmSize(planned.portion);
}

void LdmResize::ChangeSize(uint64_t size) {
  // Must be set before Change, as GetChangeParameters takes "Size" from it. If 1000 is asked for
  // and the driver gives 992, the field holds 1000 during the change and 992 after it.
  requestedSize_ = size;
  const AlgorithmResult changed = Change();
  requestedSize_ = PsLdmSize(RequirePortion()->GetPsPortion());
  SetResult(changed);
}

void LdmResize::Resize() {
  CheckRebootRequired();
  // A file system that could not be read stops the resize before any case touches the volume.
  FS::ThrowResultError(RequirePortion()->GetFsHolder().GetInfo());
  IncludeCase include;
  ExcludeCase exclude;
  CopyDeleteCase copyDelete;
  // The conditions leave no gap: another target goes to copy/delete, and in place a current size
  // of 1000 sends a request of 1000 or more to include and 999 to exclude.
  for (Case<LdmResize>* each : std::initializer_list<Case<LdmResize>*>{&include, &exclude, &copyDelete}) {
    each->Run(*this);
    if (each->IsDone()) return;
  }
}

// Free space and layout come from the target, file-system limits from the source. The result is
// written last, so an exception on the way stores no partial answer.
Common::Error LdmResize::Analyze(const std::map<std::string, std::string>& requests,
                                 NamedVars::VarContainer& parameters) {
  if (requests.empty()) return Common::NoError;
  StageImpl* stage = GetStage();
  if (stage == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
  const StageVarsPair pair(HoldStage(*stage), parameters);
  const StageVarsPair sourcePair = MakeSourcePair(pair);
  const WiseObject<PortionImpl> target = ResolveOrThrow(pair);
  const WiseObject<PortionImpl> source = ResolveOrThrow(sourcePair);

  // Only the names of the requests matter here; their values are not read.
  const bool size = requests.count(AnalyzeParameterKeys::AnalysisSize.name) != 0;
  const bool placement = requests.count(AnalyzeParameterKeys::AnalysisPlacement.name) != 0;
  NamedVars::VarContainer answer;
  // The checks for a dynamic volume sit inside this block, so other requests do not demand one of
  // the target.
  if (size || placement) {
    const LdmLocation* location = FindLdmLocation(*target);
    if (location == nullptr) ThrowInternal(COMMON_LINE_TAG);
    DeviceSectorRanges candidates = GroupFreeSpace(*target);
    // Columns and plexes stay on their disks; simple and spanned volumes
    // may take space anywhere in the group.
    if (IsLayoutBound(location->GetVolumeType()))
      candidates = FilterRangesByDevice(candidates, ToDeviceSectorRanges(target->GetExtents()));
    const PS::LdmLocation* scheme = FindPsLdmLocation(target->GetPsPortion());
    if (scheme == nullptr) ThrowInternal(COMMON_LINE_TAG);
    if (scheme->HasLowerLayerLocations()) candidates = UniteWithPortion(candidates, *target);
    if (size) {
      uint64_t smallest = 0;
      uint64_t largest = 0;
      SourceSizes(*source, smallest, largest);
      const AnalyzeParameters::SizeRange range = GetCreatedSizeRange(*target, smallest, largest, parameters);
      // A range holding a single size is a proper answer; only a reversed one is an error.
      if (range.end < range.begin) ThrowInternal(COMMON_LINE_TAG);
      (void)answer.Set(AnalyzeParameterKeys::AnalysisSize, range);
    }
    if (placement) (void)answer.Set(AnalyzeParameterKeys::AnalysisPlacement, candidates);
  }
  // Size and placement are passed on with the other names, together with the bag that already
  // holds their answers.
  std::set<AnalyzeRequest> asked;
  for (const auto& request : requests) asked.insert(AnalyzeRequest(request.first));
  AnalyzeExistingVolume(asked, *source, answer);
  (void)parameters.Set(OperationKeys::AnalyzeResult, answer);
  return Common::NoError;
}

LdmResizeReal::LdmResizeReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                             const NamedVars::VarContainer& resizeParameters)
    : ResizeBaseReal(stage, parameters, WithoutFitting(resizeParameters)) {
  // Called here and not in LdmResize's constructor, because that base is built before
  // ResizeBaseReal has received the bags.
  Init();
}

LdmResizeVirtual::LdmResizeVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                                   const NamedVars::VarContainer& resizeParameters)
    : ResizeBaseVirtual(stage, parameters, WithoutFitting(resizeParameters)) {
  Init();
}

// Init runs during construction, so a portion that is no dynamic volume shows up as an exception
// from here, not as a null result.
std::unique_ptr<ResizeBase> MakeLdmResize(bool virtualStage, StageImpl* stage, const NamedVars::VarContainer& parameters,
                                          const NamedVars::VarContainer& resizeParameters) {
  if (virtualStage) return std::unique_ptr<ResizeBase>(new LdmResizeVirtual(stage, parameters, resizeParameters));
  return std::unique_ptr<ResizeBase>(new LdmResizeReal(stage, parameters, resizeParameters));
}

}  // namespace Operations
}  // namespace Fdisk
