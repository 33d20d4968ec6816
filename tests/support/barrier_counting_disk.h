#pragma once
// A sector device in front of another that counts the writes and the
// flushes it passes on, and how many writes came after the last flush: a
// path that answers success with that count above 0 left its data in a
// write cache.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace TestSupport {

class BarrierCountingDisk : public Fdisk::SimpleDisk {
 public:
  explicit BarrierCountingDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& inner) : inner_(inner) {
    SetGeometry(inner->GetSectorSize(), inner->GetMaxAbsSector(), *inner->GetMaxLocus());
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    const Common::Error result = inner_->IoOp(op, first, buffer, count);
    if (result.Failed()) return result;
    if (op == Fdisk::DiskOp::Write) {
      ++writes_;
      ++unflushed_;
    } else if (op == Fdisk::DiskOp::Flush) {
      ++flushes_;
      unflushed_ = 0;
    }
    return result;
  }

  uint64_t Writes() const noexcept { return writes_; }
  uint64_t Flushes() const noexcept { return flushes_; }
  // Writes since the last flush that succeeded.
  uint64_t Unflushed() const noexcept { return unflushed_; }
  void Reset() noexcept { writes_ = flushes_ = unflushed_ = 0; }

 private:
  Fdisk::WiseObject<Fdisk::SimpleDisk> inner_;
  uint64_t writes_ = 0;
  uint64_t flushes_ = 0;
  uint64_t unflushed_ = 0;
};

}  // namespace TestSupport
