#pragma once
// Files that live in memory: the XML code reads and writes whole documents
// through them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/file.h"

// A read-only file that owns its bytes.
class MemoryFile : public ri_file {
 public:
  MemoryFile(std::unique_ptr<uint8_t[]> buffer, uint64_t size);

  // Count 0 when an error is already recorded or `size` is 0.
  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;
  uint64_t GetSize() override { return size_; }

  const uint8_t* Data() const { return buffer_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// A read-only view of a caller's bytes (T is char or unsigned char). The
// caller's bytes must outlive the file; reading past the end gives count 0.
template <class T>
class buf_ifile : public ri_file {
  static_assert(sizeof(T) == 1, "a byte view");

 public:
  buf_ifile(const T* data, uint32_t size) : data_(data), size_(size) {}
  // Takes the bytes over; released with the file.
  buf_ifile(std::unique_ptr<T[]> owned, uint32_t size)
      : owned_(std::move(owned)), data_(owned_.get()), size_(size) {}

  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (position_ < 0 || static_cast<uint64_t>(position_) >= size_) return;
    uint64_t left = size_ - static_cast<uint64_t>(position_);
    count = size < left ? size : static_cast<uint32_t>(left);
    if (count) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }
  void Seek(uint64_t position) override { position_ = static_cast<int64_t>(position); }
  uint64_t Tell(int64_t offset) override {
    position_ = static_cast<int64_t>(static_cast<uint64_t>(position_) + static_cast<uint64_t>(offset));
    return static_cast<uint64_t>(position_);
  }
  uint64_t SeekEnd(uint64_t offset) override {
    position_ = static_cast<int64_t>(size_ + offset);
    return static_cast<uint64_t>(position_);
  }

 private:
  std::unique_ptr<T[]> owned_;
  const T* data_;
  int64_t position_ = 0;
  uint32_t size_;
};

// An output file that collects every byte written to it.
template <class T>
class buf_ofile : public o_file {
  static_assert(sizeof(T) == 1, "a byte sink");

 public:
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    const T* p = static_cast<const T*>(buffer);
    data_.insert(data_.end(), p, p + size);
    count = size;
  }
  void Flush() override {}

  const std::vector<T>& Data() const { return data_; }
  std::vector<T> Take() { return std::move(data_); }

 private:
  std::vector<T> data_;
};
