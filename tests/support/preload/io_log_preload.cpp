// Preloaded into a program under test: every read and write of the file
// CORVANE_IO_LOG_FILE names, each exclusive BSD lock taken on it, and each
// rename to a name ending in ".resume" (a change's record completed) is
// appended to the file CORVANE_IO_LOG names, one line each, in the order the
// calls return: "R <byte> <bytes>", "W <byte> <bytes>", "L", "C", and "B"
// for each exclusive lock on a file named "*.part" (a change's record
// begun). Without both settings every call goes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>

#include "tests/support/preload_descriptor.h"

namespace {

template <class Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

std::mutex g_mutex;

void Log(const char* line) {
  const char* log = getenv("CORVANE_IO_LOG");
  if (log == nullptr || getenv("CORVANE_IO_LOG_FILE") == nullptr) return;
  const std::lock_guard<std::mutex> guard(g_mutex);
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t length = strlen(line);
  (void)!write(fd, line, length);
  close(fd);
}

bool Watched(int fd) {
  return getenv("CORVANE_IO_LOG") != nullptr && TestSupport::DescriptorOpenOn(fd, "CORVANE_IO_LOG_FILE");
}

// What a call moved, logged once it returned; `done` is its result.
template <class Result>
Result Logged(char op, int fd, long long offset, long long moved, Result done) {
  if (moved > 0 && Watched(fd)) {
    char line[64];
    snprintf(line, sizeof line, "%c %lld %lld\n", op, offset, moved);
    Log(line);
  }
  return done;
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);
using Pread64 = ssize_t (*)(int, void*, size_t, off64_t);
using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64 = ssize_t (*)(int, const void*, size_t, off64_t);
using Fallocate = int (*)(int, int, off_t, off_t);
using Fallocate64 = int (*)(int, int, off64_t, off64_t);

// A range made to read as zeros is a write of it.
bool Zeroes(int mode) { return (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0; }

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const Pread next = Next<Pread>("pread");
  const ssize_t done = next(fd, buffer, count, offset);
  return Logged('R', fd, offset, done, done);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static const Pread64 next = Next<Pread64>("pread64");
  const ssize_t done = next(fd, buffer, count, offset);
  return Logged('R', fd, offset, done, done);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static const Pwrite next = Next<Pwrite>("pwrite");
  const ssize_t done = next(fd, bytes, count, offset);
  return Logged('W', fd, offset, done, done);
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  static const Pwrite64 next = Next<Pwrite64>("pwrite64");
  const ssize_t done = next(fd, bytes, count, offset);
  return Logged('W', fd, offset, done, done);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const Fallocate next = Next<Fallocate>("fallocate");
  const int rc = next(fd, mode, offset, length);
  return Logged('W', fd, offset, rc == 0 && Zeroes(mode) ? length : 0, rc);
}

extern "C" int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static const Fallocate64 next = Next<Fallocate64>("fallocate64");
  const int rc = next(fd, mode, offset, length);
  return Logged('W', fd, offset, rc == 0 && Zeroes(mode) ? length : 0, rc);
}

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock next = Next<Flock>("flock");
  const int rc = next(fd, operation);
  if (rc == 0 && (operation & LOCK_EX) != 0) {
    if (Watched(fd)) Log("L\n");
    if (getenv("CORVANE_IO_LOG") != nullptr && TestSupport::DescriptorNamed(fd, ".part")) Log("B\n");
  }
  return rc;
}

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename next = Next<Rename>("rename");
  const int rc = next(from, to);
  static const char kSuffix[] = ".resume";
  const size_t length = to != nullptr ? strlen(to) : 0, suffix = sizeof kSuffix - 1;
  if (rc == 0 && length > suffix && strcmp(to + length - suffix, kSuffix) == 0) Log("C\n");
  return rc;
}
