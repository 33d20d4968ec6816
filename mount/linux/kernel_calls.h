#pragma once
// The kernel calls the mount code makes, behind one table that tests may
// replace entry by entry (to record the calls, or to answer them without a
// kernel that allows mounts). The default entries are the C library's.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace Mount {

struct KernelCalls {
  int (*mount)(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
  int (*umount)(const char* target);
  int (*umount2)(const char* target, int flags);
  int (*mknod)(const char* path, mode_t mode, dev_t device);
  int (*open)(const char* path, int flags, mode_t mode);
  // Waits between unmount attempts.
  int (*usleep)(useconds_t microseconds);
  // Block-device requests (partition adds and deletes) on an open disk.
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* status);
  char* (*mkdtemp)(char* pattern);
  int (*rmdir)(const char* path);
  // Transfers and the barrier on an open device node.
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int (*fdatasync)(int fd);
};

// The table in use.
KernelCalls& Kernel() noexcept;
// The C library's entries.
const KernelCalls& DefaultKernelCalls() noexcept;

// Puts the table back as it was when the scope ends (tests).
class ScopedKernelCalls {
 public:
  ScopedKernelCalls() : saved_(Kernel()) {}
  ~ScopedKernelCalls() { Kernel() = saved_; }
  ScopedKernelCalls(const ScopedKernelCalls&) = delete;
  ScopedKernelCalls& operator=(const ScopedKernelCalls&) = delete;

 private:
  KernelCalls saved_;
};

}  // namespace Mount
