#pragma once
// A device that retries a failed request in smaller pieces down to single
// sectors, and asks its callbacks bundle what to do with each sector that
// still fails: give up, skip it, skip every later failure, or try again.
// The disk model puts one in front of every platform disk. A request that
// succeeds as a whole costs nothing extra. The device is held weakly; once
// it has gone every request fails.
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class SimpleDiskSmart : public SimpleDisk {
 public:
  class CallbacksBundle {
   public:
    // Answers of OnIoError; any other value counts as kGiveUp.
    static constexpr int kGiveUp = 0;
    static constexpr int kSkip = 1;
    static constexpr int kSkipAll = 2;
    static constexpr int kRetry = 4;

    virtual ~CallbacksBundle() = default;
    // Asked for each sector that failed on its own.
    virtual int OnIoError(uint64_t sector, DiskOp op, Common::Error* error) = 0;
    // True makes every single-sector attempt fail without touching the device.
    virtual bool IsDiskRemoved() = 0;
  };

  // Throws Fdisk::Error 0x101C0C when the device has gone. The geometry is
  // taken through the device's accessors; the default bundle gives up at
  // every failure.
  explicit SimpleDiskSmart(const WeakObject<SimpleDisk>& inner);

  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // The device clears the range; when it fails, zero sectors are written
  // through IoOp, whose retries and callbacks then meet the failing ones.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;
  // The device's; the view's own once the device has gone.
  SectorOrigin GetOrigin() const noexcept override;

  // Takes the bundle over (the caller's pointer is left empty) and destroys
  // the one installed before; the installed bundle again changes nothing,
  // and an empty pointer brings back the default bundle.
  virtual void SetCallbacks(std::unique_ptr<CallbacksBundle>& bundle);

  bool IsSkippingAll() const noexcept { return skipAll_; }

 private:
  struct Retry;

  bool skipAll_;
  WeakObject<SimpleDisk> inner_;
  std::unique_ptr<CallbacksBundle> callbacks_;
};

}  // namespace Fdisk
