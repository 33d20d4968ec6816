#pragma once
// A device whose address space starts `offset` sectors later than that of
// the device it stands for: sector s of the view is sector s - offset of the
// device. The view keeps its device alive.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class SimpleDiskRelative : public SimpleDisk {
 public:
  // Throws Fdisk::Error 0x101C0C for an empty device pointer.
  SimpleDiskRelative(const WiseObject<SimpleDisk>& inner, uint64_t offset);

  // A request below the offset answers 0x100404; there is no upper bound
  // check here, the device makes its own.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // The same translation; a request below the offset throws 0x100404.
  uint32_t IoOpAsync(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;

  uint64_t GetOffset() const noexcept { return offset_; }
  // The device's origin, `offset` sectors earlier.
  SectorOrigin GetOrigin() const noexcept override {
    return inner_->GetOrigin().Shifted(0 - offset_, GetSectorSize());
  }

 private:
  WiseObject<SimpleDisk> inner_;
  uint64_t offset_;
};

}  // namespace Fdisk
