#pragma once
// Copies a byte range from one device to a byte position of the same or
// another, walking the target in chunks of 100 sectors and reading the
// source through one read window, so source and target may sit at any
// alignment to each other.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "component/sectoria/disk_coverers.h"
#include "component/sectoria/read_window.h"

namespace DiskManagementEx {
namespace Sectoria {

// A chunked coverer whose cancel handler and progress talk to the host's
// context (neither without one).
class SqChunkedSimpleDiskCoverer : public Sq::ChunkedSimpleDiskCoverer {
 public:
  SqChunkedSimpleDiskCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t offset, uint64_t length);
};

class DiskCopier : public SqChunkedSimpleDiskCoverer {
 public:
  DiskCopier(const boost::shared_ptr<Fdisk::SimpleDisk>& source, uint64_t sourceStart,
             const boost::shared_ptr<Fdisk::SimpleDisk>& target, uint64_t targetStart, uint64_t size);

 protected:
  void CoverPartialSector(uint64_t sector, uint32_t offset, uint32_t count) override;
  void CoverChunk(uint64_t sector, uint32_t count, uint32_t bytes) override;
  // A finished or canceled walk answers only after a barrier covers its writes.
  void End() override;
  Common::Error OnCancel() override;

 private:
  // The source byte that belongs to target byte `x`.
  uint64_t SourceOf(uint64_t x) const noexcept { return sourceStart_ + x - offset_; }
  const uint8_t* MapSource(uint64_t at, uint32_t count);

  boost::shared_ptr<Fdisk::SimpleDisk> source_;
  uint64_t sourceStart_;
  DiskReadWindow window_;
};

// Which way a copy walks. Ranges are compared where their bytes lie: the
// same object's offsets directly, two objects' through the device ranges
// their pieces cover.
enum class CopyDirection { kNone, kForward, kBackward };

// Byte range of one piece of an object on a device, and where it starts in
// the object.
struct CopyPiece {
  uint8_t device[16];
  uint64_t deviceByte;
  uint64_t byteLength;
  uint64_t objectByte;
};

struct CopyPlan {
  CopyDirection direction = CopyDirection::kForward;
  // Two objects whose ranges meet on a device where one of them has
  // several pieces: no single direction is safe.
  bool refused = false;
};

CopyPlan PlanSameObject(uint64_t sourceStart, uint64_t targetStart, uint64_t size);
CopyPlan PlanTwoObjects(const std::vector<CopyPiece>& source, uint64_t sourceStart,
                        const std::vector<CopyPiece>& target, uint64_t targetStart, uint64_t size);

}  // namespace Sectoria
}  // namespace DiskManagementEx
