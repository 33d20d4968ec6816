#pragma once
// A target region shown to the resizer as a disk larger than the region: a
// file system written in place onto a smaller target still spans its old
// size until the resizer shrinks it where it lies. Beyond the region reads
// answer zeros, as nothing in use lies there, and writes are refused, so
// nothing outside the target is ever touched.
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"
#include "resizer/framework/errors.h"

namespace resizer {

class SizeLimitator : public Fdisk::SimpleDisk {
 public:
  // `limit` sectors from `start` of `drive` may be read and written; the
  // disk reports `reportedSize` sectors. The drive stays the caller's.
  SizeLimitator(Fdisk::SimpleDisk& drive, uint64_t start, uint64_t limit, uint64_t reportedSize)
      : drive_(drive), start_(start), limit_(limit) {
    Fdisk::Locus locus = *drive.GetMaxLocus();
    const uint64_t perCylinder = static_cast<uint64_t>(locus.head + 1) * locus.sector;
    // A drive without a track size gets cylinders of one sector.
    locus.cylinder = perCylinder == 0 ? reportedSize - 1 : (reportedSize - 1) / perCylinder;
    SetGeometry(drive.GetSectorSize(), reportedSize - 1, locus);
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: unknown operation");
    if (count == 0) return Common::NoError;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    const uint64_t sectorSize = GetSectorSize();
    if (first < limit_) {
      const uint64_t n = limit_ - first < count ? limit_ - first : count;
      const Common::Error error = drive_.IoOp(op, start_ + first, buffer, n);
      if (error.Code() != 0) {
        if (op == Fdisk::DiskOp::Read) throw ReadError(COMMON_LINE_TAG, error);
        throw WriteError(COMMON_LINE_TAG, error);
      }
      first += n;
      count -= n;
      if (bytes != nullptr) bytes += n * sectorSize;
    }
    if (count == 0) return Common::NoError;
    if (op == Fdisk::DiskOp::Write) ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to write outside volume");
    if (bytes != nullptr) std::memset(bytes, 0, static_cast<size_t>(count * sectorSize));
    return Common::NoError;
  }

  uint64_t Start() const { return start_; }
  uint64_t Limit() const { return limit_; }

 private:
  Fdisk::SimpleDisk& drive_;
  uint64_t start_;
  uint64_t limit_;
};

}  // namespace resizer
