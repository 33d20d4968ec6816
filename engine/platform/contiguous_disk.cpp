#include "engine/platform/contiguous_disk.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {

ContiguousDisk::ContiguousDisk(const WeakObject<SimpleDisk>& inner, uint64_t first, uint64_t count)
    : inner_(inner), first_(first), count_(count) {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone,
                 Common::Msg(SectorIo::Messages::kDiskGone));
  SetGeometry(device->GetSectorSize(), count - 1, *device->GetMaxLocus());
}

Common::Error ContiguousDisk::Reach(uint64_t first, uint64_t count, WiseObject<SimpleDisk>& device) const {
  device = inner_.Lock();
  if (!device)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone,
                               SectorIo::Messages::kDiskGone);
  // Written so that no sum can wrap: a huge count must not slip past the
  // end of the window onto the sectors of a neighbouring partition.
  if (first > count_ || count > count_ - first || first_ > UINT64_MAX - first)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidIo,
                               SectorIo::Messages::kInvalidIo);
  return Common::NoError;
}

Common::Error ContiguousDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  WiseObject<SimpleDisk> device;
  const Common::Error refused = Reach(first, count, device);
  if (refused.Failed()) return refused;
  return device->IoOp(op, first_ + first, buffer, count);
}

Common::Error ContiguousDisk::ZeroSectors(uint64_t first, uint64_t count) {
  WiseObject<SimpleDisk> device;
  const Common::Error refused = Reach(first, count, device);
  if (refused.Failed()) return refused;
  return device->ZeroSectors(first_ + first, count);
}

SectorOrigin ContiguousDisk::GetOrigin() const noexcept {
  const WiseObject<SimpleDisk> device = inner_.Lock();
  if (!device) return SimpleDisk::GetOrigin();
  return device->GetOrigin().Shifted(first_, GetSectorSize());
}

}  // namespace Fdisk
