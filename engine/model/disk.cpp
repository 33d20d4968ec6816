/*
 * Reaches the platform disk through a replaceable strategy and stacks the sector devices clients
 * use on top of it. The strategy is asked anew for each command, so a disk that goes away is
 * answered for by a missing one. Sector access runs from simpleDisk_ through the smart device and
 * the gate down to the platform's device; this stack is built on first need under devicesMutex_,
 * while the lock count has a mutex of its own. A virtual copy clones the strategy and builds its
 * own stack with a read-only view on top.
 */
#include "engine/model/disk.h"

#include <utility>

#include "common/line_tag.h"
#include "engine/core/property_keys.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/held_back_writes.h"

namespace Fdisk {
namespace {

class PlatformStrategy : public DiskImpl::Strategy {
 public:
  explicit PlatformStrategy(const WeakObject<Platform::Disk>& disk) : disk_(disk) {}
  // The clone refers to the same platform disk just as weakly, so neither strategy keeps it alive.
  std::unique_ptr<Strategy> Clone() const override { return std::unique_ptr<Strategy>(new PlatformStrategy(disk_)); }
  // A disk that has gone is answered by a fresh missing disk each time, so
  // nothing reaches a half-torn-down platform object.
  WiseObject<Platform::Disk> GetPlatformDisk() const override {
    WiseObject<Platform::Disk> disk = disk_.Lock();
    if (!disk) disk = WiseObject<Platform::Disk>(new Platform::MissingDisk());
    return disk;
  }

 private:
  WeakObject<Platform::Disk> disk_;
};

// Holds its missing disk strongly, so repeated calls answer the same object, and a clone shares
// it.
class MissingStrategy : public DiskImpl::Strategy {
 public:
  MissingStrategy() : disk_(new Platform::MissingDisk()) {}
  explicit MissingStrategy(const WiseObject<Platform::Disk>& disk) : disk_(disk) {}
  std::unique_ptr<Strategy> Clone() const override { return std::unique_ptr<Strategy>(new MissingStrategy(disk_)); }
  WiseObject<Platform::Disk> GetPlatformDisk() const override { return disk_; }

 private:
  WiseObject<Platform::Disk> disk_;
};

class DummyCallbacksBundle : public DiskImpl::CallbacksBundle {
 public:
  uint32_t OnIOError(uint64_t, DiskOp, Common::Error&) override { return kGiveUp; }
};

}  // namespace

// Passes the smart device's questions on to the model's bundle. It holds plain references, so the
// disk and the bundle must both outlive it.
class DiskImpl::SmartCallbacksBundle : public SimpleDiskSmart::CallbacksBundle {
 public:
  SmartCallbacksBundle(DiskImpl& disk, DiskImpl::CallbacksBundle& bundle) : disk_(disk), bundle_(bundle) {}
  int OnIoError(uint64_t sector, DiskOp op, Common::Error* error) override {
    // The model's bundle takes the error by reference, so a null pointer is replaced by an empty
    // local error. The answer codes are the same on both sides and pass through unchanged.
    Common::Error none;
    return static_cast<int>(bundle_.OnIOError(sector, op, error != nullptr ? *error : none));
  }
  bool IsDiskRemoved() override { return disk_.IsRemoved(); }

 private:
  DiskImpl& disk_;
  DiskImpl::CallbacksBundle& bundle_;
};

DiskImpl::DiskImpl(ComputerImpl* computer)
    : LayoutObjectImpl(computer), strategy_(new MissingStrategy()), lockCount_(0), callbacks_(new DummyCallbacksBundle()) {
  // TakeProperties reads the platform disk through strategy_, so it has to run after the
  // initialiser list has set it.
  TakeProperties();
}

DiskImpl::DiskImpl(const WeakObject<Platform::Disk>& platform, ComputerImpl* computer)
    : LayoutObjectImpl(computer),
      strategy_(new PlatformStrategy(platform)),
      lockCount_(0),
      callbacks_(new DummyCallbacksBundle()) {
  TakeProperties();
}

// The delegated constructor first makes a disk over a missing one, with a lock count of 0 and the
// default callbacks. The body then replaces the id, handle, properties and strategy, so the
// source's locks and callbacks are not carried over.
DiskImpl::DiskImpl(const DiskImpl& source, ComputerImpl* computer) : DiskImpl(computer) {
  source.CreateSectorDevices();
  SetId(source.GetId());
  SetHandle(source.GetHandle());
  GetProperties() = source.GetProperties();
  // The strategy must be replaced before BuildSmartDisk, which would otherwise build the stack
  // over the missing disk from the delegated constructor.
  strategy_ = source.strategy_->Clone();
  BuildSmartDisk();
  // The copy's clients read the disk but never write it.
  std::unique_ptr<SimpleDiskRestricted> view =
      SimpleDiskRestricted::Create(WeakObject<SimpleDisk>(smartDisk_), SimpleDiskRestricted::kReadOnly);
  // Because smartDisk_ is already set, a later CreateSectorDevices returns early and does not
  // replace this read-only view with the writable smart device.
  simpleDisk_ = WiseObject<SimpleDisk>(view.release());
}

// Takes the stack down from the top: a view goes before the device it reads through. callbacks_
// goes after smartDisk_, whose own bundle refers to it.
DiskImpl::~DiskImpl() {
  GetProperties().Clear();
  simpleDisk_.reset();
  smartDisk_.reset();
  gateDisk_.reset();
  callbacks_.reset();
  strategy_.reset();
}

std::unique_ptr<DiskImpl> DiskImpl::CreateVirtualCopy(const DiskImpl& source) {
  return std::unique_ptr<DiskImpl>(new DiskImpl(source, nullptr));
}

void DiskImpl::TakeProperties() {
  // The assignment replaces the whole container, so the flag below has to be set after it.
  GetProperties() = PlatformDisk()->GetProperties();
  // A disk is taken as not initialised until its scheme says otherwise.
  const Common::Error error = GetProperties().Set(DiskKeys::kInitialized, false);
  if (error.Failed()) Error::Throw(error);
}

// Takes no lock itself: CreateSectorDevices calls it with devicesMutex_ held, and the copying
// constructor calls it before the object is shared.
void DiskImpl::BuildSmartDisk() const {
  WiseObject<Platform::Disk> platform = PlatformDisk();
  // The gate lies under everything the model makes of the disk: a change
  // that holds its writes back meets every one of them there.
  gateDisk_ = WiseObject<SimpleDisk>(new HeldBack::GateDisk(platform->GetSimpleDisk()));
  // The smart device is handed a weak reference, so the gateDisk_ member is what keeps the gate
  // alive.
  smartDisk_ = WiseObject<SimpleDiskSmart>(new SimpleDiskSmart(WeakObject<SimpleDisk>(gateDisk_)));
}

WiseObject<SimpleDisk> DiskImpl::GetPlatformDevice() const { return PlatformDisk()->GetSimpleDisk().Lock(); }

void DiskImpl::CreateSectorDevices() const {
  std::lock_guard<std::mutex> guard(devicesMutex_);
  // Makes repeated calls harmless and keeps devices that clients may already refer to.
  if (smartDisk_) return;
  BuildSmartDisk();
  simpleDisk_ = smartDisk_;
}

WeakObject<SimpleDisk> DiskImpl::GetSimpleDisk() {
  // Has to come before the guard: CreateSectorDevices takes the same mutex, which is not
  // recursive, so calling it with the mutex held would deadlock.
  CreateSectorDevices();
  std::lock_guard<std::mutex> guard(devicesMutex_);
  return WeakObject<SimpleDisk>(simpleDisk_);
}

WiseObject<SimpleDiskSmart> DiskImpl::GetSmartDisk() const {
  std::lock_guard<std::mutex> guard(devicesMutex_);
  return smartDisk_;
}

uint32_t DiskImpl::GetLockCount() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return lockCount_;
}

// Two Lock calls take the count from 0 to 1, locking the platform disk, and then to 2 without
// touching it. Two Unlock calls bring it to 1 and then to 0, and the second one unlocks the
// platform disk.
Common::Error DiskImpl::Lock() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (lockCount_ != 0) {
    ++lockCount_;
    return Common::Error();
  }
  const Common::Error error = PlatformDisk()->Lock();
  if (error.Failed()) return error;
  lockCount_ = 1;
  return Common::Error();
}

Common::Error DiskImpl::Unlock() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (lockCount_ == 1) {
    const Common::Error error = PlatformDisk()->Unlock();
    if (error.Failed()) return error;
    lockCount_ = 0;
  } else if (lockCount_ > 1) {
    --lockCount_;
  }
  // An Unlock at count 0 also ends here: it succeeds and changes nothing.
  return Common::Error();
}

Common::Error DiskImpl::Reread() { return PlatformDisk()->Reread(); }
bool DiskImpl::IsRemoved() const { return PlatformDisk()->IsRemoved(); }
bool DiskImpl::IsOnline() const { return PlatformDisk()->IsOnline(); }
bool DiskImpl::QueryPlatformFlag() const { return PlatformDisk()->QueryPlatformFlag(); }
bool DiskImpl::HasPlatformMark() const { return PlatformDisk()->HasPlatformMark(); }
bool DiskImpl::IsSinglePartitionMedium() const { return PlatformDisk()->IsSinglePartitionMedium(); }
Common::Error DiskImpl::SetOnline(bool online) { return PlatformDisk()->SetOnline(online); }
Common::Error DiskImpl::RunPlatformCommand() { return PlatformDisk()->RunPlatformCommand(); }

uint64_t DiskImpl::GetSize() {
  if (GetProperties().Has(DiskKeys::kSize)) return GetProperties().Get(DiskKeys::kSize);
  const WiseObject<SimpleDisk> disk = GetSimpleDisk().LockOrThrow(COMMON_LINE_TAG);
  // The device gives the number of its last sector, counted from 0, so a last sector of 999 means
  // a size of 1000.
  return disk->GetMaxAbsSector() + 1;
}

void DiskImpl::SetCallbacksBundle(std::unique_ptr<CallbacksBundle> bundle) {
  if (!bundle) bundle.reset(new DummyCallbacksBundle());
  // The smart device may still ask the old bundle until it has the new one.
  std::unique_ptr<CallbacksBundle> previous = std::move(callbacks_);
  callbacks_ = std::move(bundle);
  // The adapter refers to the bundle callbacks_ holds at this moment, so the new bundle must be in
  // place first.
  std::unique_ptr<SimpleDiskSmart::CallbacksBundle> smart(new SmartCallbacksBundle(*this, *callbacks_));
  // smartDisk_ may still be null if no sectors have been asked for, and the next line dereferences
  // it.
  CreateSectorDevices();
  smartDisk_->SetCallbacks(smart);
}

}  // namespace Fdisk
