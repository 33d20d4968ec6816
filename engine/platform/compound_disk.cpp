#include "engine/platform/compound_disk.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {

CompoundDisk::CompoundDisk(std::unique_ptr<DM::DeviceMapper>& mapper, uint64_t lastSector,
                           uint32_t sectorSize, const Locus& maxLocus)
    : mapper_(mapper.release()) {
  SetGeometry(sectorSize, lastSector, maxLocus);
}

Common::Error CompoundDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // A disk built without a mapper has nothing to move sectors with.
  if (!mapper_)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                               SectorIo::Messages::kDiskNotFound);
  return mapper_->GetPlextor().GetIO().IoOp(op, first, buffer, count);
}

}  // namespace Fdisk
