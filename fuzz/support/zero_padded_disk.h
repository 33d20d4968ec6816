#pragma once
// The disk of a reader's fuzz target: the input's whole 512-byte sectors,
// then zeros up to the sector count. Any request past the disk, and with
// `readOnly` any request but a read, aborts the run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace FuzzSupport {

class ZeroPaddedDisk : public Fdisk::SimpleDisk {
 public:
  ZeroPaddedDisk(std::vector<uint8_t> bytes, uint64_t sectors, bool readOnly = false)
      : bytes_(std::move(bytes)), sectors_(sectors), readOnly_(readOnly) {
    SetGeometry(512, sectors - 1, Fdisk::Locus{63, 254, sectors / (255 * 63)});
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (!(count > 0 && first < sectors_ && count <= sectors_ - first)) std::abort();
    if (readOnly_ && op != Fdisk::DiskOp::Read) std::abort();
    if (op != Fdisk::DiskOp::Read) return Common::Error();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, count * 512);
    const uint64_t held = bytes_.size() / 512;
    for (uint64_t i = 0; i < count && first + i < held; ++i) std::memcpy(out + i * 512, &bytes_[(first + i) * 512], 512);
    return Common::Error();
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t sectors_;
  bool readOnly_;
};

}  // namespace FuzzSupport
