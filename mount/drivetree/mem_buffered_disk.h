#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "common/mutex.h"
#include "engine/platform/simple_disk.h"

namespace Mount {

// Keeps written sectors in memory over a source device until write-through
// is switched on; reads see them.
class MemBufferedDisk : public Fdisk::SimpleDisk {
 public:
  // Sectors a flush writes with one source write at most.
  static constexpr uint32_t kRunSectors = 32;

  explicit MemBufferedDisk(Fdisk::SimpleDisk* source) : source_(source) {}

  uint32_t GetSectorSize() const override { return source_->GetSectorSize(); }
  uint64_t GetMaxAbsSector() const override { return source_->GetMaxAbsSector(); }
  const Fdisk::Locus* GetMaxLocus() const override { return source_->GetMaxLocus(); }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // Nothing is written now: the kept sectors go with the next write.
  void EnableWriteThrough();

  size_t KeptSectors();
  uint32_t Mode();

 private:
  Common::Error FlushKept();

  Common::Mutex mutex_;
  Fdisk::SimpleDisk* source_;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> kept_;
  uint32_t mode_ = 0;
};

}  // namespace Mount
