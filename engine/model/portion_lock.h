#pragma once
// The private part of a portion with what its access lock is made of: the
// locker that counts shared and exclusive holds and turns them into volume
// locks or device locks, the question put to the host when a volume cannot
// be locked, and the I/O provider that hands out sector devices holding the
// portion's lock while they live.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/thread.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/model/portion_ghost.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/operations/disk_locker.h"
#include "engine/platform/volume.h"

namespace Fdisk {

namespace Callback {

// The volume lock question: the volume's lock error, its description, who
// uses it, the attempt (from 1) and the answer, preset to 0
// (VolumeLockAnswer).
struct VolumeLockErrorInfo {
  const Common::Error* error;
  const std::string* description;
  const Volume::Lockers* lockers;
  uint32_t attempt;
  uint32_t* answer;
};

}  // namespace Callback

namespace VolumeLockAnswer {
// Fail with the lock error.
constexpr uint32_t kFail = 0;
// Go on without this kind of volume lock.
constexpr uint32_t kSkip = 1;
// Ignore every volume lock error of the process from now on.
constexpr uint32_t kIgnoreAll = 2;
// Go on and have the computer restarted.
constexpr uint32_t kReboot = 3;
constexpr uint32_t kRetry = 4;
// Dismount by force, then try again.
constexpr uint32_t kForceDismount = 5;
}  // namespace VolumeLockAnswer

namespace VolumeLocking {
// Set by answer 2 for the rest of the process.
bool IgnoresLockErrors() noexcept;
}  // namespace VolumeLocking

class PortionImpl::Impl {
 public:
  // What the locker does for an access type: 0 nothing, 1 a shared hold,
  // 2 an exclusive hold, 3 exclusive use.
  struct LockType {
    using ID = uint32_t;
    static constexpr ID kNone = 0;
    static constexpr ID kShared = 1;
    static constexpr ID kExclusive = 2;
    static constexpr ID kExclusiveUse = 3;
  };

  class Locker;
  class IOProviderImpl;
  class RealIOProviderImpl;

  Impl(PortionImpl& owner, ComputerImpl* computer);
  Impl(PortionImpl& owner, ComputerImpl* computer, WiseObject<FS::Holder> holder);
  ~Impl();

  // A virtual copy's file-system holder starts as a loan of the source's:
  // the copy takes its own virtual copy of it on its first use, or earlier
  // when the lender is about to use its holder. The lender keeps the
  // holder it had, so what it handed out stays its own.
  struct FsLoan;
  struct FsLender;

  PortionImpl& owner;
  ComputerImpl* computer;
  WeakObject<Volume> volume;
  // False while `volume` and `volumeDisk` are both empty, as they are for
  // most portions: the volume questions answer those without the mutex.
  // Written under the mutex after every change to either.
  std::atomic<bool> volumeSet{false};
  // Empty while `fsLoan` is set.
  WiseObject<FS::Holder> fsHolder;
  std::shared_ptr<FsLoan> fsLoan;
  // Made once the holder is lent; every loan of `fsHolder` is listed there.
  std::shared_ptr<FsLender> fsLender;
  // Full-access view of the bound volume's sectors.
  WiseObject<SimpleDiskRestricted> volumeDisk;
  uint64_t readSpeed = 0;
  DiskSource diskSource;
  WiseObject<Ghost> ioProvider;
  // Null on a stage whose kind makes none. Set once, by the constructor.
  WiseObject<Locker> locker;
  Locking::Mutex<Locking::ExclusiveOnly> mutex;
  WeakObject<PortionGroupImpl> group;
};

// One lent holder's borrowers. Locked before any loan's own mutex.
struct PortionImpl::Impl::FsLender {
  std::mutex mutex;
  // Most holders are lent once, to the next stage's copy: that loan takes
  // no list of its own.
  std::weak_ptr<FsLoan> first;
  std::vector<std::weak_ptr<FsLoan>> loans;
  // Loans of stages gone are dropped when the list reaches this size.
  size_t pruneAt = 8;
};

struct PortionImpl::Impl::FsLoan {
  std::shared_ptr<FsLender> lender;
  std::mutex mutex;
  // The lender's holder until the borrower's own copy is taken.
  WiseObject<FS::Holder> lent;
  WiseObject<FS::Holder> own;
  // The resets the borrower asked for before it had its own copy.
  uint32_t resets = 0;
  // A range the borrower's copy is moved to before those resets, when one
  // was asked for.
  bool placed = false;
  FS::SectorRange place;
};

class PortionImpl::Impl::Locker : public Locking::Target<LockType::ID> {
 public:
  class Real;
  class Null;

  ~Locker() override = default;
  // Lets go of what the holds hold, without forgetting them.
  virtual void Suspend() = 0;
  // Takes it all again.
  virtual void Resume() = 0;
  // A look from another thread may be refused: the portion is owned for
  // exclusive use. Read without the portion's mutex.
  virtual bool MayRefuseLooks() const noexcept = 0;
};

class PortionImpl::Impl::Locker::Null : public Locker {
 public:
  void Lock(LockType::ID, bool) override {}
  void Suspend() override {}
  void Resume() override {}
  bool MayRefuseLooks() const noexcept override { return false; }
};

class PortionImpl::Impl::Locker::Real : public Locker {
 public:
  explicit Real(PortionImpl& owner) : owner_(owner) {}
  ~Real() override;

  void Lock(LockType::ID type, bool acquire) override;
  void Suspend() override;
  void Resume() override;
  bool MayRefuseLooks() const noexcept override { return owned_.load(std::memory_order_acquire); }

  int32_t GetExclusiveCount() const noexcept { return counts_.exclusive; }
  int32_t GetSharedCount() const noexcept { return counts_.shared; }
  bool IsSharedSkipped() const noexcept { return sharedSkipped_; }
  bool IsExclusiveSkipped() const noexcept { return exclusiveSkipped_; }
  bool IsOwned() const noexcept { return owned_.load(std::memory_order_acquire); }
  bool HoldsDevices() const noexcept { return static_cast<bool>(deviceLocker_); }

 private:
  struct Counts {
    int32_t exclusive;
    int32_t shared;
  };

  // Takes or lets go of volume locks and the device locker step by step
  // until `current` equals `target`; `current` follows every step.
  void Transition(Counts& current, const Counts& target);
  void VolumeLockStep(VolumeLockType::ID type, bool acquire);
  void TakeDeviceLocker();
  void DropDeviceLocker();
  void ReleaseDeviceHandles();

  PortionImpl& owner_;
  Counts counts_{0, 0};
  bool sharedSkipped_ = false;
  bool exclusiveSkipped_ = false;
  // Written under the portion's mutex; atomic for MayRefuseLooks.
  std::atomic<bool> owned_{false};
  Common::ThreadId ownerThread_{};
  std::unique_ptr<Operations::DiskLocker> deviceLocker_;
};

class PortionImpl::Impl::IOProviderImpl : public Ghost {
 public:
  // Maps the file-system mode to an access type (0, 1, 2, 5); another mode
  // throws 0x10047F.
  WiseObject<SimpleDisk> Open(uint32_t mode) override;

 protected:
  using Ghost::Ghost;
};

class PortionImpl::Impl::RealIOProviderImpl : public IOProviderImpl {
 public:
  // The portion's sector device must be alive (else 0x100C01): the
  // fallback is an offline view of it.
  RealIOProviderImpl(const WiseObject<PortionImpl>& portion, bool disabled);

  uint64_t GetDataOffset() override { return 0; }
  uint64_t GetPartitionStart() override;
  uint32_t GetFileSystemHint() override;
  // Empty for a gone or free portion and for one without a live volume; a
  // live volume's own snapshot comes with the platform volumes that make
  // one.
  WiseObject<SnapshotVolume> CreateSnapshot() override;
  // The change stamp of the image file under the portion's sectors; 0 for
  // a gone, free or disabled portion and where the file cannot tell.
  uint64_t GetSourceStamp() override;
  // The fallback for a gone or free portion and a disabled provider;
  // otherwise a protected device over a restricted view of the portion's
  // sectors that holds the portion in `access` while it lives.
  WiseObject<SimpleDisk> OpenWithAccess(PortionAccessType::ID access) override;
  // What a look view would show, read from the portion's sectors under the
  // same hold a look takes and gives back, without making the view.
  bool LookGeometry(uint32_t& sectorSize, uint64_t& sectors) override;

  bool IsDisabled() const noexcept { return disabled_; }

 private:
  bool disabled_;
  WiseObject<SimpleDiskRestricted> fallback_;
};

}  // namespace Fdisk
