#pragma once
// The model's disk: the engine-side counterpart of one platform disk. It
// copies the platform disk's properties, puts an error-retrying sector
// device in front of the platform disk's own (over the gate where a change
// holds its writes back, engine/platform/held_back_writes.h), counts nested
// locks so the platform disk is locked only once, and forwards the disk
// commands to the platform disk, or to a missing disk when that has gone.
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/layout.h"
#include "engine/platform/platform_disk.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/simple_disk_smart.h"

namespace Fdisk {

class DiskImpl : public Detail::LayoutObjectImpl<Disk>, public EnableWiseFromThis<DiskImpl> {
 public:
  // How the disk reaches its platform disk.
  class Strategy {
   public:
    virtual ~Strategy() = default;
    virtual std::unique_ptr<Strategy> Clone() const = 0;
    virtual WiseObject<Platform::Disk> GetPlatformDisk() const = 0;
  };

  // Decides about sectors the smart device could not move on their own.
  class CallbacksBundle {
   public:
    // Answers as the smart device's bundle does: 1 skip this sector, 2 skip
    // every later failure, 4 retry, anything else give up.
    static constexpr uint32_t kGiveUp = 0;
    static constexpr uint32_t kSkip = 1;
    static constexpr uint32_t kSkipAll = 2;
    static constexpr uint32_t kRetry = 4;

    virtual ~CallbacksBundle() = default;
    virtual uint32_t OnIOError(uint64_t first, DiskOp op, Common::Error& error) = 0;
  };

  // A disk that stands for a missing one.
  explicit DiskImpl(ComputerImpl* computer = nullptr);
  // Over a platform disk. The pointer is not checked: a disk over an empty
  // or expired one works on fresh missing disks.
  explicit DiskImpl(const WeakObject<Platform::Disk>& platform, ComputerImpl* computer = nullptr);
  // The virtual copy for `computer` (see CreateVirtualCopy).
  DiskImpl(const DiskImpl& source, ComputerImpl* computer);
  ~DiskImpl() override;

  virtual WiseObject<DiskImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<DiskImpl>(new DiskImpl(*this, computer));
  }
  // Same id, handle and properties as the source, its own smart device, and
  // a read-only view of that device for clients: nothing done through a
  // copy writes the real disk.
  static std::unique_ptr<DiskImpl> CreateVirtualCopy(const DiskImpl& source);

  WeakObject<SimpleDisk> GetSimpleDisk() override;
  uint32_t GetLockCount() const override;
  // The platform disk is locked on the first Lock and unlocked on the last
  // Unlock; its error leaves the count as it was.
  Common::Error Lock() override;
  Common::Error Unlock() override;
  Common::Error Reread() override;
  bool IsRemoved() const override;
  bool IsOnline() const override;

  virtual bool QueryPlatformFlag() const;
  virtual bool HasPlatformMark() const;
  // The platform disk's answer: a medium that holds one partition only.
  virtual bool IsSinglePartitionMedium() const;
  virtual Common::Error SetOnline(bool online);
  virtual Common::Error RunPlatformCommand();
  // Sectors: the "Size" property when present (another type throws
  // 0x100802), otherwise the sector device's; a gone device throws 0x100C01.
  virtual uint64_t GetSize();

  // Takes the bundle over and routes the smart device's questions to it.
  void SetCallbacksBundle(std::unique_ptr<CallbacksBundle> bundle);

  // The smart device, null until first needed.
  WiseObject<SimpleDiskSmart> GetSmartDisk() const;
  // The platform disk's own device, below every view the model puts in
  // front of it; empty once it has gone.
  WiseObject<SimpleDisk> GetPlatformDevice() const;

 private:
  class SmartCallbacksBundle;

  WiseObject<Platform::Disk> PlatformDisk() const { return strategy_->GetPlatformDisk(); }
  void TakeProperties();
  void CreateSectorDevices() const;
  void BuildSmartDisk() const;

  std::unique_ptr<Strategy> strategy_;
  uint32_t lockCount_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<CallbacksBundle> callbacks_;
  // The devices are made once, on the first call that needs them.
  mutable std::mutex devicesMutex_;
  mutable WiseObject<SimpleDisk> gateDisk_;
  mutable WiseObject<SimpleDiskSmart> smartDisk_;
  mutable WiseObject<SimpleDisk> simpleDisk_;
};

}  // namespace Fdisk
