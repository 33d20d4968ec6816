#pragma once
// Bytes in memory as a readable file of the file abstraction; the bytes
// belong to the caller and must outlive the file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/file.h"

namespace FuzzSupport {

class MemoryRiFile : public ri_file {
 public:
  explicit MemoryRiFile(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError() || position_ >= bytes_.size()) return;
    count = static_cast<uint32_t>(std::min<uint64_t>(size, bytes_.size() - position_));
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
  }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ + static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = bytes_.size() + offset; }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t position_ = 0;
};

}  // namespace FuzzSupport
