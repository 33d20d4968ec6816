/*
 * Collects written sectors in a map keyed by sector number, while reads go to the source and are
 * then overlaid from that map. After EnableWriteThrough the next write first flushes the map in
 * ascending runs and then goes to the source itself.
 */
#include "mount/drivetree/mem_buffered_disk.h"

#include <cstring>

namespace Mount {

Common::Error MemBufferedDisk::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const uint32_t s = source_->GetSectorSize();
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (op == Fdisk::DiskOp::Read) {
    const Common::Error error = source_->IoOp(op, first, buffer, count);
    Common::MutexGuard lock(mutex_);
    if (kept_.empty()) return error;
    // Starting at lower_bound keeps the subtraction from wrapping. For a read of 8 sectors from
    // 100, kept sector 103 lands at offset 3 * s.
    for (auto it = kept_.lower_bound(first); it != kept_.end() && it->first - first < count; ++it)
      memcpy(bytes + (it->first - first) * s, it->second.get(), s);
    return error;
  }
  if (op != Fdisk::DiskOp::Write) return source_->IoOp(op, first, buffer, count);
  Common::MutexGuard lock(mutex_);
  if (mode_ == 0) {
    for (uint64_t i = 0; i < count; ++i) {
      // A sector written again reuses its buffer, so only the latest data is kept.
      std::unique_ptr<uint8_t[]>& data = kept_[first + i];
      if (!data) data.reset(new uint8_t[s]);
      memcpy(data.get(), bytes + i * s, s);
    }
    return Common::Error();
  }
  // Older kept data must go out before the new write, or it could later overwrite it. If the flush
  // fails, the new write is not tried.
  const Common::Error flushed = FlushKept();
  if (flushed.Failed()) return flushed;
  return source_->IoOp(op, first, buffer, count);
}

// Runs of consecutive kept sectors, ascending, at most 32 a write. Only the
// runs the source took are forgotten: the kernel was told its writes
// succeeded, so a failed run and those after it wait for the next write.
Common::Error MemBufferedDisk::FlushKept() {
  if (kept_.empty()) return Common::Error();
  const uint32_t s = source_->GetSectorSize();
  std::unique_ptr<uint8_t[]> staging(new uint8_t[static_cast<size_t>(kRunSectors) * s]);
  auto it = kept_.begin();
  while (it != kept_.end()) {
    const auto runStart = it;
    const uint64_t first = it->first;
    uint32_t length = 0;
    // Kept sectors 10, 11, 12 and 40 give two writes: three sectors at 10, then one at 40.
    while (it != kept_.end() && it->first == first + length && length < kRunSectors) {
      memcpy(staging.get() + static_cast<size_t>(length) * s, it->second.get(), s);
      ++length;
      ++it;
    }
    const Common::Error error = source_->IoOp(Fdisk::DiskOp::Write, first, staging.get(), length);
    if (error.Failed()) return error;
    kept_.erase(runStart, it);
  }
  return Common::Error();
}

void MemBufferedDisk::EnableWriteThrough() {
  if (mode_ == 1) return;
  Common::MutexGuard lock(mutex_);
  mode_ = 1;
}

size_t MemBufferedDisk::KeptSectors() {
  Common::MutexGuard lock(mutex_);
  return kept_.size();
}

uint32_t MemBufferedDisk::Mode() {
  Common::MutexGuard lock(mutex_);
  return mode_;
}

}  // namespace Mount
