#pragma once
// A file of the local tree over an open descriptor, which it owns.
#include <cstdint>

#include "common/file.h"

class posix_file : public rio_file {
 public:
  explicit posix_file(int fd) : fd_(fd) {}
  ~posix_file() override;

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  // A barrier: what was written is on stable storage.
  void Flush() override;
  void Seek(uint64_t position) override;
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;
  uint64_t GetSize() override;
  void SetSize(uint64_t size) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;

  int Descriptor() const noexcept { return fd_; }

 private:
  uint64_t Move(int64_t offset, int whence);
  void Lock(short type, uint64_t offset, uint64_t length, bool wait);

  int fd_;
};
