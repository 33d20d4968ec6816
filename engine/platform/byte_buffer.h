#pragma once
// Owned byte blocks for device I/O. An aligned buffer puts its first usable
// byte on a multiple of its alignment (the sector size for device code), so
// it can be handed to a device opened for direct I/O.
#include <cstdint>

namespace Fdisk {

class ByteBuffer {
 public:
  virtual ~ByteBuffer() { delete[] block_; }

  uint8_t* GetData() noexcept { return data_; }
  const uint8_t* GetData() const noexcept { return data_; }
  // Usable bytes from GetData() to the end of the block.
  uint32_t GetSize() const noexcept { return size_; }

 protected:
  ByteBuffer() noexcept : block_(nullptr), data_(nullptr), size_(0) {}
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  void FreeBlock() noexcept {
    delete[] block_;
    block_ = nullptr;
    data_ = nullptr;
    size_ = 0;
  }
  void SwapBlock(ByteBuffer& other) noexcept;

  uint8_t* block_;
  uint8_t* data_;
  uint32_t size_;
};

class AlignedBuffer : public ByteBuffer {
 public:
  // Empty: no block, null data, size 0, alignment 0.
  AlignedBuffer() noexcept : alignment_(0) {}
  // Allocate(size, alignment) at once.
  AlignedBuffer(uint32_t size, uint32_t alignment);
  // A block of its own with the source's usable size, alignment and bytes.
  AlignedBuffer(const AlignedBuffer& other);
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(const AlignedBuffer& other);
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
  ~AlignedBuffer() override = default;

  // Frees the old block, then gives the buffer a block of at least `size`
  // usable bytes starting at a multiple of `alignment` (at least 1). Throws
  // Fdisk::Error 0x100405 "Out of memory." and leaves the buffer empty when
  // the block cannot be had, 0x100404 for an alignment of 0.
  void Allocate(uint32_t size, uint32_t alignment);

  uint32_t GetAlignment() const noexcept { return alignment_; }
  void swap(AlignedBuffer& other) noexcept;

 private:
  uint32_t alignment_;
};

// The wall clock in milliseconds, truncated to 32 bits; for elapsed times.
uint32_t CurrentTimeMs() noexcept;

}  // namespace Fdisk
