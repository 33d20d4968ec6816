// The restore operation: a disk of an archive computer written back onto a
// disk of the stage's computer named by "ComputerHandle", the geometry
// checked before the reader writes. Every failure is the operation's
// answer, wrapped in 0x10301E, never raised.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/operations/observer.h"
#include "engine/operations/archive/restore_codes.h"
#include "engine/operations/archive/restore_device.h"
#include "engine/operations/archive/restore_portion.h"
#include "engine/operations/archive_operations.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {
namespace Operations {

namespace {

// Run clears the result list and hands over to RestoreDevice, which reads the parameters and takes
// one of four ways: several partitions into a free space, one partition, a basic disk laid out
// afresh on a larger one, or a whole disk image through the archive's reader. The partition
// functions carry out the first three, RestoreDeviceImage the last. The stage kind decides whether
// disks are written: on a virtual stage the image way ends after the geometry check. Errors thrown
// on the way are turned into the answer in Run, and result_ is filled only once a way has
// succeeded.
constexpr uint32_t kUnknownError = 0x100408;
constexpr uint32_t kUnknownErrorMessage = 2413;
const NamedVars::VarKey<NamedVars::VarContainer> kSource("Source");
constexpr uint32_t kIncompatibleGeometry = 0x103026;
constexpr char16_t kIncompatibleGeometryText[] = u"TEXT_FDISK_ERROR_OP_INCOMPATIBLE_GEOMETRY";

// An error that already carries kFailed goes back unchanged, so nested callers wrap and log it
// once. A reader failure wrapped in RestoreDeviceImage passes through RestoreDevice as it is,
// while a geometry refusal arrives there bare and gets its wrapping then. The inner error stays
// readable as the reason.
Common::Error RestoreFailed(uint64_t tag, const Common::Error& inner) {
  if (inner.Code() == RestoreCodes::kFailed) return inner;
  Common::Error wrapped(tag, RestoreCodes::kFailed, RestoreCodes::kFailedText);
  wrapped.SetReason(inner);
  Log::Out(4, Log::kEngineComponent) << wrapped;
  return wrapped;
}

[[noreturn]] void ThrowDiskNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
}

// The archive computer of that id among the stage's open archives; none:
// 0x101C05.
WiseObject<ComputerArchiveImpl> FindArchiveComputer(const StageImpl& stage, InternalID id) {
  // The stage holds its archives weakly here, as an archive holds its computers: an entry that no
  // longer locks is skipped, and the first computer with a matching id is taken.
  for (const auto& archive : stage.GetArchiveImpls()) {
    const WiseObject<ArchiveImpl> open = archive.second.Lock();
    if (!open) continue;
    for (const auto& entry : open->GetComputers()) {
      const WiseObject<ComputerArchiveImpl> computer = entry.second.Lock();
      if (computer && computer->GetId() == id) return computer;
    }
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
}

}  // namespace

Common::Error CheckRestoreGeometry(SimpleDisk& source, SimpleDisk& target) {
  // Either locus may be null. Heads and cylinders are then not compared, and sector size and
  // highest sector alone decide.
  const Locus* from = source.GetMaxLocus();
  const Locus* onto = target.GetMaxLocus();
  // This test comes first, so a target that is both smaller and of another sector size answers
  // 0x103026, not the lack of space. Heads must be equal, not merely sufficient: a highest head of
  // 254 against 15 is refused either way round.
  if (source.GetSectorSize() != target.GetSectorSize() ||
      (from != nullptr && onto != nullptr && from->head != onto->head))
    return Common::Error(COMMON_LINE_TAG, kIncompatibleGeometry, kIncompatibleGeometryText);
  // Equal sizes pass: with a source whose highest sector is 999, a target ending at 999 is taken
  // and one ending at 998 is refused.
  if ((from != nullptr && onto != nullptr && onto->cylinder < from->cylinder) ||
      target.GetMaxAbsSector() < source.GetMaxAbsSector())
    return Common::Error(COMMON_LINE_TAG, RestoreCodes::kNotEnoughSpace, RestoreCodes::kNotEnoughSpaceText);
  return Common::NoError;
}

Common::Error RestoreDeviceImage(BackupImageReader& reader, uint32_t record, SimpleDisk& source, SimpleDisk& target,
                                 Observer* observer) {
  // A refusal returns before the observer hears anything, and unwrapped; the caller adds the
  // restore's own code.
  const Common::Error refused = CheckRestoreGeometry(source, target);
  if (refused.Failed()) return refused;
  if (observer != nullptr) {
    const NamedVars::VarContainer data;
    NamedVars::VarContainer reply;
    observer->OnEvent(RestoreCodes::kStartsEvent, data, reply);
    observer->OnProgress(0, 100);
  }
  const Common::Error written = reader.RestoreDevice(record, target, observer);
  // The closing 100/100 is skipped on failure, so an observer never sees a failed image restore as
  // complete.
  if (written.Failed()) {
    return RestoreFailed(COMMON_LINE_TAG, written);
  }
  if (observer != nullptr) observer->OnProgress(100, 100);
  return Common::NoError;
}

// The overload chosen fixes the stage kind for the operation's life; Run and RestoreDevice later
// read it back to tell a real restore from a planned one.
RestoreImpl::RestoreImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : RestoreImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

RestoreImpl::RestoreImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : RestoreImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

RestoreImpl::RestoreImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                         uint32_t stageKind)
    : SimpleOperation(stage, parameters, observer), OperationImpl(SelfOf(stage), parameters, stageKind, observer) {}

Common::Error RestoreImpl::Run() {
  // A second Run starts with an empty list, so handles from an earlier one do not pile up.
  result_.clear();
  const WiseObject<StageImpl> stage = GetStage();
  try {
    if (GetStageKind() == kVirtualStageKind) return RestoreDevice(*stage);
    // The guard spans the whole real restore and is released before the catch block below runs.
    MasterImpl::ScopedRefreshDisableGuard guard;
    return RestoreDevice(*stage);
  } catch (const Common::Error& error) {
    result_.clear();
    return RestoreFailed(COMMON_LINE_TAG, error);
  }
}

Common::Error RestoreImpl::RestoreDevice(StageImpl& stage) {
  const NamedVars::VarContainer& parameters = GetParameters();
  if (!parameters.Has(kSource))
    Error::Throw(COMMON_LINE_TAG, Codes::kVariableNotFound, Common::Msg(Messages::kVariableNotFound));
  const NamedVars::VarContainer source = parameters.Get(kSource);
  const bool portion = !source.Has(EngineKeys::DeviceHandle) && source.Has(EngineKeys::PortionHandle) &&
                       parameters.Has(EngineKeys::PortionHandle);
  // A disk's or a group's partitions into a free space: the target is a
  // partition, not a disk.
  const bool several = (source.Has(EngineKeys::DeviceHandle) || source.Has(EngineKeys::GroupHandle)) &&
                       parameters.Has(EngineKeys::PortionHandle) && !parameters.Has(EngineKeys::DeviceHandle);
  // What is refused here is, for example, a source partition with no target partition, or a group
  // aimed at a disk. A source disk passes whatever the target names; if both a partition and a
  // disk are named as targets, it is restored as a whole disk.
  if (!source.Has(EngineKeys::DeviceHandle) && !portion && !several)
    return RestoreFailed(COMMON_LINE_TAG,
                         Common::Error(COMMON_LINE_TAG, RestoreCodes::kNotSupported, RestoreCodes::kNotSupportedText));
  // Opening the archive on the restore's own behalf is not done here: the
  // source names the archive computer it was opened with ("ComputerHandle",
  // bound to "ComputerID").
  const InternalID sourceId = source.GetRequired(EngineKeys::ComputerID, COMMON_LINE_TAG);
  const WiseObject<ComputerArchiveImpl> sourceComputer = FindArchiveComputer(stage, sourceId);
  // The raw pointer stays valid because sourceComputer holds the object until this method returns.
  ComputerArchiveImpl* archive = sourceComputer.get();
  // The open read the archive's disks; a refresh here only makes those the
  // open could not (each disk is made once).
  archive->Refresh(nullptr);
  const WiseObject<ComputerImpl> target =
      FindStageComputer(stage, parameters.GetRequired(EngineKeys::ComputerHandle, COMMON_LINE_TAG))
          .LockOrThrow(COMMON_LINE_TAG);
  // A source naming both a group and a partition can satisfy both flags; this branch is tested
  // first and wins.
  if (several) {
    const PortionRestoreRun run{*archive, *target, parameters, GetObserver(), GetStageKind() != kVirtualStageKind};
    // A handle the source lacks goes in as a default one, which RestorePortionsInto tests for
    // validity. A disk alone selects its partitions, a group alone its members, and both together
    // the members lying on that disk.
    const std::list<ObjectHandle> restored =
        RestorePortionsInto(run, source.GetOr(EngineKeys::DeviceHandle, ObjectHandle()),
                            source.GetOr(EngineKeys::GroupHandle, ObjectHandle()), parameters.Get(EngineKeys::PortionHandle));
    target->Refresh(nullptr);
    result_.insert(result_.end(), restored.begin(), restored.end());
    return Common::NoError;
  }
  if (portion) {
    const PortionRestoreRun run{*archive, *target, parameters, GetObserver(), GetStageKind() != kVirtualStageKind};
    const ObjectHandle restored =
        RestorePortion(run, source.Get(EngineKeys::PortionHandle), parameters.Get(EngineKeys::PortionHandle));
    target->Refresh(nullptr);
    // The handle answered may differ from the one asked for, since creating or replacing a
    // partition gives the model a new one.
    result_.push_back(restored);
    return Common::NoError;
  }

  // Past the branches above the source surely has "DeviceHandle": without it, the support check
  // let through only the cases that have already returned.
  const WiseObject<DeviceImpl> from =
      archive->FindDevice(source.Get(EngineKeys::DeviceHandle)).Lock();
  const ObjectHandle targetHandle = parameters.GetRequired(EngineKeys::DeviceHandle, COMMON_LINE_TAG);
  const WiseObject<DiskImpl> onto = target->FindDisk(targetHandle).Lock();
  if (!from || !onto) ThrowDiskNotFound(COMMON_LINE_TAG);

  // A basic disk onto a larger one is laid out afresh and stretched to it
  // unless "NoStretch"; onto its own size it is written back as it was.
  {
    const WiseObject<SimpleDisk> fromDisk = from->GetSimpleDisk(IOAccessMode::ID::Unlocked);
    const WiseObject<SimpleDisk> ontoDisk = onto->GetSimpleDisk().Lock();
    const PortionRestoreRun run{*archive, *target, parameters, GetObserver(), GetStageKind() != kVirtualStageKind};
    // With highest sectors 999 and 1999 the disk is laid out afresh; with 999 and 999 it falls
    // through to the image. So does a disk with logical partitions, a scheme other than MBR or
    // GPT, or no partition with an image, which IsBasicArchivedDisk turns away. That test walks
    // the archive's partitions, so it stands last.
    if (fromDisk && ontoDisk && ontoDisk->GetMaxAbsSector() > fromDisk->GetMaxAbsSector() &&
        !parameters.GetOr(OperationKeys::NoStretch, false) && IsBasicArchivedDisk(run, from->GetHandle())) {
      const std::list<ObjectHandle> restored = RestoreDiskOnto(run, stage, from->GetHandle(), onto->GetHandle());
      target->Refresh(nullptr);
      // The disk's handle comes first in the result, followed by its new partitions in disk order.
      result_.push_back(onto->GetHandle());
      result_.insert(result_.end(), restored.begin(), restored.end());
      return Common::NoError;
    }
  }

  if (GetStageKind() == kVirtualStageKind) {
    // What the commit would refuse is refused when it is queued.
    const WiseObject<SimpleDisk> fromDisk = from->GetSimpleDisk(IOAccessMode::ID::Unlocked);
    const WiseObject<SimpleDisk> ontoDisk = onto->GetSimpleDisk().Lock();
    // The comparison needs both disks; where one cannot be had, the virtual run accepts without
    // it, while the real run below demands both.
    if (fromDisk && ontoDisk) {
      const Common::Error refused = CheckRestoreGeometry(*fromDisk, *ontoDisk);
      if (refused.Failed()) return RestoreFailed(COMMON_LINE_TAG, refused);
    }
    result_.push_back(onto->GetHandle());
    return Common::NoError;
  }
  uint32_t record = 0;
  // FindDiskRecord fills in the record the reader is given, so nothing may use it until this check
  // has passed.
  if (archive->GetReader() == nullptr || !archive->FindDiskRecord(from->GetId(), record))
    Error::Throw(COMMON_LINE_TAG, kUnknownError, Common::Msg(kUnknownErrorMessage));
  const WiseObject<SimpleDisk> fromDisk = from->GetSimpleDisk(IOAccessMode::ID::Unlocked);
  const WiseObject<SimpleDisk> ontoDisk = onto->GetSimpleDisk().LockOrThrow(COMMON_LINE_TAG);
  if (!fromDisk) ThrowDiskNotFound(COMMON_LINE_TAG);
  const Common::Error written = RestoreDeviceImage(*archive->GetReader(), record, *fromDisk, *ontoDisk, GetObserver());
  if (written.Failed()) return RestoreFailed(COMMON_LINE_TAG, written);
  // The target's tables changed under the model: read it again.
  const Common::Error reread = onto->Reread();
  // By now the image is on the disk. A failed reread still answers failure, with the result list
  // left empty, although the target's content has changed.
  if (reread.Failed()) return RestoreFailed(COMMON_LINE_TAG, reread);
  target->Refresh(nullptr);
  result_.push_back(onto->GetHandle());
  return Common::NoError;
}

std::u16string RestoreImpl::GetStartedText() { return StartedText(Subjects::kRestore); }
std::u16string RestoreImpl::GetCompletedText() { return CompletedText(Subjects::kRestore); }
std::u16string RestoreImpl::GetFailedText() { return FailedText(Subjects::kRestore); }

}  // namespace Operations
}  // namespace Fdisk
