// Preloaded into a program under test: once a rename has put a complete
// resume record (a name ending in ".resume") in place, the process kills
// itself (SIGKILL) after CORVANE_STOP_AFTER_RECORD more pwrite calls have
// returned (0: right after the rename), as a crash at that moment would
// leave it. Without the setting every call goes through untouched.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char kSuffix[] = ".resume";
// -1 until a record is in place; then the writes still let through.
std::atomic<long> g_left{-1};

bool IsRecord(const char* path) {
  if (path == nullptr) return false;
  const size_t length = std::strlen(path), suffix = sizeof kSuffix - 1;
  return length > suffix && std::strcmp(path + length - suffix, kSuffix) == 0;
}

void StopWhenDue() {
  if (g_left.load() == 0) kill(getpid(), SIGKILL);
}

void Arm(const char* to) {
  const char* setting = getenv("CORVANE_STOP_AFTER_RECORD");
  if (setting == nullptr || *setting == '\0' || !IsRecord(to)) return;
  long expected = -1;
  g_left.compare_exchange_strong(expected, strtol(setting, nullptr, 10));
  StopWhenDue();
}

template <class Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

void CountWrite() {
  long left = g_left.load();
  while (left > 0 && !g_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) StopWhenDue();
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename next = Next<Rename>("rename");
  const int rc = next(from, to);
  if (rc == 0) Arm(to);
  return rc;
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const Pwrite next = Next<Pwrite>("pwrite");
  const ssize_t n = next(fd, bytes, size, offset);
  CountWrite();
  return n;
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t size, off64_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Pwrite next = Next<Pwrite>("pwrite64");
  const ssize_t n = next(fd, bytes, size, offset);
  CountWrite();
  return n;
}
