/*
 * Carries out holds on a portion and opens sector devices that keep such a hold while they live.
 * An opened device carries a guard, whose Lock reaches the locker that Impl chose by stage: a
 * counting one for the real stage, a shared pretending one otherwise. The counting locker turns
 * each change of its shared and exclusive counts into volume lock calls, one per hold, and locks
 * the disks beneath when no volume is bound. A refused volume lock is put to the master's
 * callbacks, whose answer decides how the step goes on. PortionImpl::Lock takes the file-system
 * holder's lock first, then Impl's mutex.
 */
#include "engine/model/portion_lock.h"

#include <optional>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/snapshot_volume.h"
#include "engine/model/location.h"
#include "engine/operations/disk_locker.h"
#include "engine/platform/linux_disk_list.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace {

constexpr int32_t kWarningLevel = 3;
constexpr uint32_t kBusyCode = 0x100C0F;
constexpr uint32_t kBusyMessage = 2425;
constexpr uint32_t kUnknownErrorCode = 0x100408;
// The unknown-error text has no message-table entry.
constexpr char16_t kUnknownErrorText[] = u"An unknown error.";

// Written only on the caller's thread, read by every portion's locker.
bool g_ignoreVolumeLockErrors = false;

[[noreturn]] void ThrowInternal(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

PortionImpl::Impl::LockType::ID LockTypeOf(PortionAccessType::ID access) {
  using LockType = PortionImpl::Impl::LockType;
  // Types 2, 4 and 6 lock alike, as do 5 and 7; they differ only in the view that OpenWithAccess
  // puts over the sectors.
  switch (access) {
    case PortionAccessType::kNone:
    case PortionAccessType::kRead:
      return LockType::kNone;
    case PortionAccessType::kShared:
      return LockType::kShared;
    case PortionAccessType::kExclusive:
    case PortionAccessType::kExclusiveRead:
    case PortionAccessType::kExclusiveOffline:
      return LockType::kExclusive;
    case PortionAccessType::kWrite:
    case PortionAccessType::kWriteOffline:
      return LockType::kExclusiveUse;
    default:
      ThrowInternal(COMMON_LINE_TAG);
  }
}

}  // namespace

namespace VolumeLocking {
bool IgnoresLockErrors() noexcept { return g_ignoreVolumeLockErrors; }
}  // namespace VolumeLocking

PortionImpl::Impl::Impl(PortionImpl& owner, ComputerImpl* computer)
    : Impl(owner, computer, WiseObject<FS::Holder>(new FS::Holder())) {}

PortionImpl::Impl::Impl(PortionImpl& owner, ComputerImpl* computer, WiseObject<FS::Holder> holder)
    : owner(owner), computer(computer), fsHolder(std::move(holder)) {
  // The real stage (kind 0) counts holds and locks volumes and devices; a
  // planning stage only pretends to.
  const StageImpl* stage = computer != nullptr ? computer->GetStage() : nullptr;
  // Without a computer or a stage the kind is 0, so such a portion gets the counting locker.
  const uint32_t kind = stage != nullptr ? stage->GetMode() : 0;
  if (kind == 0) {
    locker.reset(new Locker::Real(owner));
    return;
  }
  // The pretending locker keeps nothing: every planning portion shares one.
  static const WiseObject<Locker> kNull(new Locker::Null());
  locker = kNull;
}

PortionImpl::Impl::~Impl() = default;

void PortionImpl::Lock(PortionAccessType::ID access, bool acquire) {
  // A look holds nothing: its release has nothing to give back, and its
  // acquire alone waits for the holder's operations and checks the owner.
  if (!acquire && LockTypeOf(access) == Impl::LockType::kNone && impl_->locker) return;
  // The holder is fetched before it is locked because a holder still shared with another portion
  // is replaced by the portion's own copy here. The order holder, then mutex, holds for takes and
  // releases alike; code that needs both must keep it.
  FS::Holder& holder = GetFsHolder();
  Locking::ScopedGuard<Locking::ExclusiveOrShared> policyGuard(holder.GetLockTarget(),
                                                               Locking::ExclusiveOrShared::Exclusive);
  Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&impl_->mutex);
  const Impl::LockType::ID type = LockTypeOf(access);
  if (!impl_->locker) ThrowInternal(COMMON_LINE_TAG);
  try {
    impl_->locker->Lock(type, acquire);
  } catch (const Common::Error& error) {
    // Only a failing take reaches the caller. A failing release is traced and dropped, and that
    // includes a release without a matching hold, which the counting locker refuses.
    if (acquire) throw Common::Error(error);
    Common::TraceError(kWarningLevel, error);
  }
}

PortionImpl::Impl::Locker::Real::~Real() { deviceLocker_.reset(); }

void PortionImpl::Impl::Locker::Real::Lock(LockType::ID type, bool acquire) {
  // A release from another thread is still applied, so a portion whose
  // owner forgot it does not stay owned for ever.
  if (owned_ && acquire && Common::CurrentThreadId() != ownerThread_)
    Error::Throw(COMMON_LINE_TAG, kBusyCode, Common::Msg(kBusyMessage));

  // The locker works out the target counts first and touches the volume only afterwards. From no
  // holds, an exclusive-use take gives old.exclusive 0 and next.exclusive 1; a nested one gives 1
  // and 2.
  const Counts old = counts_;
  Counts next = counts_;
  const int32_t step = acquire ? 1 : -1;
  if (type == LockType::kShared)
    next.shared += step;
  else if (type == LockType::kExclusive || type == LockType::kExclusiveUse)
    next.exclusive += step;
  else
    return;
  // A release without a hold would count below zero.
  if (next.shared < 0 || next.exclusive < 0) ThrowInternal(COMMON_LINE_TAG);

  // The cached file system is dropped before the last exclusive hold goes, while the volume is
  // still locked.
  if (type == LockType::kExclusiveUse && next.exclusive == 0) owner_.ResetFileSystem();
  // The member itself is passed, so it advances hold by hold and a take that throws leaves it at
  // the holds really obtained.
  Transition(counts_, next);

  // Only the step from 0 to 1 exclusive holds dismounts the volume and records the owner thread; a
  // nested take does neither.
  if (type == LockType::kExclusiveUse && acquire && old.exclusive == 0) {
    try {
      Volume::DismountIfPresent(owner_.GetImpl().volume.Lock());
      ownerThread_ = Common::CurrentThreadId();
      owned_ = true;
    } catch (const Common::Error& error) {
      // The hold just taken is given back before the dismount error goes on, so a failed take
      // leaves the earlier counts.
      Transition(counts_, old);
      throw Common::Error(error);
    }
  }
  // Shared steps come through here too, taken or given back, as long as no exclusive hold is left.
  if (next.exclusive == 0) {
    owned_ = false;
    ownerThread_ = Common::ThreadId();
    ReleaseDeviceHandles();
  }
}

void PortionImpl::Impl::Locker::Real::Suspend() {
  // The copy runs down to zero while counts_ keeps the holds for Resume. With one shared and two
  // exclusive holds, three volume locks are given back here and Resume takes three again, on
  // whichever volume is bound by then.
  Counts held = counts_;
  Transition(held, Counts{0, 0});
}

void PortionImpl::Impl::Locker::Real::Resume() {
  Counts none{0, 0};
  Transition(none, counts_);
}

void PortionImpl::Impl::Locker::Real::Transition(Counts& current, const Counts& target) {
  // Exclusive holds are taken before shared ones and given back after them, so the strongest lock
  // spans the whole change.
  while (current.exclusive < target.exclusive) {
    VolumeLockStep(VolumeLockType::ID::Exclusive, true);
    // The disks beneath are locked only for a portion without a live volume, and once, at its
    // first exclusive hold; further ones only count.
    if (!owner_.GetImpl().volume.Lock() && current.exclusive == 0) TakeDeviceLocker();
    ++current.exclusive;
  }
  while (current.shared < target.shared) {
    VolumeLockStep(VolumeLockType::ID::Shared, true);
    ++current.shared;
  }
  // A failing release still counts as done, so the holds go on going and
  // the first failure is raised once the counts are right.
  Common::Error failure;
  bool failed = false;
  while (current.shared > target.shared) {
    try {
      VolumeLockStep(VolumeLockType::ID::Shared, false);
    } catch (const Common::Error& error) {
      if (!failed) failure = error;
      failed = true;
    }
    --current.shared;
  }
  while (current.exclusive > target.exclusive) {
    try {
      VolumeLockStep(VolumeLockType::ID::Exclusive, false);
    } catch (const Common::Error& error) {
      if (!failed) failure = error;
      failed = true;
    }
    --current.exclusive;
  }
  // With the last hold of a kind its skip mark goes, so the next take asks the volume again. The
  // disks are let go only when no exclusive hold remains.
  if (current.exclusive == 0) {
    exclusiveSkipped_ = false;
    DropDeviceLocker();
  }
  if (current.shared == 0) sharedSkipped_ = false;
  if (failed) Error::Throw(failure);
}

void PortionImpl::Impl::Locker::Real::VolumeLockStep(VolumeLockType::ID type, bool acquire) {
  if (type == VolumeLockType::ID::None) return;
  bool& skipped = type == VolumeLockType::ID::Shared ? sharedSkipped_ : exclusiveSkipped_;
  // A marked kind stays away from the volume, on take and release alike, until Transition clears
  // the mark.
  if (skipped) return;
  ComputerImpl* computer = owner_.GetComputer();
  // Once a reboot is required, holds are still counted but no volume is locked or unlocked any
  // more.
  if (computer != nullptr && computer->IsRebootRequired()) return;
  const WiseObject<Volume> volume = owner_.GetImpl().volume.Lock();
  if (!volume) return;

  for (uint32_t attempt = 1;; ++attempt) {
    Common::Error error;
    try {
      volume->Lock(type, acquire);
      return;
    } catch (const Common::Error& thrown) {
      error = thrown;
    }
    // An error carrying code 0 counts as success. The ignore flag drops volume failures of
    // whatever code, releases included.
    if (error.Code() == 0 || g_ignoreVolumeLockErrors) return;
    // Only a refused take is worth a question; a failing release or any other error is raised at
    // once.
    if (!acquire || error.Code() != VolumeCodes::kLockRefused) Error::Throw(error);

    Volume::Lockers lockers;
    const Common::Error query = volume->GetLockers(lockers);
    // Not learning who holds the volume does not stop the question. A volume that cannot tell at
    // all is not even traced.
    if (query.Code() != 0 && query.Code() != VolumeCodes::kNotSupported) {
      Common::Error unknown(COMMON_LINE_TAG, kUnknownErrorCode, kUnknownErrorText);
      unknown.SetReason(query);
      Common::TraceError(kWarningLevel, unknown);
    }
    const std::string description = volume->ToString();
    // Failing is the preset answer, so the refusal is raised when there is no master or the
    // callback leaves the answer alone.
    uint32_t answer = VolumeLockAnswer::kFail;
    MasterImpl* master = MasterImpl::Instance();
    if (master != nullptr) {
      // The record points at locals of this attempt, so a callback must copy whatever it wants to
      // keep.
      const Callback::VolumeLockErrorInfo info{&error, &description, &lockers, attempt, &answer};
      master->GetCallbacks().OnVolumeLockError(info);
    }
    switch (answer) {
      case VolumeLockAnswer::kFail:
        Error::Throw(error);
      case VolumeLockAnswer::kSkip:
        skipped = true;
        break;
      case VolumeLockAnswer::kIgnoreAll:
        // This holds for the volumes of all portions, and nothing sets the flag back.
        g_ignoreVolumeLockErrors = true;
        skipped = true;
        break;
      case VolumeLockAnswer::kReboot:
        // The take succeeds without a volume lock, and the mark on the computer makes later steps
        // return before they reach a volume.
        if (computer != nullptr) computer->SetRebootRequired(true);
        skipped = true;
        return;
      case VolumeLockAnswer::kForceDismount:
        // The dismount is followed by another attempt at the lock, not by success in itself.
        Volume::DismountRealIfPresent(volume);
        break;
      default:
        // An answer not listed above simply tries again, with the attempt number one higher.
        break;
    }
  }
}

void PortionImpl::Impl::Locker::Real::TakeDeviceLocker() {
  const WiseObject<PortionImpl> self = owner_.WiseFromThis();
  ComputerImpl* computer = owner_.GetComputer();
  if (computer == nullptr) return;
  if (!self) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  // The disks under the portion's own ranges, not its group's members.
  std::unique_ptr<Operations::DiskLocker> locker =
      Operations::DiskLocker::Create(*computer, Operations::HeldExtentDisks(*computer, self->GetExtents()));
  // What the devices answer is theirs to report; the hold goes on. A
  // refused lock has already given back what it took.
  if (locker->Lock().Failed()) return;
  deviceLocker_ = std::move(locker);
}

void PortionImpl::Impl::Locker::Real::DropDeviceLocker() {
  if (!deviceLocker_) return;
  // Moved out first, so the member is already empty while Unlock runs.
  std::unique_ptr<Operations::DiskLocker> locker = std::move(deviceLocker_);
  locker->Unlock();
}

void PortionImpl::Impl::Locker::Real::ReleaseDeviceHandles() {
  WiseObject<SimpleDisk> disk;
  try {
    disk = owner_.GetSimpleDisk().Lock();
  } catch (const Common::Error&) {
    // Failing to find the device is treated like having none. Both are only logged, as is an error
    // the device returns, because the hold is already given back by then.
    disk.reset();
  }
  if (!disk) {
    Log::Dbg::Out() << "Warning: can't release device handles";
    return;
  }
  const Common::Error error = disk->IoOp(DiskOp::Release, 0, nullptr, 0);
  if (error.Code() != 0) Log::Dbg::Out() << "Warning: can't release device handles: " << Log::ErrorToString(error);
}

WiseObject<SimpleDisk> PortionImpl::Impl::IOProviderImpl::Open(uint32_t mode) {
  // A look opens read-only under a hold that locks nothing. A mode outside these four throws
  // 0x10047F, whereas OpenWithAccess answers an unknown access type with an offline view.
  switch (mode) {
    case FS::AccessMode::kLook:
      return OpenWithAccess(PortionAccessType::kNone);
    case FS::AccessMode::kShared:
      return OpenWithAccess(PortionAccessType::kShared);
    case FS::AccessMode::kExclusive:
      return OpenWithAccess(PortionAccessType::kExclusive);
    case FS::AccessMode::kWrite:
      return OpenWithAccess(PortionAccessType::kWrite);
    default:
      ThrowInternal(COMMON_LINE_TAG);
  }
}

namespace {

// This view carries no guard, so it holds nothing on the portion.
WiseObject<SimpleDiskRestricted> OfflineView(const WeakObject<SimpleDisk>& disk) {
  return WiseObject<SimpleDiskRestricted>(SimpleDiskRestricted::Create(disk, SimpleDiskRestricted::kOffline).release());
}

}  // namespace

// The fallback is built once, over the device the portion names at this moment; with an empty
// portion it is built over an empty reference.
PortionImpl::Impl::RealIOProviderImpl::RealIOProviderImpl(const WiseObject<PortionImpl>& portion, bool disabled)
    : IOProviderImpl(WeakObject<PortionImpl>(portion)),
      disabled_(disabled),
      fallback_(OfflineView(portion ? portion->GetSimpleDisk() : WeakObject<SimpleDisk>())) {}

uint64_t PortionImpl::Impl::RealIOProviderImpl::GetPartitionStart() {
  const WiseObject<PortionImpl> portion = GetPortion().Lock();
  if (!portion || portion->GetLocation() == nullptr) return 0;
  struct PlainStart : Portion::LocationShallowVisitor {
    // Only a plain location sets the start: one starting at sector 2048 answers 2048, and a
    // location of another kind leaves 0.
    void Visit(const PlainLocation& plain) override { start = plain.GetStart(); }
    uint64_t start = 0;
  } visitor;
  static_cast<const Portion::Location&>(*portion->GetLocationImpl()).Accept(visitor);
  return visitor.start;
}

uint32_t PortionImpl::Impl::RealIOProviderImpl::GetFileSystemHint() {
  const WiseObject<PortionImpl> portion = GetPortion().Lock();
  return portion ? static_cast<uint32_t>(portion->GetPsPortion().GetLocation().GetFileSystemHint()) : 0;
}

WiseObject<SnapshotVolume> PortionImpl::Impl::RealIOProviderImpl::CreateSnapshot() {
  const WiseObject<PortionImpl> portion = GetPortion().Lock();
  if (!portion || portion->IsFree() || !portion->GetVolume().Lock()) return WiseObject<SnapshotVolume>();
  // No platform volume of this system makes a snapshot yet.
  return WiseObject<SnapshotVolume>();
}

uint64_t PortionImpl::Impl::RealIOProviderImpl::GetSourceStamp() {
  const WiseObject<PortionImpl> portion = GetPortion().Lock();
  if (!portion || disabled_ || portion->IsFree()) return 0;
  const WiseObject<SimpleDisk> device = portion->GetSimpleDisk().Lock();
  // The answer is 0 as well for a gone, free or disabled portion.
  return device ? SourceStampOf(*device) : 0;
}

WiseObject<SimpleDisk> PortionImpl::Impl::RealIOProviderImpl::OpenWithAccess(PortionAccessType::ID access) {
  const WiseObject<PortionImpl> portion = GetPortion().Lock();
  if (!portion || disabled_ || portion->IsFree()) return fallback_;
  const WeakObject<SimpleDisk> sectors = portion->GetSimpleDisk();
  if (sectors.expired())
    throw Common::Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
  // An access type the lock does not know opens nothing and locks nothing.
  if (access < PortionAccessType::kNone || access > PortionAccessType::kWriteOffline) return OfflineView(sectors);

  // Type 5 is caught by the first test and 0 to 4 by the second; 6 and 7 pass both and stay
  // offline.
  uint32_t kind = SimpleDiskRestricted::kOffline;
  if (access == PortionAccessType::kWrite)
    kind = SimpleDiskRestricted::kFullAccess;
  else if (access <= PortionAccessType::kExclusiveRead)
    kind = SimpleDiskRestricted::kReadOnly;
  const WiseObject<SimpleDiskRestricted> restricted(SimpleDiskRestricted::Create(sectors, kind).release());
  // If the lock is refused, this throws and no device is handed out. Otherwise the guard also
  // keeps the portion alive for as long as the opened device holds it.
  const WiseObject<Locking::AbstractScopedGuard> guard(new ScopedLockGuard(portion, access));
  return WiseObject<SimpleDisk>(new SimpleDiskProtected(restricted, guard));
}

bool PortionImpl::Impl::RealIOProviderImpl::LookGeometry(uint32_t& sectorSize, uint64_t& sectors) {
  const WiseObject<PortionImpl> portion = GetPortion().Lock();
  // The fallback and a gone device answer through the view itself.
  if (!portion || disabled_ || portion->IsFree()) return IOProviderImpl::LookGeometry(sectorSize, sectors);
  const WiseObject<SimpleDisk> device = portion->GetSimpleDisk().Lock();
  if (!device) return IOProviderImpl::LookGeometry(sectorSize, sectors);
  // The device's geometry is fixed while the device lives, and no holder
  // operation changes it: the look's hold is taken only where it may refuse
  // the look, on a portion owned for exclusive use.
  const Locker* locker = portion->GetImpl().locker.get();
  std::optional<ScopedLockGuard> look;
  // The guard lasts until the method returns, so it covers both reads below. A missing locker
  // takes this way too, and the guard's Lock then throws.
  if (locker == nullptr || locker->MayRefuseLooks()) look.emplace(portion, PortionAccessType::kNone);
  sectorSize = device->GetSectorSize();
  // Sectors are numbered from 0, so a highest number of 2047 means 2048 sectors.
  sectors = device->GetMaxAbsSector() + 1;
  return true;
}

}  // namespace Fdisk
