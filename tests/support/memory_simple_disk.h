/*
 * Backs the engine's disk interface with one zero-filled byte vector, so a read or a write is a
 * plain copy at the sector number times 512.
 */
#pragma once
// A sector device of 512-byte sectors held in memory, 1 MiB unless told.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace TestSupport {

class MemorySimpleDisk : public Fdisk::SimpleDisk {
 public:
  explicit MemorySimpleDisk(uint64_t sectors = 2048) : bytes_(sectors * 512, 0) {
    SetGeometry(512, sectors - 1, Fdisk::Locus{63, 15, 0});
  }
  // The caller keeps first + count within the sector count; an operation other than Read or Write
  // copies nothing.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read)
      std::copy_n(bytes_.begin() + first * 512, count * 512, static_cast<uint8_t*>(buffer));
    if (op == Fdisk::DiskOp::Write)
      std::copy_n(static_cast<const uint8_t*>(buffer), count * 512, bytes_.begin() + first * 512);
    return Common::Error();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace TestSupport
