// The restore of one archived partition onto a partition or free space of
// the target computer. Everything that can refuse the restore is tried
// first on a private copy of the driver that owns the target (a deletion
// and a creation there change neither the model nor the disks), so a
// refusal leaves the target as it was; the archived file system is written
// at its own size and never into a partition smaller than it.
#include "engine/operations/archive/restore_portion.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/virtual_policy.h"
#include "engine/model/backup_image_reader.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion_group.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/platform/simple_disk.h"
#include "engine/operations/archive/restore_codes.h"
#include "engine/operations/change_journal.h"
#include "engine/operations/copy_portions.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/extractor.h"
#include "engine/operations/format_ext_start.h"
#include "engine/operations/observer.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/disk_layout_in_model.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/operations/shared_operation_helpers.h"
#include "engine/operations/type_for_file_system.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_location.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace Operations {

namespace {

// The progress of a restore of several partitions: 0/100 once before the
// first change, each partition's copy on its own share of a scale with one
// share more than there are partitions, and 100/100 only once the whole
// restore, grows included, is done. A failure reports no completion.
class SeveralRestoredProgress {
 public:
  SeveralRestoredProgress(Observer* observer, size_t partitions)
      : observer_(observer), shares_(observer, partitions + 1, {0, 1, 0}) {}
  void Started() {
    if (observer_ != nullptr) observer_->OnProgress(0, 100);
  }
  Fdisk::ProgressObserver* Share(size_t index) {
    shares_.SetBounds({index, index + 1, 0});
    return &shares_;
  }
  void Done() {
    if (observer_ != nullptr) observer_->OnProgress(100, 100);
  }

 private:
  Observer* observer_;  // may be null
  ProgressObserverBoundedWrapper shares_;
};

[[noreturn]] void ThrowRestoreFailed(uint64_t tag, const Common::Error& inner) {
  Common::Error wrapped(tag, RestoreCodes::kFailed, RestoreCodes::kFailedText);
  wrapped.SetReason(inner);
  Log::Out(4, Log::kEngineComponent) << wrapped;
  throw wrapped;
}

[[noreturn]] void ThrowTooSmall(uint64_t tag) {
  ThrowRestoreFailed(tag, Common::Error(tag, RestoreCodes::kNotEnoughSpace, RestoreCodes::kNotEnoughSpaceText));
}

[[noreturn]] void ThrowPartitionGone(uint64_t tag) {
  ThrowRestoreFailed(tag, Common::Error(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound)));
}

WiseObject<PortionImpl> FoundOrGone(const WeakObject<PortionImpl>& portion, uint64_t tag) {
  const WiseObject<PortionImpl> strong = portion.Lock();
  if (!strong) ThrowPartitionGone(tag);
  return strong;
}

// The table identity of the portion's location into `into`, each key only
// where `into` has none yet (the client's values win).
void CopyIdentity(const PortionImpl& portion, NamedVars::VarContainer& into) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return;
  if (const auto* mbr = dynamic_cast<const MbrLocation*>(location)) {
    if (!into.Has(PS::DefaultKeys::kType)) (void)into.Set(PS::DefaultKeys::kType, ULong32(mbr->GetTypeId()));
    if (!into.Has(PS::DefaultKeys::kPrimaryFlag)) (void)into.Set(PS::DefaultKeys::kPrimaryFlag, mbr->GetKind() == 0);
  } else if (const auto* gpt = dynamic_cast<const GptLocation*>(location)) {
    if (!into.Has(PS::DefaultKeys::kPartitionType))
      (void)into.Set(PS::DefaultKeys::kPartitionType, gpt->GetTypeGuid());
    if (!into.Has(PS::DefaultKeys::kPartitionId)) (void)into.Set(PS::DefaultKeys::kPartitionId, gpt->GetPartitionGuid());
    if (!into.Has(PS::DefaultKeys::kFriendlyName)) (void)into.Set(PS::DefaultKeys::kFriendlyName, gpt->GetName());
  }
}

// The kind of the archived file system: the model's reading, else the
// archive's record of it.
uint32_t ArchivedKind(ComputerArchiveImpl& source, PortionImpl& portion, uint32_t record) {
  const WiseObject<FileSystemImpl> read = portion.GetFsHolder().GetFileSystem();
  if (read && read->GetType() != FsTypes::kNone) return read->GetType();
  BackupImageReader::VolumeImage image;
  if (source.GetReader() != nullptr && source.GetReader()->GetVolumeImage(record, image)) return image.fileSystem;
  return FsTypes::kNone;
}

NamedVars::VarContainer OnDriverCopy(const NamedVars::VarContainer& parameters, const PortionImpl& portion) {
  NamedVars::VarContainer copy(parameters);
  (void)copy.Set(OperationVars::PortionID, portion.GetPsPortion().GetId());
  return copy;
}

// The region a creation in the free portion `space` would give, tried on
// `driver` (a copy): its refusal is thrown wrapped.
Platform::DiskRange TryCreate(const PortionImpl& portion, PS::Driver& driver, const PS::Portion& space,
                              const NamedVars::VarContainer& request) {
  NamedVars::VarContainer trial(request);
  (void)trial.Set(OperationVars::PortionID, space.GetId());
  const PS::PortionResult made = portion.GetComputer()->GetDirector().PreviewCreatePortion(trial, &driver);
  if (made.error.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, made.error);
  return GetSingleExtent(made.portion);
}

// The plan of the archived file system grown to `sectors`; its own size
// where the resizer cannot grow it.
resizer::PartitionInformation RestoredGrownPlan(const resizer::PartitionInformation& archived, uint64_t sectors) {
  resizer::PartitionInformation grown = archived;
  grown.Size = sectors;
  resizer::OperationParameters parameters(archived.FSType);
  if (resizer::CalculateResize(grown, archived, parameters).Failed()) return archived;
  grown.Start = 0;
  return grown;
}

// The restored file system of `target`, written at `copySectors`, grown
// in place by the resizer to fill its partition, then flushed to every
// view of the disk. What the partition holds is left as written where it
// is not the archived kind (`fsType`).
void RestoredGrowInPlace(ComputerImpl& computer, const WiseObject<PortionImpl>& target, uint64_t copySectors,
                         uint32_t fsType) {
  const uint64_t sectors = GetSingleExtent(*target).GetSize();
  // The grow rewrites the restored file system's own structures in place:
  // held back until it has run whole, as any resize, so a cut leaves the
  // restored size or a record that finishes the grown one.
  ChangeJournal journal("resize", {{&computer, target.get()}}, *target);
  {
    PortionImpl::ScopedLockGuard hold(target, PortionAccessType::kWrite);
    FS::Holder& holder = target->GetFsHolder();
    holder.Reset();
    resizer::PartitionInformation source = holder.GetInfo();
    if (source.FSType != fsType) return;
    FS::ThrowResultError(source);
    source.Drive = nullptr;
    source.Start = 0;
    source.Size = copySectors;
    NamedVars::VarContainer resize;
    (void)resize.Set(FsKeys::NewStart, uint64_t{0});
    (void)resize.Set(FsKeys::NewSize, sectors);
    SetFormatExtPartitionStart(resize, target->GetPsPortion().GetLocation());
    holder.Resize(resize, source);
  }
  journal.SetNewExtent(*target);
  journal.Commit();
  std::set<SimpleDisk*> flushed;
  const auto flush = [&flushed](const WiseObject<SimpleDisk>& disk) {
    if (!disk || !flushed.insert(disk.get()).second) return;
    const Common::Error done = FlushWrites(*disk);
    if (done.Failed()) Error::Throw(done);
  };
  flush(target->GetSimpleDisk().Lock());
  for (const Platform::DiskRange& extent : target->GetExtents()) {
    const WiseObject<DeviceImpl> device = computer.FindDeviceById(InternalID(extent.GetDisk())).Lock();
    if (device) flush(device->GetRawSimpleDisk().Lock());
  }
  target->GetFsHolder().Reset();
}

// The target computer's model read from its disks again after a failed
// layout step, dropping what the drivers held pending; a failure of the
// re-read is logged, the step's own refusal being what the caller hears.
void ReadTargetAgain(ComputerImpl& target) {
  try {
    target.Refresh(nullptr);
  } catch (const Common::Error& error) {
    Log::Out(4, Log::kEngineComponent) << error;
  }
}

// The layout made in the model stored in one step under the lock of
// `disk`, then told to the device (real stage).
void StoreLaidOut(const PortionRestoreRun& run, const WiseObject<DeviceImpl>& disk) {
  {
    std::unique_ptr<DiskLocker::Holder> locked;
    if (run.real) locked.reset(new DiskLocker::Holder(DiskLocker::Create(run.target, WeakObject<DeviceImpl>(disk))));
    const Common::Error stored = run.target.StoreChanges();
    if (stored.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, stored);
  }
  if (run.real) {
    const Common::Error told = ApplyDeviceHandleChanges(run.target, {disk->GetHandle()});
    if (told.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, told);
  }
}

// The partition's restore starts: its event, and 0/100 where it reports
// on its own scale.
void TellStarted(const PortionRestoreRun& run) {
  if (run.observer == nullptr) return;
  const NamedVars::VarContainer data;
  NamedVars::VarContainer reply;
  run.observer->OnEvent(RestoreCodes::kStartsEvent, data, reply);
  if (run.stepProgress == nullptr) run.observer->OnProgress(0, 100);
}

// The archived file system of `record` written into the laid-out `target`
// (real stage: through the reader; virtual: as the model's plan), then
// grown unless the caller grows it later.
void WriteArchived(const PortionRestoreRun& run, const WiseObject<PortionImpl>& source,
                   WiseObject<PortionImpl> target, uint32_t record, uint64_t copySectors);

}  // namespace

bool WantsGrowth(const PortionRestoreRun& run, PortionImpl& source, PortionImpl& target) {
  if (run.parameters.GetOr(OperationKeys::NoStretch, false) || target.IsFree()) return false;
  if (GetSingleExtent(target).GetSize() <= GetSingleExtent(source).GetSize()) return false;
  const WiseObject<FileSystemImpl> fileSystem = source.GetFsHolder().GetFileSystem();
  try {
    return fileSystem && fileSystem->GetType() != FsTypes::kNone && fileSystem->IsResizable();
  } catch (const Common::Error&) {
    return false;
  }
}

void GrowRestored(const PortionRestoreRun& run, const ObjectHandle& from, const ObjectHandle& onto) {
  const WiseObject<PortionImpl> source = FoundOrGone(run.source.FindPortion(from), COMMON_LINE_TAG);
  const WiseObject<PortionImpl> target = FoundOrGone(run.target.FindPortion(onto), COMMON_LINE_TAG);
  if (!WantsGrowth(run, *source, *target)) return;
  uint32_t record = 0;
  uint64_t copySectors = 0;
  if (!run.source.FindVolumeRecord(*source, record, copySectors))
    Error::Throw(COMMON_LINE_TAG, Codes::kVariableNotFound, Common::Msg(Messages::kVariableNotFound));
  const uint64_t sectors = GetSingleExtent(*target).GetSize();
  resizer::PartitionInformation archived = source->GetFsHolder().GetInfo();
  if (!run.real) {
    archived.Start = 0;
    archived.Size = copySectors;
    target->SetFsHolder(
        FS::CreatePreCheckedHolder(RestoredGrownPlan(archived, sectors), FS::SectorRange{0, sectors, 0}));
    return;
  }
  try {
    RestoredGrowInPlace(run.target, target, copySectors, archived.FSType);
  } catch (const Common::Error& error) {
    ThrowRestoreFailed(COMMON_LINE_TAG, error);
  }
}

ObjectHandle RestorePortion(const PortionRestoreRun& run, const ObjectHandle& from, const ObjectHandle& onto,
                            ObjectHandle* freeAfter) {
  // A layout made alone tells nothing: its data step starts the partition.
  if (!run.layoutOnly) TellStarted(run);
  const WiseObject<PortionImpl> source = FoundOrGone(run.source.FindPortion(from), COMMON_LINE_TAG);
  WiseObject<PortionImpl> target = FoundOrGone(run.target.FindPortion(onto), COMMON_LINE_TAG);
  if (source->IsFree()) ThrowPartitionGone(COMMON_LINE_TAG);
  uint32_t record = 0;
  uint64_t copySectors = 0;
  if (!run.source.FindVolumeRecord(*source, record, copySectors))
    Error::Throw(COMMON_LINE_TAG, Codes::kVariableNotFound, Common::Msg(Messages::kVariableNotFound));
  if (run.real && run.source.GetReader() == nullptr) ThrowInternal(COMMON_LINE_TAG);

  std::unique_ptr<DiskLocker::Holder> disks;
  if (run.real) disks.reset(new DiskLocker::Holder(DiskLocker::Create(run.target, WeakObject<PortionImpl>(target))));

  const uint32_t targetKind = SchemeKindOf(*target);
  const bool sameKind = SchemeKindOf(*source) == targetKind;
  // A file system the engine cannot resize keeps its own size.
  bool resizable = false;
  try {
    resizable = Algorithms::IsScalable(source);
  } catch (const Common::Error&) {
    // A file system the engine does not read is copied as it is.
  }
  const bool located = target->HasLocation();
  const Platform::DiskRange extent = GetSingleExtent(*target);

  uint64_t start = extent.GetBegin(), size = extent.GetSize();
  const bool startGiven = run.parameters.Has(PS::DefaultKeys::kStart);
  const bool sizeGiven = run.parameters.Has(PS::DefaultKeys::kSize);
  if (startGiven) start = run.parameters.Get(PS::DefaultKeys::kStart);
  if (sizeGiven) size = run.parameters.Get(PS::DefaultKeys::kSize);
  if (startGiven && !sizeGiven) size = extent.GetEnd() > start ? extent.GetEnd() - start : 0;
  if (!sizeGiven && (!resizable || run.parameters.GetOr(OperationKeys::NoStretch, false))) size = copySectors;
  if (!located) {
    start = extent.GetBegin();
    size = extent.GetSize();
  }
  // The reader writes the archived file system whole: a smaller region
  // would cut it short.
  if (size < copySectors) ThrowTooSmall(COMMON_LINE_TAG);

  // The request is made afresh: the operation's own bag names the
  // target by the id it was prepared with, which a deletion ends.
  NamedVars::VarContainer work;
  if (run.parameters.Has(PS::DefaultKeys::kType)) NamedVars::CopyVar(work, run.parameters, PS::DefaultKeys::kType);
  if (run.parameters.Has(PS::DefaultKeys::kPrimaryFlag))
    NamedVars::CopyVar(work, run.parameters, PS::DefaultKeys::kPrimaryFlag);
  if (run.parameters.Has(PS::DefaultKeys::kPartitionType))
    NamedVars::CopyVar(work, run.parameters, PS::DefaultKeys::kPartitionType);
  if (run.parameters.Has(PS::DefaultKeys::kPartitionId))
    NamedVars::CopyVar(work, run.parameters, PS::DefaultKeys::kPartitionId);
  if (run.parameters.Has(PS::DefaultKeys::kFriendlyName))
    NamedVars::CopyVar(work, run.parameters, PS::DefaultKeys::kFriendlyName);
  const bool replace = !target->IsFree() && (start != extent.GetBegin() || size != extent.GetSize());
  // A replaced partition of another kind hands its own identity on.
  if (replace && !sameKind) CopyIdentity(*target, work);
  if (sameKind) CopyIdentity(*source, work);
  if (!sameKind && target->IsFree())
    FitTypeToFileSystem(targetKind, ArchivedKind(run.source, *source, record), copySectors, work);

  // A region the client placed is taken exactly or refused; one taken from
  // the target is aligned as a new partition is.
  const bool placed = located && (startGiven || sizeGiven);
  if (placed) {
    (void)work.Set(PS::DefaultKeys::kBeginAligned, false);
    (void)work.Set(PS::DefaultKeys::kAlign, false);
  }
  (void)work.Set(EngineKeys::ComputerHandle, run.target.GetHandle());
  (void)work.Set(PS::DefaultKeys::kStart, start);
  (void)work.Set(PS::DefaultKeys::kSize, size);
  // The data goes in unchanged: nothing is formatted.
  (void)work.Set(FsKeys::FSType, fs_type(0));
  // The creation aligns as the target computer's systems want.
  const WiseObject<ComputerImpl> targetComputer = run.target.WiseFromThis();
  StoreSystemAlignment(work, targetComputer);
  StoreOnlineAlignment(work, targetComputer);

  // Before the first change: the region the layout would give, on a copy
  // of the owning driver.
  if (located && (target->IsFree() || replace)) {
    const WiseObject<PS::Driver> copy = CloneOwningDriver(*target);
    PS::Portion space = GetDriverPortion(*copy, target->GetPsPortion().GetId().GetNumber());
    if (replace) {
      const PS::PortionResult freed =
          target->GetComputer()->GetDirector().PreviewDeletePortion(OnDriverCopy(work, *target), copy.get());
      if (freed.error.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, freed.error);
      space = GetDriverPortion(*copy, freed.portion.GetId().GetNumber());
    }
    const Platform::DiskRange made = TryCreate(*target, *copy, space, work);
    if (made.GetSize() < copySectors || (placed && (made.GetBegin() != start || made.GetSize() != size)))
      ThrowTooSmall(COMMON_LINE_TAG);
  }

  // A replacement's deletion and creation are made in the model and
  // stored together, so the disk holds the old table or the new one.
  try {
    if (replace) {
      NamedVars::VarContainer removal;
      (void)removal.Set(EngineKeys::ComputerHandle, run.target.GetHandle());
      (void)removal.Set(EngineKeys::PortionHandle, target->GetHandle());
      ComputerImpl::DeleteResult deleted;
      try {
        deleted = run.target.DeletePortionPending(removal);
      } catch (const Common::Error& error) {
        ThrowRestoreFailed(COMMON_LINE_TAG, error);
      }
      if (deleted.error.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, deleted.error);
      if (!deleted.portion.IsValid()) ThrowInternal(COMMON_LINE_TAG);
      target = run.target.FindPortion(deleted.portion).Lock();
      if (!target) ThrowInternal(COMMON_LINE_TAG);
    }
    if (located) {
      (void)work.Set(EngineKeys::PortionHandle, target->GetHandle());
      ComputerImpl::ChangeResult made;
      if (target->IsFree()) {
        made = run.target.CreatePortion(work);
        if (freeAfter != nullptr) *freeAfter = made.freeAfter;
      } else {
        // In place: the partition keeps its region and takes the identity.
        (void)work.Erase(PS::DefaultKeys::kStart.GetName());
        (void)work.Erase(PS::DefaultKeys::kSize.GetName());
        (void)work.Set(EngineKeys::PortionID, target->GetId());
        made = run.target.ChangePortion(work);
      }
      if (made.error.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, made.error);
      target = run.target.FindPortion(made.portion).Lock();
      if (!target)
        Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
      // The tables are on the disks before any data: a failure here is the
      // restore's, with nothing of the archive written.
      if (!run.layoutOnly) {
        const Common::Error stored = run.target.StoreChanges();
        if (stored.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, stored);
      }
    }
  } catch (const Common::Error&) {
    // A layout left half made in the model is dropped by reading the disks
    // again, so no later store writes it; a caller that stores the layout
    // itself drops its own.
    if (run.real && !run.layoutOnly) ReadTargetAgain(run.target);
    throw;
  }
  // What the layout gave must hold the file system whole.
  if (GetSingleExtent(*target).GetSize() < copySectors) ThrowTooSmall(COMMON_LINE_TAG);
  if (run.layoutOnly) return target->GetHandle();
  WriteArchived(run, source, target, record, copySectors);
  return target->GetHandle();
}

void WriteRestoredPortion(const PortionRestoreRun& run, const ObjectHandle& from, const ObjectHandle& onto) {
  const WiseObject<PortionImpl> source = FoundOrGone(run.source.FindPortion(from), COMMON_LINE_TAG);
  const WiseObject<PortionImpl> target = FoundOrGone(run.target.FindPortion(onto), COMMON_LINE_TAG);
  uint32_t record = 0;
  uint64_t copySectors = 0;
  if (!run.source.FindVolumeRecord(*source, record, copySectors))
    Error::Throw(COMMON_LINE_TAG, Codes::kVariableNotFound, Common::Msg(Messages::kVariableNotFound));
  if (run.real && run.source.GetReader() == nullptr) ThrowInternal(COMMON_LINE_TAG);
  if (GetSingleExtent(*target).GetSize() < copySectors) ThrowTooSmall(COMMON_LINE_TAG);
  TellStarted(run);
  std::unique_ptr<DiskLocker::Holder> disks;
  if (run.real) disks.reset(new DiskLocker::Holder(DiskLocker::Create(run.target, WeakObject<PortionImpl>(target))));
  WriteArchived(run, source, target, record, copySectors);
}

namespace {

void WriteArchived(const PortionRestoreRun& run, const WiseObject<PortionImpl>& source,
                   WiseObject<PortionImpl> target, uint32_t record, uint64_t copySectors) {
  // A file system already on the target computer under the source's
  // identity: the restored one would be its twin.
  const bool newSerial = HasPortionWithFileSystemIdOf(run.target, *source);
  resizer::PartitionInformation info = source->GetFsHolder().GetInfo();
  info.Start = 0;
  info.Size = copySectors;
  if (!run.real) {
    target->SetFsHolder(FS::CreatePreCheckedHolder(info, FS::SectorRange{0, GetSingleExtent(*target).GetSize(), 0}));
  } else {
    const WiseObject<SimpleDisk> device = target->Open(true);
    if (!device) ThrowInternal(COMMON_LINE_TAG);
    Fdisk::ProgressObserver* const copied = run.stepProgress != nullptr ? run.stepProgress : run.observer;
    const Common::Error written = run.source.GetReader()->RestoreVolume(record, *device, newSerial, copied);
    if (written.Failed()) ThrowRestoreFailed(COMMON_LINE_TAG, written);
    target->GetFsHolder().Reset();
    if (!target->GetVolume().Lock()) (void)run.target.CreateVolume(target->GetId(), NamedVars::VarContainer());
    const Common::Error applied = ApplyDeviceChanges(run.target, target->GetHandle());
    if (applied.Failed()) Error::Throw(applied);
  }
  if (!run.growLater) GrowRestored(run, source->GetHandle(), target->GetHandle());
  if (run.observer != nullptr && run.stepProgress == nullptr) run.observer->OnProgress(100, 100);
}

// A free portion of one extent on `disk` over `sector`.
bool FreeSpaceHoldsSector(const PortionImpl& portion, uint32_t disk, uint64_t sector) {
  const std::set<Platform::DiskRange> extents = portion.GetExtents();
  if (!portion.IsFree() || extents.size() != 1) return false;
  const Platform::DiskRange& extent = *extents.begin();
  return extent.GetDisk() == disk && sector >= extent.GetBegin() && sector < extent.GetEnd();
}

// The free portion of `computer` on the disk `disk` that holds `sector`.
WiseObject<PortionImpl> FreePortionAt(const ComputerImpl& computer, uint32_t disk, uint64_t sector) {
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (portion && FreeSpaceHoldsSector(*portion, disk, sector)) return portion;
  }
  return WiseObject<PortionImpl>();
}

}  // namespace

std::list<ObjectHandle> RestorePortionsInto(const PortionRestoreRun& run, const ObjectHandle& device,
                                            const ObjectHandle& group, const ObjectHandle& onto) {
  // The archived partitions by their first sector on their disk.
  std::map<uint64_t, WiseObject<PortionImpl>> sources;
  std::set<uint32_t> disks;
  if (device.IsValid()) {
    const WiseObject<DeviceImpl> from = run.source.FindDevice(device).Lock();
    if (!from) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
    disks.insert(from->GetId().GetNumber());
  }
  ComputerImpl::PortionIdMap members;
  if (group.IsValid()) {
    const WiseObject<PortionGroupImpl> from = run.source.FindPortionGroup(group).Lock();
    if (!from) Error::Throw(COMMON_LINE_TAG, RestoreCodes::kGroupNotFound, Common::Msg(RestoreCodes::kGroupNotFoundMessage));
    members = from->GetPortions();
  } else {
    members = run.source.GetPortions();
  }
  for (const auto& entry : members) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree()) continue;
    const std::set<Platform::DiskRange> extents = portion->GetExtents();
    uint32_t record = 0;
    uint64_t sectors = 0;
    if (extents.size() != 1 || !run.source.FindVolumeRecord(*portion, record, sectors)) continue;
    if (!disks.empty() && disks.count(extents.begin()->GetDisk()) == 0) continue;
    sources.emplace(extents.begin()->GetBegin(), portion);
  }
  if (sources.empty())
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));

  const WiseObject<PortionImpl> space = FoundOrGone(run.target.FindPortion(onto), COMMON_LINE_TAG);
  if (!space->IsFree())
    ThrowRestoreFailed(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, Codes::kInvalidParameter,
                                                      Common::Msg(Messages::kInvalidParameter)));
  const Platform::DiskRange room = GetSingleExtent(*space);
  const uint64_t first = sources.begin()->first;
  const Platform::DiskRange last = GetSingleExtent(*sources.rbegin()->second);
  const uint64_t span = last.GetEnd() - first;
  uint64_t base = 0;
  if (run.parameters.Has(PS::DefaultKeys::kStart)) {
    base = run.parameters.Get(PS::DefaultKeys::kStart);
  } else {
    const uint32_t sectorSize = space->GetSectorSize() == 0 ? 512 : space->GetSectorSize();
    const uint64_t mib = std::max<uint64_t>(1, (1u << 20) / sectorSize);
    base = (room.GetBegin() + mib - 1) / mib * mib;
  }
  // The whole group must fit before the first partition goes.
  if (base < room.GetBegin() || base > room.GetEnd() || span > room.GetEnd() - base) ThrowTooSmall(COMMON_LINE_TAG);

  const WiseObject<DeviceImpl> disk = run.target.FindDeviceById(InternalID(room.GetDisk())).Lock();
  if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));

  std::list<ObjectHandle> restored;
  SeveralRestoredProgress progress(run.observer, sources.size());
  progress.Started();
  // Every partition is made in the model and the table stored once before
  // any data, so the disk holds the old table or the one with them all.
  try {
    for (const auto& entry : sources) {
      const Platform::DiskRange extent = GetSingleExtent(*entry.second);
      const uint64_t start = base + (entry.first - first);
      NamedVars::VarContainer placed;
      (void)placed.Set(PS::DefaultKeys::kStart, start);
      (void)placed.Set(PS::DefaultKeys::kSize, extent.GetSize());
      const WiseObject<PortionImpl> free = FreePortionAt(run.target, room.GetDisk(), start);
      if (!free) ThrowTooSmall(COMMON_LINE_TAG);
      PortionRestoreRun one{run.source, run.target, placed, run.observer, run.real, false,
                            progress.Share(restored.size())};
      one.layoutOnly = true;
      restored.push_back(RestorePortion(one, entry.second->GetHandle(), free->GetHandle()));
    }
  } catch (const Common::Error&) {
    if (run.real) ReadTargetAgain(run.target);
    throw;
  }
  StoreLaidOut(run, disk);
  auto made = restored.begin();
  size_t index = 0;
  for (const auto& entry : sources) {
    const PortionRestoreRun one{run.source, run.target, run.parameters, run.observer, run.real, false,
                                progress.Share(index++)};
    WriteRestoredPortion(one, entry.second->GetHandle(), *made++);
  }
  progress.Done();
  return restored;
}

namespace {

// The first archived partition of `device` in disk order that has an
// image, or none.
WiseObject<PortionImpl> FirstArchivedPortion(ComputerArchiveImpl& source, const DeviceImpl& device) {
  WiseObject<PortionImpl> first;
  uint64_t firstStart = 0;
  for (const auto& entry : source.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree()) continue;
    const std::set<Platform::DiskRange> extents = portion->GetExtents();
    uint32_t record = 0;
    uint64_t sectors = 0;
    if (extents.size() != 1 || extents.begin()->GetDisk() != device.GetId().GetNumber() ||
        !source.FindVolumeRecord(*portion, record, sectors))
      continue;
    if (!first || extents.begin()->GetBegin() < firstStart) {
      first = portion;
      firstStart = extents.begin()->GetBegin();
    }
  }
  return first;
}

// The group's partitions that have an image, in disk order, each with the
// sectors its file system holds.
std::vector<std::pair<WiseObject<PortionImpl>, uint64_t>> ArchivedMembers(const PortionRestoreRun& run,
                                                                          const PortionGroupImpl& group) {
  std::vector<std::pair<WiseObject<PortionImpl>, uint64_t>> members;
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    uint32_t record = 0;
    uint64_t sectors = 0;
    if (!portion || portion->IsFree() || portion->GetExtents().size() != 1 ||
        !run.source.FindVolumeRecord(*portion, record, sectors))
      continue;
    members.emplace_back(portion, sectors);
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return GetSingleExtent(*a.first).GetBegin() < GetSingleExtent(*b.first).GetBegin();
  });
  return members;
}

// The largest free space of the target computer on disk `disk`.
WiseObject<PortionImpl> LargestFreeOn(const ComputerImpl& computer, uint32_t disk) {
  WiseObject<PortionImpl> largest;
  uint64_t size = 0;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion || !portion->IsFree()) continue;
    const std::set<Platform::DiskRange> extents = portion->GetExtents();
    if (extents.size() != 1 || extents.begin()->GetDisk() != disk || extents.begin()->GetSize() <= size) continue;
    largest = portion;
    size = extents.begin()->GetSize();
  }
  return largest;
}

// The archived members laid out in the model over the largest free space
// of `disk`, from MiB boundaries, each stretched by one factor unless
// "NoStretch"; nothing stored, nothing written. The new partitions'
// handles, in disk order.
std::list<ObjectHandle> LayOutStretched(const PortionRestoreRun& run,
                                        const std::vector<std::pair<WiseObject<PortionImpl>, uint64_t>>& members,
                                        const DeviceImpl& disk, SeveralRestoredProgress& progress) {
  const WiseObject<PortionImpl> space = LargestFreeOn(run.target, disk.GetId().GetNumber());
  if (!space) ThrowTooSmall(COMMON_LINE_TAG);
  const Platform::DiskRange room = GetSingleExtent(*space);

  // One factor scales the partitions to the space, less a MiB each for
  // their boundaries. The file system is written at its recorded size at
  // the start of its grown partition.
  const uint32_t sectorSize = space->GetSectorSize() == 0 ? 512 : space->GetSectorSize();
  const uint64_t mib = std::max<uint64_t>(1, (1u << 20) / sectorSize);
  uint64_t total = 0;
  for (const auto& member : members) total += GetSingleExtent(*member.first).GetSize();
  const uint64_t boundaries = mib * members.size();
  double scale = 1.0;
  if (!run.parameters.GetOr(OperationKeys::NoStretch, false) && room.GetSize() > boundaries + total)
    scale = static_cast<double>(room.GetSize() - boundaries) / static_cast<double>(total);

  std::list<ObjectHandle> restored;
  uint64_t position = room.GetBegin();
  // The space left after each creation is where the next partition goes:
  // the portions are searched only when the model named none there.
  ObjectHandle next = space->GetHandle();
  for (size_t i = 0; i < members.size(); ++i) {
    const uint64_t start = (position + mib - 1) / mib * mib;
    if (start >= room.GetEnd()) ThrowTooSmall(COMMON_LINE_TAG);
    const uint64_t own = GetSingleExtent(*members[i].first).GetSize();
    uint64_t size = std::max(static_cast<uint64_t>(static_cast<double>(own) * scale), members[i].second);
    // The last one takes the space to its end.
    if (i + 1 == members.size() && scale > 1.0) size = room.GetEnd() - start;
    size = std::min(size, room.GetEnd() - start);
    if (size < members[i].second) ThrowTooSmall(COMMON_LINE_TAG);
    WiseObject<PortionImpl> free = next.IsValid() ? run.target.FindPortion(next).Lock() : WiseObject<PortionImpl>();
    if (!free || !FreeSpaceHoldsSector(*free, room.GetDisk(), start))
      free = FreePortionAt(run.target, room.GetDisk(), start);
    if (!free) ThrowTooSmall(COMMON_LINE_TAG);
    NamedVars::VarContainer placed;
    (void)placed.Set(PS::DefaultKeys::kStart, start);
    (void)placed.Set(PS::DefaultKeys::kSize, size);
    PortionRestoreRun one{run.source, run.target, placed, run.observer, run.real, true, progress.Share(i)};
    one.layoutOnly = true;
    next = ObjectHandle();
    restored.push_back(RestorePortion(one, members[i].first->GetHandle(), free->GetHandle(), &next));
    position = GetSingleExtent(*run.target.FindPortion(restored.back()).LockOrThrow(COMMON_LINE_TAG)).GetEnd();
  }
  return restored;
}

}  // namespace

bool IsBasicArchivedDisk(const PortionRestoreRun& run, const ObjectHandle& device) {
  const WiseObject<DeviceImpl> from = run.source.FindDevice(device).Lock();
  if (!from) return false;
  const WiseObject<PortionImpl> first = FirstArchivedPortion(run.source, *from);
  if (!first) return false;
  const uint32_t kind = SchemeKindOf(*first);
  if (kind != PS::kMbr && kind != PS::kGpt) return false;
  // Logical partitions are not laid out afresh: their disk goes back as it
  // was.
  for (const auto& entry : run.source.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree()) continue;
    const std::set<Platform::DiskRange> extents = portion->GetExtents();
    if (extents.size() != 1 || extents.begin()->GetDisk() != from->GetId().GetNumber()) continue;
    const auto* location = dynamic_cast<const MbrLocation*>(portion->GetLocation());
    if (location != nullptr && location->GetKind() != 0) return false;
  }
  return true;
}

std::list<ObjectHandle> RestoreDiskOnto(const PortionRestoreRun& run, StageImpl& /*stage*/, const ObjectHandle& device,
                                        const ObjectHandle& disk) {
  const WiseObject<DeviceImpl> from = run.source.FindDevice(device).Lock();
  const WiseObject<DeviceImpl> onto = run.target.FindDevice(disk).Lock();
  if (!from || !onto) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
  const WiseObject<PortionImpl> first = FirstArchivedPortion(run.source, *from);
  if (!first) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  const WiseObject<PortionGroupImpl> group = FindGroupOfPortion(run.source, *first);
  if (!group)
    Error::Throw(COMMON_LINE_TAG, RestoreCodes::kGroupNotFound, Common::Msg(RestoreCodes::kGroupNotFoundMessage));
  const uint32_t kind = SchemeKindOf(*first);
  if (kind != PS::kMbr && kind != PS::kGpt)
    Error::Throw(COMMON_LINE_TAG, RestoreCodes::kNotSupported, RestoreCodes::kNotSupportedText);

  // Before the first change: the partitions must fit the target at their
  // sizes, which the stretching only grows.
  {
    const WiseObject<SimpleDisk> fromDisk = from->GetSimpleDisk(IOAccessMode::ID::Unlocked);
    const WiseObject<SimpleDisk> ontoDisk = onto->GetSimpleDisk(IOAccessMode::ID::Unlocked);
    if (!fromDisk || !ontoDisk)
      Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
    if (fromDisk->GetSectorSize() != ontoDisk->GetSectorSize() ||
        ontoDisk->GetMaxAbsSector() < fromDisk->GetMaxAbsSector())
      ThrowTooSmall(COMMON_LINE_TAG);
  }

  std::vector<std::pair<WiseObject<PortionImpl>, uint64_t>> members = ArchivedMembers(run, *group);
  if (members.empty())
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  SeveralRestoredProgress progress(run.observer, members.size());
  progress.Started();

  // The old layout goes and the new one comes in the model; the disk is
  // written once, so a cut finds the old table or the new one.
  std::list<ObjectHandle> restored;
  try {
    ClearDiskInModel(run.target, *onto, &ThrowRestoreFailed);
    DeploySchemeInModel(run.target, *onto, static_cast<PS::Type>(kind), &ThrowRestoreFailed);
    restored = LayOutStretched(run, members, *onto, progress);
  } catch (const Common::Error&) {
    // Nothing was stored: the model is read from the disks again so no
    // later store writes the half-made layout. The refusal is what the
    // caller hears, whatever the refresh meets.
    if (run.real) ReadTargetAgain(run.target);
    throw;
  }
  StoreLaidOut(run, onto);

  auto placed = restored.begin();
  for (size_t i = 0; i < members.size(); ++i, ++placed) {
    const PortionRestoreRun one{run.source, run.target, run.parameters, run.observer, run.real, true,
                                progress.Share(i)};
    WriteRestoredPortion(one, members[i].first->GetHandle(), *placed);
  }
  // Every partition holds its data before any file system grows.
  auto made = restored.begin();
  for (size_t i = 0; i < members.size(); ++i, ++made)
    GrowRestored(run, members[i].first->GetHandle(), *made);
  progress.Done();
  return restored;
}

}  // namespace Operations
}  // namespace Fdisk
