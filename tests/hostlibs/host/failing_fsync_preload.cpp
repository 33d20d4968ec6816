// Preloaded into a program under test: the Nth fsync (from 1) of a
// descriptor open on one file fails with EIO, as a disk that loses a
// write-cache flush answers. CORVANE_FAIL_FSYNC_FILE names the file,
// CORVANE_FAIL_FSYNC_AT the number; every other call goes through.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<unsigned long> g_calls{0};

bool OnFailingFile(int fd) {
  const char* named = getenv("CORVANE_FAIL_FSYNC_FILE");
  if (named == nullptr) return false;
  char wanted[PATH_MAX];
  if (realpath(named, wanted) == nullptr) return false;
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::string(link) == wanted;
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync next = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (OnFailingFile(fd)) {
    const char* at = getenv("CORVANE_FAIL_FSYNC_AT");
    if (at != nullptr && ++g_calls == strtoul(at, nullptr, 10)) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd);
}
