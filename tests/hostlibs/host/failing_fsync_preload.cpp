// Preloaded into a program under test: the Nth fsync (from 1) of a
// descriptor open on one file fails with EIO, as a disk that loses a
// write-cache flush answers. CORVANE_FAIL_FSYNC_FILE names the file,
// CORVANE_FAIL_FSYNC_AT the number; every other call goes through.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "tests/support/preload_descriptor.h"

namespace {

std::atomic<unsigned long> g_calls{0};

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync next = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (TestSupport::DescriptorOpenOn(fd, "CORVANE_FAIL_FSYNC_FILE")) {
    const char* at = getenv("CORVANE_FAIL_FSYNC_AT");
    if (at != nullptr && ++g_calls == strtoul(at, nullptr, 10)) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd);
}
