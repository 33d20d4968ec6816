#pragma once
// A sequential input file over bytes held in memory, for feeding parsers and
// loaders hand-made input.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/file.h"

namespace TestSupport {

class MemorySiFile : public si_file {
 public:
  explicit MemorySiFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    if (HasError()) return;
    size_t n = std::min<size_t>(size, bytes_.size() - pos_);
    if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    count = static_cast<uint32_t>(n);
  }
  void Rewind() override {
    if (!HasError()) pos_ = 0;
  }
  uint64_t GetSize() override { return HasError() ? 0 : bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace TestSupport
