#pragma once
// A window onto a run of consecutive sectors of another device, numbered
// from 0: the device a partition is read and written through. The window
// does not keep the device alive; once the device has gone every request
// fails.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class ContiguousDisk : public SimpleDisk {
 public:
  // Sector size and geometry come from the inner device, the last sector is
  // count - 1. Throws Fdisk::Error 0x100C02 when the device has gone.
  ContiguousDisk(const WeakObject<SimpleDisk>& inner, uint64_t first, uint64_t count);

  // Requests must lie inside the window: one that starts behind it or runs
  // past its end is refused with 0x102001 and reaches no device.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // Bounded as a write is.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;

  // The device's origin moved to the window's first sector; the window's
  // own while the device has gone.
  SectorOrigin GetOrigin() const noexcept override;

  uint64_t GetFirst() const noexcept { return first_; }
  uint64_t GetCount() const noexcept { return count_; }

 private:
  // The device, when it is there and the run lies inside the window.
  Common::Error Reach(uint64_t first, uint64_t count, WiseObject<SimpleDisk>& device) const;

  WeakObject<SimpleDisk> inner_;
  uint64_t first_;
  uint64_t count_;
};

}  // namespace Fdisk
