// Preloaded into a program under test: a read of one file that reaches
// byte CORVANE_FAIL_READ_AT fails with EIO, as a medium with a bad sector
// there answers. CORVANE_FAIL_READ_FILE names the file; every other read
// goes through.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/preload_descriptor.h"

namespace {

bool ReachesBadByte(int fd, off_t offset, size_t count) {
  const char* at = getenv("CORVANE_FAIL_READ_AT");
  if (at == nullptr) return false;
  const unsigned long long bad = strtoull(at, nullptr, 10);
  if (offset < 0 || bad < static_cast<unsigned long long>(offset) ||
      bad - static_cast<unsigned long long>(offset) >= count)
    return false;
  return TestSupport::DescriptorOpenOn(fd, "CORVANE_FAIL_READ_FILE");
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

ssize_t Forward(const char* name, int fd, void* buffer, size_t count, off_t offset) {
  if (ReachesBadByte(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  const Pread next = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, name));
  return next(fd, buffer, count, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return Forward("pread", fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return Forward("pread64", fd, buffer, count, offset);
}
