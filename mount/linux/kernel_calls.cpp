#include "mount/linux/kernel_calls.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

const KernelCalls kDefault = {&CallMount, &CallUmount, &CallUmount2, &CallMknod, &CallOpen, &CallUsleep};

}  // namespace

const KernelCalls& DefaultKernelCalls() noexcept { return kDefault; }

KernelCalls& Kernel() noexcept {
  static KernelCalls table = kDefault;
  return table;
}

}  // namespace Mount
