#pragma once
// The API's sector-I/O object: an engine sector device held through a
// Boost pointer that keeps the engine disk it wraps alive, passing every
// transfer on unchanged. The geometry is copied once, when it is made.
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Zoapi {

class SimpleDisk : public Fdisk::SimpleDisk {
 public:
  // Takes a reference of its own; when reading the geometry fails, the
  // reference is released and the failure goes on.
  explicit SimpleDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& disk);
  ~SimpleDisk() override = default;

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return disk_->IoOp(op, first, buffer, count);
  }
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override { return disk_->ZeroSectors(first, count); }
  uint32_t IoOpAsync(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return disk_->IoOpAsync(op, first, buffer, count);
  }
  Fdisk::SectorOrigin GetOrigin() const noexcept override { return disk_->GetOrigin(); }

 private:
  Fdisk::WiseObject<Fdisk::SimpleDisk> disk_;
};

}  // namespace Zoapi
