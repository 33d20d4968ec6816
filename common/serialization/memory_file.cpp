/*
 * Serves reads from a buffer it owns through one shared position, which a seek may leave past the
 * end because Read compares it with the size before copying.
 */
#include "common/serialization/memory_file.h"

MemoryFile::MemoryFile(std::unique_ptr<uint8_t[]> buffer, uint64_t size)
    : buffer_(std::move(buffer)), size_(size) {}

void MemoryFile::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError() || size == 0) return;
  if (position_ >= size_) return;
  uint64_t left = size_ - position_;
  count = size < left ? size : static_cast<uint32_t>(left);
  std::memcpy(buffer, buffer_.get() + position_, count);
  position_ += count;
}

uint64_t MemoryFile::Tell(int64_t offset) {
  // A negative offset moves back by unsigned wraparound.
  position_ += static_cast<uint64_t>(offset);
  return position_;
}

uint64_t MemoryFile::SeekEnd(uint64_t offset) {
  position_ = size_ + offset;
  return position_;
}
