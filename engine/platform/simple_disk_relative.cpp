/*
 * Shifts each sector request down by a fixed offset and hands it to the held device, whose result
 * comes back unchanged; the geometry is computed once, at construction.
 */
#include "engine/platform/simple_disk_relative.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {

SimpleDiskRelative::SimpleDiskRelative(const WiseObject<SimpleDisk>& inner, uint64_t offset)
    : inner_(inner), offset_(offset) {
  // Must precede the geometry reads below; the other methods use the pointer without checking it
  // again.
  if (!inner_)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound,
                 Common::Msg(SectorIo::Messages::kDiskNotFound));
  // With offset 63 and a device ending at sector 16064, the view ends at 16127; 255 heads and 63
  // sectors per track then give cylinder 1.
  const uint64_t last = inner_->GetMaxAbsSector() + offset;
  Locus locus = *inner_->GetMaxLocus();
  // A geometry without sectors per track keeps its cylinder; there is
  // nothing to divide by.
  if (locus.sector != 0) locus.cylinder = last / (static_cast<uint64_t>(locus.head) + 1) / locus.sector;
  SetGeometry(inner_->GetSectorSize(), last, locus);
}

Common::Error SimpleDiskRelative::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // A flush or a release names no sector: it goes through as it is.
  if (op == DiskOp::Flush || op == DiskOp::Release) return inner_->IoOp(op, first, buffer, count);
  // The subtraction below is unsigned: sector 10 under offset 63 would wrap to a huge number.
  if (first < offset_)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);
  return inner_->IoOp(op, first - offset_, buffer, count);
}

Common::Error SimpleDiskRelative::ZeroSectors(uint64_t first, uint64_t count) {
  if (first < offset_)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                               SectorIo::Messages::kInvalidParameter);
  // Forwarding keeps a device's in-place clearing, which the inherited default would replace with
  // zero writes through IoOp.
  return inner_->ZeroSectors(first - offset_, count);
}

uint32_t SimpleDiskRelative::IoOpAsync(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // The return value has no room for an error record, and 0 already means no asynchronous form.
  if (first < offset_)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                 Common::Msg(SectorIo::Messages::kInvalidParameter));
  return inner_->IoOpAsync(op, first - offset_, buffer, count);
}

}  // namespace Fdisk
