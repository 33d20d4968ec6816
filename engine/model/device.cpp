/*
 * Hands out sector views by access mode, takes the disk's lock around locked access, and passes
 * lock and transfer failures to the host's handlers. Binding a disk device to its disk builds a
 * lock strategy, an own view over the sectors and the disk's callback bundle. A sector request
 * then follows the backing chain to a raw device, wraps it for the mode and, on a disk device,
 * ties a lock guard to the result. Virtual copies share the source's disk but get a read-only own
 * view and an explicit lock that does nothing. One atomic flag, shared by the whole process,
 * silences the lock question once the host asks for that.
 */
#include "engine/model/device.h"

#include <atomic>
#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/locker.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/detection.h"
#include "engine/model/device_kinds.h"
#include "engine/platform/linux_disk_list.h"

namespace Fdisk {
namespace {

// Trace level for failures that are logged here and not handed to the caller as errors.
constexpr int kWarningLevel = 3;
// Far more devices than any stage holds.
constexpr uint32_t kMaxBackingDepth = 1024;

// Answers of the lock question.
constexpr int kAnswerFail = 0;
constexpr int kAnswerPass = 1;
constexpr int kAnswerIgnoreFromNowOn = 2;

// Written from whichever thread the host answered on, read by every device.
std::atomic<bool> g_ignoreLockFailures{false};

// Code 0 means success, so a default-constructed error counts as "no failure"; the dummy strategy
// relies on this.
bool IsFailure(const Common::Error& error) { return error.Code() != 0; }

// Turns the weak link into a strong one for the length of a call. The caller should keep the
// result in a local while it works, so the disk cannot go away between two steps.
WiseObject<LockableDisk> StrongDisk(const WeakObject<LockableDisk>& disk) {
  WiseObject<LockableDisk> strong = disk.Lock();
  if (!strong) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
  return strong;
}

// Holds the disk weakly and the handler as a plain pointer it does not own, so the handler must
// live at least as long as the strategy.
class RegularLockingStrategy : public DeviceLockingStrategy {
 public:
  RegularLockingStrategy(const WeakObject<LockableDisk>& disk, Callback::DeviceLockError* handler,
                         int biosNumber)
      : disk_(disk), lockCallback_(handler), biosNumber_(biosNumber) {}

  // A guard built for unlocked access passes through here too and must leave the disk alone, hence
  // the early return.
  void Lock(IOAccessMode::ID mode, bool acquire) override {
    if (mode != IOAccessMode::ID::Locked) return;
    // Callers that need the failure call LockDevice themselves.
    if (acquire)
      LockDevice();
    else
      UnlockDevice();
  }

  // Tries the lock until it succeeds or an answer ends the loop. A host that answers 5 gets
  // another attempt and, if that fails as well, the question again; there is no limit on the
  // rounds.
  Common::Error LockDevice() override {
    // Held across the whole loop, so the disk outlives a question that the host may take long to
    // answer.
    const WiseObject<LockableDisk> disk = StrongDisk(disk_);
    for (;;) {
      Common::Error error = disk->Lock();
      if (!IsFailure(error)) return error;
      // Tested after the attempt, not before it: with the flag set the disk is still locked
      // whenever that works, and just the question is left out.
      if (g_ignoreLockFailures.load()) return error;
      // Reset on each round, so an earlier "try again" cannot carry over. With no handler, or one
      // that leaves the answer untouched, the lock fails.
      int answer = kAnswerFail;
      if (lockCallback_ != nullptr) {
        // The record points at locals of this round; a handler must not keep the pointers after it
        // returns.
        const Callback::DeviceLockErrorInfo info{&error, &biosNumber_, &answer};
        lockCallback_->OnDeviceLockError(info);
      }
      switch (answer) {
        case kAnswerFail: {
          // The caller sees the general lock failure as the outer error and the disk's own error
          // as its reason. The other answers return the disk's error unwrapped.
          Common::Error failed(COMMON_LINE_TAG, Locker::kErrLockFailed, Common::Msg(Locker::kMsgLockFailed));
          failed.SetReason(error);
          return failed;
        }
        case kAnswerPass:
          return error;
        case kAnswerIgnoreFromNowOn:
          // The flag belongs to the process, not to this disk: after answer 2 for one disk, a
          // failing lock on a second disk returns its error without a question.
          g_ignoreLockFailures.store(true);
          return error;
        default:
          // Leaves the switch but not the loop, so the next round calls the disk's lock again.
          break;  // the host asks for another try
      }
    }
  }

  Common::Error UnlockDevice() override { return StrongDisk(disk_)->Unlock(); }
  Common::Error RereadDevice() override { return StrongDisk(disk_)->Reread(); }

 private:
  WeakObject<LockableDisk> disk_;
  Callback::DeviceLockError* lockCallback_;
  int biosNumber_;
};

// Its re-read also reports success, so re-reading a virtual copy never marks the computer as
// needing a reboot.
class DummyLockingStrategy : public DeviceLockingStrategy {
 public:
  void Lock(IOAccessMode::ID, bool) override {}
  Common::Error LockDevice() override { return Common::Error(); }
  Common::Error UnlockDevice() override { return Common::Error(); }
  Common::Error RereadDevice() override { return Common::Error(); }
};

}  // namespace

WiseObject<DeviceLockingStrategy> CreateRegularLockingStrategy(const WeakObject<LockableDisk>& disk,
                                                               Callback::DeviceLockError* handler,
                                                               int biosNumber) {
  return WiseObject<DeviceLockingStrategy>(new RegularLockingStrategy(disk, handler, biosNumber));
}

WiseObject<DeviceLockingStrategy> CreateDummyLockingStrategy() {
  return WiseObject<DeviceLockingStrategy>(new DummyLockingStrategy());
}

namespace DeviceLocking {
bool IgnoresLockFailures() noexcept { return g_ignoreLockFailures.load(); }
void ResetIgnoreLockFailures() noexcept { g_ignoreLockFailures.store(false); }
}  // namespace DeviceLocking

WiseObject<SimpleDiskRestricted> MakeModeView(const WeakObject<SimpleDisk>& raw, IOAccessMode::ID mode,
                                              uint32_t lockedKind) {
  // The strong reference is taken before the mode is looked at, so an expired device throws even
  // for a mode that would yield no view. It also keeps the device alive until the view has been
  // created.
  const WiseObject<SimpleDisk> strong = raw.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  uint32_t kind;
  switch (mode) {
    case IOAccessMode::ID::Unlocked:
      kind = SimpleDiskRestricted::kReadOnly;
      break;
    case IOAccessMode::ID::Locked:
      // Locked access is where the caller's choice counts; unlocked access stays read-only
      // whatever `lockedKind` holds.
      kind = lockedKind;
      break;
    default:
      return WiseObject<SimpleDiskRestricted>();
  }
  return WiseObject<SimpleDiskRestricted>(SimpleDiskRestricted::Create(raw, kind).release());
}

WiseObject<SimpleDisk> MakeGuardedView(const WiseObject<SimpleDiskRestricted>& view,
                                       const WiseObject<Locking::Target<IOAccessMode::ID>>& target,
                                       IOAccessMode::ID mode) {
  // Returns before the guard is built, so a request that yields no view never touches the lock.
  if (!view) return WiseObject<SimpleDisk>();
  const WiseObject<Locking::AbstractScopedGuard> guard(
      new Locking::ScopedGuard<IOAccessMode::ID>(target, mode));
  // The device takes the guard along with the view, which ties the end of the lock to the end of
  // the last holder.
  return WiseObject<SimpleDisk>(new SimpleDiskProtected(view, guard));
}

namespace {

class DiskCallbacksBundle : public DiskImpl::CallbacksBundle {
 public:
  DiskCallbacksBundle(Callback::DeviceIOError* handler, int biosNumber) noexcept
      : ioCallback_(handler), biosNumber_(biosNumber) {}

  // The handler replies through `answer`; its return value is ignored. Without a handler the disk
  // gets 0.
  uint32_t OnIOError(uint64_t first, DiskOp op, Common::Error& error) override {
    uint32_t answer = 0;
    if (ioCallback_ != nullptr) {
      const Callback::DeviceIOErrorInfo info{&error, &biosNumber_, first, op, &answer};
      ioCallback_->OnDeviceIOError(info);
    }
    return answer;
  }

 private:
  Callback::DeviceIOError* ioCallback_;
  int biosNumber_;
};

}  // namespace

std::unique_ptr<DiskImpl::CallbacksBundle> CreateDiskCallbacksBundle(Callback::DeviceIOError* handler,
                                                                     int biosNumber) {
  return std::unique_ptr<DiskImpl::CallbacksBundle>(new DiskCallbacksBundle(handler, biosNumber));
}

// Disk device.

namespace {

// A disk without this property is reported to the handlers with number 0.
const NamedVars::VarKey<int> kBiosNumber("BIOS_NUMBER");

// The master's handlers, looked up at every question: a strategy or a
// disk's bundle may outlive the master (a virtual stage a client still
// holds, a disk someone keeps), and then the question gets no answer
// instead of reaching a master that is gone.
class MasterHandlers : public CallbacksBundle {
 public:
  // Without a usable master the answer field is left as the asker preset it. For a lock question
  // that is 0, so the lock fails.
  bool OnDeviceLockError(const Callback::DeviceLockErrorInfo& info) override {
    CallbacksBundle* master = Current();
    return master != nullptr && master->OnDeviceLockError(info);
  }
  bool OnVolumeLockError(const Callback::VolumeLockErrorInfo& info) override {
    CallbacksBundle* master = Current();
    return master != nullptr && master->OnVolumeLockError(info);
  }
  bool OnDeviceIOError(const Callback::DeviceIOErrorInfo& info) override {
    CallbacksBundle* master = Current();
    return master != nullptr && master->OnDeviceIOError(info);
  }

  // The master's bundle; no master, or one without handlers, throws
  // 0x10047F.
  static CallbacksBundle& Checked() {
    // Fetched anew on each call and not cached, since the master can go or be replaced between two
    // questions.
    MasterImpl* master = MasterImpl::Instance();
    if (master == nullptr)
      Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    return master->GetCallbacks();
  }

 private:
  // Turns the exception from Checked into null, because a question may be raised in the middle of
  // a transfer or a lock, where a missing master has to read as "no answer".
  static CallbacksBundle* Current() {
    try {
      return &Checked();
    } catch (const Common::Error& error) {
      Common::TraceError(kWarningLevel, error);
      return nullptr;
    }
  }
};

// Has static lifetime, so strategies and disk bundles can keep a plain pointer to it even after
// the master has gone.
MasterHandlers g_masterHandlers;

// The model disk's lock, reached weakly as the strategies reach it.
class DiskLockLink : public LockableDisk {
 public:
  explicit DiskLockLink(const WeakObject<DiskImpl>& disk) : disk_(disk) {}
  Common::Error Lock() override { return Strong()->Lock(); }
  Common::Error Unlock() override { return Strong()->Unlock(); }
  Common::Error Reread() override { return Strong()->Reread(); }

 private:
  // Second weak step on the way to the disk: a strategy first needs the link alive, then the link
  // needs the model disk alive. Either one missing gives the same disk-not-found error.
  WiseObject<DiskImpl> Strong() const {
    WiseObject<DiskImpl> disk = disk_.Lock();
    if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
    return disk;
  }
  WeakObject<DiskImpl> disk_;
};

}  // namespace

// The given bundle is kept as a plain pointer by the strategy and by the disk's own bundle, so it
// must outlive both.
DiskDeviceImpl::DiskDeviceImpl(ComputerImpl* computer, const WeakObject<DiskImpl>& disk, CallbacksBundle& callbacks)
    : DeviceKind(computer) {
  BindDisk(disk, &callbacks);
}

// Takes the handlers from the master, which must therefore exist and have handlers at this point.
DiskDeviceImpl::DiskDeviceImpl(ComputerImpl* computer, const WeakObject<DiskImpl>& disk) : DeviceKind(computer) {
  BindDisk(disk, nullptr);
}

// Both constructors end here. The disk is checked first, so an expired one throws before the
// device has taken over anything from it.
void DiskDeviceImpl::BindDisk(const WeakObject<DiskImpl>& disk, CallbacksBundle* callbacks) {
  const WiseObject<DiskImpl> strong = disk.Lock();
  if (!strong) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
  diskImpl_ = strong;
  SetId(strong->GetId());
  const int biosNumber = strong->GetProperties().GetOr(kBiosNumber, 0);
  if (callbacks == nullptr) {
    // Called for its exception alone: a missing master is reported while the device is being
    // built. Later questions go through the forwarding object and tolerate a master that has gone.
    MasterHandlers::Checked();
    callbacks = &g_masterHandlers;
  }
  // The device owns the link while the strategies refer to it weakly, so it must be stored in the
  // member before it is passed on.
  diskLink_ = WiseObject<LockableDisk>(new DiskLockLink(disk));
  AttachDisk(WeakObject<LockableDisk>(diskLink_), strong->GetSimpleDisk(), callbacks, biosNumber);
  // Replies to transfer errors are wired on the disk itself, not on a view. A virtual copy does
  // not repeat this step and shares whatever bundle the disk has.
  strong->SetCallbacksBundle(CreateDiskCallbacksBundle(callbacks, biosNumber));
}

// Returns a strong reference, so the caller may go on using the disk after the device is
// destroyed.
WiseObject<DiskImpl> DiskDeviceImpl::GetDisk() const {
  if (!diskImpl_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return diskImpl_;
}

DiskDeviceImpl::DiskDeviceImpl(const DiskDeviceImpl& source, ComputerImpl* computer)
    : DeviceKind(source, computer),
      diskImpl_(source.diskImpl_),
      diskLink_(source.diskLink_),
      disk_(source.disk_),
      sectors_(source.sectors_),
      lockHandler_(source.lockHandler_),
      biosNumber_(source.diskImpl_ ? source.diskImpl_->GetProperties().GetOr(kBiosNumber, 0) : source.biosNumber_),
      virtualCopy_(true) {
  // A source that was never attached has no sectors or lock to copy; the new device then stays
  // without a strategy, and explicit lock calls on it throw.
  if (!source.lockStrategy_) return;
  // The explicit lock of a plan does nothing, but its locked replay still
  // takes the real disk's lock; its own view never writes the real disk.
  lockStrategy_ = CreateDummyLockingStrategy();
  // Built afresh and not shared with the source, so that it carries the copy's own BIOS number,
  // just read again from the disk where there is one.
  ioLockTarget_ = CreateRegularLockingStrategy(disk_, lockHandler_, biosNumber_);
  ownView_ = MakeOwnView(sectors_, SimpleDiskRestricted::kReadOnly);
}

// Releases the members from the outside in: the view over the sectors, then the strategies, then
// the link they lock through, and the disk last.
DiskDeviceImpl::~DiskDeviceImpl() {
  ownView_ = WiseObject<SimpleDiskRestricted>();
  ioLockTarget_ = WiseObject<DeviceLockingStrategy>();
  lockStrategy_ = WiseObject<DeviceLockingStrategy>();
  diskLink_ = WiseObject<LockableDisk>();
  diskImpl_ = WiseObject<DiskImpl>();
}

bool DiskDeviceImpl::HasPlatformMark() const { return GetDisk()->HasPlatformMark(); }

bool DiskDeviceImpl::IsSinglePartitionMedium() const { return GetDisk()->IsSinglePartitionMedium(); }

// The disk decides when there is one; the device's own property is consulted just for a device
// without a disk.
bool DiskDeviceImpl::IsOnline() const { return diskImpl_ ? diskImpl_->IsOnline() : DeviceImpl::IsOnline(); }

WiseObject<DeviceImpl> DiskDeviceImpl::CopyFor(ComputerImpl* computer) const {
  return WiseObject<DeviceImpl>(new DiskDeviceImpl(*this, computer));
}

WiseObject<SimpleDiskRestricted> DiskDeviceImpl::MakeOwnView(const WeakObject<SimpleDisk>& sectors,
                                                             uint32_t kind) {
  // A sector device already gone leaves a view that says so on every
  // transfer; a view that answered success would let a write vanish.
  if (sectors.expired()) return WiseObject<SimpleDiskRestricted>(SimpleDiskRestricted::CreateOverGone(kind).release());
  return WiseObject<SimpleDiskRestricted>(SimpleDiskRestricted::Create(sectors, kind).release());
}

// Replaces the own view and the strategies together. Weak references handed out earlier to the old
// view expire unless someone else holds it.
void DiskDeviceImpl::AttachDisk(const WeakObject<LockableDisk>& disk, const WeakObject<SimpleDisk>& sectors,
                                Callback::DeviceLockError* lockHandler, int biosNumber) {
  disk_ = disk;
  sectors_ = sectors;
  lockHandler_ = lockHandler;
  biosNumber_ = biosNumber;
  lockStrategy_ = CreateRegularLockingStrategy(disk, lockHandler, biosNumber);
  // On a real device the explicit lock and the guards of locked views share one strategy, so both
  // act on the same disk lock.
  ioLockTarget_ = lockStrategy_;
  ownView_ = MakeOwnView(sectors, virtualCopy_ ? SimpleDiskRestricted::kReadOnly : SimpleDiskRestricted::kFullAccess);
  // Has to come after the line that sets `ioLockTarget_`: the real strategy stays there for
  // guarded access and just the explicit lock becomes a dummy.
  if (virtualCopy_) lockStrategy_ = CreateDummyLockingStrategy();
}

WeakObject<SimpleDisk> DiskDeviceImpl::GetOwnSimpleDisk() const { return WeakObject<SimpleDisk>(ownView_); }

WeakObject<SimpleDisk> DiskDeviceImpl::GetDirectSimpleDisk() const { return GetOwnSimpleDisk(); }

// Wraps twice: a mode view over the raw device, then the guard. Without a backing, the raw device
// of a virtual copy is its read-only own view, so full access for mode 1 takes the real lock but
// still ends at a read-only layer.
WiseObject<SimpleDisk> DiskDeviceImpl::GetSimpleDisk(IOAccessMode::ID mode) const {
  const WiseObject<SimpleDiskRestricted> view = MakeModeView(GetRawSimpleDisk(), mode);
  if (!view) return WiseObject<SimpleDisk>();
  return MakeGuardedView(view, WiseObject<Locking::Target<IOAccessMode::ID>>(ioLockTarget_), mode);
}

// Gate for the explicit lock calls: a device that was never attached to a disk throws here instead
// of following a null pointer.
const WiseObject<DeviceLockingStrategy>& DiskDeviceImpl::Strategy() const {
  if (!lockStrategy_)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return lockStrategy_;
}

Common::Error DiskDeviceImpl::LockDevice() { return Strategy()->LockDevice(); }
Common::Error DiskDeviceImpl::UnlockDevice() { return Strategy()->UnlockDevice(); }

// Reports success even when the re-read fails; the failure shows up as a trace entry and as the
// computer's reboot flag. A disk that has gone still throws from the strategy.
Common::Error DiskDeviceImpl::RereadDevice() {
  const Common::Error error = Strategy()->RereadDevice();
  if (IsFailure(error)) {
    // The platform keeps the old table until the next boot.
    Common::TraceError(kWarningLevel, error);
    if (GetComputer() != nullptr) GetComputer()->SetRebootRequired(true);
  }
  return Common::Error();
}

}  // namespace Fdisk

namespace Fdisk {

// Walks all portions of the computer and compares disk numbers, so the cost grows with the whole
// layout and not with this device. A device without a computer gives an empty map, and expired
// portions are skipped.
std::map<InternalID, WeakObject<PortionImpl>> DeviceImpl::EnumeratePortions() const {
  std::map<InternalID, WeakObject<PortionImpl>> portions;
  if (GetComputer() == nullptr) return portions;
  const uint32_t id = GetId().GetNumber();
  for (const auto& entry : GetComputer()->GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    for (const Platform::DiskRange& extent : portion->GetExtents()) {
      // One match is enough. For device 2, a portion with extents on disks 1, 2 and 2 is added at
      // the second extent and the third is not looked at.
      if (extent.GetDisk() != id) continue;
      portions.emplace(entry.first, entry.second);
      break;
    }
  }
  return portions;
}

}  // namespace Fdisk

namespace Fdisk {

namespace {
// Gives a base device something valid to point at, so that asking for its sectors does not yield
// an expired reference.
WiseObject<SimpleDisk> NewEmptySectorDevice() {
  return WiseObject<SimpleDisk>(SimpleDiskRestricted::Create().release());
}
}  // namespace

DeviceImpl::DeviceImpl(ComputerImpl* computer) : LayoutObjectImpl(computer), io_(NewEmptySectorDevice()) {}

// The measured transfer rate is not taken over either: the copy starts with it unknown.
DeviceImpl::DeviceImpl(const DeviceImpl& source, ComputerImpl* computer)
    : LayoutObjectImpl(source, computer), io_(NewEmptySectorDevice()) {
  // Read through the locking getter, since another thread may replace the source's holder
  // meanwhile. The copy gets a virtual copy of the holder and does not share the original.
  const WiseObject<FS::Holder> holder = source.GetFileSystemHolderOrNone();
  if (holder) fsHolder_ = holder->CreateVirtualCopy();
}

DeviceImpl::~DeviceImpl() = default;

void DeviceImpl::SetBacking(const Backing& backing) {
  std::lock_guard<std::mutex> hold(backingMutex_);
  backing_ = backing;
}

// Returns a copy, so the mutex is free again before anyone follows the backing. Holding it while
// following a chain that leads back to this device would lock the same mutex twice.
DeviceImpl::Backing DeviceImpl::GetBacking() const {
  std::lock_guard<std::mutex> hold(backingMutex_);
  return backing_;
}

std::list<uint32_t> DeviceImpl::GetSchemeTypes() const {
  ComputerImpl* computer = GetComputer();
  if (computer == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return CollectDeviceSchemeTypes(*computer, GetId().GetNumber());
}

WeakObject<SimpleDisk> DeviceImpl::GetOwnSimpleDisk() const { return WeakObject<SimpleDisk>(io_); }

WeakObject<SimpleDisk> DeviceImpl::GetRawSimpleDisk() const { return GetRawSimpleDisk(0); }

// Each backing adds one to `depth`. Steps from depth 0 to 1023 are followed, so a chain of 1024
// backings still resolves; a device at depth 1024 that has a backing itself throws.
WeakObject<SimpleDisk> DeviceImpl::GetRawSimpleDisk(uint32_t depth) const {
  const Backing backing = GetBacking();
  // A device without an active backing ends the chain. The call is virtual, so a disk device
  // answers with its own view here.
  if (!backing.enabled || !backing.valid) return GetOwnSimpleDisk();
  // Backings that lead round in a circle would never end.
  if (depth >= kMaxBackingDepth)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  // The computer is looked up by handle in the stage this device belongs to, so a device copied
  // into another stage finds that stage's computers and not the ones of its source.
  const StageImpl* stage = GetComputer() != nullptr ? GetComputer()->GetStage() : nullptr;
  if (stage == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WiseObject<ComputerImpl> computer = FindStageComputer(*stage, backing.computer).Lock();
  if (!computer)
    Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WiseObject<DeviceImpl> device = computer->FindDevice(backing.device).Lock();
  if (!device) Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
  // Goes on with the backing device's raw sectors, not its guarded ones, so following a chain
  // takes no device lock.
  return device->GetRawSimpleDisk(depth + 1);
}

// Access mode and raw sectors are all that count here; unlike the disk device's version, no lock
// is taken even for mode 1.
WiseObject<SimpleDisk> DeviceImpl::GetSimpleDisk(IOAccessMode::ID mode) const {
  return WiseObject<SimpleDisk>(MakeModeView(GetRawSimpleDisk(), mode));
}

void DeviceImpl::SetFileSystemHolder(const WiseObject<FS::Holder>& holder) {
  std::lock_guard<std::mutex> hold(backingMutex_);
  fsHolder_ = holder;
}

// Copies the reference under the mutex, so the holder stays alive for the caller even if it is
// replaced right afterwards.
WiseObject<FS::Holder> DeviceImpl::GetFileSystemHolderOrNone() const {
  std::lock_guard<std::mutex> hold(backingMutex_);
  return fsHolder_;
}

WiseObject<FS::Holder> DeviceImpl::GetFileSystemHolder() const {
  WiseObject<FS::Holder> holder = GetFileSystemHolderOrNone();
  if (!holder) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return holder;
}

// The provider of a file system that lies on the whole device.
class DeviceImpl::Impl {
 public:
  class IOProviderImpl;
};

// Keeps the device weakly, so an open file system does not hold on to a device that its computer
// has dropped.
class DeviceImpl::Impl::IOProviderImpl : public FS::IOProvider {
 public:
  IOProviderImpl(const WeakObject<const DeviceImpl>& device, const WiseObject<SimpleDisk>& fallback)
      : device_(device), fallback_(fallback) {}

  // The file system starts at the device's first sector, so there is nothing to skip.
  uint64_t GetDataOffset() override { return 0; }
  // Access modes 1 to 3 change the file system, so they take the device
  // lock; a device that has gone leaves the offline view.
  WiseObject<SimpleDisk> Open(uint32_t mode) override {
    const WiseObject<const DeviceImpl> device = device_.Lock();
    if (!device) return fallback_;
    // The range test covers both ends. Mode 0 and modes above 3 fall outside it and get the
    // read-only view without the lock.
    const bool changes = mode >= FS::AccessMode::kShared && mode <= FS::AccessMode::kWrite;
    return device->GetSimpleDisk(changes ? IOAccessMode::ID::Locked : IOAccessMode::ID::Unlocked);
  }
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return 0; }
  // The change stamp of the image file under the device; 0 once the device
  // has gone and where the file cannot tell.
  uint64_t GetSourceStamp() override {
    const WiseObject<const DeviceImpl> device = device_.Lock();
    if (!device) return 0;
    // Follows the backing on each call, so the stamp belongs to the sectors the device reads from
    // now, not to those it had when the provider was made.
    const WiseObject<SimpleDisk> raw = device->GetRawSimpleDisk().Lock();
    return raw ? SourceStampOf(*raw) : 0;
  }

 private:
  WeakObject<const DeviceImpl> device_;
  WiseObject<SimpleDisk> fallback_;
};

WiseObject<FS::IOProvider> DeviceImpl::CreateIOProvider() const {
  // Needs the device to be owned by a smart pointer already, so it cannot be called from a
  // constructor.
  const WiseObject<const DeviceImpl> self = WiseFromThis();
  const WiseObject<SimpleDisk> raw = GetRawSimpleDisk().Lock();
  if (!raw) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  // Prepared now, because the raw sectors can no longer be found through the device once it has
  // gone.
  const WiseObject<SimpleDisk> fallback(
      SimpleDiskRestricted::Create(WeakObject<SimpleDisk>(raw), SimpleDiskRestricted::kOffline).release());
  return WiseObject<FS::IOProvider>(new Impl::IOProviderImpl(WeakObject<const DeviceImpl>(self), fallback));
}

}  // namespace Fdisk
