/*
 * Drives the resize of one partition-table entry and answers analysis requests about its possible
 * places and sizes. Init fills the list of cases; Resize runs them in list order, and a case that
 * applies calls back into the shared steps here before it marks itself done. ChangeExtent builds
 * the bag of the change, runs it and points the algorithm at the portion that came back, so later
 * steps read that portion's live location. On a real stage a journal spans the whole run, is lent
 * to ResizeFileSystemAt through journal_ and is committed only after a case is done.
 */
#include "engine/operations/plain_resize.h"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/fs_result_checks.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/change_journal.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/location_info.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kFsRestricted = 0x10303C;
// "Volume cannot be resized due to file system restrictions."
constexpr uint32_t kFsRestrictedMessage = 999;

// The detector keeps a mutable and a const slot, and either one counts as a plain location. A
// portion with no location and one with another kind of location both fall through to the same
// throw. The reference points into the portion's location, so it must not outlive it.
const PlainLocation& PlainLocationOf(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location != nullptr) {
    Detector::ShallowLocation<PlainLocation> detector;
    location->Accept(detector);
    if (detector.found != nullptr) return *detector.found;
    if (detector.constFound != nullptr) return *detector.constFound;
  }
  Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
}

// An empty record list gives a default record, because front() on an empty list is undefined. The
// record is returned by value, so callers may pass a portion that lives only for the one
// expression.
LocationCommonData ExtentOf(const PortionImpl& portion) {
  const std::list<LocationCommonData> records = PlainLocationOf(portion).GetCommonData();
  return records.empty() ? LocationCommonData() : records.front();
}

// Start and size go in as the request and come back as the driver's placement. The driver works on
// its own copy of the bag, so a second call with the same bag starts from the same parameters.
void Fit(PS::PlainDriver& driver, uint32_t id, uint64_t& start, uint64_t& size, const NamedVars::VarContainer& bag) {
  NamedVars::VarContainer copy(bag);
  const Common::Error fitted = driver.FitPortionExtent(id, start, size, copy);
  if (fitted.Code() != 0) Error::Throw(fitted);
}

}  // namespace

// The raw pointer is wrapped at once, so callers hand over a fresh object and forget it. The order
// of appending is the order of trial in Resize.
void PlainResize::AppendCase(Case<PlainResize>* made) { cases_.push_back(WiseObject<Case<PlainResize>>(made)); }

void PlainResize::SetExtents(uint64_t currentStart, uint64_t currentSize, uint64_t newStart, uint64_t newSize,
                             uint32_t schemeType) {
  currentStart_ = currentStart;
  currentSize_ = currentSize;
  newStart_ = newStart;
  newSize_ = newSize;
  schemeType_ = schemeType;
}

void PlainResize::Init() {
  (void)RequirePortion();
  SetExtents(0, 0, 0, 0, 0);
  AppendPlainCases();
}

// A case that does not apply returns without marking itself done, and the loop goes on to the
// next. With the plain list the run ends in a finished case or a throw: the generic case takes
// whatever the first two leave on the same target, and the last two divide the other targets
// between them.
void PlainResize::Resize() {
  CheckRebootRequired();
  // A real resize holds back what it writes over the old layout until it
  // has run whole; any way out before that leaves the old state.
  std::unique_ptr<ChangeJournal> journal;
  if (!IsVirtualStage()) {
    const WiseObject<PortionImpl> portion = RequirePortion();
    // The portion's own computer comes first; a second pair joins it only when the resize goes to
    // another portion and both that portion and its computer are there.
    std::vector<std::pair<ComputerImpl*, const PortionImpl*>> written{{GetComputer().get(), portion.get()}};
    const WiseObject<PortionImpl> target = IsOtherTarget() ? GetTargetPortion() : WiseObject<PortionImpl>();
    const WiseObject<ComputerImpl> targetComputer = target ? GetTargetComputer() : WiseObject<ComputerImpl>();
    if (target && targetComputer) written.emplace_back(targetComputer.get(), target.get());
    journal.reset(new ChangeJournal("resize", written, *portion));
  }
  journal_ = journal.get();
  // Clears journal_ on every way out, a throw included. It is declared after the owning pointer
  // and so destroyed before it, which keeps the member from pointing at a journal that is gone.
  struct Forget {
    ChangeJournal*& journal;
    ~Forget() { journal = nullptr; }
  } forget{journal_};
  for (const WiseObject<Case<PlainResize>>& one : cases_) {
    one->Run(*this);
    if (!one->IsDone()) continue;
    if (journal) {
      // The result is looked up on the portion's own computer first and then on the target
      // computer, since a copy may have been created there. The new extent is handed over before
      // the commit; when a case throws, the commit is not reached.
      const ObjectHandle result = GetResult().first;
      WiseObject<PortionImpl> after = GetComputer()->FindPortion(result).Lock();
      if (!after && IsOtherTarget()) after = GetTargetComputer()->FindPortion(result).Lock();
      if (after) journal->SetNewExtent(*after);
      journal->Commit();
    }
    return;
  }
}

// Reads the live location, not currentStart_, so the answer changes once the entry has been
// changed. The cases therefore save start and length before their first ChangeExtent.
uint64_t PlainResize::GetCurrentStart() const { return ExtentOf(*RequirePortion()).start; }

uint64_t PlainResize::GetCurrentLength() const { return ExtentOf(*RequirePortion()).size; }

bool PlainResize::RequestBeginAligned() const { return GetResizeParameters().GetOr(MbrKeys::BeginAligned, true); }

void PlainResize::LogCase(const char* name) const {
  Log::Dbg::Out() << "resize portion " << std::to_string(GetPortionHandle().GetNumber()) << ": \"" << name << "\"";
}

// The caller's extent is written only at the very end, so a refusal thrown on the way leaves it as
// it was. The extent's own beginAligned replaces any value the bag brings.
void PlainResize::AlignExtent(Extent& extent, const Bag& parameters) {
  Bag p(parameters);
  (void)p.Set(MbrKeys::BeginAligned, extent.beginAligned);
  CopyAdditionalOperationParameters(GetParameters(), p);

  const WiseObject<PortionImpl> portion = RequirePortion();
  const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(portion),
                                                                             &FsSizeCalculator::Destroy);
  const WiseObject<ComputerImpl> computer = GetComputer();
  PS::Driver* driver = computer->GetDirector().LookupDriver(portion->GetPsPortion().GetDriverId());
  PS::DriverDetector<PS::PlainDriver> detector;
  if (driver != nullptr) driver->Accept(detector);
  // Catches both a driver that was not found and one that is not a plain-table driver.
  if (detector.found == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const uint32_t id = portion->GetPsPortion().GetId().GetNumber();

  uint64_t start = extent.start, size = extent.size;
  Fit(*detector.found, id, start, size, p);
  // With a smallest size of 1000 and a request of 1010, an alignment that gives 960 is dropped.
  // The second try starts again from 1010, not from 960, which is why start and size are reloaded
  // from the extent first.
  if (size < sizes->GetMinimalSize()) {
    Bag preserving(p);
    (void)preserving.Set(OperationKeys::PreservePortionSize, true);
    start = extent.start;
    size = extent.size;
    Fit(*detector.found, id, start, size, preserving);
  }
  extent.start = start;
  extent.size = size;
}

// Two portions take part: the target is the place being analysed, the source is the one whose file
// system has to fit there. File-system errors and unmet ranges are returned, while a portion that
// does not resolve is thrown.
Common::Error PlainResize::Analyze(const std::map<std::string, std::string>& requests, Bag& parameters) {
  if (requests.empty()) return Common::Error();
  StageImpl* stage = GetStage();
  if (stage == nullptr) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const StageVarsPair targetPair(HoldStage(*stage), parameters);
  const StageVarsPair sourcePair = MakeSourcePair(targetPair);
  WiseObject<PortionImpl> target, source;
  if (!ResolvePortion(targetPair, target) || !ResolvePortion(sourcePair, source))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));

  const resizer::PartitionInformation info = source->GetFsHolder().GetInfoAt(FS::Levels::kChecked);
  if (info.Error.Code() != 0) {
    // A lifted error replaces the holder's own only when it carries a code; otherwise the original
    // is returned, so the failure is not lost.
    const Common::Error lifted = LiftCommitRequired(info.Error);
    return lifted.Code() != 0 ? lifted : info.Error;
  }

  const auto asked = [&](const std::string& name) { return requests.count(name) != 0; };
  Bag answer;
  if (asked(AnalyzeParameterKeys::AnalysisPlacement.name) || asked(AnalyzeParameterKeys::AnalysisSize.name)) {
    const DeviceSectorRanges placements = GetPlacement(*target, parameters);
    if (asked(AnalyzeParameterKeys::AnalysisPlacement.name))
      (void)answer.Set(AnalyzeParameterKeys::AnalysisPlacement, placements);
    if (asked(AnalyzeParameterKeys::AnalysisSize.name)) {
      const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(source),
                                                                                 &FsSizeCalculator::Destroy);
      const AnalyzeParameters::SizeRange fileSystem(sizes->GetMinimalSize(), sizes->GetMaximalSize(UINT64_MAX));
      const AnalyzeParameters::SizeRange partition =
          GetCreatedSizeRange(*target, fileSystem.begin, fileSystem.end, parameters);
      // Both ends are inclusive, and all four tests are needed to find an overlap. File system
      // 100..500 against partition 600..900 has no end inside the other and is refused; against
      // 50..1000 the partition's ends lie outside, but 100 lies inside the partition, so it
      // passes.
      const auto within = [](uint64_t value, const AnalyzeParameters::SizeRange& range) {
        return range.begin <= value && value <= range.end;
      };
      if (!within(fileSystem.begin, partition) && !within(fileSystem.end, partition) &&
          !within(partition.begin, fileSystem) && !within(partition.end, fileSystem))
        return Common::Error(COMMON_LINE_TAG, kFsRestricted, Common::Msg(kFsRestrictedMessage));
      (void)answer.Set(AnalyzeParameterKeys::AnalysisSize, partition);
    }
  }
  // Only the names of the requests matter here, not their values. The answer goes into the
  // caller's bag last, so an error returned above leaves no result there.
  std::set<AnalyzeRequest> requestSet;
  for (const auto& request : requests) requestSet.insert(AnalyzeRequest(request.first));
  AnalyzeExistingVolume(requestSet, *source, answer);
  (void)parameters.Set(OperationKeys::AnalyzeResult, answer);
  return Common::Error();
}

// This base form does not put the two sector numbers into the bag. The new bag replaces the old
// one whole, so nothing from an earlier change lingers. A missing stage is tolerated here, unlike
// in Analyze.
void PlainResize::SetChangeParameters(uint64_t, uint64_t, bool beginAligned, const Bag& parameters) {
  Bag made(parameters);
  StageImpl* stage = GetStage();
  if (stage != nullptr) (void)made.Set(EngineKeys::StageID, stage->GetId());
  (void)made.Set(ObjectKeys::kComputerID, GetComputer()->GetId());
  (void)made.Set(ObjectKeys::kPortionID, Registry::ToInternalID(GetPortionHandle()));
  (void)made.Set(ObjectKeys::kPortionHandle, GetPortionHandle());
  (void)made.Set(MbrKeys::BeginAligned, beginAligned);
  (void)made.Erase(MbrKeys::PrimaryFlag.name);
  (void)made.Erase(OperationKeys::PreservePortionSize.name);
  NamedVars::CopyVar(made, parameters, MbrKeys::PrimaryFlag);
  NamedVars::CopyVar(made, parameters, OperationKeys::PreservePortionSize);
  CopyAdditionalOperationParameters(GetParameters(), made);
  CopyAdditionalOperationParameters(parameters, made);
  changeParameters_ = made;
}

// The options are filled into a copy, so they are read afresh from the current portion on each
// call, and a value already in the bag wins.
NamedVars::VarContainer PlainResize::GetChangeParameters() {
  Bag copy(changeParameters_);
  if (!copy.Has(FsKeys::FSOptions)) {
    const WiseObject<PortionImpl> portion = RequirePortion();
    (void)copy.Set(FsKeys::FSOptions, ULong32(portion->GetFsHolder().GetInfo().FSOptions));
  }
  return copy;
}

// The bag must be set before Change, which works from it. Recording the result is left to the
// caller, because an intermediate change is not the result of the resize.
AlgorithmResult PlainResize::ChangeExtent(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters) {
  SetChangeParameters(start, size, beginAligned, parameters);
  const AlgorithmResult changed = Change();
  // The table's change may hand the entry a new portion object; the steps
  // after it work on that one.
  if (changed.first.IsValid()) SetPortionParameters(changed.first);
  return changed;
}

void PlainResize::FlushPortionDevices() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const WiseObject<ComputerImpl> computer = GetComputer();
  // Keyed by disk object, so a disk reached both through the portion and through a device is
  // flushed once. Views that cannot be locked are skipped, but a failed flush throws and stops the
  // case before its next table write.
  std::set<SimpleDisk*> flushed;
  const auto flush = [&flushed](const WiseObject<SimpleDisk>& disk) {
    if (!disk || !flushed.insert(disk.get()).second) return;
    const Common::Error done = FlushWrites(*disk);
    if (done.Code() != 0) Error::Throw(done);
  };
  flush(portion->GetSimpleDisk().Lock());
  // The barrier must reach the drive under any view of it: the table that
  // follows is written there.
  for (const ObjectHandle& handle : GetPortionDevices()) {
    const WiseObject<DeviceImpl> device = computer->FindDevice(handle).Lock();
    if (device) flush(device->GetRawSimpleDisk().Lock());
  }
}

// Turns absolute sectors into offsets from the entry's live start. After an entry grew from 2048
// down to 1024, a file system going from 2048 to 1024 is passed as old 1024, new 0. Both places
// must lie at or after the live start, since the subtraction is unsigned. For the journal the
// wrapped difference is cast to signed, so this move is -1024.
void PlainResize::ResizeFileSystemAt(uint64_t oldStart, uint64_t oldSize, uint64_t newStart, uint64_t newSize,
                                     uint64_t& shift) {
  const uint64_t current = GetCurrentStart();
  shift = 0;
  // A volume shifted along its own disk moves its bytes in place: the
  // journal keeps those writes as moves, not as bytes.
  if (journal_ != nullptr && !IsOtherTarget() && newStart != oldStart)
    journal_->MoveBy(static_cast<int64_t>(newStart - oldStart));
  ResizeFileSystem(oldStart - current, oldSize, newStart - current, newSize, &shift, GetResizeParameters());
  if (!IsVirtualStage()) FlushPortionDevices();
}

}  // namespace Operations
}  // namespace Fdisk
