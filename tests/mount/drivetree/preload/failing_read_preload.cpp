// Preloaded into a program under test: a read of one file that reaches
// byte CORVANE_FAIL_READ_AT fails with EIO, as a medium with a bad sector
// there answers; with CORVANE_FAIL_READ_ENDS=1 the file ends there instead,
// as one cut short after the program looked at its size. CORVANE_FAIL_READ_FILE
// names the file; every other read goes through.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/preload_descriptor.h"

namespace {

bool Ends() {
  const char* ends = getenv("CORVANE_FAIL_READ_ENDS");
  return ends != nullptr && ends[0] == '1';
}

// Whether the read reaches the bad byte (or, when the file ends there,
// anything from it on); `bad` is set to it.
bool ReachesBadByte(int fd, off_t offset, size_t count, unsigned long long& bad) {
  const char* at = getenv("CORVANE_FAIL_READ_AT");
  if (at == nullptr || offset < 0) return false;
  bad = strtoull(at, nullptr, 10);
  const unsigned long long from = static_cast<unsigned long long>(offset);
  const bool reaches = Ends() ? from + count > bad : bad >= from && bad - from < count;
  return reaches && TestSupport::DescriptorOpenOn(fd, "CORVANE_FAIL_READ_FILE");
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

ssize_t Forward(const char* name, int fd, void* buffer, size_t count, off_t offset) {
  unsigned long long bad = 0;
  if (ReachesBadByte(fd, offset, count, bad)) {
    if (!Ends()) {
      errno = EIO;
      return -1;
    }
    if (static_cast<unsigned long long>(offset) >= bad) return 0;
    count = static_cast<size_t>(bad - static_cast<unsigned long long>(offset));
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
