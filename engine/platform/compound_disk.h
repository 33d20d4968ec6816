#pragma once
// A volume assembled by the volume-layout engine (spanned, striped,
// mirrored or parity, over several sub-disks) seen as one device. The disk
// owns its mapper and hands every request to the mapper's current I/O
// object unchanged.
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/dm/device_mapper.h"

namespace Fdisk {

class CompoundDisk : public SimpleDisk {
 public:
  // Takes the mapper over (the caller's pointer is left empty).
  CompoundDisk(std::unique_ptr<DM::DeviceMapper>& mapper, uint64_t lastSector,
               uint32_t sectorSize, const Locus& maxLocus);

  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

  const WiseObject<DM::DeviceMapper>& GetMapper() const noexcept { return mapper_; }

 private:
  WiseObject<DM::DeviceMapper> mapper_;
};

}  // namespace Fdisk
