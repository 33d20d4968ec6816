#pragma once
// A file of the local tree over an open descriptor, which it owns. Opened
// without explicit range locking, the whole file was locked at open and the
// range-lock calls do nothing; with it, they lock byte ranges.
#include <cstdint>

#include "common/error.h"
#include "common/file.h"
// "SFTM" to a file takes the times as the restore sends them, ms since 1970.
#include "filecopy/backup_stream.h"

// Control request "GSEC" to a file: the device sector the position lies
// on (all ones for a hole) and the sectors left in its block.
struct FileSectorRequest {
  uint32_t code;
  uint64_t sector;
  uint32_t count;
  uint32_t zero;
  uint8_t zeroByte;
};

// Control requests "GUFL" and "SUFL" to a file: the inode flags.
struct InodeFlagsRequest {
  uint32_t code;
  uint32_t flags;
};

// Control request "UIOC" to a file: a raw ioctl.
struct DeviceControlRequest {
  uint32_t code;
  uint32_t request;
  void* argument;
  int32_t result;
  int32_t error;
};

// Locks (or unlocks) a byte range; length 0 reaches however far the file
// grows. A range another process holds gives "Failed to lock the file.".
Common::Error LockFileRange(int fd, bool lock, short type, bool wait, uint64_t start, uint64_t length);

class posix_file : public rio_file {
 public:
  posix_file(int fd, bool explicitLocking) : fd_(fd), explicitLocking_(explicitLocking) {}
  explicit posix_file(int fd) : posix_file(fd, true) {}
  ~posix_file() override;

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  // Stops short without an error when the disk is full or the file-size
  // limit is reached: the count tells.
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  // A barrier: what was written is on stable storage.
  void Flush() override;
  void Seek(uint64_t position) override;
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;
  void SetSize(uint64_t size) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  void Control(void* request) override;

  int Descriptor() const noexcept { return fd_; }

 private:
  uint64_t SeekTo(int64_t offset, int whence);
  void RangeLock(bool lock, short type, uint64_t offset, uint64_t length, bool wait);

  int fd_;
  bool explicitLocking_;
};
