#pragma once
// A sector device over bytes in memory for the fuzz targets: a request past
// the end, or a write to a device that must not be written, aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/platform/simple_disk.h"

namespace FuzzSupport {

class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(uint32_t sectorSize, std::vector<uint8_t> bytes, bool writable = true)
      : bytes_(std::move(bytes)), writable_(writable) {
    SetGeometry(sectorSize, bytes_.size() / sectorSize - 1, Fdisk::Locus{});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    const uint64_t size = GetSectorSize();
    const uint64_t sectors = bytes_.size() / size;
    if (first > sectors || count > sectors - first) std::abort();  // the reader asked past the disk
    if (op == Fdisk::DiskOp::Read) {
      std::memcpy(buffer, &bytes_[first * size], count * size);
    } else if (op == Fdisk::DiskOp::Write) {
      if (!writable_) std::abort();  // a reader wrote
      std::memcpy(&bytes_[first * size], buffer, count * size);
    }
    return Common::NoError;
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool writable_;
};

}  // namespace FuzzSupport
