/*
 * Copies a byte range between disks and decides which way such a copy must walk when source and
 * target share bytes. The walk comes from the base coverer, which calls back here for whole chunks
 * and partial sectors of the target. Each callback maps the matching source bytes through the read
 * window and writes them to the target disk.
 */
#include "component/sectoria/disk_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "component/sectoria/sector_actions.h"

namespace DiskManagementEx {
namespace Sectoria {

SqChunkedSimpleDiskCoverer::SqChunkedSimpleDiskCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk,
                                                       uint64_t offset, uint64_t length)
    : Sq::ChunkedSimpleDiskCoverer(disk, offset, length, kChunkSectors) {
  Core::OperationalContext* context = CaptureContext();
  if (!context) return;
  std::unique_ptr<Sq::CancelHandler> handler(new SqCancelHandler(context));
  SetCancelHandler(handler);
  std::unique_ptr<Sq::Progress> progress(new SqProgress(context));
  SetProgress(progress);
}

// The window is sized for one chunk counted in target sectors, for example 100 * 512 = 51200
// bytes, because that is the largest piece CoverChunk asks for, whatever the source's sector size.
DiskCopier::DiskCopier(const boost::shared_ptr<Fdisk::SimpleDisk>& source, uint64_t sourceStart,
                       const boost::shared_ptr<Fdisk::SimpleDisk>& target, uint64_t targetStart, uint64_t size)
    : SqChunkedSimpleDiskCoverer(target, targetStart, size),
      source_(source),
      sourceStart_(sourceStart),
      window_(source, kChunkSectors * target->GetSectorSize()) {}

const uint8_t* DiskCopier::MapSource(uint64_t at, uint32_t count) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // No request exceeds one chunk, so the window can return all of it and length is not passed on.
  // The pointer holds only until the next call.
  Check(window_.Map(at, count, data, length));
  return data;
}

void DiskCopier::CoverChunk(uint64_t sector, uint32_t count, uint32_t bytes) {
  const uint8_t* data = MapSource(SourceOf(sector * sectorSize_), bytes);
  // The device takes a mutable buffer for either direction; a write leaves it as it was.
  Check(disk_->IoOp(Fdisk::DiskOp::Write, sector, const_cast<uint8_t*>(data), count));
}

void DiskCopier::CoverPartialSector(uint64_t sector, uint32_t offset, uint32_t count) {
  // Bytes outside the range must survive, so the sector is read, patched and written back: offset
  // 100 and count 50 replace bytes 100 to 149 only.
  std::vector<uint8_t> buffer(sectorSize_);
  Check(disk_->IoOp(Fdisk::DiskOp::Read, sector, buffer.data(), 1));
  const uint8_t* data = MapSource(SourceOf(sector * sectorSize_ + offset), count);
  std::memcpy(buffer.data() + offset, data, count);
  Check(disk_->IoOp(Fdisk::DiskOp::Write, sector, buffer.data(), 1));
}

void DiskCopier::End() { Check(Fdisk::FlushWrites(*disk_)); }

Common::Error DiskCopier::OnCancel() {
  // This runs in Walk's catch clause, where a new throw would escape Cover, so a failed flush is
  // returned as a value. Otherwise a canceled copy answers with the same empty Error as a finished
  // one.
  const Common::Error flushed = Fdisk::FlushWrites(*disk_);
  return flushed.Failed() ? flushed : Common::Error();
}

CopyPlan PlanSameObject(uint64_t sourceStart, uint64_t targetStart, uint64_t size) {
  CopyPlan plan;
  if (sourceStart == targetStart) {
    plan.direction = CopyDirection::kNone;
  } else if (targetStart > sourceStart && targetStart - sourceStart < size) {
    // The target starts inside the source, so a forward walk would overwrite source bytes before
    // reading them. With source 0 and size 300, target 100 goes backward and target 400 forward.
    plan.direction = CopyDirection::kBackward;
  }
  return plan;
}

namespace {

// Device byte of object byte `at` through the piece that holds it; false
// when no piece does.
bool DeviceByteOf(const std::vector<CopyPiece>& pieces, uint64_t at, const CopyPiece*& piece, uint64_t& deviceByte) {
  for (const CopyPiece& p : pieces) {
    if (at >= p.objectByte && at - p.objectByte < p.byteLength) {
      piece = &p;
      deviceByte = p.deviceByte + (at - p.objectByte);
      return true;
    }
  }
  return false;
}

// Whether [a, a + an) of one piece's device meets [b, b + bn) of another's.
bool Meet(const CopyPiece& x, uint64_t a, uint64_t an, const CopyPiece& y, uint64_t b, uint64_t bn) {
  if (std::memcmp(x.device, y.device, sizeof x.device) != 0) return false;
  // Ranges that only touch do not meet: [0, 100) and [100, 200) give false.
  return a < b + bn && b < a + an;
}

// The part of [start, start + size) of an object that piece `p` holds, as
// a device range; false when the piece holds none of it.
bool Clip(const CopyPiece& p, uint64_t start, uint64_t size, uint64_t& at, uint64_t& length) {
  // A piece with objectByte 100, byteLength 200 and deviceByte 5000, clipped to start 150 and size
  // 500, gives from 150 and to 300, so at is 5050 and length 150.
  const uint64_t from = std::max(start, p.objectByte);
  const uint64_t to = std::min(start + size, p.objectByte + p.byteLength);
  if (from >= to) return false;
  at = p.deviceByte + (from - p.objectByte);
  length = to - from;
  return true;
}

}  // namespace

CopyPlan PlanTwoObjects(const std::vector<CopyPiece>& source, uint64_t sourceStart,
                        const std::vector<CopyPiece>& target, uint64_t targetStart, uint64_t size) {
  CopyPlan plan;
  bool meet = false;
  for (const CopyPiece& s : source) {
    uint64_t sa = 0, sn = 0;
    if (!Clip(s, sourceStart, size, sa, sn)) continue;
    for (const CopyPiece& t : target) {
      uint64_t ta = 0, tn = 0;
      if (Clip(t, targetStart, size, ta, tn) && Meet(s, sa, sn, t, ta, tn)) meet = true;
    }
  }
  if (!meet) return plan;
  // With several pieces, the target may lie above the source in one place and below it in another.
  // The test counts the whole lists, including pieces outside the copied range. The direction
  // keeps its default, so callers must look at refused first.
  if (source.size() != 1 || target.size() != 1) {
    plan.refused = true;
    return plan;
  }
  const CopyPiece* sp = nullptr;
  const CopyPiece* tp = nullptr;
  uint64_t sByte = 0, tByte = 0;
  if (!DeviceByteOf(source, sourceStart, sp, sByte) || !DeviceByteOf(target, targetStart, tp, tByte)) return plan;
  // With one piece on each side the distance between source and target is constant, so comparing
  // the two start bytes settles the direction. Overlap is already known here, hence no size test.
  if (tByte == sByte)
    plan.direction = CopyDirection::kNone;
  else if (tByte > sByte)
    plan.direction = CopyDirection::kBackward;
  return plan;
}

}  // namespace Sectoria
}  // namespace DiskManagementEx
