#include "engine/platform/byte_buffer.h"

#include <sys/time.h>

#include <cstring>
#include <new>
#include <utility>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {

void ByteBuffer::SwapBlock(ByteBuffer& other) noexcept {
  std::swap(block_, other.block_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
}

AlignedBuffer::AlignedBuffer(uint32_t size, uint32_t alignment) : alignment_(0) {
  Allocate(size, alignment);
}

AlignedBuffer::AlignedBuffer(const AlignedBuffer& other) : alignment_(other.alignment_) {
  if (other.block_ == nullptr) return;
  Allocate(other.size_, other.alignment_);
  std::memcpy(data_, other.data_, other.size_);
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept : alignment_(0) { swap(other); }

AlignedBuffer& AlignedBuffer::operator=(const AlignedBuffer& other) {
  if (this != &other) {
    AlignedBuffer copy(other);
    swap(copy);
  }
  return *this;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    AlignedBuffer taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void AlignedBuffer::swap(AlignedBuffer& other) noexcept {
  SwapBlock(other);
  std::swap(alignment_, other.alignment_);
}

void AlignedBuffer::Allocate(uint32_t size, uint32_t alignment) {
  alignment_ = alignment;
  FreeBlock();
  if (alignment == 0)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kInvalidParameter,
                 Common::Msg(SectorIo::Messages::kInvalidParameter));
  // The usable size is a 32-bit field and may be up to alignment - 1 bytes
  // above the size asked for, so the whole block must fit 32 bits.
  const uint64_t total = static_cast<uint64_t>(size) + alignment - 1;
  uint8_t* block = nullptr;
  if (total <= UINT32_MAX && total <= SIZE_MAX)
    block = new (std::nothrow) uint8_t[static_cast<size_t>(total)];
  if (block == nullptr)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kOutOfMemory,
                 Common::Msg(SectorIo::Messages::kOutOfMemory));
  const uintptr_t last = reinterpret_cast<uintptr_t>(block) + alignment - 1;
  block_ = block;
  data_ = block + ((last - last % alignment) - reinterpret_cast<uintptr_t>(block));
  size_ = static_cast<uint32_t>(total - static_cast<uint64_t>(data_ - block));
}

uint32_t CurrentTimeMs() noexcept {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                               static_cast<uint64_t>(now.tv_usec) / 1000);
}

}  // namespace Fdisk
