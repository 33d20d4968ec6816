// The file mover of a merge. Sizes are bytes throughout: sectors of the
// portion or of its file system times the portion's sector size.
#include "engine/operations/file_mover.h"

#include <algorithm>
#include <set>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/volume.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/extractor.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/resizer_progress.h"
#include "engine/schemes/plain_default_parameters.h"
#include "filecopy/interactor.h"

namespace Fdisk {
namespace Operations {

namespace MoverKeys {
// The constructor reads both keys from the target's parameters. The query list is required; a
// missing ignore list counts as empty.
const NamedVars::VarKey<Files::CopyQueryList> CopyQueryList("CopyQueryList", 0);
const NamedVars::VarKey<Files::IgnoreList> IgnoreList("IgnoreList", 0);
}  // namespace MoverKeys

namespace {

// Reported by CheckFreeSpace before a merge, and thrown by Move when a pass gets nothing further.
constexpr uint32_t kNeedsFreeSpace = 0x10303A;
constexpr uint32_t kNeedsFreeSpaceMessage = 3187;
constexpr uint32_t kEncryptedFiles = 0x10303D;
constexpr uint32_t kCompressedFiles = 0x10303E;
constexpr uint32_t kCompressedListMessage = 3150;
constexpr uint32_t kEncryptedListMessage = 3151;
constexpr char16_t kEncryptedFilesText[] = u"Cannot move encrypted files.";
constexpr char16_t kCompressedFilesText[] = u"Cannot move compressed files.";
constexpr uint32_t kRestartRequired = 0x100C0E;
constexpr uint32_t kRestartRequiredMessage = 2429;
constexpr uint32_t kNotSupported = 0x100C07;
// The counter mounts in this mode, the interactor with the drivers.
constexpr uint32_t kCountMountMode = 2;
constexpr uint32_t kMoveMountMode = Mount::Modes::kDrivers;
constexpr PortionAccessType::ID kWriteAccess = PortionAccessType::kWrite;

Common::Error NeedsFreeSpace(uint64_t lineTag) {
  return Common::Error(lineTag, kNeedsFreeSpace, Common::Msg(kNeedsFreeSpaceMessage));
}

// Subtraction that stops at 0: Below(3, 5) is 0, where plain unsigned arithmetic would wrap to a
// huge number.
uint64_t Below(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Mover::FileFiltersStorage::FileFiltersStorage()
    : encrypted(new FileCollectingFilter(WiseObject<FileFilter>(new EncryptedFileFilter()))),
      compressed(new FileCollectingFilter(WiseObject<FileFilter>(new CompressedFileFilter()))),
      ignored(new GlobalIgnoreFileFilter()) {}

// Takes the factory out of the caller's pointer, which is empty afterwards even if a later check
// throws. Index 0 is the source and index 1 the target throughout the class.
Mover::Mover(OperationData& data, std::unique_ptr<AbstractFactory>& factory, Files::Callback* callback,
             volatile bool* cancel)
    : factory_(std::move(factory)), callback_(callback), cancel_(cancel), filters_(new FileFiltersStorage()) {
  if (!factory_) ThrowInternal(COMMON_LINE_TAG);
  const NamedVars::VarContainer* first = data.GetVars(0);
  const NamedVars::VarContainer* second = data.GetVars(1);
  if (first == nullptr || second == nullptr) ThrowInternal(COMMON_LINE_TAG);
  source_ = factory_->MakeBase(*first);
  // Works on a copy, so the computer handle set for the target does not alter the caller's
  // operation data.
  NamedVars::VarContainer targetBag(*second);
  (void)targetBag.Set(ObjectKeys::kComputerHandle, data.GetComputerHandle(1));
  target_ = factory_->MakeBase(targetBag);

  const NamedVars::VarContainer& parameters = GetTarget().GetParameters();
  job_.queries = parameters.GetRequired(MoverKeys::CopyQueryList, COMMON_LINE_TAG);
  Files::SetJobExcluded(job_, parameters.GetOr(MoverKeys::IgnoreList, Files::IgnoreList()));
  // The compound shares the filter objects with filters_, so the files caught while the job is
  // walked can be read back in CheckFilteredFiles.
  WiseObject<CompoundFileFilter> compound(new CompoundFileFilter());
  compound->Add(WiseObject<FileFilter>(filters_->encrypted));
  compound->Add(WiseObject<FileFilter>(filters_->compressed));
  compound->Add(WiseObject<FileFilter>(filters_->ignored));
  Files::SetJobFilter(job_, WiseObject<FileFilter>(compound));
}

Mover::~Mover() = default;

Base& Mover::GetSource() const {
  if (!source_) ThrowInternal(COMMON_LINE_TAG);
  return *source_;
}

Base& Mover::GetTarget() const {
  if (!target_) ThrowInternal(COMMON_LINE_TAG);
  return *target_;
}

uint32_t Mover::OtherIndex(uint32_t index) {
  if (index == 0) return 1;
  if (index == 1) return 0;
  ThrowInternal(COMMON_LINE_TAG);
}

WiseObject<PortionImpl> Mover::PortionOf(uint32_t index) const { return GetAlgorithm(index).RequirePortion(); }

uint32_t Mover::GetSectorSize(uint32_t index) const {
  const WiseObject<SimpleDisk> disk = PortionOf(index)->GetSimpleDisk().Lock();
  if (!disk) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return disk->GetSectorSize();
}

uint64_t Mover::GetTotalBytes(uint32_t index) const {
  return GetPortionSize(WeakObject<PortionImpl>(PortionOf(index))) * GetSectorSize(index);
}

// The calculator is released by hand on both paths, so anything that throws between Create and
// Destroy has to stay inside the try. BlockSize counts sectors here: 1000 free blocks of 8 sectors
// are 8000 sectors, or 4096000 bytes at 512 bytes a sector.
Mover::SizeFigures Mover::GetFigures(uint32_t index) const {
  FsSizeCalculator* calculator = FsSizeCalculator::Create(PortionOf(index));
  SizeFigures figures;
  try {
    // The information is a reference obtained from the calculator, so it is read before Destroy.
    const resizer::PartitionInformation& info = calculator->GetInformation();
    figures.freeSectors = info.FreeBlockCount * info.BlockSize;
    figures.minSectors = calculator->GetMinimalSize();
    figures.maxSectors = calculator->GetMaximalSize(~uint64_t(0));
  } catch (...) {
    FsSizeCalculator::Destroy(calculator);
    throw;
  }
  FsSizeCalculator::Destroy(calculator);
  return figures;
}

// This and the two getters below run a new calculation on every call, so a figure obtained before
// a resize or a batch has to be fetched again.
uint64_t Mover::GetFreeBytes(uint32_t index) const { return GetFigures(index).freeSectors * GetSectorSize(index); }
uint64_t Mover::GetMinBytes(uint32_t index) const { return GetFigures(index).minSectors * GetSectorSize(index); }
uint64_t Mover::GetMaxBytes(uint32_t index) const { return GetFigures(index).maxSectors * GetSectorSize(index); }

uint64_t Mover::GetUsedBytes(uint32_t index) const { return Below(GetTotalBytes(index), GetFreeBytes(index)); }

// Tests whether the merge can work before anything is changed, and returns the error instead of
// throwing it. With a source of 100 with 40 free, a target of 50 with 10 free and unlike file
// systems, 1.05 * 60 = 63 is needed. If the target may grow to 150, there is 100 + 10 and it
// passes; if its limit is 80, there is 30 + 10 and it fails.
Common::Error Mover::CheckFreeSpace() const {
  const uint64_t t0 = GetTotalBytes(0), t1 = GetTotalBytes(1);
  const uint64_t f0 = GetFreeBytes(0), f1 = GetFreeBytes(1);
  const uint64_t x1 = GetMaxBytes(1);
  // The target can grow neither past its file system's maximum nor past the two portions together.
  const uint64_t cap = std::min(x1, t0 + t1);
  // A wrapped difference would let any source pass: below 0 counts as 0.
  const uint64_t used = Below(t0, f0);
  const uint64_t growth = Below(cap, t1);
  const WiseObject<FileSystemImpl> first = PortionOf(0)->GetFileSystem();
  const WiseObject<FileSystemImpl> second = PortionOf(1)->GetFileSystem();
  const resizer::PartitionInformation a = PortionOf(0)->GetFsHolder().GetInfo();
  const resizer::PartitionInformation b = PortionOf(1)->GetFsHolder().GetInfo();
  // File systems of the same type and block size get by with a 1 percent reserve; otherwise, or
  // when either is absent, 5 percent is asked for.
  const bool alike = first && second && a.FSType == b.FSType && a.BlockSize == b.BlockSize;
  const double margin = alike ? 1.01 : 1.05;
  const double room = alike ? 0.01 : 0.05;
  if (margin * static_cast<double>(used) > static_cast<double>(growth) + static_cast<double>(f1))
    return NeedsFreeSpace(COMMON_LINE_TAG);
  // The second test asks for working space to begin with: for 60 used and unlike file systems, the
  // two portions need at least 3 free between them.
  if (room * static_cast<double>(used) > static_cast<double>(f0) + static_cast<double>(f1))
    return NeedsFreeSpace(COMMON_LINE_TAG);
  return Common::NoError;
}

bool Mover::IsSystemRestoreEnabled(uint32_t index) const {
  const WiseObject<Volume> volume = PortionOf(index)->GetVolume().Lock();
  if (!volume) return false;
  CheckSystemRestore request;
  const Common::Error answer = volume->IOCTL(request);
  // A volume that does not support the request counts as having restore turned off, as does a
  // portion without a volume; other failures are thrown.
  if (answer.Failed() && answer.Code() != kNotSupported) Error::Throw(answer);
  return answer.Failed() ? false : request.IsEnabled();
}

void Mover::SetSystemRestore(uint32_t index, bool enable) const {
  const WiseObject<Volume> volume = PortionOf(index)->GetVolume().Lock();
  if (!volume) return;
  EnableSystemRestore request(enable);
  // Unlike the query above, a failed switch is only logged, so it does not stop the merge.
  const Common::Error answer = volume->IOCTL(request);
  if (!answer.Failed()) return;
  Log::Dbg::Out out;
  out << "can not system restore enabled for volume "
      << std::to_string(GetAlgorithm(index).GetPortionHandle().GetNumber()) << " error: " << answer;
}

// Measures what the job still has to carry from the source, through the job's own filter and
// exclusions. The link registry starts empty each time, so nothing carries over from an earlier
// count. Entries are kept beside bytes because empty files add no bytes.
void Mover::Count() {
  Files::HardLinkRegistry links;
  const Files::TreeSize left = Files::MeasureQueries(PortionOf(0), job_.queries, job_.filter, links, cancel_,
                                                     job_.excluded, kCountMountMode);
  remainingBytes_ = left.bytes;
  remainingFiles_ = left.entries;
}

void Mover::Analyze() {
  // The count has to come first: its walk runs the filters, and the check then reads what they
  // collected.
  Count();
  CheckFilteredFiles();
}

void Mover::CheckFilteredFiles() const {
  Common::Error pending;
  const auto report = [&](const FileCollectingFilter& collector, uint32_t message, uint32_t code,
                          const char16_t* text, uint64_t lineTag) {
    const std::set<std::u16string> files = collector.GetFiles();
    if (files.empty()) return;
    std::u16string entry = Common::Msg(message);
    for (const std::u16string& path : files) entry += u'\n' + path;
    Common::Trace(4, Log::kEngineComponent, 0, entry.c_str());
    // A later report replaces an earlier one, so with both kinds of file present the compressed
    // error is thrown, though both lists have been traced by then.
    pending = Common::Error(lineTag, code, text);
  };
  report(*filters_->encrypted, kEncryptedListMessage, kEncryptedFiles, kEncryptedFilesText, COMMON_LINE_TAG);
  report(*filters_->compressed, kCompressedListMessage, kCompressedFiles, kCompressedFilesText, COMMON_LINE_TAG);
  if (pending.Failed()) throw pending;
}

void Mover::MoveFiles(Fdisk::ProgressObserver* observer) {
  std::unique_ptr<Files::Interactor> interactor =
      factory_->MakeInteractor(GetSource().GetParameters(), GetTarget().GetParameters(), callback_, cancel_);
  if (!interactor) ThrowInternal(COMMON_LINE_TAG);
  // A file the target has no room for yet ends the batch; the job keeps it
  // and what follows for the next pass.
  interactor->Move(job_, observer, remainingBytes_);
  // The interactor is destroyed before the file systems are reset and the source is walked again,
  // so it is not alive across either step.
  interactor.reset();
  // The batch changed both file systems behind their holders: the next
  // figures are read from the devices again.
  if (!GetSource().IsVirtualStage()) {
    PortionOf(0)->ResetFileSystem();
    PortionOf(1)->ResetFileSystem();
  }
  // Refreshes the remaining figures, from which Move tells whether the batch got anywhere.
  Count();
}

// Resizes one portion, carries any changed handles into both parameter sets and applies the change
// to the disks. An equal size returns at once and skips all of that.
void Mover::ResizePortion(uint32_t index, uint64_t bytes, Fdisk::ProgressObserver* observer, uint32_t mode) {
  if (GetTotalBytes(index) == bytes) return;
  const uint64_t sectorSize = GetSectorSize(index);
  // Rounds up, so the portion never ends smaller than asked: 1000 bytes at 512 a sector become 2
  // sectors.
  const uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
  Base& algorithm = GetAlgorithm(index);
  // The start and size set below go into a copy, so the algorithm's own parameters keep their
  // values for later passes.
  NamedVars::VarContainer bag(algorithm.GetParameters());
  if (mode == 1) (void)bag.Set(PS::DefaultKeys::kBeginAligned, false);

  // A portion behind the other keeps its far end and moves the edge that
  // faces the other.
  const std::set<Platform::DiskRange> mine = PortionOf(index)->GetExtents();
  // A rear portion of 1000 sectors starting at 5000 gets start 5200 when cut to 800 and 4800 when
  // grown to 1200, and ends at 6000 either way. If either portion has several extents, the start
  // is left alone.
  const std::set<Platform::DiskRange> other = PortionOf(OtherIndex(index))->GetExtents();
  if (mine.size() == 1 && other.size() == 1 && mine.begin()->GetBegin() > other.begin()->GetBegin())
    (void)bag.Set(ParameterKeys::Start, mine.begin()->GetBegin() + mine.begin()->GetSize() - sectors);
  WriteSizeParameter(*algorithm.GetStage(), bag, sectors);

  const ObjectHandle old = algorithm.GetPortionHandle();
  EmptyProgressObserver silent;
  ProgressObserverAdapter adapter(observer != nullptr ? observer : &silent);
  SetResizerProgress progress(&adapter);
  std::unique_ptr<ResizeBase> resize = factory_->MakeResizeBase(bag, bag);
  if (!resize) ThrowInternal(COMMON_LINE_TAG);
  resize->Resize();
  HandleMap replaced = resize->GetReplacedObjects();
  const ObjectHandle now = resize->GetResult().first;
  // Covers a resize that returns a new portion handle without listing it as a replacement; without
  // this entry the parameters would go on naming the old one.
  if (now.IsValid() && !(now == old) && replaced.count(old) == 0) replaced[old] = now;
  // Has to precede CheckDevices, which asks both algorithms for their portion handles.
  ApplyReplacements(replaced);
  CheckDevices();
}

void Mover::ApplyReplacements(const HandleMap& map) {
  MergeHandleMaps(replacements_, map);
  // A chain old -> middle -> new ends as old -> new.
  for (auto& entry : replacements_) {
    // Stops a chain that runs in a circle: with 1 -> 2 and 2 -> 1 the walk ends once 2 comes round
    // again. In the plain case, 10 -> 11 joined by 11 -> 12 turns the first entry into 10 -> 12.
    std::set<uint32_t> seen;
    for (auto next = replacements_.find(entry.second);
         next != replacements_.end() && seen.insert(next->first.GetNumber()).second;
         next = replacements_.find(entry.second))
      entry.second = next->second;
  }
  RefreshParameters(replacements_);
}

// Both sides are remapped whichever portion was resized.
void Mover::RefreshParameters(const HandleMap& map) {
  RemapHandles(GetSource().GetParameters(), map);
  RemapHandles(GetTarget().GetParameters(), map);
}

// Runs the apply step for the disks of both portions after a resize. A failure is thrown as a
// restart request with the original error attached as its reason, which ends the merge at that
// point.
void Mover::CheckDevices() {
  for (uint32_t index = 0; index < 2; index = NextIndex(index)) {
    Base& algorithm = GetAlgorithm(index);
    const WiseObject<ComputerImpl> computer = algorithm.GetComputer();
    const Common::Error applied = ApplyDeviceChanges(*computer, algorithm.GetPortionHandle());
    if (applied.Failed()) {
      Common::Error restart(COMMON_LINE_TAG, kRestartRequired, Common::Msg(kRestartRequiredMessage));
      restart.SetReason(applied);
      throw restart;
    }
  }
}

void Mover::Redistribute(uint64_t sourceBytes, Fdisk::ProgressObserver* observer, uint32_t mode) {
  const uint64_t t0 = GetTotalBytes(0), t1 = GetTotalBytes(1);
  if (sourceBytes == t0) return;
  // The sum of the two sizes stays the same: with 100 and 50, a source of 60 gives a target of 90.
  const uint64_t targetBytes = t1 + t0 - sourceBytes;
  EmptyProgressObserver silent;
  if (observer == nullptr) observer = &silent;
  // The shrinking side goes first, because the other can grow only into space already given up.
  // For 100 and 50 going to 60 and 90 the source is resized first; for 120 and 30 it is the
  // target.
  const bool sourceShrinks = sourceBytes <= t0;
  const uint32_t first = sourceShrinks ? 0 : 1;
  {
    ProgressObserverBoundedWrapper part(observer, 100, {0, 50, 0});
    ResizePortion(first, first == 0 ? sourceBytes : targetBytes, &part, mode);
  }
  observer->OnProgress(50, 100);
  {
    ProgressObserverBoundedWrapper part(observer, 100, {50, 100, 0});
    const uint32_t second = OtherIndex(first);
    ResizePortion(second, second == 0 ? sourceBytes : targetBytes, &part, mode);
  }
  observer->OnProgress(100, 100);
}

// Repeats passes that shrink the source to its least size, give the space to the target and move
// as many files as now fit. Each batch frees source space for the next pass to hand over.
void Mover::Move(Fdisk::ProgressObserver* observer) {
  EmptyProgressObserver silent;
  Fdisk::ProgressObserver* outer = observer != nullptr ? observer : &silent;
  // Throws on encrypted or compressed files before either portion is touched, and sets the byte
  // count that total takes next.
  Analyze();
  const uint64_t total = remainingBytes_;
  uint64_t moved = 0;
  // A query stays in the job until its walk is done, and the source goes
  // once this returns: only the job, never the count, ends the passes.
  while (!job_.queries.empty()) {
    const uint64_t t0 = GetTotalBytes(0);
    const uint64_t f0 = GetFreeBytes(0);
    const int64_t least = static_cast<int64_t>(GetMinBytes(0));
    const int64_t data = static_cast<int64_t>(t0 - f0);
    // The source can go below neither its file system's minimum nor its used bytes: with 100 in
    // total and 40 free, a minimum of 70 gives 70 and a minimum of 50 gives 60.
    const uint64_t shrunk = static_cast<uint64_t>(std::max(least, data));
    // An estimate for the progress range only; the interactor itself decides how much the batch
    // carries.
    const uint64_t chunk = std::min(f0 + GetFreeBytes(1), remainingBytes_);
    // Keeps the progress range from being empty when the job holds nothing but empty files.
    const uint64_t scale = std::max<uint64_t>(total, 1);
    ProgressObserverBoundedWrapper pass(outer, scale, {std::min(moved, scale), std::min(moved + chunk, scale), 0});
    // Nothing of size left to carry needs no room made for it.
    if (remainingBytes_ != 0) {
      ProgressObserverBoundedWrapper resizes(&pass, 100, {0, 60, 0});
      Redistribute(shrunk, &resizes, 1);
    }
    // Taken after the resizes, which may replace the portions, so the locks fall on the current
    // ones. They are released at the end of the pass, before the next one resizes again.
    PortionImpl::ScopedLockGuard sourceLock(PortionOf(0), kWriteAccess);
    PortionImpl::ScopedLockGuard targetLock(PortionOf(1), kWriteAccess);
    ProgressObserverBoundedWrapper batch(&pass, 100, {60, 100, 0});
    const uint64_t bytesBefore = remainingBytes_, filesBefore = remainingFiles_;
    const size_t queriesBefore = job_.queries.size();
    MoveFiles(&batch);
    // A recount can come out higher than before; the difference then counts as 0 and progress does
    // not run backwards.
    moved += Below(bytesBefore, remainingBytes_);
    // Gives up only if queries, bytes and entries all stayed the same, since another pass would
    // then repeat without end. A batch of empty files leaves the bytes unchanged but lowers the
    // entry count, so it still counts as progress.
    if (!job_.queries.empty() && job_.queries.size() == queriesBefore && remainingBytes_ == bytesBefore &&
        remainingFiles_ == filesBefore)
      Error::Throw(COMMON_LINE_TAG, kNeedsFreeSpace, Common::Msg(kNeedsFreeSpaceMessage));
  }
}

}  // namespace Operations
}  // namespace Fdisk
