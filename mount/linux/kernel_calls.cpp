#include "mount/linux/kernel_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/safe_close.h"

namespace Mount {

namespace {

int CallMount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  return ::mount(source, target, type, flags, data);
}
int CallUmount(const char* target) { return ::umount(target); }
int CallUmount2(const char* target, int flags) { return ::umount2(target, flags); }
int CallMknod(const char* path, mode_t mode, dev_t device) { return ::mknod(path, mode, device); }
int CallOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int CallUsleep(useconds_t microseconds) { return ::usleep(microseconds); }
int CallIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int CallClose(int fd) { return Common::SafeClose(fd); }
int CallStat(const char* path, struct stat* status) { return ::stat(path, status); }
char* CallMkdtemp(char* pattern) { return ::mkdtemp(pattern); }
int CallRmdir(const char* path) { return ::rmdir(path); }
ssize_t CallPread(int fd, void* buffer, size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); }
ssize_t CallPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}
int CallFdatasync(int fd) { return ::fdatasync(fd); }

const KernelCalls kDefault = {&CallMount, &CallUmount, &CallUmount2, &CallMknod, &CallOpen, &CallUsleep,
                               &CallIoctl, &CallClose, &CallStat, &CallMkdtemp, &CallRmdir,
                               &CallPread, &CallPwrite, &CallFdatasync};

}  // namespace

const KernelCalls& DefaultKernelCalls() noexcept { return kDefault; }

KernelCalls& Kernel() noexcept {
  static KernelCalls table = kDefault;
  return table;
}

}  // namespace Mount
